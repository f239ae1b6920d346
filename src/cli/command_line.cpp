/*
 * Parses the program's arguments into a CommandLine and runs the chosen mode. Parsing takes two
 * passes. The first sorts every word into options (looked up in kOptions, with a suggestion for a
 * near miss), plain words and words after "--". The second lets the first plain word pick the mode
 * and checks each given option against that mode. Main handles version, help, serve, mcp, keys and
 * models directly. For a prompt or the menu it first opens the diagnostic log and merges piped
 * input, the terminal style and Ctrl+C handling.
 */
#include "cli/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "app/model_choice.h"
#include "app/startup.h"
#include "cli/interrupt.h"
#include "cli/keys_subcommand.h"
#include "cli/line_editor.h"
#include "cli/line_reader.h"
#include "cli/mcp_command.h"
#include "cli/menu.h"
#include "cli/models_subcommand.h"
#include "cli/modes.h"
#include "cli/piped_input.h"
#include "cli/prompt_run.h"
#include "cli/slash_commands.h"
#include "cli/terminal.h"
#include "direct/direct_call.h"
#include "server/server.h"
#include "util/file.h"
#include "util/log.h"
#include "util/log_file.h"
#include "util/settings.h"
#include "util/strings.h"

namespace zumi::cli {

namespace {

enum class Option {
  kHelp,
  kVersion,
  kQuiet,
  kVerbose,
  kJson,
  kContinue,
  kSession,
  kModel,
  kProvider,
  kPort,
  kApproval,
  kUrl
};

struct OptionName {
  Option option;
  const char* long_name;
  const char* short_name;  // "" when there is none
  const char* value_form;  // how the value is written in messages; "" for a flag
};

// This table drives lookup, suggestions and value taking: an option takes a value exactly when its
// value_form is non-empty.
constexpr OptionName kOptions[] = {
    {Option::kHelp, "--help", "-h", ""},
    {Option::kVersion, "--version", "-v", ""},
    {Option::kQuiet, "--quiet", "-q", ""},
    {Option::kVerbose, "--verbose", "", ""},
    {Option::kJson, "--json", "", ""},
    {Option::kContinue, "--continue", "-c", ""},
    {Option::kSession, "--session", "", "ID"},
    {Option::kModel, "--model", "", "\"nombre\""},
    {Option::kProvider, "--provider", "", "\"nombre\""},
    {Option::kPort, "--port", "", "N"},
    {Option::kApproval, "--approval", "", "ask|auto|full"},
    {Option::kUrl, "--url", "", "URL"},
};

const OptionName* FindOption(const std::string& name) {
  for (const auto& o : kOptions) {
    // Only words starting with '-' reach this lookup, so an empty short_name never matches.
    if (name == o.long_name || name == o.short_name) return &o;
  }
  return nullptr;
}

// The long option `word` most likely stands for, when one is close enough
// that the user probably mistyped it: "--modle" and "-model" give "--model".
std::string Suggestion(const std::string& word) {
  const size_t letters = word.find_first_not_of('-');
  // Any number of leading dashes becomes two, so "-model" and "---model" are both compared as
  // "--model".
  const std::string dashed = "--" + (letters == std::string::npos ? "" : word.substr(letters));
  std::string best;
  size_t best_distance = 0;
  for (const auto& o : kOptions) {
    const std::string name = o.long_name;
    const size_t distance =
        std::min(app::EditDistance(word, name), app::EditDistance(dashed, name));
    // Within a third of the name's length, dashes included: a letter or two
    // swapped, missing or extra.
    if (distance * 3 > name.size()) continue;
    // Only a strictly smaller distance replaces the current best, so a tie keeps the earlier table
    // entry.
    if (best.empty() || distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

Error Refuse(std::string message) { return Error(ErrorKind::kInvalidArgument, std::move(message)); }

Error UnknownOption(const std::string& name) {
  const std::string close = Suggestion(name);
  if (!close.empty()) {
    return Refuse("opción desconocida: " + name + " (¿quisiste decir " + close + "?)");
  }
  // With no close option, the hint covers a message that itself begins with a dash.
  return Refuse("opción desconocida: " + name +
                " (un mensaje que empieza con \"-\" va después de --)");
}

// Whether `option` means something in `mode`.
bool Applies(Option option, Mode mode) {
  switch (option) {
    case Option::kQuiet:
      return mode == Mode::kPrompt;
    case Option::kJson:
      return mode == Mode::kPrompt || mode == Mode::kModels;
    case Option::kContinue:
    case Option::kSession:
    case Option::kModel:
    case Option::kProvider:
    case Option::kApproval:
      return mode == Mode::kPrompt || mode == Mode::kMenu;  // the menu runs prompts too
    case Option::kPort:
      return mode == Mode::kServe || mode == Mode::kMenu;  // the menu can start the server
    case Option::kUrl:
      return mode == Mode::kMcp;
    case Option::kHelp:
    // Help, version and verbose are accepted in every mode, so they are never refused.
    case Option::kVersion:
    case Option::kVerbose:
      return true;
  }
  // Reached only for a value outside the declared enumerators.
  return true;
}

// The modes where `option` means something, for its refusal elsewhere.
const char* WhereItApplies(Option option) {
  switch (option) {
    case Option::kQuiet:
      return "solo con un mensaje";
    case Option::kJson:
      return "solo con un mensaje o zumi models";
    case Option::kPort:
      return "solo con zumi serve o el menú";
    case Option::kUrl:
      return "solo con zumi mcp add";
    // Reached by continue, session, model, provider and approval, the options that Applies limits
    // to a prompt or the menu.
    default:
      return "solo con un mensaje o el menú";
  }
}

// The mode as the refusals name it.
const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kServe:
      return "zumi serve";
    case Mode::kMenu:
      return "el menú";
    case Mode::kMcp:
      return "zumi mcp";
    case Mode::kKeys:
      return "zumi keys";
    case Mode::kModels:
      return "zumi models";
    default:
      return "un mensaje";
  }
}

// A port the server can listen on: a decimal number from 1 to 65535.
bool ValidPort(const std::string& port) {
  // Capping the length at 5 digits keeps stoi from overflowing. Leading zeros pass ("00080" is
  // 80), while "0" and "65536" fail the range.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  const int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

// The words after "keys" or "models" into `cl`; the refusal, with the
// subcommand's usage, when they are not ones it takes.
std::optional<Error> ParseSubcommandWords(const std::string& name,
                                          const std::vector<std::string>& words, CommandLine& cl) {
  if (name == "models") {
    cl.mode = Mode::kModels;
    if (words.size() > 1) {
      return Refuse("zumi models lleva como mucho un proveedor: " + util::Join(words, " ") +
                    " (uso: zumi models [PROVEEDOR] [--json])");
    }
    // "zumi models openai" sets the target; with no word, target is left untouched.
    if (!words.empty()) cl.target = words.front();
    return std::nullopt;
  }
  cl.mode = Mode::kKeys;
  const char* usage = " (uso: zumi keys, zumi keys set PROVEEDOR, zumi keys rm PROVEEDOR)";
  // Bare "zumi keys" leaves keys_action untouched, and RunCatalogSubcommand lists the keys unless
  // the action is set or remove.
  if (words.empty()) return std::nullopt;
  if (words.front() != "set" && words.front() != "rm") {
    return Refuse("zumi keys no conoce \"" + words.front() + "\"" + usage);
  }
  // Exactly one provider word must follow. "zumi keys set" and an empty quoted provider are both
  // refused.
  if (words.size() != 2 || words[1].empty()) {
    return Refuse("zumi keys " + words.front() + " lleva un proveedor" + usage);
  }
  cl.keys_action = words.front() == "set" ? KeysAction::kSet : KeysAction::kRemove;
  cl.target = words[1];
  return std::nullopt;
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& words) {
  using R = Result<CommandLine>;
  CommandLine cl;
  bool help = false, version = false;
  std::vector<std::string> before_end;                // the words that are not options, before "--"
  std::vector<std::string> after_end;                 // every word after "--"
  std::vector<std::pair<Option, std::string>> given;  // each option as the user spelled it
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      // Everything after the first "--" is taken as it stands, including words that look like
      // options and any further "--".
      after_end.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    // Plain words and options may be mixed in any order. A lone "-" starts with a dash, so it is
    // looked up as an option and refused.
    if (word.empty() || word[0] != '-') {
      before_end.push_back(word);
      continue;
    }
    std::string name = word, value;
    bool inline_value = false;
    // Only a long form splits at '='. "--model=gpt" gives name "--model" and value "gpt", while
    // "-q=1" is looked up whole and refused as unknown.
    if (const size_t eq = word.find('='); word.starts_with("--") && eq != std::string::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
      inline_value = true;
    }
    const OptionName* option = FindOption(name);
    if (!option) return R::Fail(UnknownOption(name));
    const bool takes_value = *option->value_form != '\0';
    if (!takes_value && inline_value) return R::Fail(Refuse(name + " no lleva valor: " + word));
    // The next word is taken as the value even when it starts with a dash, so "--model --json"
    // sets the model to "--json". At the end of the words nothing is taken, and the next check
    // refuses the option.
    if (takes_value && !inline_value && i + 1 < words.size()) value = words[++i];
    if (takes_value && value.empty()) {
      return R::Fail(Refuse(name + " necesita un valor: " + name + " " + option->value_form));
    }
    // Records the spelling typed ("-q" or "--quiet") so a later refusal names it that way. A
    // repeated option is recorded each time, and its last value wins.
    given.emplace_back(option->option, name);
    switch (option->option) {
      case Option::kHelp:
        help = true;
        break;
      case Option::kVersion:
        version = true;
        break;
      case Option::kQuiet:
        cl.quiet = true;
        break;
      case Option::kVerbose:
        cl.verbose = true;
        break;
      case Option::kJson:
        cl.json = true;
        break;
      case Option::kContinue:
        cl.continue_session = true;
        break;
      case Option::kSession:
        cl.session_id = value;
        break;
      case Option::kModel:
        cl.model = value;
        break;
      case Option::kProvider:
        cl.provider = value;
        break;
      case Option::kPort:
        if (!ValidPort(value)) {
          return R::Fail(Refuse("puerto inválido: " + value + " (un número de 1 a 65535)"));
        }
        cl.port = value;
        break;
      case Option::kUrl:
        cl.url = value;
        break;
      case Option::kApproval:
        cl.approval = config::ParseApprovalMode(value);
        if (!cl.approval) {
          return R::Fail(Refuse("modo de aprobación desconocido: " + value + " (" +
                                config::kApprovalModeNames + ")"));
        }
        break;
    }
  }

  // Version wins over everything, help and stray words included, and skips the mode checks.
  if (version) {
    cl.mode = Mode::kVersion;
    return {cl, {}};
  }
  const std::string first = before_end.empty() ? "" : before_end.front();
  // Under --help, "mcp" is not taken as a mode. It falls through to the prompt branch, and help
  // wins below. In "zumi mcp add x -- node srv.js", mcp_words is "add x" and mcp_command is "node
  // srv.js".
  if (first == "mcp" && !help) {
    cl.mode = Mode::kMcp;
    cl.mcp_words.assign(before_end.begin() + 1, before_end.end());
    cl.mcp_command = after_end;
  } else if (first == "keys" || first == "models") {
    std::vector<std::string> rest(before_end.begin() + 1, before_end.end());
    // For keys and models, words after "--" count as subcommand words too.
    rest.insert(rest.end(), after_end.begin(), after_end.end());
    // Under --help a refusal is ignored: the help is shown even for a malformed subcommand.
    if (auto refused = ParseSubcommandWords(first, rest, cl); refused && !help) {
      return R::Fail(*refused);
    }
  } else if (first == "chat" || first == "serve" || first == "help") {
    std::vector<std::string> rest(before_end.begin() + 1, before_end.end());
    rest.insert(rest.end(), after_end.begin(), after_end.end());
    // "help" shows the help whatever follows it, like "--help".
    if (!rest.empty() && first != "help" && !help) {
      std::vector<std::string> all = before_end;
      all.insert(all.end(), after_end.begin(), after_end.end());
      return R::Fail(Refuse("zumi " + first + " no lleva mensaje: " + util::Join(rest, " ") +
                            " (para enviarlo todo como mensaje: zumi -- " + util::Join(all, " ") +
                            ")"));
    }
    cl.mode = first == "chat" ? Mode::kMenu : first == "serve" ? Mode::kServe : Mode::kHelp;
  } else {
    // Here words after "--" join the message, so "zumi hola -- --json" sends "hola --json". With
    // no words at all, cl.mode keeps its default.
    before_end.insert(before_end.end(), after_end.begin(), after_end.end());
    if (!before_end.empty()) {
      cl.mode = Mode::kPrompt;
      cl.prompt = util::Join(before_end, " ");
      // A message of blanks only, such as zumi " ", is refused unless help was asked for.
      if (!help && util::TrimSpace(cl.prompt).empty()) {
        return R::Fail(Refuse("el mensaje está vacío"));
      }
    }
  }
  if (help || cl.mode == Mode::kHelp) {
    cl.mode = Mode::kHelp;
    return {cl, {}};
  }

  // Options are checked only once the mode is known, because they may come before the mode word,
  // as in "zumi --port 9000 serve". The first option that does not apply is the one named.
  for (const auto& [option, name] : given) {
    if (!Applies(option, cl.mode)) {
      return R::Fail(
          Refuse(name + " no se usa con " + ModeName(cl.mode) + ": " + WhereItApplies(option)));
    }
  }
  if (cl.json && cl.quiet) {
    return R::Fail(Refuse("--quiet no se usa con --json: la salida JSON no tiene adornos"));
  }
  return {cl, {}};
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
         "  zumi mcp list             Servidores MCP: estado y herramientas\n"
         "  zumi mcp add NOMBRE …     Añadir un servidor MCP: -- COMANDO ARGS… (local)\n"
         "                            o --url URL (remoto)\n"
         "  zumi mcp rm NOMBRE        Quitar un servidor MCP\n"
         "  zumi keys                 Claves de API guardadas y de variables de entorno\n"
         "  zumi keys set PROVEEDOR   Guardar la clave de un proveedor (se escribe oculta)\n"
         "  zumi keys rm PROVEEDOR    Borrar la clave guardada de un proveedor\n"
         "  zumi models [PROVEEDOR]   Modelos del catálogo: contexto y precios\n"
         "  zumi help                 Mostrar esta ayuda\n"
         "\n"
         "FLAGS:\n"
         "  --help, -h                Mostrar ayuda\n"
         "  --version, -v             Mostrar versión\n"
         "  --json                    Output en JSON (modo directo y zumi models)\n"
         "  --quiet, -q               Solo la respuesta, sin adornos (solo modo directo)\n"
         "  --verbose                 Mostrar también el registro interno (siempre va a\n"
         "                            ~/.zumi/logs/zumi.log; o ZUMI_LOG=debug)\n"
         "  --model \"nombre\"          Modelo a usar\n"
         "  --provider \"nombre\"       Provider a usar (sin --model: su modelo)\n"
         "  --continue, -c            Continuar la última sesión de esta carpeta\n"
         "  --session ID              Continuar la sesión ID\n"
         "  --approval ask|auto|full  Preguntar antes de cambiar algo (ask), ejecutar\n"
         "                            aislado sin preguntar (auto) o sin aislamiento (full)\n"
         "  --port N                  Puerto del servidor web (serve y menú; " +
         server::kDefaultPort +
         " por defecto)\n"
         "  --                        Fin de las opciones: lo que sigue es el mensaje\n"
         "\n"
         "Las opciones van en cualquier orden, antes o después del mensaje.\n"
         "\n"
         "EJEMPLOS:\n"
         "  zumi \"explica qué hace src/main.cpp\"\n"
         "  zumi --model gpt-4o --json \"resume el README\"\n"
         "  zumi serve --port 9187\n"
         "  zumi keys set openai\n"
         "  zumi models openai\n"
         "  zumi -- \"--json: ¿qué hace esta opción?\"\n";
}

std::string ZumiHome() {
  std::string home = util::UserHomeDir();
  // Falls back to USERPROFILE, then to a ".zumi" relative to the working directory. A home ending
  // in '/' gets no second slash.
  if (home.empty()) {
    if (const char* profile = std::getenv("USERPROFILE")) home = profile;
  }
  if (home.empty()) return ".zumi";
  if (home.back() == '/') return home + ".zumi";
  return home + "/.zumi";
}

namespace {

// Diagnostic lines into the log file for as long as it lives; on the
// terminal as well when asked for. When the file cannot be opened they
// stay on the terminal.
class DiagnosticLog {
 public:
  DiagnosticLog(const std::string& path, bool shown) {
    auto opened = util::LogFile::Open(path);
    // When the file cannot be opened, the sink is left as it was, and the destructor does not
    // reset it either.
    if (opened.err) return;
    file_ = std::move(opened.value);
    // The sink keeps a raw pointer to the file. The destructor body clears the sink before file_
    // is destroyed, so the sink never writes to a freed file.
    util::SetDiagnosticSink([file = file_.get()](std::string_view line) { file->Write(line); },
                            shown);
  }
  ~DiagnosticLog() {
    if (file_) util::SetDiagnosticSink({});
  }
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

 private:
  std::unique_ptr<util::LogFile> file_;
};

// "--verbose", or ZUMI_LOG=debug in the environment.
bool VerboseLog(const CommandLine& cl) {
  const char* level = std::getenv("ZUMI_LOG");
  return cl.verbose || (level != nullptr && std::string_view(level) == "debug");
}

// "zumi keys" and "zumi models", on the home's catalog and keys.
int RunCatalogSubcommand(const CommandLine& cl) {
  app::StartupOptions options;
  options.home = ZumiHome();
  auto opened = app::Startup::Open(std::move(options));
  if (opened.err) {
    std::cerr << "  ❌ " << opened.err.message << "\n" << std::flush;
    return kExitFailed;
  }
  app::Startup& s = *opened.value;
  int status = 0;
  if (cl.mode == Mode::kModels) {
    status = ListModels(s.catalog(), cl.target, cl.json, std::cout, std::cerr);
  } else if (cl.keys_action == KeysAction::kSet) {
    status = SetKey(s, cl.target, STDIN_FILENO, std::cout, std::cerr);
  } else if (cl.keys_action == KeysAction::kRemove) {
    status = RemoveKey(s, cl.target, std::cout, std::cerr);
  } else {
    status = ListKeys(s, std::cout);
  }
  // Both streams are flushed so all output is written before the exit status is returned.
  std::cout << std::flush;
  std::cerr << std::flush;
  return status;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  // args[0] is the program name and is skipped; an empty args gives no words.
  std::vector<std::string> words(args.begin() + (args.empty() ? 0 : 1), args.end());
  Result<CommandLine> parsed = ParseCommandLine(words);
  if (parsed.err) {
    std::cerr << parsed.err.message << "\nAyuda: zumi --help\n" << std::flush;
    return kExitUsage;
  }
  const CommandLine& cl = parsed.value;
  switch (cl.mode) {
    case Mode::kVersion:
      std::cout << "zumi v" << settings::kVersion << "\n" << std::flush;
      return 0;
    case Mode::kHelp:
      std::cout << HelpText() << std::flush;
      return 0;
    case Mode::kServe:
      return ServeWeb(cl.port);
    case Mode::kMcp:
      return RunMcpCommand(ZumiHome(), cl);
    case Mode::kKeys:
    case Mode::kModels:
      return RunCatalogSubcommand(cl);
    case Mode::kMenu:
    case Mode::kPrompt:
      break;
  }
  // Only the menu and prompt modes get here, so only they open the log file.
  DiagnosticLog log(ZumiHome() + "/logs/zumi.log", VerboseLog(cl));
  std::string prompt = cl.prompt;
  if (cl.mode == Mode::kPrompt) {
    // Text piped in goes with the prompt; a refusal sends nothing.
    auto piped = ReadPipedInput(STDIN_FILENO);
    // A direct tool call with non-blank piped input is refused, and the same usage exit as an
    // unreadable pipe sends nothing.
    if (!piped.err && !util::TrimSpace(piped.value).empty() && direct::ParseDirectCall(prompt)) {
      piped.err = Error(ErrorKind::kInvalidArgument,
                        "una llamada directa a una herramienta no lee la entrada estándar");
    }
    if (piped.err) {
      std::cerr << piped.err.message << "\n" << std::flush;
      return kExitUsage;
    }
    prompt = WithPipedInput(prompt, piped.value);
  }
  PromptRunOptions options;
  options.model = cl.model;
  options.provider = cl.provider;
  options.continue_session = cl.continue_session;
  options.session_id = cl.session_id;
  options.approval = cl.approval;
  if (cl.mode == Mode::kPrompt && cl.json) {
    // JSON output returns before terminal detection, so it never gets the terminal's form or the
    // Ctrl+C watch.
    return ExecutePrompt(prompt, PromptOutput::kJson, options);
  }
  // On an interactive terminal the live output gets the terminal's form and
  // Ctrl+C interrupts a run instead of ending the program.
  options.style = DetectTerminalStyle();
  std::optional<InterruptWatch> interrupts;
  // The watch lives in this frame, and options.interrupts points into the optional, so the pointer
  // stays valid until Main returns.
  if (options.style.terminal) options.interrupts = &interrupts.emplace();
  if (cl.mode == Mode::kMenu) {
    LineReader reader;
    std::unique_ptr<LineEditor> editor;
    // The line editor is only tried on a terminal. Its home is created with mode 0700 for the
    // history file, and if Open gives none the plain LineReader serves the menu instead.
    if (options.style.terminal) {
      const std::string home = ZumiHome();
      util::MkdirAll(home, 0700);
      editor = LineEditor::Open(home + "/history", options.interrupts, SlashCommandNames());
    }
    if (editor) return InteractiveMenu(cl.port, *editor, options);
    return InteractiveMenu(cl.port, reader, options);
  }
  const PromptOutput output = cl.quiet ? PromptOutput::kPlainQuiet : PromptOutput::kPlain;
  return ExecutePrompt(prompt, output, options);
}

}  // namespace zumi::cli
