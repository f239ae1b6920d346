/*
 * Draws the main menu and the about box on standard output and runs the choice loop.
 * InteractiveMenu first opens the session named by the options, if any, then repeatedly draws the
 * menu, reads a choice and dispatches it: a new conversation, the web server, the about box or the
 * exit. Each choice accepts a digit and some word aliases. Conversations started from the loop use
 * a copy of the options without the session settings, so only the first one resumes an existing
 * session.
 */
#include "cli/menu.h"

#include <unistd.h>

#include <cstdio>

#include "cli/box.h"
#include "cli/conversation.h"
#include "cli/modes.h"
#include "cli/prompt_run.h"
#include "cli/terminal.h"
#include "util/libcurl.h"
#include "util/settings.h"
#include "util/strings.h"

namespace zumi::cli {
namespace {

void Write(const std::string& text) {
  // Flushes at once so the text is on screen before the program waits for input.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  Write(text);
}

void DrawMenu() {
  // The leading empty string puts a blank line above the box.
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
  // Uses a default BoxLayout, so the row's padding matches that of the box's other rows.
  return BoxRow("  " + address, BoxLayout{});
}

void ShowAbout() {
  std::vector<std::string> lines = {""};
  for (auto& line :
       Box({"     ZUMI CLI v0.1", "", "  Un asistente con IA que lee, busca",
            "  y cambia tu código, en la terminal", "  o en el navegador (zumi serve).", "",
            "  Más información:", "  " + std::string(settings::kProductWebAddress), ""},
           false, {})) {
    lines.push_back(std::move(line));
  }
  lines.push_back("");
  WriteLines(lines);
}

int InteractiveMenu(const std::string& port, InputLines& reader, const PromptRunOptions& options) {
  // A choice soon talks to a model provider: the HTTP library loads meanwhile.
  util::PreloadLibcurl();
  // "-c" and "--session" open their conversation at once; later ones are new.
  PromptRunOptions later = options;
  // Later conversations start new sessions instead of reopening the one requested.
  later.continue_session = false;
  later.session_id.clear();
  if (options.continue_session || !options.session_id.empty()) {
    bool opened = false;
    const ConversationEnd end = RunConversation(reader, options, &opened);
    // A session that could not be opened ends the program with failure instead of showing the
    // menu.
    if (!opened) return kExitFailed;
    if (end == ConversationEnd::kQuit) {
      Goodbye();
      return 0;
    }
  }
  std::string line;
  while (true) {
    DrawMenu();
    // When input ends, the menu ends with status 0.
    if (!reader.ReadChoice("  > ", line)) return 0;
    const std::string choice(util::TrimSpace(line));
    if (choice == "1" || choice == "n" || choice == "nueva") {
      if (RunConversation(reader, later) == ConversationEnd::kQuit) {
        Goodbye();
        return 0;
      }
    } else if (choice == "2" || choice == "web" || choice == "serve" || choice == "servidor") {
      // Without an interrupt watch, the server runs for good and its status ends the menu. With
      // one, Ctrl+C stops the server and the loop draws the menu again.
      if (options.interrupts == nullptr) return ServeWeb(port);
      ServeWebUntilInterrupted(port, *options.interrupts);
    } else if (choice == "3" || choice == "a" || choice == "info" || choice == "acerca") {
      ShowAbout();
    } else if (choice == "4" || choice == "q" || choice == "s" || choice == "salir") {
      Goodbye();
      Write("\n");
      return 0;
    } else if (!choice.empty()) {
      Write("  Elige una opción: 1 (o n), 2 (o web), 3 (o a), 4 (o q).\n");
    }
  }
}

}  // namespace zumi::cli
