#include "cli/menu.h"

#include <cstdio>

#include "cli/modes.h"
#include "cli/prompt_run.h"
#include "util/libcurl.h"
#include "util/settings.h"
#include "util/strings.h"

namespace zumi::cli {
namespace {

// Columns between the two borders of every box.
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

void DrawMenu() {
  WriteLines({
      "",
      "  ╔══════════════════════════════════════╗",
      "  ║       🧠  ZUMI CLI v0.1             ║",
      "  ╠══════════════════════════════════════╣",
      "  ║                                      ║",
      "  ║  [1]  Nueva conversación             ║",
      "  ║  [2]  Servidor web (UI en navegador) ║",
      "  ║  [3]  Acerca de                      ║",
      "  ║  [4]  Salir                          ║",
      "  ║                                      ║",
      "  ╚══════════════════════════════════════╝",
  });
}

void Goodbye() { Write("\n  👋 Hasta luego.\n"); }

// Counts characters, not bytes.
size_t Columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string AboutAddressLine(const std::string& address) {
  std::string line = "  ║  " + address;
  const size_t used = 2 + Columns(address);
  if (used < kBoxInnerWidth) line.append(kBoxInnerWidth - used, ' ');
  return line + "║";
}

void ShowAbout() {
  WriteLines({
      "",
      "  ╔══════════════════════════════════════╗",
      "  ║     ZUMI CLI v0.1                    ║",
      "  ║                                      ║",
      "  ║  ZUMI desde la terminal, sin         ║",
      "  ║  navegador, sin servidores.          ║",
      "  ║                                      ║",
      "  ║  Más información:                    ║",
      AboutAddressLine(std::string(settings::kProductWebAddress)),
      "  ║                                      ║",
      "  ╚══════════════════════════════════════╝",
      "",
  });
}

ConversationEnd NewConversation(InputLines& reader, const PromptRunOptions& options) {
  WriteLines({
      "",
      "  ╔══════════════════════════════════════╗",
      "  ║     Nueva conversación               ║",
      "  ║  Escribe tu mensaje.                 ║",
      "  ║  /volver  → menú principal           ║",
      "  ║  /salir   → terminar                 ║",
      "  ╚══════════════════════════════════════╝",
      "",
  });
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
