// Keys and models from the command line, end to end: the built binary with a
// private HOME, a catalog whose "localp" is the scripted server, and a
// pseudo-terminal where a key is typed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e_fixture.h"
#include "support/pty.h"
#include "util/json.h"

namespace zumi::e2e {
namespace {

using testing::ChatTextReply;

class KeysE2E : public ZumiE2E {
 protected:
  void SetUp() override {
    ZumiE2E::SetUp();
    // "localp" names the variable of its key and lists a model without tools
    // before the one with them.
    WriteCatalog(R"({"opencode":{"name":"OpenCode","api":")" + server_.BaseUrl() +
                 R"(/v1","env":[],"models":{"deepseek-v4-flash-free":{"tool_call":true}}},
                   "localp":{"name":"Local P","api":")" +
                 server_.BaseUrl() + R"(/localp","env":["LOCALP_API_KEY"],
                   "models":{"zz-chat":{"name":"Chat"},"coder":{"name":"Coder","tool_call":true,
                             "limit":{"context":32768},"cost":{"input":0.1,"output":0.2}}}}})");
  }

  std::string ProvidersJson() const { return Zumi() + "/providers.json"; }
};

TEST_F(KeysE2E, SetOnATerminalReadsTheKeyHiddenAndStoresItPrivately) {
  testing::PtyOptions opts;
  opts.cwd = work_;
  opts.env["HOME"] = home_;
  opts.env["TERM"] = "xterm-256color";
  testing::PtyProcess zumi({ZUMI_BINARY, "keys", "set", "localp"}, opts);
  ASSERT_TRUE(zumi.WaitFor("(no se muestra al escribir): ")) << zumi.Output();
  zumi.Type("sk-tecleada-0123456789\r");
  ASSERT_EQ(zumi.Wait(), 0) << zumi.Output();
  EXPECT_EQ(zumi.Output().find("sk-tecleada-0123456789"), std::string::npos) << zumi.Output();
  EXPECT_NE(zumi.Output().find("Clave de localp guardada (sk-…6789)"), std::string::npos)
      << zumi.Output();

  struct stat st {};
  ASSERT_EQ(::stat(ProvidersJson().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(util::ParseJson(dir_.ReadFile("home/.zumi/providers.json")).value["apiKeys"]["localp"],
            "sk-tecleada-0123456789");

  // The list shows it masked, from the file; rm forgets it.
  auto listed = Run({"keys"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("  localp  sk-…6789  providers.json\n"), std::string::npos)
      << listed.out;
  auto removed = Run({"keys", "rm", "localp"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(util::ParseJson(dir_.ReadFile("home/.zumi/providers.json")).value["apiKeys"],
            util::Json::object());
}

// The variable the catalog names carries the key; a stored key wins over it.
// --provider alone runs that provider's first model with tools.
TEST_F(KeysE2E, VariableKeyIsSentAndAStoredKeyWins) {
  server_.Enqueue(ChatTextReply({"hola"}));
  auto r = Run({"--provider", "localp", "hola"}, "", {{"LOCALP_API_KEY", "sk-de-la-variable"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server_.RequestCount(), 1u);
  const auto first = server_.Requests()[0];
  EXPECT_EQ(first.path, "/localp/chat/completions");
  EXPECT_EQ(first.Header("Authorization"), "Bearer sk-de-la-variable");
  EXPECT_EQ(util::ParseJson(first.body).value["model"], "coder");

  auto listed = Run({"keys"}, "", {{"LOCALP_API_KEY", "sk-de-la-variable"}});
  EXPECT_NE(listed.out.find("  localp  sk-…able  variable LOCALP_API_KEY\n"), std::string::npos)
      << listed.out;

  auto set = Run({"keys", "set", "localp"}, "sk-guardada-abcd\n");
  ASSERT_EQ(set.exit_code, 0) << set.err;
  server_.Enqueue(ChatTextReply({"hola"}));
  auto again = Run({"--provider", "localp", "hola"}, "", {{"LOCALP_API_KEY", "sk-de-la-variable"}});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(server_.Requests()[1].Header("Authorization"), "Bearer sk-guardada-abcd");
  listed = Run({"keys"}, "", {{"LOCALP_API_KEY", "sk-de-la-variable"}});
  EXPECT_NE(listed.out.find("  localp  sk-…abcd  providers.json (gana a LOCALP_API_KEY)\n"),
            std::string::npos)
      << listed.out;
}

// Without a key, and with a key the provider refuses, the error names the
// provider, its variable and the command that stores a key.
TEST_F(KeysE2E, MissingAndRefusedKeysSayWhereTheKeyGoes) {
  auto missing = Run({"--json", "--provider", "localp", "hola"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(util::ParseJson(missing.out).value["error"],
            "Provider 'localp' needs an API key: set LOCALP_API_KEY or run: zumi keys set localp");
  EXPECT_EQ(server_.RequestCount(), 0u);

  server_.Enqueue(testing::ScriptedReply::Whole(
      401, R"({"error":{"message":"Invalid API key provided","type":"invalid_request_error"}})"));
  auto refused = Run({"-q", "--provider", "localp", "hola"}, "", {{"LOCALP_API_KEY", "sk-mala"}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find("Provider 'localp' refused the API key: set LOCALP_API_KEY or run: "
                             "zumi keys set localp (API error 401: "),
            std::string::npos)
      << refused.out;
}

// A providers.json with a trailing comma: one warning that says where, and
// the run goes on without the file.
TEST_F(KeysE2E, BrokenProvidersJsonIsWarnedOnceWithLineAndColumn) {
  dir_.WriteFile("home/.zumi/providers.json", "{\n  \"apiKeys\": {\"localp\": \"k\",}\n}\n");
  server_.Enqueue(ChatTextReply({"sigo"}));
  auto r = Run({"-q", "hola"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "sigo\n");
  const std::string warning =
      "  ⚠ providers.json tiene un error; se usa lo que se pudo leer: "
      "parsing " +
      ProvidersJson() + ": line 2, column 29: ";
  const size_t at = r.err.find(warning);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("providers.json", r.err.find('\n', at)), std::string::npos) << r.err;
}

TEST_F(KeysE2E, ModelsListAndCloseNames) {
  auto all = Run({"models"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_NE(all.out.find("  localp · Local P\n"
                         "    zz-chat  Chat                 —       —\n"
                         "    coder    Coder (por defecto)  32.768  0,1 / 0,2\n"),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("deepseek-v4-flash-free"), std::string::npos);

  auto json = Run({"models", "localp", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto rows = util::ParseJson(json.out).value;
  ASSERT_EQ(rows.size(), 2u) << json.out;
  EXPECT_EQ(rows[1]["id"], "coder");
  EXPECT_EQ(rows[1]["context"], 32768);

  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err_has;
  };
  const Case cases[] = {
      {{"--model", "deepsek-v4", "hola"},
       1,
       "Unknown model \"deepsek-v4\". Close names: deepseek-v4-flash-free."},
      {{"--provider", "locap", "hola"}, 1, "Unknown provider \"locap\". Close names: localp."},
      {{"keys", "set", "locap"}, 2, "proveedor desconocido: locap (¿quisiste decir localp?)"},
      {{"models", "locap"}, 2, "proveedor desconocido: locap (¿quisiste decir localp?)"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.words, "k\n");
    EXPECT_EQ(r.exit_code, c.status) << c.words[0];
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace zumi::e2e
