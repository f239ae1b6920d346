// What a client that comes in mid-run gets over real HTTP: the event stream
// resumed from its last event id, the snapshot of a going run, and the
// stored messages read back with their tool fields and error records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/event_bus.h"
#include "server_fixture.h"

namespace zumi::server {
namespace {

using testing::ChatTextReply;
using testing::ChatToolCallReply;
using testing::SseScript;

class LiveRunTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer();
  }

  std::string CreateSessionWith(const std::string& approval) {
    auto r = Do("POST", "/api/session", R"({"approval":")" + approval + R"("})");
    EXPECT_EQ(r.status, 200);
    return JsonBody(r)["data"].value("id", "");
  }

  util::Json Snapshot(const std::string& id) {
    auto r = Do("GET", "/api/session/" + id + "/run");
    EXPECT_EQ(r.status, 200) << r.body;
    return JsonBody(r)["data"];
  }

  util::Json NewestPage(const std::string& id, const std::string& query = "") {
    auto r = Do("GET", "/api/session/" + id + "/message" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return JsonBody(r);
  }

  // The number after the epoch of a stream id.
  static uint64_t Seq(const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); }

  static std::string TextOf(const std::vector<util::Json>& events, const std::string& session_id) {
    std::string text;
    for (const auto& e : events) {
      if (e.value("type", "") == "session_next_text_delta" && SessionOf(e) == session_id) {
        text += e["data"].value("delta", "");
      }
    }
    return text;
  }

  static std::function<bool(const util::Json&)> TypeIs(const std::string& type) {
    return [type](const util::Json& e) { return e.value("type", "") == type; };
  }
};

// A client that lost its stream names its last event and gets every later
// one once, in order; a name it cannot resume from gets a reset first.
TEST_F(LiveRunTest, StreamResumesAfterTheLastEventItSaw) {
  EventStream first(port_);
  ASSERT_TRUE(WaitForSubscribers(1));
  for (int i = 0; i < 10; ++i) server_->bus().Publish("e", util::Json{{"n", std::to_string(i)}});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(first.NextFrame());
  const std::string last_seen = first.ids().back();

  struct Case {
    const char* name;
    std::string target;
    HeaderList headers;
  };
  const Case cases[] = {
      {"Last-Event-ID", "/api/event", {{"Last-Event-ID", last_seen}}},
      {"after", "/api/event?after=" + last_seen, {}},
  };
  for (const auto& c : cases) {
    EventStream resumed(port_, c.target, c.headers);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(resumed.NextFrame()) << c.name;
    std::vector<std::string> want;
    for (int i = 4; i < 10; ++i) want.push_back(bus::EncodeEvent("e", {{"n", std::to_string(i)}}));
    EXPECT_EQ(resumed.frames(), want) << c.name;
    // Then live, numbered on from the replayed ones.
    server_->bus().Publish("live");
    ASSERT_TRUE(resumed.NextFrame()) << c.name;
    EXPECT_EQ(resumed.frames().back(), "{\"type\":\"live\"}");
    for (size_t i = 1; i < resumed.ids().size(); ++i) {
      EXPECT_EQ(Seq(resumed.ids()[i]), Seq(resumed.ids()[i - 1]) + 1) << c.name;
    }
    EXPECT_EQ(Seq(resumed.ids().front()), Seq(last_seen) + 1) << c.name;
  }
}

TEST_F(LiveRunTest, UnresumableIdsGetAResetThenLiveEvents) {
  server_->bus().Publish("old");
  const std::string epoch = server_->bus().epoch();
  // Pushes the first events out of the replay buffer.
  for (size_t i = 0; i < bus::kReplayEvents; ++i) server_->bus().Publish("filler");
  struct Case {
    const char* name;
    std::string id;
  };
  const Case cases[] = {
      {"from an earlier process", "0a0b0c0d-3"},
      {"too old", epoch + "-1"},
      {"not yet given", epoch + "-999999999"},
      {"not an id", "hola"},
  };
  for (const auto& c : cases) {
    const std::string last = epoch + "-" + std::to_string(server_->bus().LastSeq());
    EventStream stream(port_, "/api/event", {{"Last-Event-ID", c.id}});
    ASSERT_TRUE(stream.NextFrame()) << c.name;
    auto reset = util::ParseJson(stream.frames()[0]).value;
    EXPECT_EQ(reset.value("type", ""), "stream_reset") << c.name;
    EXPECT_EQ(reset["data"].value("lastEventId", ""), c.id) << c.name;
    // Its id is the last event before the live ones: resuming from it
    // misses nothing.
    EXPECT_EQ(stream.ids()[0], last) << c.name;
    server_->bus().Publish("live");
    ASSERT_TRUE(stream.NextFrame()) << c.name;
    EXPECT_EQ(stream.frames()[1], "{\"type\":\"live\"}") << c.name;
  }
  // Kept events resume with no reset: the last three were the cases' live ones.
  EventStream kept(port_, "/api/event",
                   {{"Last-Event-ID", epoch + "-" + std::to_string(server_->bus().LastSeq() - 3)}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(kept.NextFrame());
  EXPECT_EQ(kept.frames(), std::vector<std::string>(3, "{\"type\":\"live\"}"));
}

// A reload mid-reply: the snapshot holds the prompt and the text so far, and
// the stream resumed from the snapshot's event gives the rest, each word
// once.
TEST_F(LiveRunTest, SnapshotAndResumedStreamMakeTheWholeReply) {
  SseScript script;
  script.Text("uno ").Text("dos ").Text("tres ");
  // The rest waits until the test cancels the run.
  script.Delay(std::chrono::seconds(60)).Text("nunca");
  model_server_.Enqueue(script.Finish("stop").Done().Reply());
  const std::string id = CreateSession();
  EventStream live(port_);
  ASSERT_TRUE(WaitForSubscribers(1));
  ASSERT_EQ(Prompt(id, "cuenta").status, 200);
  live.ReadUntil([&](const util::Json& e) {
    return e.value("type", "") == "session_next_text_delta" && e["data"]["delta"] == "dos ";
  });

  // A second tab: the newest page carries the same snapshot as /run.
  const util::Json page = NewestPage(id);
  const util::Json run = Snapshot(id);
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(page["run"]["sessionId"], id);
  EXPECT_EQ(run.value("status", ""), "running");
  EXPECT_EQ(run["prompt"].value("content", ""), "cuenta");
  EXPECT_EQ(run["prompt"].value("role", ""), "user");
  EXPECT_EQ(run.value("afterMessageId", ""), run["prompt"].value("id", "?"));
  EXPECT_EQ(page["data"].back().value("id", ""), run.value("afterMessageId", "?"))
      << "the prompt is stored before the run starts";
  ASSERT_FALSE(run["parts"].empty());
  const std::string so_far = run["parts"].back().value("text", "");
  EXPECT_EQ(run["parts"].back().value("type", ""), "text");
  EXPECT_TRUE(so_far == "uno dos " || so_far == "uno dos tres ") << so_far;

  EventStream resumed(port_, "/api/event?after=" + run.value("eventId", ""));
  ASSERT_EQ(Do("POST", "/api/session/" + id + "/cancel").status, 200);
  auto rest = resumed.ReadUntil(StepEndedOf(id));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back()["data"].value("status", ""), "interrupted");
  EXPECT_EQ(so_far + TextOf(rest, id), "uno dos tres ");
  for (const auto& e : rest) {
    EXPECT_NE(e.value("type", ""), "session_next_prompt") << "the prompt came with the snapshot";
  }
  auto stored = server_->store().GetMessages(id).value;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "uno dos tres ");
  ASSERT_TRUE(Eventually([&] { return Snapshot(id).is_null(); }));
  EXPECT_TRUE(NewestPage(id)["run"].is_null());
}

// A run that waits for the user's answer: the snapshot shows the call with
// its arguments as an object and the question; once answered, the call's
// output and status.
TEST_F(LiveRunTest, DISABLED_SnapshotFollowsAToolCallThroughItsPermission) {
  // A write: asked for in ask mode.
  const std::string target = dir_.Join("f.txt");
  const std::string command = "echo hola > " + target + "; cat " + target;
  SseScript first;
  first.Text("miro ")
      .ToolCall(0, "c1", "bash", util::EncodeJson(util::Json{{"command", command}}))
      .Finish("tool_calls");
  model_server_.Enqueue(first.Done().Reply());
  model_server_.Enqueue(ChatTextReply({"listo"}));
  const std::string id = CreateSessionWith("ask");
  EventStream stream(port_);
  ASSERT_TRUE(WaitForSubscribers(1));
  ASSERT_EQ(Prompt(id, "saluda").status, 200);
  stream.ReadUntil(TypeIs("permission_asked"));

  util::Json run = Snapshot(id);
  ASSERT_TRUE(run.is_object());
  ASSERT_EQ(run["parts"].size(), 2u) << run.dump();
  EXPECT_EQ(run["parts"][0], util::Json({{"type", "text"}, {"text", "miro "}}));
  const util::Json& call = run["parts"][1];
  EXPECT_EQ(call.value("type", ""), "tool");
  EXPECT_EQ(call.value("callId", ""), "c1");
  EXPECT_EQ(call.value("name", ""), "bash");
  EXPECT_EQ(call["arguments"], util::Json({{"command", command}}));
  EXPECT_EQ(call.value("status", ""), "waiting");
  EXPECT_EQ(call["permission"].value("preview", ""), command);

  ASSERT_EQ(Do("POST", "/api/session/" + id + "/permission/c1", R"({"decision":"once"})").status,
            200);
  stream.ReadUntil(TypeIs("session_next_tool_result"));
  run = Snapshot(id);
  if (run.is_object()) {  // the run may have ended already
    const util::Json& done = run["parts"][1];
    EXPECT_EQ(done.value("status", ""), "completed");
    EXPECT_EQ(done.value("output", "").rfind("hola", 0), 0u) << done.dump();
    EXPECT_FALSE(done.contains("permission"));
    EXPECT_GE(done.value("durationMs", -1), 0);
  }
  stream.ReadUntil(StepEndedOf(id));
}

// The stored form read back: every tool result with its fields, whatever
// framing the engine stored around it.
TEST_F(LiveRunTest, ToolResultsComeWithStructuredFields) {
  auto bash = [](const std::string& command) {
    return util::EncodeJson(util::Json{{"command", command}});
  };
  SseScript calls;
  calls.ToolCall(0, "c1", "bash", bash("echo hola"))
      .ToolCall(1, "c2", "bash", bash("echo mal; exit 3"))
      .ToolCall(2, "c3", "write", "{no json")
      .Finish("tool_calls");
  model_server_.Enqueue(calls.Done().Reply());
  model_server_.Enqueue(ChatTextReply({"hecho"}));
  const std::string id = CreateSessionWith("full");
  EventStream stream(port_);
  ASSERT_TRUE(WaitForSubscribers(1));
  ASSERT_EQ(Prompt(id, "trabaja").status, 200);
  stream.ReadUntil(StepEndedOf(id));

  const util::Json page = NewestPage(id);
  std::map<std::string, util::Json> tools;
  for (const auto& m : page["data"]) {
    if (m.value("role", "") == "tool") tools[m.value("toolCallId", "")] = m["tool"];
  }
  ASSERT_EQ(tools.size(), 3u) << page.dump();
  struct Want {
    const char* call;
    util::Json arguments;
    const char* status;
    const char* output_starts;
    int exit_code;  // -1: none
  };
  const Want wants[] = {
      {"c1", {{"command", "echo hola"}}, "completed", "hola", -1},
      {"c2", {{"command", "echo mal; exit 3"}}, "failed", "mal", 3},
      {"c3", nullptr, "failed", "Error: invalid arguments JSON", -1},
  };
  for (const auto& w : wants) {
    const util::Json& t = tools[w.call];
    EXPECT_EQ(t.value("callId", ""), w.call);
    EXPECT_EQ(t.value("name", ""), std::string(w.call) == "c3" ? "write" : "bash");
    EXPECT_EQ(t["arguments"], w.arguments) << w.call;
    EXPECT_EQ(t.value("status", ""), w.status) << w.call;
    const std::string output = t.value("output", "");
    EXPECT_EQ(output.rfind(w.output_starts, 0), 0u) << w.call << ": " << output;
    EXPECT_EQ(output.find("[Output from"), std::string::npos) << output;
    EXPECT_EQ(output.find("[Tool "), std::string::npos) << output;
    EXPECT_EQ(output.find("Error executing"), std::string::npos) << output;
    EXPECT_FALSE(output.ends_with("---\n\n")) << output;
    if (w.exit_code >= 0) {
      EXPECT_EQ(t.value("exitCode", -1), w.exit_code) << w.call;
    } else {
      EXPECT_FALSE(t.contains("exitCode")) << w.call;
    }
    EXPECT_LE(t.value("startedAt", 0LL), t.value("endedAt", -1LL)) << w.call;
  }
  // A page that starts inside the calls reaches back to the message that
  // made them, so the fields never lack their call.
  const util::Json tail = NewestPage(id, "?limit=2");
  ASSERT_TRUE(tail["data"].is_array());
  EXPECT_EQ(tail["data"][0].value("role", ""), "assistant");
  EXPECT_EQ(tail["data"][0]["toolCalls"].size(), 3u);
  EXPECT_EQ(tail["data"].size(), 5u) << "the calls, their three results and the answer";
}

// "Only what is new since message X", with the fields of results whose call
// is on an earlier page.
TEST_F(LiveRunTest, MessagesAfterAMessage) {
  model_server_.Enqueue(ChatToolCallReply("c1", "bash", R"({"command":"echo uno"})"));
  model_server_.Enqueue(ChatTextReply({"fin"}));
  const std::string id = CreateSessionWith("full");
  EventStream stream(port_);
  ASSERT_TRUE(WaitForSubscribers(1));
  ASSERT_EQ(Prompt(id, "va").status, 200);
  stream.ReadUntil(StepEndedOf(id));
  auto stored = server_->store().GetMessages(id).value;
  ASSERT_EQ(stored.size(), 4u);  // prompt, call, result, answer

  const util::Json newer = NewestPage(id, "?after=" + stored[1].id);
  EXPECT_FALSE(newer.contains("run")) << "only the newest page carries the run";
  EXPECT_EQ(newer.value("more", true), false);
  ASSERT_EQ(newer["data"].size(), 2u);
  EXPECT_EQ(newer["data"][0]["tool"]["arguments"], util::Json({{"command", "echo uno"}}));
  EXPECT_EQ(newer["data"][1].value("content", ""), "fin");

  const util::Json one = NewestPage(id, "?limit=1&after=" + stored[0].id);
  EXPECT_EQ(one.value("more", false), true);
  EXPECT_EQ(one["data"].size(), 1u);
  EXPECT_TRUE(NewestPage(id, "?after=" + stored[3].id)["data"].is_null());

  EXPECT_EQ(Do("GET", "/api/session/" + id + "/message?after=msg_none").status, 400);
  EXPECT_EQ(
      Do("GET", "/api/session/" + id + "/message?after=" + stored[1].id + "&before=" + stored[2].id)
          .status,
      400);
}

// A provider that refuses the key: the error is stored marked as one, so a
// reload shows an error block and not a reply.
TEST_F(LiveRunTest, RunEndingErrorIsStoredAsAnError) {
  model_server_.SetDefaultReply(
      testing::ScriptedReply::Whole(401, R"({"error":{"message":"Incorrect API key provided"}})"));
  auto s = server_->store().Create("zumi-cli", session::ModelRef{"gpt-x", "openai", ""}, "");
  ASSERT_TRUE(s);
  const std::string id = s->id;
  EventStream stream(port_);
  ASSERT_TRUE(WaitForSubscribers(1));
  ASSERT_EQ(Do("POST", "/api/provider/apikey", R"({"provider":"openai","apiKey":"sk-bad"})").status,
            200);
  ASSERT_EQ(Prompt(id, "hola").status, 200);
  auto events = stream.ReadUntil(StepEndedOf(id));
  const util::Json* error_event = nullptr;
  for (const auto& e : events) {
    if (e.value("type", "") == "session_next_error") error_event = &e;
  }
  ASSERT_NE(error_event, nullptr);
  const util::Json record = (*error_event)["data"]["error"];
  EXPECT_EQ(record.value("kind", ""), "unauthorized");
  EXPECT_EQ(record.value("status", 0), 401);
  EXPECT_EQ(record.value("provider", ""), "openai");

  const util::Json page = NewestPage(id);
  ASSERT_EQ(page["data"].size(), 2u);
  const util::Json& last = page["data"][1];
  EXPECT_EQ(last.value("role", ""), "assistant");
  EXPECT_EQ(last["error"], record);
  EXPECT_EQ(last.value("content", ""), record.value("message", "?"));
  EXPECT_NE(last.value("content", "").find("Incorrect API key"), std::string::npos) << last.dump();
  EXPECT_FALSE(page["data"][0].contains("error"));
}

}  // namespace
}  // namespace zumi::server
