// The keys and models from the command line and in a conversation, on a real
// home folder: its catalog cache, providers.json and database.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>

#include "app/startup.h"
#include "cli/keys_subcommand.h"
#include "cli/models_subcommand.h"
#include "cli/secret_input.h"
#include "cli/slash_key.h"
#include "cli/slash_model.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace zumi::cli {
namespace {

// "localp" names its variable; "beta" lists its models out of id order, the
// first without tools. The built-in providers complete the catalog.
constexpr const char* kCatalog = R"({
  "localp": {"name": "Local P", "api": "http://127.0.0.1:1/v1", "env": ["LOCALP_API_KEY"],
             "models": {"coder-7b": {"name": "Coder 7B", "tool_call": true,
                                      "limit": {"context": 32768},
                                      "cost": {"input": 0.15, "output": 0.6}}}},
  "beta": {"name": "Beta", "api": "http://127.0.0.1:1/beta", "env": ["BETA_KEY"],
           "models": {"zz-chat": {"name": "Chat"}, "mm-tools": {"tool_call": true},
                      "aa-tools": {"tool_call": true}}},
  "opencode": {"name": "OpenCode", "api": "http://127.0.0.1:1/v1", "env": [],
               "models": {"deepseek-v4-flash-free": {"tool_call": true}}}
})";

class KeysAndModels : public ::testing::Test {
 protected:
  void SetUp() override { dir_.WriteFile("home/cache/catalog.json", kCatalog); }

  app::Startup& Open() {
    app::StartupOptions o;
    o.home = dir_.Join("home");
    o.catalog_endpoint = "http://127.0.0.1:1";
    o.work_dir = dir_.path();
    o.environment = [this](const std::string& name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    auto opened = app::Startup::Open(std::move(o));
    EXPECT_FALSE(opened.err) << opened.err.message;
    app_ = std::move(opened.value);
    return *app_;
  }

  // A pipe whose reader end carries `text` and then ends.
  int Piped(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    pipes_.push_back(fds[0]);
    return fds[0];
  }

  void TearDown() override {
    for (int fd : pipes_) ::close(fd);
  }

  std::string StoredFile() { return dir_.ReadFile("home/providers.json"); }

  testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<app::Startup> app_;
  std::vector<int> pipes_;
};

TEST_F(KeysAndModels, SetFromAPipeStoresPrivatelyAndListShowsWhereKeysComeFrom) {
  env_ = {{"LOCALP_API_KEY", "env-key-0123456789"}, {"BETA_KEY", "beta-env-abcdefgh"}};
  dir_.WriteFile("home/providers.json", R"({"apiKeys":{},"approval":"ask"})");
  app::Startup& s = Open();
  std::ostringstream out, err;
  ASSERT_EQ(SetKey(s, "localp", Piped("  sk-stored-abcdef1234  \nsegunda línea\n"), out, err), 0)
      << err.str();
  // Stored as typed, without the white space; the file's other members stay.
  auto saved = util::ParseJson(StoredFile()).value;
  EXPECT_EQ(saved["apiKeys"]["localp"], "sk-stored-abcdef1234");
  EXPECT_EQ(saved["approval"], "ask");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("home/providers.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(out.str().find("sk-stored-abcdef1234"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Gana a LOCALP_API_KEY"), std::string::npos) << out.str();

  std::ostringstream list;
  ASSERT_EQ(ListKeys(s, list), 0);
  const std::string shown = list.str();
  EXPECT_NE(shown.find("  beta    bet…efgh  variable BETA_KEY\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  localp  sk-…1234  providers.json (gana a LOCALP_API_KEY)\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("env-key"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("opencode"), std::string::npos) << shown;  // no key anywhere

  // rm forgets the stored key; the variable's key is what remains.
  std::ostringstream rm_out, rm_err;
  ASSERT_EQ(RemoveKey(s, "localp", rm_out, rm_err), 0) << rm_err.str();
  EXPECT_NE(rm_out.str().find("Queda la de la variable LOCALP_API_KEY"), std::string::npos);
  EXPECT_FALSE(util::ParseJson(StoredFile()).value["apiKeys"].contains("localp"));
  EXPECT_EQ(RemoveKey(s, "localp", rm_out, rm_err), 1);
  EXPECT_EQ(rm_err.str(), "  No hay clave guardada de localp\n");
}

TEST_F(KeysAndModels, SetRefusals) {
  app::Startup& s = Open();
  struct Case {
    const char* label;
    std::string provider, input;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"unknown provider", "locap", "k\n", 2,
       "proveedor desconocido: locap (¿quisiste decir localp?)\n"},
      {"nothing close", "zzzzzz", "k\n", 2,
       "proveedor desconocido: zzzzzz (la lista: zumi models)\n"},
      {"blank line", "beta", "   \n", 1, "  ❌ La clave está vacía: no se guardó nada\n"},
      {"no input", "beta", "", 1, "  ❌ La clave está vacía: no se guardó nada\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(SetKey(s, c.provider, Piped(c.input), out, err), c.status) << c.label;
    EXPECT_EQ(err.str(), c.err) << c.label;
  }
  struct stat st {};
  EXPECT_NE(::stat(dir_.Join("home/providers.json").c_str(), &st), 0);  // nothing written

  std::ostringstream out, err;
  EXPECT_EQ(RemoveKey(s, "bta", out, err), 2);
  EXPECT_EQ(err.str(), "proveedor desconocido: bta (¿quisiste decir beta?)\n");
}

// A providers.json that is not JSON is never overwritten by a key: the save
// says why and the file stays as the user left it.
TEST_F(KeysAndModels, SetIntoABrokenFileLeavesItAlone) {
  dir_.WriteFile("home/providers.json", "{\"apiKeys\": {\"beta\": \"k\",}}");
  app::Startup& s = Open();
  std::ostringstream out, err;
  EXPECT_EQ(SetKey(s, "beta", Piped("nueva\n"), out, err), 1);
  EXPECT_NE(err.str().find("No se pudo guardar la clave"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("providers.json: line 1, column 26: invalid character '}'"),
            std::string::npos)
      << err.str();
  EXPECT_EQ(StoredFile(), "{\"apiKeys\": {\"beta\": \"k\",}}");
}

TEST_F(KeysAndModels, ListWithoutKeysSaysHowToSetOne) {
  app::Startup& s = Open();
  std::ostringstream out;
  EXPECT_EQ(ListKeys(s, out), 0);
  EXPECT_EQ(out.str(), "  No hay claves de API. Guarda una con: zumi keys set PROVEEDOR\n");
}

TEST_F(KeysAndModels, ModelsTableAndJson) {
  app::Startup& s = Open();
  std::ostringstream out, err;
  ASSERT_EQ(ListModels(s.catalog(), "beta", false, out, err), 0);
  // Catalog order; the first model with tools is the provider's default.
  EXPECT_NE(out.str().find("  beta · Beta\n"
                           "    zz-chat   Chat             —  —\n"
                           "    mm-tools  — (por defecto)  —  —\n"
                           "    aa-tools  —                —  —\n"),
            std::string::npos)
      << out.str();

  std::ostringstream all;
  ASSERT_EQ(ListModels(s.catalog(), "", false, all, err), 0);
  EXPECT_NE(all.str().find("coder-7b  Coder 7B (por defecto)  32.768  0,15 / 0,6\n"),
            std::string::npos)
      << all.str();
  EXPECT_NE(all.str().find("  opencode · OpenCode\n"), std::string::npos);

  std::ostringstream json;
  ASSERT_EQ(ListModels(s.catalog(), "localp", true, json, err), 0);
  EXPECT_EQ(util::ParseJson(json.str()).value,
            util::Json::parse(R"([{"provider":"localp","id":"coder-7b","name":"Coder 7B",
                "context":32768,"input_cost":0.15,"output_cost":0.6,"tool_call":true,
                "default":true}])"));

  std::ostringstream none, why;
  EXPECT_EQ(ListModels(s.catalog(), "bet", false, none, why), 2);
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(why.str(), "proveedor desconocido: bet (¿quisiste decir beta?)\n");
}

TEST_F(KeysAndModels, ModeloListsSwitchesAndSuggests) {
  env_ = {{"LOCALP_API_KEY", "k-0123456789"}};
  app::Startup& s = Open();
  session::ModelRef current{"mm-tools", "beta", ""};

  std::ostringstream list;
  EXPECT_FALSE(ModelSlashCommand("  ", s, current, list));
  EXPECT_EQ(list.str(),
            "  Modelos de beta (cambia con /modelo NOMBRE):\n"
            "    zz-chat   Chat\n"
            "  ● mm-tools\n"
            "    aa-tools\n");

  struct Case {
    const char* arguments;
    bool changed;
    session::ModelRef want;
    std::string said;
  };
  const Case cases[] = {
      // On the current provider first.
      {"aa-tools",
       true,
       {"aa-tools", "beta", ""},
       "  🤖 Modelo: aa-tools (beta)\n  ⚠ beta necesita una clave de API: /clave o zumi keys "
       "set beta, o la variable BETA_KEY\n"},
      // Elsewhere: the provider that offers it, whose key is in its variable.
      {"coder-7b", true, {"coder-7b", "localp", ""}, "  🤖 Modelo: coder-7b (localp)\n"},
      {"beta/zz-chat",
       true,
       {"zz-chat", "beta", ""},
       "  🤖 Modelo: zz-chat (beta)\n  ⚠ beta necesita una clave de API: /clave o zumi keys "
       "set "
       "beta, o la variable BETA_KEY\n"},
      {"deepsek-v4",
       false,
       {"zz-chat", "beta", ""},
       "  ❌ modelo desconocido: deepsek-v4 (¿quisiste decir deepseek-v4-flash-free?)\n"},
      {"qqqqqqq", false, {"zz-chat", "beta", ""}, "  ❌ modelo desconocido: qqqqqqq\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(ModelSlashCommand(c.arguments, s, current, out), c.changed) << c.arguments;
    EXPECT_EQ(current.id, c.want.id) << c.arguments;
    EXPECT_EQ(current.provider_id, c.want.provider_id) << c.arguments;
    EXPECT_EQ(out.str(), c.said) << c.arguments;
  }
}

TEST_F(KeysAndModels, ModelCompletionsCurrentProviderFirst) {
  app::Startup& s = Open();
  const session::ModelRef current{"mm-tools", "beta", ""};
  EXPECT_EQ(ModelCompletions(s.catalog(), current, ""),
            (std::vector<std::string>{"zz-chat", "mm-tools", "aa-tools", "claude-haiku-3",
                                      "claude-sonnet-4", "coder-7b", "deepseek-v4-flash-free",
                                      "gemini-2.5-pro", "gpt-4o", "gpt-4o-mini"}));
  EXPECT_EQ(ModelCompletions(s.catalog(), current, "co"), (std::vector<std::string>{"coder-7b"}));
  EXPECT_EQ(ModelCompletions(s.catalog(), current, "a"), (std::vector<std::string>{"aa-tools"}));
  EXPECT_TRUE(ModelCompletions(s.catalog(), current, "x").empty());
  // A model known only by the id (no provider named): its catalog provider.
  EXPECT_EQ(ModelCompletions(s.catalog(), {"coder-7b", "", ""}, "")[0], "coder-7b");
}

// /clave stores for the conversation's provider, and the next run of the same
// start-up already has it.
TEST_F(KeysAndModels, ClaveStoresForTheCurrentProvider) {
  app::Startup& s = Open();
  std::ostringstream out;
  EXPECT_TRUE(KeySlashCommand("", s, {"zz-chat", "beta", ""}, Piped("sk-beta-123456789\n"), out));
  EXPECT_EQ(util::ParseJson(StoredFile()).value["apiKeys"]["beta"], "sk-beta-123456789");
  EXPECT_EQ(s.NewRunRequest("ses_x", {"zz-chat", "beta", ""}).api_keys.at("beta"),
            "sk-beta-123456789");

  std::ostringstream named;
  EXPECT_TRUE(KeySlashCommand(" localp ", s, {"zz-chat", "beta", ""}, Piped("k-local-1\n"), named));
  EXPECT_EQ(util::ParseJson(StoredFile()).value["apiKeys"]["localp"], "k-local-1");

  std::ostringstream unknown;
  EXPECT_FALSE(KeySlashCommand("bta", s, {"zz-chat", "beta", ""}, Piped("x\n"), unknown));
  EXPECT_EQ(unknown.str(), "  ❌ proveedor desconocido: bta (¿quisiste decir beta?)\n");
}

// On a terminal the key is read with echo off: nothing typed comes back on
// the screen, backspace edits, and the terminal is as it was afterwards.
TEST(ReadSecretLine, HiddenOnATerminal) {
  struct Case {
    const char* label;
    std::string typed;
    std::string want;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"enter", "sk-secreto\r", "sk-secreto", ErrorKind::kOther},
      {"backspace", "sk-x\177y\r", "sk-y", ErrorKind::kOther},  // DEL, as terminals send it
      {"backspace over ñ", "añ\177b\n", "ab", ErrorKind::kOther},
      {"bracketed paste", "\x1b[200~sk-pegada\x1b[201~\r", "sk-pegada", ErrorKind::kOther},
      {"ctrl+c", "sk-\x03", "", ErrorKind::kCancelled},
      {"ctrl+d on empty", "\x04", "", ErrorKind::kCancelled},
  };
  for (const auto& c : cases) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);
    Result<std::string> read;
    std::thread reader([&] { read = ReadSecretLine(slave); });
    // Type once echo is off, so that nothing races the mode change.
    for (int i = 0; i < 2000; ++i) {
      termios now{};
      tcgetattr(slave, &now);
      if (!(now.c_lflag & ECHO)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()),
              static_cast<ssize_t>(c.typed.size()));
    reader.join();
    EXPECT_EQ(read.value, c.want) << c.label;
    EXPECT_EQ(read.err.kind, c.kind) << c.label;
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << c.label;
    // Nothing was echoed back.
    ::close(slave);
    char buf[256];
    std::string echoed;
    while (true) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      echoed.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(echoed.find("sk-"), std::string::npos) << c.label << ": " << echoed;
    ::close(master);
  }
}

}  // namespace
}  // namespace zumi::cli
