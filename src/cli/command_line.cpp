#include "cli/command_line.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "cli/interrupt.h"
#include "cli/line_editor.h"
#include "cli/line_reader.h"
#include "cli/menu.h"
#include "cli/modes.h"
#include "cli/prompt_run.h"
#include "cli/terminal.h"
#include "util/file.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/strings.h"

namespace zumi::cli {

CommandLine ScanArguments(const std::vector<std::string>& words) {
  CommandLine cl;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--model" || w == "--provider") {
      if (i + 1 == words.size()) {
        cl.missing_value = w;
        break;
      }
      (w == "--model" ? cl.model : cl.provider) = words[++i];
    } else if (w == "-c" || w == "--continue") {
      cl.continue_session = true;
    } else if (w == "-h" || w == "--help") {
      cl.help = true;
    } else if (w == "-q" || w == "--quiet") {
      cl.quiet = true;
    } else if (w == "-v" || w == "--version") {
      cl.version = true;
    } else if (w == "--json") {
      cl.json = true;
    } else if (!w.empty() && w[0] == '-') {
      // dropped
    } else {
      cl.prompt_words.push_back(w);
    }
  }
  return cl;
}

std::string HelpText() {
  std::string v(settings::kVersion);
  return "ZUMI CLI v" + v +
         " — Asistente de ingeniería desde la terminal\n"
         "\n"
         "USO:\n"
         "  zumi                      Menú interactivo\n"
         "  zumi \"mensaje\"            Respuesta directa\n"
         "  zumi \"!bash ls -la\"       Herramienta sin modelo (!read, !grep…)\n"
         "  zumi chat                 Modo conversación interactiva\n"
         "  zumi serve                Servidor web (UI en navegador)\n"
         "  zumi serve --port N       Puerto personalizado\n"
         "\n"
         "FLAGS:\n"
         "  --help, -h                Mostrar ayuda\n"
         "  --version, -v             Mostrar versión\n"
         "  --json                    Output en JSON (solo modo directo)\n"
         "  --quiet, -q               Solo la respuesta, sin adornos\n"
         "  --model \"nombre\"          Modelo a usar\n"
         "  --provider \"nombre\"       Provider a usar\n"
         "  --continue, -c            Continuar la última sesión de esta carpeta\n";
}

std::string ZumiHome() {
  std::string home = util::UserHomeDir();
  if (home.empty()) {
    if (const char* profile = std::getenv("USERPROFILE")) home = profile;
  }
  if (home.empty()) return ".zumi";
  if (home.back() == '/') return home + ".zumi";
  return home + "/.zumi";
}

int Main(const std::vector<std::string>& args) {
  std::vector<std::string> words(args.begin() + (args.empty() ? 0 : 1), args.end());
  CommandLine cl = ScanArguments(words);
  if (cl.version) {
    std::cout << "zumi v" << settings::kVersion << "\n" << std::flush;
    return 0;
  }
  if (cl.help) {
    std::cout << HelpText() << std::flush;
    return 0;
  }
  if (!cl.missing_value.empty()) {
    util::LogLine("  ❌ " + cl.missing_value + " needs a name");
    return 1;
  }
  PromptRunOptions options;
  options.model = cl.model;
  options.provider = cl.provider;
  options.continue_session = cl.continue_session;
  if (!cl.prompt_words.empty() && cl.prompt_words[0] == "serve") return ServeWeb(args);
  const bool menu = cl.prompt_words.empty() || cl.prompt_words[0] == "chat";
  if (!menu && cl.json)
    return ExecutePrompt(util::Join(cl.prompt_words, " "), PromptOutput::kJson, options);
  // On an interactive terminal the live output gets the terminal's form and
  // Ctrl+C interrupts a run instead of ending the program.
  options.style = DetectTerminalStyle();
  std::optional<InterruptWatch> interrupts;
  if (options.style.terminal) options.interrupts = &interrupts.emplace();
  if (menu) {
    LineReader reader;
    std::unique_ptr<LineEditor> editor;
    if (options.style.terminal) {
      const std::string home = ZumiHome();
      util::MkdirAll(home, 0700);
      editor = LineEditor::Open(home + "/history", options.interrupts);
    }
    if (editor) return InteractiveMenu(args, *editor, options);
    return InteractiveMenu(args, reader, options);
  }
  const PromptOutput output = cl.quiet ? PromptOutput::kPlainQuiet : PromptOutput::kPlain;
  return ExecutePrompt(util::Join(cl.prompt_words, " "), output, options);
}

}  // namespace zumi::cli
