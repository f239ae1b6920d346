#include "cli/menu.h"

#include <unistd.h>

#include <cstdio>

#include "cli/modes.h"
#include "cli/prompt_run.h"
#include "cli/terminal.h"
#include "util/libcurl.h"
#include "util/settings.h"
#include "util/strings.h"

namespace zumi::cli {
namespace {

// Columns between the two borders of a box, at most (42 with the margin
// and the borders).
constexpr size_t kBoxInnerWidth = 38;

void Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  Write(text);
}

// How a box is laid out on this terminal: two columns of margin and
// kBoxInnerWidth between the borders where there is room (42 columns); on a
// narrower terminal one column of margin and what is left between the
// borders (every text still fits at 40).
struct BoxLayout {
  size_t margin = 2;
  size_t inner = kBoxInnerWidth;
};

BoxLayout LayoutForTerminal() {
  const size_t columns = TerminalColumns(STDOUT_FILENO);
  if (columns == 0 || columns >= kBoxInnerWidth + 4) return {};
  return {1, columns > 23 ? columns - 3 : 20};
}

// "  ║<text>…║": the text padded by the columns it takes (an emoji takes
// two), or cut when it is longer.
std::string BoxRow(const std::string& text, const BoxLayout& box) {
  const std::string fitted = CutToColumns(text, box.inner);
  return std::string(box.margin, ' ') + "║" + fitted +
         std::string(box.inner - Columns(fitted), ' ') + "║";
}

// "  ╔═══…╗" and its kin.
std::string BoxRule(const char* left, const char* right, const BoxLayout& box) {
  std::string line = std::string(box.margin, ' ') + left;
  for (size_t i = 0; i < box.inner; ++i) line += "═";
  return line + right;
}

// A box: `head` rows, a divider when `divided`, then `body` rows.
std::vector<std::string> Box(const std::vector<std::string>& head, bool divided,
                             const std::vector<std::string>& body) {
  const BoxLayout box = LayoutForTerminal();
  std::vector<std::string> lines = {BoxRule("╔", "╗", box)};
  for (const auto& row : head) lines.push_back(BoxRow(row, box));
  if (divided) lines.push_back(BoxRule("╠", "╣", box));
  for (const auto& row : body) lines.push_back(BoxRow(row, box));
  lines.push_back(BoxRule("╚", "╝", box));
  return lines;
}

void DrawMenu() {
  std::vector<std::string> lines = {""};
  for (auto& line : Box({"       🧠  ZUMI CLI v0.1"}, true,
                        {"", "  [1]  Nueva conversación", "  [2]  Servidor web (UI en navegador)",
                         "  [3]  Acerca de", "  [4]  Salir", ""})) {
    lines.push_back(std::move(line));
  }
  WriteLines(lines);
}

void Goodbye() { Write("\n  👋 Hasta luego.\n"); }

}  // namespace

std::string AboutAddressLine(const std::string& address) {
  return BoxRow("  " + address, BoxLayout{});
}

void ShowAbout() {
  std::vector<std::string> lines = {""};
  for (auto& line : Box({"     ZUMI CLI v0.1", "", "  ZUMI desde la terminal, sin",
                         "  navegador, sin servidores.", "", "  Más información:",
                         "  " + std::string(settings::kProductWebAddress), ""},
                        false, {})) {
    lines.push_back(std::move(line));
  }
  lines.push_back("");
  WriteLines(lines);
}

ConversationEnd NewConversation(InputLines& reader, const PromptRunOptions& options) {
  std::vector<std::string> lines = {""};
  for (auto& line : Box({"     Nueva conversación", "  Escribe tu mensaje.",
                         "  /volver  → menú principal", "  /salir   → terminar"},
                        false, {})) {
    lines.push_back(std::move(line));
  }
  lines.push_back("");
  WriteLines(lines);
  std::string line;
  while (true) {
    if (!reader.ReadLine("  📝 ", line)) return ConversationEnd::kBackToMenu;
    const std::string text(util::TrimSpace(line));
    if (text == "/volver" || text == "/menu") return ConversationEnd::kBackToMenu;
    if (text == "/salir" || text == "/quit") {
      Goodbye();
      return ConversationEnd::kQuit;
    }
    if (text.empty()) continue;
    if (text == "/compactar") {
      CompactLatestSession(options);
      continue;
    }
    ExecutePrompt(text, PromptOutput::kPlain, options);
    WriteLines(
        {"", "  ──────────────────────────────────────", "  Escribe otro mensaje o /volver"});
  }
}

int InteractiveMenu(const std::string& port, InputLines& reader, const PromptRunOptions& options) {
  // A choice soon talks to a model provider: the HTTP library loads meanwhile.
  util::PreloadLibcurl();
  std::string line;
  while (true) {
    DrawMenu();
    if (!reader.ReadLine("  > ", line)) return 0;
    const std::string choice(util::TrimSpace(line));
    if (choice == "1" || choice == "n" || choice == "nueva") {
      if (NewConversation(reader, options) == ConversationEnd::kQuit) return 0;
    } else if (choice == "2" || choice == "web" || choice == "serve" || choice == "servidor") {
      return ServeWeb(port);
    } else if (choice == "3" || choice == "a" || choice == "info" || choice == "acerca") {
      ShowAbout();
    } else if (choice == "4" || choice == "q" || choice == "s" || choice == "salir") {
      Goodbye();
      Write("\n");
      return 0;
    } else if (!choice.empty()) {
      ExecutePrompt(choice, PromptOutput::kPlain, options);
    }
  }
}

}  // namespace zumi::cli
