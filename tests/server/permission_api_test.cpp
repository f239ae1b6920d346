// Asking before acting, through the API: a run in "ask" waits for the
// page's answer, which POST /api/session/{id}/permission/{callId} gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server_fixture.h"

namespace zumi::server {
namespace {

using testing::ChatTextReply;
using testing::ChatToolCallReply;

// Fixture that starts a server and helps drive sessions whose tool calls wait for an answer sent
// over the API.
class PermissionApiTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer();
  }

  // Creates a session in "ask" mode over HTTP and checks that the mode is echoed back. It returns
  // an empty id if the answer lacks one.
  std::string CreateAskingSession() {
    auto r = Do("POST", "/api/session", R"({"approval":"ask"})");
    EXPECT_EQ(r.status, 200);
    const util::Json s = JsonBody(r)["data"];
    EXPECT_EQ(s.value("approval", ""), "ask");
    return s.value("id", "");
  }

  HttpResult Answer(const std::string& session, const std::string& call, const std::string& body) {
    return Do("POST", "/api/session/" + session + "/permission/" + call, body);
  }

  // Builds a predicate for EventStream::ReadUntil. `type` is captured by value so the predicate
  // outlives its argument.
  static std::function<bool(const util::Json&)> TypeIs(const std::string& type) {
    return [type](const util::Json& e) { return e.value("type", "") == type; };
  }

  // The text of the tool messages in the model's request number `n`.
  std::vector<std::string> ToolResultsSent(size_t n) {
    std::vector<std::string> out;
    auto body = util::ParseJson(model_server_.Requests().at(n).body).value;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "tool") out.push_back(m.value("content", ""));
    }
    return out;
  }

  // True when stat succeeds, which is how the tests see whether a tool command actually ran.
  bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
};

TEST_F(PermissionApiTest, DenialWithAMessageReachesTheModel) {
  const std::string target = dir_.Join("f.txt");
  // The model is scripted to reply first with one bash call that writes into the test folder, then
  // with plain text once the tool result comes back.
  model_server_.Enqueue(ChatToolCallReply(
      "c1", "bash", util::EncodeJson(util::Json{{"command", "echo hola > " + target}})));
  model_server_.Enqueue(ChatTextReply({"entendido"}));
  const std::string id = CreateAskingSession();
  // A second asking session serves as the wrong session for the cross-session refusal case.
  const std::string other = CreateAskingSession();
  EventStream stream(port_);
  // Waiting for the stream's subscription before prompting keeps the permission_asked event from
  // being published before anyone listens.
  ASSERT_TRUE(WaitForSubscribers(1));
  ASSERT_EQ(Prompt(id, "escribe f.txt").status, 200);

  auto events = stream.ReadUntil(TypeIs("permission_asked"));
  ASSERT_FALSE(events.empty());
  const util::Json asked = events.back()["data"];
  EXPECT_EQ(asked.value("sessionId", ""), id);
  EXPECT_EQ(asked.value("callId", ""), "c1");
  EXPECT_EQ(asked.value("tool", ""), "bash");
  EXPECT_EQ(asked.value("preview", ""), "echo hola > " + target);
  EXPECT_EQ(asked.value("reason", ""), "Ejecutar un comando");
  EXPECT_NE(asked.value("arguments", "").find("echo hola"), std::string::npos);

  // The run shows as waiting, with what it asks.
  const util::Json runs = JsonBody(Do("GET", "/api/run"));
  // /api/run lists running session ids under data and pending asks under waiting.
  EXPECT_EQ(runs["data"], util::Json::array({id}));
  ASSERT_EQ(runs["waiting"].size(), 1u);
  EXPECT_EQ(runs["waiting"][0].value("callId", ""), "c1");
  EXPECT_EQ(runs["waiting"][0].value("sessionId", ""), id);

  // Answers that are refused, and change nothing.
  struct Case {
    std::string session, call, body;
    int status;
  };
  // 404 means an unknown session/call pair. 400 covers a bad or wrongly cased decision, a missing
  // or non-string decision, a non-string message, and a non-JSON or empty body.
  const Case refused[] = {
      {other, "c1", R"({"decision":"once"})", 404},  // another session's call
      {id, "c2", R"({"decision":"once"})", 404},     // no such call
      {id, "c1", R"({"decision":"maybe"})", 400},
      {id, "c1", R"({"decision":"ONCE"})", 400},
      {id, "c1", R"({})", 400},
      {id, "c1", R"({"decision":1})", 400},
      {id, "c1", R"({"decision":"deny","message":3})", 400},
      {id, "c1", "deny", 400},
      {id, "c1", "", 400},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Answer(c.session, c.call, c.body).status, c.status) << c.session << " " << c.body;
  }
  EXPECT_EQ(Do("GET", "/api/session/" + id + "/permission/c1").status, 405);
  // After every refusal the ask is still pending, so none of them consumed it.
  EXPECT_EQ(JsonBody(Do("GET", "/api/run"))["waiting"].size(), 1u);

  auto answered = Answer(id, "c1", R"({"decision":"deny","message":"no toques eso"})");
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "{\"status\":\"answered\"}\n");
  // A denial does not end the run: the step completes once the model receives the denial and
  // answers in text.
  events = stream.ReadUntil(StepEndedOf(id));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"].value("status", ""), "completed");
  bool told = false;
  for (const auto& e : events) {
    if (e.value("type", "") != "permission_answered") continue;
    told = true;
    EXPECT_EQ(e["data"].value("callId", ""), "c1");
    EXPECT_EQ(e["data"].value("decision", ""), "deny");
  }
  EXPECT_TRUE(told);
  // Answered once: a second answer conflicts.
  EXPECT_EQ(Answer(id, "c1", R"({"decision":"once"})").status, 409);

  EXPECT_FALSE(Exists(target));
  ASSERT_EQ(model_server_.Requests().size(), 2u);
  // The denial text carries the user's message and is both sent to the model in its second request
  // and stored as the third session message.
  const std::string denial = "[Tool bash (c1)]\nEl usuario no lo permitió: no toques eso";
  EXPECT_EQ(ToolResultsSent(1), std::vector<std::string>{denial});
  auto messages = server_->store().GetMessages(id).value;
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[2].role, "tool");
  EXPECT_EQ(messages[2].content, denial);
}

// "session" lets later calls of the same command run unasked; another
// command still asks.
TEST_F(PermissionApiTest, SessionAnswerCoversLaterCallsOfTheCommand) {
  // In a folder of their own: the sandbox keeps the test folder, which holds
  // zumi's home, from gaining new entries at its top level.
  dir_.WriteFile("hechos/.keep", "");
  // Files go under hechos/, not the top of the test folder, as the comment above explains.
  const std::string a = dir_.Join("hechos/a"), b = dir_.Join("hechos/b");
  auto bash = [](const std::string& command) {
    return util::EncodeJson(util::Json{{"command", command}});
  };
  // Four scripted replies: touch a, touch b, rm a, then a text reply that ends the run.
  model_server_.Enqueue(ChatToolCallReply("c1", "bash", bash("touch " + a)));
  model_server_.Enqueue(ChatToolCallReply("c2", "bash", bash("touch " + b)));
  model_server_.Enqueue(ChatToolCallReply("c3", "bash", bash("rm " + a)));
  model_server_.Enqueue(ChatTextReply({"hecho"}));
  const std::string id = CreateAskingSession();
  EventStream stream(port_);
  ASSERT_TRUE(WaitForSubscribers(1));
  ASSERT_EQ(Prompt(id, "toca").status, 200);
  ASSERT_FALSE(stream.ReadUntil(TypeIs("permission_asked")).empty());
  // A "session" answer lets c2, the same touch command, run without asking, while c3 (rm) still
  // asks.
  ASSERT_EQ(Answer(id, "c1", R"({"decision":"session"})").status, 200);
  // c2 (touch again) runs unasked; c3 (rm) asks.
  auto events = stream.ReadUntil(TypeIs("permission_asked"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"].value("callId", ""), "c3");
  // Both files exist by the time c3 asks, so c1 and c2 had already run.
  EXPECT_TRUE(Exists(a));
  EXPECT_TRUE(Exists(b));
  // A message sent with "once" is accepted; the rm then runs, and a is gone once the step ends.
  ASSERT_EQ(Answer(id, "c3", R"({"decision":"once","message":"ignored"})").status, 200);
  stream.ReadUntil(StepEndedOf(id));
  EXPECT_FALSE(Exists(a));
}

TEST_F(PermissionApiTest, CancellingTheRunEndsTheWait) {
  // A write call, whose preview is expected to be a unified diff against /dev/null.
  model_server_.Enqueue(ChatToolCallReply(
      "c1", "write",
      util::EncodeJson(util::Json{{"filePath", dir_.Join("w.txt")}, {"content", "uno\n"}})));
  const std::string id = CreateAskingSession();
  EventStream stream(port_);
  ASSERT_TRUE(WaitForSubscribers(1));
  ASSERT_EQ(Prompt(id, "escribe").status, 200);
  auto events = stream.ReadUntil(TypeIs("permission_asked"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"].value("preview", ""),
            "--- /dev/null\n+++ b/" + dir_.Join("w.txt") + "\n@@ -0,0 +1,1 @@\n+uno\n");
  // Cancelling while the run waits ends it as interrupted and emits permission_answered with
  // decision "cancelled".
  ASSERT_EQ(Do("POST", "/api/session/" + id + "/cancel").status, 200);
  events = stream.ReadUntil(StepEndedOf(id));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"].value("status", ""), "interrupted");
  bool cancelled = false;
  for (const auto& e : events) {
    if (e.value("type", "") == "permission_answered") {
      // The flag follows the last permission_answered event seen, so a later event with another
      // decision would clear it.
      cancelled = e["data"].value("decision", "") == "cancelled";
    }
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(
      Eventually([&] { return Do("GET", "/api/run").body == "{\"data\":[],\"waiting\":[]}\n"; }));
  // A late answer conflicts, and the write never happened.
  EXPECT_EQ(Answer(id, "c1", R"({"decision":"once"})").status, 409);
  EXPECT_FALSE(Exists(dir_.Join("w.txt")));
}

TEST_F(PermissionApiTest, ApprovalModeOfASession) {
  const std::string id = CreateSession();
  // A session created without an approval mode shows no approval member.
  EXPECT_FALSE(JsonBody(Do("GET", "/api/session/" + id)).contains("approval"));
  struct Case {
    std::string body;
    int status;
    std::string stored;
  };
  // Cases run in order, and `stored` is the mode after each one. A refused body keeps "full", null
  // leaves it unchanged with 200, and "auto" with a title sets both.
  const Case cases[] = {
      {R"({"approval":"full"})", 200, "full"},
      {R"({"approval":"nope"})", 400, "full"},
      {R"({"approval":1,"title":"t"})", 400, "full"},
      {R"({"approval":null})", 200, "full"},
      {R"({"approval":"auto","title":"nuevo"})", 200, "auto"},
  };
  for (const auto& c : cases) {
    auto r = Do("PATCH", "/api/session/" + id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "approval must be one of: ask, auto, full\n");
    }
    EXPECT_EQ(JsonBody(Do("GET", "/api/session/" + id)).value("approval", ""), c.stored) << c.body;
  }
  // The refused body changed nothing, the title included.
  EXPECT_EQ(JsonBody(Do("GET", "/api/session/" + id)).value("title", ""), "nuevo");
  // Approval values are checked case-sensitively on creation too.
  EXPECT_EQ(Do("POST", "/api/session", R"({"approval":"ASK"})").status, 400);

  // Kept with the session across a restart.
  server_->Stop();
  server_.reset();
  StartServer();
  EXPECT_EQ(JsonBody(Do("GET", "/api/session/" + id)).value("approval", ""), "auto");
}

}  // namespace
}  // namespace zumi::server
