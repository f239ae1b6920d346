/*
 * Checks the command-line parser against tables of argument lists: which mode each list selects
 * and which options it carries, the exact error message for each refused list, the keys and models
 * subcommands, and the approval modes. The help text is checked for listing every option, for
 * keeping its descriptions in one column counted in characters, and for examples that the parser
 * itself accepts. A last test covers how the home folder is found from HOME or, without it, from
 * the user database.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "util/strings.h"

namespace zumi::cli {
namespace {

// Turns a mode into a name so that mismatches print readably; "?" covers a value outside the
// listed modes.
std::string ModeName(Mode mode) {
  switch (mode) {
    case Mode::kMenu:
      return "menu";
    case Mode::kPrompt:
      return "prompt";
    case Mode::kServe:
      return "serve";
    case Mode::kMcp:
      return "mcp";
    case Mode::kKeys:
      return "keys";
    case Mode::kModels:
      return "models";
    case Mode::kHelp:
      return "help";
    case Mode::kVersion:
      return "version";
  }
  return "?";
}

// Options stand anywhere: before or after the subcommand and the prompt.
TEST(ParseCommandLine, AcceptedLines) {
  // Fields a case leaves out keep these defaults: no prompt, no flags and empty option values.
  struct Case {
    std::vector<std::string> words;
    Mode mode;
    std::string prompt = "";
    bool quiet = false, json = false, continue_session = false;
    std::string model = "", provider = "", port = "", session = "";
  };
  const Case cases[] = {
      {{}, Mode::kMenu},
      {{"chat"}, Mode::kMenu},
      {{"serve"}, Mode::kServe},
      {{"serve", "--port", "9187"}, Mode::kServe, "", false, false, false, "", "", "9187"},
      {{"--port", "9187", "serve"}, Mode::kServe, "", false, false, false, "", "", "9187"},
      {{"--port=1", "serve", "--port", "65535"},
       Mode::kServe,
       "",
       false,
       false,
       false,
       "",
       "",
       "65535"},  // the last one wins
      // The menu can start the server, and every prompt it runs takes the
      // model, the provider and --continue.
      {{"--port", "8080"}, Mode::kMenu, "", false, false, false, "", "", "8080"},
      {{"-c", "chat", "--model", "m", "--provider", "p"},
       Mode::kMenu,
       "",
       false,
       false,
       true,
       "m",
       "p"},
      // A given session: a conversation on it, or the prompt goes to it.
      {{"--session", "ses_1"}, Mode::kMenu, "", false, false, false, "", "", "", "ses_1"},
      {{"hola", "--session=ses_2"}, Mode::kPrompt, "hola", false, false, false, "", "", "", "ses_2"},
      {{"hola", "--json", "mundo"}, Mode::kPrompt, "hola mundo", false, true},
      {{"-q", "-q", "hola"}, Mode::kPrompt, "hola", true},
      {{"--model", "m", "hola"}, Mode::kPrompt, "hola", false, false, false, "m"},
      {{"--model=gpt-4o", "hola"}, Mode::kPrompt, "hola", false, false, false, "gpt-4o"},
      // A value option takes the next word whatever it looks like.
      {{"hola", "--provider", "p", "--model", "-q"},
       Mode::kPrompt,
       "hola",
       false,
       false,
       false,
       "-q",
       "p"},
      {{"-c", "sigue", "--continue"}, Mode::kPrompt, "sigue", false, false, true},
      // "--" ends the options, and a subcommand's name after it is text.
      {{"--", "--json"}, Mode::kPrompt, "--json"},
      {{"-q", "hola", "--", "-q", "chat"}, Mode::kPrompt, "hola -q chat", true},
      {{"--", "serve"}, Mode::kPrompt, "serve"},
      {{"--"}, Mode::kMenu},
      // Only the first word, whole and in lower case, names a subcommand.
      {{"hola", "chat"}, Mode::kPrompt, "hola chat"},
      {{"CHAT"}, Mode::kPrompt, "CHAT"},
      {{"chat now"}, Mode::kPrompt, "chat now"},
      {{" hola "}, Mode::kPrompt, " hola "},
      // Version wins over everything, help over the rest; neither checks
      // which options the other words would allow.
      {{"-v", "--help"}, Mode::kVersion},
      {{"--help", "-v"}, Mode::kVersion},
      {{"serve", "-v", "--json"}, Mode::kVersion, "", false, true},
      {{"-q", "-h", "hola"}, Mode::kHelp, "hola", true},
      {{"help"}, Mode::kHelp},
      {{"help", "serve"}, Mode::kHelp},
      {{"--json", "-h", "chat", "extra"}, Mode::kHelp, "", false, true},
      {{"-h", ""}, Mode::kHelp, ""},
  };
  // The prompt is compared only in prompt mode and the collected words are not checked in help
  // cases, so {-q, -h, hola} only needs help mode and quiet.
  for (const auto& c : cases) {
    // Words are joined with | so that empty words or words holding spaces stay visible in a
    // failure, as in [-h|].
    const std::string label = "[" + util::Join(c.words, "|") + "]";
    Result<CommandLine> parsed = ParseCommandLine(c.words);
    ASSERT_FALSE(parsed.err) << label << ": " << parsed.err.message;
    const CommandLine& cl = parsed.value;
    EXPECT_EQ(ModeName(cl.mode), ModeName(c.mode)) << label;
    if (c.mode == Mode::kPrompt) {
      EXPECT_EQ(cl.prompt, c.prompt) << label;
    }
    EXPECT_EQ(cl.quiet, c.quiet) << label;
    EXPECT_EQ(cl.json, c.json) << label;
    EXPECT_EQ(cl.continue_session, c.continue_session) << label;
    EXPECT_EQ(cl.model, c.model) << label;
    EXPECT_EQ(cl.provider, c.provider) << label;
    EXPECT_EQ(cl.port, c.port) << label;
    EXPECT_EQ(cl.session_id, c.session) << label;
  }
}

TEST(ParseCommandLine, RefusedLines) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // This hint is appended when an unknown option has no close known name, and it points to -- for
  // a message that begins with a dash; -5 and a lone - get it too.
  const std::string dash_hint = " (un mensaje que empieza con \"-\" va después de --)";
  const Case cases[] = {
      // Unknown options, with the closest known one when it is close.
      {{"--modle", "x", "hola"}, "opción desconocida: --modle (¿quisiste decir --model?)"},
      {{"hola", "-model", "x"}, "opción desconocida: -model (¿quisiste decir --model?)"},
      {{"--jsn", "hola"}, "opción desconocida: --jsn (¿quisiste decir --json?)"},
      {{"--Help"}, "opción desconocida: --Help (¿quisiste decir --help?)"},
      {{"--provder=x", "hola"}, "opción desconocida: --provder (¿quisiste decir --provider?)"},
      {{"--foo"}, "opción desconocida: --foo" + dash_hint},
      {{"-x", "hola"}, "opción desconocida: -x" + dash_hint},
      {{"-"}, "opción desconocida: -" + dash_hint},
      {{"-5", "+", "2"}, "opción desconocida: -5" + dash_hint},
      // Unknown options are refused even beside help and version.
      {{"-v", "--modle"}, "opción desconocida: --modle (¿quisiste decir --model?)"},
      // Values: missing, unwanted, or not a port.
      {{"--model"}, "--model necesita un valor: --model \"nombre\""},
      {{"hola", "--provider"}, "--provider necesita un valor: --provider \"nombre\""},
      {{"--model=", "hola"}, "--model necesita un valor: --model \"nombre\""},
      {{"serve", "--port"}, "--port necesita un valor: --port N"},
      {{"--version=1"}, "--version no lleva valor: --version=1"},
      {{"--json=true", "hola"}, "--json no lleva valor: --json=true"},
      {{"serve", "--port", "abc"}, "puerto inválido: abc (un número de 1 a 65535)"},
      {{"serve", "--port", "0"}, "puerto inválido: 0 (un número de 1 a 65535)"},
      {{"serve", "--port", "65536"}, "puerto inválido: 65536 (un número de 1 a 65535)"},
      {{"serve", "--port", "-1"}, "puerto inválido: -1 (un número de 1 a 65535)"},
      {{"serve", "--port", "99999999999"}, "puerto inválido: 99999999999 (un número de 1 a 65535)"},
      // A prompt with nothing to say.
      {{""}, "el mensaje está vacío"},
      {{" ", "\t"}, "el mensaje está vacío"},
      {{"--json", "--", ""}, "el mensaje está vacío"},
      // Subcommands take no words.
      {{"chat", "extra"},
       "zumi chat no lleva mensaje: extra (para enviarlo todo como mensaje: zumi -- chat extra)"},
      {{"serve", "mi", "--", "app"},
       "zumi serve no lleva mensaje: mi app (para enviarlo todo como mensaje: zumi -- serve mi "
       "app)"},
      // Options that mean nothing to the chosen mode.
      {{"--port", "9187", "hola"},
       "--port no se usa con un mensaje: solo con zumi serve o el menú"},
      {{"-q"}, "-q no se usa con el menú: solo con un mensaje"},
      {{"chat", "--json"}, "--json no se usa con el menú: solo con un mensaje o zumi models"},
      {{"--json", "serve"}, "--json no se usa con zumi serve: solo con un mensaje o zumi models"},
      {{"serve", "--model", "m"},
       "--model no se usa con zumi serve: solo con un mensaje o el menú"},
      {{"-c", "serve"}, "-c no se usa con zumi serve: solo con un mensaje o el menú"},
      {{"serve", "--session", "ses_1"},
       "--session no se usa con zumi serve: solo con un mensaje o el menú"},
      {{"hola", "--session"}, "--session necesita un valor: --session ID"},
      {{"--json", "-q", "hola"}, "--quiet no se usa con --json: la salida JSON no tiene adornos"},
      // Approval modes: the three names, nothing else, and only where runs are.
      {{"--approval", "nope", "hola"}, "modo de aprobación desconocido: nope (ask, auto, full)"},
      {{"--approval=ASK", "hola"}, "modo de aprobación desconocido: ASK (ask, auto, full)"},
      {{"hola", "--approval"}, "--approval necesita un valor: --approval ask|auto|full"},
      {{"serve", "--approval", "ask"},
       "--approval no se usa con zumi serve: solo con un mensaje o el menú"},
  };
  // Every refusal must carry exactly the listed message and the invalid-argument kind.
  for (const auto& c : cases) {
    const std::string label = "[" + util::Join(c.words, "|") + "]";
    Result<CommandLine> parsed = ParseCommandLine(c.words);
    EXPECT_EQ(parsed.err.message, c.want) << label;
    EXPECT_EQ(parsed.err.kind, ErrorKind::kInvalidArgument) << label;
  }
}

// "keys" and "models" take their own words; options still stand anywhere.
TEST(ParseCommandLine, KeysAndModelsSubcommands) {
  struct Case {
    std::vector<std::string> words;
    Mode mode;
    KeysAction action;
    std::string target;
    bool json = false;
  };
  // keys lists by default, set and rm take one provider, and a word after -- is still taken as the
  // provider, as with -raro.
  const Case cases[] = {
      {{"keys"}, Mode::kKeys, KeysAction::kList, ""},
      {{"keys", "set", "localp"}, Mode::kKeys, KeysAction::kSet, "localp"},
      {{"keys", "rm", "openai"}, Mode::kKeys, KeysAction::kRemove, "openai"},
      {{"keys", "set", "--", "-raro"}, Mode::kKeys, KeysAction::kSet, "-raro"},
      {{"models"}, Mode::kModels, KeysAction::kList, ""},
      {{"models", "openai", "--json"}, Mode::kModels, KeysAction::kList, "openai", true},
      {{"--json", "models"}, Mode::kModels, KeysAction::kList, "", true},
      {{"keys", "set", "x", "--help"}, Mode::kHelp, KeysAction::kSet, "x"},
      {{"keys", "borrar", "x", "--help"}, Mode::kHelp, KeysAction::kList, ""},
      // After "--" the names are prompt words.
      {{"--", "keys"}, Mode::kPrompt, KeysAction::kList, ""},
  };
  for (const auto& c : cases) {
    const std::string label = "[" + util::Join(c.words, "|") + "]";
    Result<CommandLine> parsed = ParseCommandLine(c.words);
    ASSERT_FALSE(parsed.err) << label << ": " << parsed.err.message;
    EXPECT_EQ(ModeName(parsed.value.mode), ModeName(c.mode)) << label;
    // Help cases skip the field checks: with --help even an unknown keys action such as borrar
    // gives help, though the same line without it is refused.
    if (c.mode == Mode::kHelp) continue;
    EXPECT_EQ(parsed.value.keys_action, c.action) << label;
    EXPECT_EQ(parsed.value.target, c.target) << label;
    EXPECT_EQ(parsed.value.json, c.json) << label;
  }

  // The usage hint shared by every keys refusal.
  const std::string keys_usage =
      " (uso: zumi keys, zumi keys set PROVEEDOR, zumi keys rm PROVEEDOR)";
  struct Refused {
    std::vector<std::string> words;
    std::string want;
  };
  // models takes at most one provider, and an unknown option beside keys gets the same suggestion
  // as anywhere else.
  const Refused refused[] = {
      {{"keys", "set"}, "zumi keys set lleva un proveedor" + keys_usage},
      {{"keys", "rm", "a", "b"}, "zumi keys rm lleva un proveedor" + keys_usage},
      {{"keys", "borrar", "x"}, "zumi keys no conoce \"borrar\"" + keys_usage},
      {{"models", "a", "b"},
       "zumi models lleva como mucho un proveedor: a b (uso: zumi models [PROVEEDOR] [--json])"},
      {{"keys", "--json"}, "--json no se usa con zumi keys: solo con un mensaje o zumi models"},
      {{"models", "-q"}, "-q no se usa con zumi models: solo con un mensaje"},
      {{"models", "--model", "x"},
       "--model no se usa con zumi models: solo con un mensaje o el menú"},
      {{"keys", "--modle"}, "opción desconocida: --modle (¿quisiste decir --model?)"},
  };
  for (const auto& c : refused) {
    const std::string label = "[" + util::Join(c.words, "|") + "]";
    EXPECT_EQ(ParseCommandLine(c.words).err.message, c.want) << label;
  }
}

TEST(ParseCommandLine, ApprovalModes) {
  struct Case {
    std::vector<std::string> words;
    std::optional<config::ApprovalMode> want;
  };
  // No --approval leaves the value empty rather than setting a default mode; when the option is
  // given twice, the last one wins.
  const Case cases[] = {
      {{"hola"}, std::nullopt},
      {{"--approval", "ask", "hola"}, config::ApprovalMode::kAsk},
      {{"hola", "--approval=auto"}, config::ApprovalMode::kAuto},
      {{"--approval", "full", "chat"}, config::ApprovalMode::kFull},
      {{"--approval", "ask", "--approval", "full", "hola"}, config::ApprovalMode::kFull},
  };
  for (const auto& c : cases) {
    const std::string label = "[" + util::Join(c.words, "|") + "]";
    Result<CommandLine> parsed = ParseCommandLine(c.words);
    ASSERT_FALSE(parsed.err) << label << parsed.err.message;
    EXPECT_EQ(parsed.value.approval, c.want) << label;
  }
}

// Counts characters (UTF-8 sequences), not bytes.
size_t Columns(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so only lead and single bytes are counted:
  // the dash — is the three bytes E2 80 94 and counts as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Every option the parser knows appears in the help, and the option and
// command columns stay aligned.
TEST(HelpText, ListsEveryOptionAligned) {
  const std::string help = HelpText();
  std::vector<std::string> lines = util::Split(help, "\n");
  // Splitting on line breaks leaves an empty last element exactly when the text ends in one.
  ASSERT_EQ(lines.back(), "");  // every line ends in a line break
  EXPECT_EQ(lines[0], "ZUMI CLI v0.1.0 — Asistente de ingeniería desde la terminal");
  // Each name is searched anywhere in the text, so its presence is checked but not its place; "--
  // " with two spaces matches the -- entry rather than the longer options.
  for (const char* name :
       {"--help, -h", "--version, -v", "--json", "--quiet, -q", "--model", "--provider",
        "--continue, -c", "--session ID", "--port N", "--  ", "zumi chat", "zumi serve",
        "zumi help", "zumi keys set", "zumi keys rm", "zumi models", "zumi mcp add",
        "EJEMPLOS:"}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
  // Each line of the usage and option blocks: the description at character 29.
  size_t aligned = 0;
  bool in_block = false;
  for (const auto& line : lines) {
    if (line == "USO:" || line == "FLAGS:") {
      in_block = true;
      continue;
    }
    if (line.empty()) {
      in_block = false;
      continue;
    }
    if (!in_block) continue;
    // The search for two spaces starts at index 2 to skip the indent, so it finds the gap after
    // the option or command, and the description starts at the first non-space after it.
    size_t desc = line.find_first_not_of(' ', line.find("  ", 2));
    ASSERT_NE(desc, std::string::npos) << line;
    // 28 characters before the description put it at character 29; counting characters keeps a
    // non-ASCII option column from throwing it off.
    EXPECT_EQ(Columns(line.substr(0, desc)), 28u) << line;
    ++aligned;
  }
  // Fixes the number of usage and option lines, so adding one without aligning it, or a block
  // losing a line, fails here.
  EXPECT_EQ(aligned, 29u);
}

// Each example in the help is a command line the parser accepts.
TEST(HelpText, ExamplesParse) {
  const std::string help = HelpText();
  // 10 is the length of "EJEMPLOS:\n", and everything after the heading is taken as examples.
  const std::string examples = help.substr(help.find("EJEMPLOS:\n") + 10);
  size_t seen = 0;
  for (const auto& line : util::Split(examples, "\n")) {
    if (line.empty()) continue;
    // Every non-empty line after the heading must be an example starting with two spaces and zumi.
    ASSERT_TRUE(line.starts_with("  zumi ")) << line;
    // Split into words the way a shell would for these simple lines.
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, in_word = false;
    // Skipping 7 characters drops the "  zumi " prefix; quote marks are dropped and only toggle
    // whether spaces split, and a pair of quotes still yields a word, even an empty one.
    for (char ch : line.substr(7)) {
      if (ch == '"') {
        quoted = !quoted;
        in_word = true;
      } else if (ch == ' ' && !quoted) {
        if (in_word) words.push_back(word);
        word.clear();
        in_word = false;
      } else {
        word += ch;
        in_word = true;
      }
    }
    if (in_word) words.push_back(word);
    // The words exclude the program name, matching how the tables above call the parser.
    Result<CommandLine> parsed = ParseCommandLine(words);
    EXPECT_FALSE(parsed.err) << line << ": " << parsed.err.message;
    ++seen;
  }
  // At least two examples must have been parsed, so an empty or missing section does not pass.
  EXPECT_GE(seen, 2u);
}

TEST(ZumiHome, HomeVariableThenUserDatabase) {
  const char* saved = std::getenv("HOME");
  std::string saved_home = saved ? saved : "";
  // With HOME set, the home folder is HOME plus /.zumi, and a root HOME gives /.zumi rather than a
  // doubled slash.
  setenv("HOME", "/home/ana", 1);
  EXPECT_EQ(ZumiHome(), "/home/ana/.zumi");
  setenv("HOME", "/", 1);
  EXPECT_EQ(ZumiHome(), "/.zumi");
  // Without HOME the path comes from the user database, and it still ends in /.zumi.
  unsetenv("HOME");
  std::string from_db = ZumiHome();
  EXPECT_NE(from_db, ".zumi");  // the user database still knows a home folder
  EXPECT_EQ(from_db.substr(from_db.size() - 6), "/.zumi");
  // Restores HOME when it was set before the test; if it was unset, it stays unset.
  if (saved) setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace zumi::cli
