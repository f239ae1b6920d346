// Connections are kept and reused across calls and threads, within the
// configured limits.
#include <gtest/gtest.h>

#include <thread>

#include "chunks.h"
#include "support/scripted_server.h"
#include "util/json.h"

namespace zumi::llm {
namespace {

using std::chrono::milliseconds;
using testing::ChatTextReply;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::ScriptedServer;
using Chunks = std::vector<std::string>;

// Makes one call with a fresh context, key "k" and one user message, then drains it. When the call
// itself fails, it records a test failure and returns an empty list, so Drain is never reached.
Chunks CallAndDrain(OpenAILLMClient& client, const std::string& base,
                    const std::string& model = "m") {
  auto res = client.CallWithToolsContext(
      util::NewContext(),
      {.api_base = base, .api_key = "k", .model = model, .messages = OneUserMessage()});
  EXPECT_FALSE(res.err) << res.err.message;
  return res.err ? Chunks{} : Drain(*res.value);
}

// Gives the server's connection number for each request, in request order. A repeated number means
// a reused connection and a new number means a fresh one.
std::vector<int> ConnectionsOf(const ScriptedServer& server) {
  std::vector<int> out;
  for (const auto& r : server.Requests()) out.push_back(r.connection);
  return out;
}

TEST(ClientConnections, SequentialCallsShareOneConnection) {
  ScriptedServer server;
  OpenAILLMClient client(TestSettings());
  for (int i = 0; i < 3; ++i) {
    server.Enqueue(ChatTextReply({"r" + std::to_string(i)}));
    // Each call runs on its own reading thread; the connection follows.
    EXPECT_EQ(CallAndDrain(client, server.BaseUrl()), Chunks{"text:r" + std::to_string(i)});
  }
  // A call that ended with an error status still leaves a usable connection.
  server.Enqueue(ScriptedReply::Whole(400, "bad"));
  EXPECT_EQ(CallAndDrain(client, server.BaseUrl()), Chunks{"error:API error 400: bad"});
  server.Enqueue(ChatTextReply({"again"}));
  EXPECT_EQ(CallAndDrain(client, server.BaseUrl()), Chunks{"text:again"});
  // All five requests carry connection 1: the three text replies, the 400 and the follow-up. This
  // shows the error reply did not cost the connection.
  EXPECT_EQ(ConnectionsOf(server), (std::vector<int>{1, 1, 1, 1, 1}));
}

TEST(ClientConnections, CutConnectionIsNotReused) {
  ScriptedServer server;
  OpenAILLMClient client(TestSettings());
  // CutAfter(1) lets one event through and then drops the connection. The result is "text:a" plus
  // one error chunk, so the size is 2.
  server.Enqueue(testing::SseScript().Text("a").Text("b").Reply().CutAfter(1));
  const Chunks cut = CallAndDrain(client, server.BaseUrl());
  ASSERT_EQ(cut.size(), 2u);
  server.Enqueue(ChatTextReply({"fresh"}));
  EXPECT_EQ(CallAndDrain(client, server.BaseUrl()), Chunks{"text:fresh"});
  // Connection 2 for the second call shows the cut connection was discarded instead of being
  // reused.
  EXPECT_EQ(ConnectionsOf(server), (std::vector<int>{1, 2}));
}

TEST(ClientConnections, LimitsOnIdleConnections) {
  struct Case {
    const char* name;
    int max_idle;
    milliseconds idle_timeout;
    milliseconds pause;
    std::vector<int> want;
  };
  // With max_idle 0 nothing is kept, giving {1, 2}. A 100 ms idle time-out runs out during the 400
  // ms pause, also giving {1, 2}. A 60 s time-out outlasts the pause and gives {1, 1}.
  const Case cases[] = {
      {"none kept", 0, milliseconds(90'000), milliseconds(0), {1, 2}},
      {"closed after the idle time-out", 10, milliseconds(100), milliseconds(400), {1, 2}},
      {"kept within the idle time-out", 10, milliseconds(60'000), milliseconds(400), {1, 1}},
  };
  for (const auto& c : cases) {
    ScriptedServer server;
    ClientSettings s = TestSettings();
    s.max_idle_connections = c.max_idle;
    s.idle_connection_timeout = c.idle_timeout;
    OpenAILLMClient client(s);
    server.Enqueue(ChatTextReply({"1"}));
    server.Enqueue(ChatTextReply({"2"}));
    EXPECT_EQ(CallAndDrain(client, server.BaseUrl()), Chunks{"text:1"}) << c.name;
    std::this_thread::sleep_for(c.pause);  // lets idle time pass, not a synchronisation
    EXPECT_EQ(CallAndDrain(client, server.BaseUrl()), Chunks{"text:2"}) << c.name;
    EXPECT_EQ(ConnectionsOf(server), c.want) << c.name;
  }
}

// Several calls in flight at once from several threads, each getting its
// own reply; afterwards their connections serve later calls.
TEST(ClientConnections, ConcurrentCallsFromManyThreads) {
  ScriptedServer server;
  // Each reply echoes the request's model in two text events 50 ms apart. This lets every thread
  // check it got its own reply, and the delay keeps all six exchanges open at once.
  server.SetResponder([](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    auto body = util::ParseJson(r.body);
    if (body.err) return std::nullopt;
    const std::string model = body.value["model"].get<std::string>();
    return testing::SseScript()
        .Text(model)
        .Delay(milliseconds(50))
        .Text("/" + model)
        .Finish("stop")
        .Done()
        .Reply();
  });
  OpenAILLMClient client(TestSettings());
  constexpr int kThreads = 6;
  std::vector<Chunks> got(kThreads);
  std::vector<std::thread> threads;
  // Each round joins all its threads before the next round starts, so round two only finds idle
  // connections.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        got[i] = CallAndDrain(client, server.BaseUrl(), "model-" + std::to_string(i));
      });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    for (int i = 0; i < kThreads; ++i) {
      const std::string m = "model-" + std::to_string(i);
      EXPECT_EQ(got[i], (Chunks{"text:" + m, "text:/" + m})) << round;
    }
  }
  // Six connections for twelve requests means round one opened one per concurrent call and round
  // two opened none.
  EXPECT_EQ(server.ConnectionCount(), kThreads) << "the second round reuses the first round's";
  EXPECT_EQ(server.RequestCount(), 2u * kThreads);
}

// The client is destroyed while the second event is still 200 ms away. Draining afterwards still
// gets both events, so the queue does not need the client to stay alive.
TEST(ClientConnections, CallsOutliveTheClient) {
  ScriptedServer server;
  server.Enqueue(testing::SseScript().Text("a").Delay(milliseconds(200)).Text("b").Done().Reply());
  std::shared_ptr<ChunkQueue> q;
  {
    OpenAILLMClient client(TestSettings());
    auto res = client.CallWithTools(
        {.api_base = server.BaseUrl(), .model = "m", .messages = OneUserMessage()});
    ASSERT_FALSE(res.err);
    q = res.value;
  }
  EXPECT_EQ(Drain(*q), (Chunks{"text:a", "text:b"}));
}

}  // namespace
}  // namespace zumi::llm
