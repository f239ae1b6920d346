#include "cli/command_line.h"

#include <cstdlib>
#include <iostream>

#include "cli/line_reader.h"
#include "cli/menu.h"
#include "cli/modes.h"
#include "cli/prompt_run.h"
#include "util/file.h"
#include "util/settings.h"
#include "util/strings.h"

namespace zumi::cli {

CommandLine ScanArguments(const std::vector<std::string>& words) {
  CommandLine cl;
  for (const auto& w : words) {
    if (w == "-h" || w == "--help") {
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
         "  --provider \"nombre\"       Provider a usar\n";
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
  if (!cl.prompt_words.empty() && cl.prompt_words[0] == "serve") return ServeWeb(args);
  if (cl.prompt_words.empty() || cl.prompt_words[0] == "chat") {
    LineReader reader;
    return InteractiveMenu(args, reader);
  }
  std::string text = util::Join(cl.prompt_words, " ");
  if (cl.json) return ExecutePromptJSON(text);
  return ExecutePrompt(text, cl.quiet);
}

}  // namespace zumi::cli
