#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "util/strings.h"

namespace zumi::cli {
namespace {

TEST(ScanArguments, Table) {
  struct Case {
    std::vector<std::string> words;
    bool help, version, quiet, json;
    std::vector<std::string> prompt;
    std::string model = "", provider = "", missing = "";
    bool continue_session = false;
  };
  const Case cases[] = {
      {{}, false, false, false, false, {}},
      {{"-v", "--help"}, true, true, false, false, {}},
      // --model and --provider take the next word, whatever it looks like.
      {{"--model", "m", "hola"}, false, false, false, false, {"hola"}, "m"},
      {{"hola", "--provider", "p", "--model", "-q"},
       false,
       false,
       false,
       false,
       {"hola"},
       "-q",
       "p"},
      {{"hola", "--model"}, false, false, false, false, {"hola"}, "", "", "--model"},
      {{"-c", "sigue", "--continue"}, false, false, false, false, {"sigue"}, "", "", "", true},
      {{"-C", "--Model", "x"}, false, false, false, false, {"x"}},
      {{"hola", "--json", "mundo"}, false, false, false, true, {"hola", "mundo"}},
      {{"-q", "-q", "hola"}, false, false, true, false, {"hola"}},
      {{"-H", "--Help", "--version=1", "-"}, false, false, false, false, {}},
      {{""}, false, false, false, false, {""}},
      {{"--port", "8080", "serve"}, false, false, false, false, {"8080", "serve"}},
      {{"chat now"}, false, false, false, false, {"chat now"}},
      {{"--quiet", "--json", "-h"}, true, false, true, true, {}},
  };
  for (const auto& c : cases) {
    CommandLine cl = ScanArguments(c.words);
    std::string label = util::Join(c.words, " ");
    EXPECT_EQ(cl.help, c.help) << label;
    EXPECT_EQ(cl.version, c.version) << label;
    EXPECT_EQ(cl.quiet, c.quiet) << label;
    EXPECT_EQ(cl.json, c.json) << label;
    EXPECT_EQ(cl.prompt_words, c.prompt) << label;
    EXPECT_EQ(cl.model, c.model) << label;
    EXPECT_EQ(cl.provider, c.provider) << label;
    EXPECT_EQ(cl.missing_value, c.missing) << label;
    EXPECT_EQ(cl.continue_session, c.continue_session) << label;
  }
}

// Counts characters (UTF-8 sequences), not bytes.
size_t Columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(HelpText, SeventeenLinesThenTheAddedFlags) {
  std::vector<std::string> lines = util::Split(HelpText(), "\n");
  ASSERT_EQ(lines.size(), 19u);  // eighteen lines, each followed by a line break
  EXPECT_EQ(lines[17], "  --continue, -c            Continuar la última sesión de esta carpeta");
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(lines[0], "ZUMI CLI v0.1.0 — Asistente de ingeniería desde la terminal");
  EXPECT_EQ(lines[2], "USO:");
  EXPECT_EQ(lines[10], "FLAGS:");
  EXPECT_EQ(lines[4], "  zumi \"mensaje\"            Respuesta directa");
  EXPECT_EQ(lines[5], "  zumi \"!bash ls -la\"       Herramienta sin modelo (!read, !grep…)");
  EXPECT_EQ(lines[16], "  --provider \"nombre\"       Provider a usar");
  for (int i : {3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17}) {
    const std::string& line = lines[static_cast<size_t>(i)];
    size_t desc = line.find_first_not_of(' ', line.find("  ", 2));
    ASSERT_NE(desc, std::string::npos) << line;
    EXPECT_EQ(Columns(line.substr(0, desc)), 28u) << line;  // description at character 29
  }
}

TEST(ZumiHome, HomeVariableThenUserDatabase) {
  const char* saved = std::getenv("HOME");
  std::string saved_home = saved ? saved : "";
  setenv("HOME", "/home/ana", 1);
  EXPECT_EQ(ZumiHome(), "/home/ana/.zumi");
  setenv("HOME", "/", 1);
  EXPECT_EQ(ZumiHome(), "/.zumi");
  unsetenv("HOME");
  std::string from_db = ZumiHome();
  EXPECT_NE(from_db, ".zumi");  // the user database still knows a home folder
  EXPECT_EQ(from_db.substr(from_db.size() - 6), "/.zumi");
  if (saved) setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace zumi::cli
