/*
 * End-to-end tests of how the built binary picks a model and provider: by --model, by --provider
 * or both, refusing unknown names with close names, and keeping a session's own model when it is
 * continued. Each test writes a catalog whose two providers both point at the scripted server,
 * queues replies, runs the binary, then reads back the request path, the request body and the
 * stored sessions. Requests are read by their order of arrival, so each check counts the runs made
 * before it.
 */
#include <gtest/gtest.h>

#include "e2e_fixture.h"
#include "util/json.h"

namespace zumi::e2e {
namespace {

using testing::ChatTextReply;

class ModelChoiceE2E : public ZumiE2E {
 protected:
  // Runs the base setup first so the private HOME and work folder exist, then overwrites its
  // catalog with the two-provider one.
  void SetUp() override {
    ZumiE2E::SetUp();
    // Two providers on the scripted server; "beta" has two models.
    WriteCatalog(
        R"({"opencode":{"id":"opencode","name":"OpenCode","api":")" + server_.BaseUrl() +
        R"(/v1","env":[],"models":{"deepseek-v4-flash-free":{"id":"deepseek-v4-flash-free"}}},
                    "beta":{"id":"beta","name":"Beta","api":")" +
        server_.BaseUrl() +
        R"(/beta","env":[],"models":{"gpt-4o":{"id":"gpt-4o"},"gpt-4o-mini":{"id":"gpt-4o-mini"}}}})");
    // A stored key for "beta", so runs that land on beta have a key to send.
    dir_.WriteFile("home/.zumi/providers.json", R"({"apiKeys":{"beta":"sk-beta"}})");
  }

  // Parses the i-th request the server received; i must be below RequestCount(), since nothing
  // here checks it.
  util::Json RequestBody(size_t i) { return util::ParseJson(server_.Requests()[i].body).value; }
};

TEST_F(ModelChoiceE2E, KnownModelIsUsedAndLeftOutOfThePrompt) {
  server_.Enqueue(ChatTextReply({"hola"}));
  // "gpt-4o" is listed only under beta, so --model alone selects that provider; the leftover
  // words, joined with one space, become the prompt in messages[1].
  auto r = Run({"--model", "gpt-4o", "hola", "mundo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].path, "/beta/chat/completions");
  auto body = RequestBody(0);
  EXPECT_EQ(body["model"], "gpt-4o");
  EXPECT_EQ(body["messages"][1]["content"], "hola mundo");
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].model->id, "gpt-4o");

  // JSON names the model and the provider that served it.
  server_.Enqueue(ChatTextReply({"ok"}));
  auto json = Run({"--json", "--provider", "beta", "--model", "gpt-4o-mini", "hola"});
  ASSERT_EQ(json.exit_code, 0) << json.out;
  auto parsed = util::ParseJson(json.out).value;
  EXPECT_EQ(parsed["model"], "gpt-4o-mini");
  EXPECT_EQ(parsed["provider"], "beta");
  EXPECT_EQ(RequestBody(1)["messages"][1]["content"], "hola");
}

TEST_F(ModelChoiceE2E, UnknownNamesAreRefusedWithCloseNames) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // Misspelled names get close names, a name near none gets none, and a model asked of a provider
  // that lacks it is refused by name.
  const Case cases[] = {
      {{"--model", "gpt4o", "hola"}, "Unknown model \"gpt4o\". Close names: gpt-4o, gpt-4o-mini."},
      {{"--provider", "bet", "hola"}, "Unknown provider \"bet\". Close names: beta."},
      {{"--provider", "beta", "--model", "deepseek-v4-flash-free", "hola"},
       "Provider \"beta\" has no model \"deepseek-v4-flash-free\"."},
      {{"--model", "zzzzzzzz", "hola"}, "Unknown model \"zzzzzzzz\"."},
  };
  for (const auto& c : cases) {
    auto r = Run(c.words);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The catalog may log a line before it.
    const std::string line = "  ❌ " + c.want + "\n";
    // Checked before substr, which would throw if the error output were shorter than the expected
    // last line.
    ASSERT_GE(r.err.size(), line.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line);
    // The same words with --json in front must put the error on stdout as a JSON object with a
    // null response.
    std::vector<std::string> json_words = c.words;
    json_words.insert(json_words.begin(), "--json");
    auto json = Run(json_words);
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(json.out,
              "{\"response\":null,\"error\":" + util::EncodeJson(util::Json(c.want)) + "}");
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_TRUE(Sessions().empty());

  // A flag with no value is a usage error, exit code 2, unlike the exit code 1 of an unknown name.
  auto missing = Run({"hola", "--model"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "--model necesita un valor: --model \"nombre\"\nAyuda: zumi --help\n");
}

// --provider alone runs that provider's default model: none of beta's can
// call tools, so its first in the catalog's order.
TEST_F(ModelChoiceE2E, ProviderAloneRunsItsDefaultModel) {
  server_.Enqueue(ChatTextReply({"hola"}));
  auto r = Run({"--json", "--provider", "beta", "hola"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].path, "/beta/chat/completions");
  // Beta lists "gpt-4o" before "gpt-4o-mini", so it is the first model in the catalog's order.
  EXPECT_EQ(RequestBody(0)["model"], "gpt-4o");
  EXPECT_EQ(util::ParseJson(r.out).value["model"], "gpt-4o");
}

TEST_F(ModelChoiceE2E, ConversationMessagesUseTheChosenModel) {
  server_.Enqueue(ChatTextReply({"uno"}));
  server_.Enqueue(ChatTextReply({"dos"}));
  // "1" opens a new conversation from the menu; both of its messages must carry the flag's model.
  auto r = Run({"chat", "--model", "gpt-4o-mini"}, "1\nprimero\nsegundo\n/salir\n");
  ASSERT_EQ(r.exit_code, 0);
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(RequestBody(0)["model"], "gpt-4o-mini");
  EXPECT_EQ(RequestBody(1)["model"], "gpt-4o-mini");
}

// A session taken up again ("-c", "--session", a conversation) keeps its own
// model unless the command line names one.
TEST_F(ModelChoiceE2E, ContinuedSessionKeepsItsModel) {
  // A default reply answers every run, so no reply has to be queued per run.
  server_.SetDefaultReply(ChatTextReply({"vale"}));
  ASSERT_EQ(Run({"-q", "--model", "gpt-4o-mini", "hola"}).exit_code, 0);
  const std::string id = Sessions()[0].id;

  auto json = Run({"--json", "-c", "sigue"});
  ASSERT_EQ(json.exit_code, 0) << json.out;
  auto parsed = util::ParseJson(json.out).value;
  EXPECT_EQ(parsed["model"], "gpt-4o-mini");
  EXPECT_EQ(parsed["provider"], "beta");
  EXPECT_EQ(RequestBody(1)["model"], "gpt-4o-mini");

  auto chat = Run({"--session", id}, "y ahora\n/salir\n");
  ASSERT_EQ(chat.exit_code, 0) << chat.err;
  EXPECT_NE(chat.out.find("gpt-4o-mini · /ayuda"), std::string::npos) << chat.out;
  EXPECT_EQ(RequestBody(2)["model"], "gpt-4o-mini");

  // Naming a model overrides the session's own one, yet the run still continues that same session,
  // as the count of one shows.
  ASSERT_EQ(Run({"-q", "-c", "--model", "gpt-4o", "otra"}).exit_code, 0);
  EXPECT_EQ(RequestBody(3)["model"], "gpt-4o");
  EXPECT_EQ(Sessions().size(), 1u);
}

// --continue sends the prompt to the folder's latest session: the model sees
// the earlier exchange.
TEST_F(ZumiE2E, ContinueSendsTheHistory) {
  // The third reply, "nuevo", is not used by the two runs checked next; it answers the later run
  // without -c.
  server_.Enqueue(ChatTextReply({"me llamo Zumi"}));
  server_.Enqueue(ChatTextReply({"Zumi"}));
  server_.Enqueue(ChatTextReply({"nuevo"}));
  ASSERT_EQ(Run({"-q", "¿cómo", "te", "llamas?"}).exit_code, 0);
  ASSERT_EQ(Run({"-q", "-c", "repite", "tu", "nombre"}).exit_code, 0);
  ASSERT_EQ(server_.RequestCount(), 2u);
  auto second = util::ParseJson(server_.Requests()[1].body).value["messages"];
  // The earlier prompt, its reply and the new prompt sit after messages[0], which these checks do
  // not look at.
  ASSERT_EQ(second.size(), 4u) << second;
  EXPECT_EQ(second[1]["content"], "¿cómo te llamas?");
  EXPECT_EQ(second[2]["content"], "me llamo Zumi");
  EXPECT_EQ(second[3]["content"], "repite tu nombre");
  EXPECT_EQ(Sessions().size(), 1u);

  // Without the flag a new session starts; from another folder, -c starts
  // one too.
  ASSERT_EQ(Run({"-q", "otra"}).exit_code, 0);
  EXPECT_EQ(Sessions().size(), 2u);
  dir_.WriteFile("otra/x", "");
  // Later runs start in this new folder; it has no session of its own, so -c starts one, and its
  // request holds only two messages.
  work_ = dir_.Join("otra");
  server_.Enqueue(ChatTextReply({"x"}));
  ASSERT_EQ(Run({"-q", "-c", "hola"}).exit_code, 0);
  EXPECT_EQ(Sessions().size(), 3u);
  auto last = util::ParseJson(server_.Requests().back().body).value["messages"];
  EXPECT_EQ(last.size(), 2u);
}

}  // namespace
}  // namespace zumi::e2e
