// The engine over the real model client and a scripted provider on loopback.
#include <gtest/gtest.h>

#include "agent/events.h"
#include "fixture.h"
#include "llm/openai_client.h"
#include "support/scripted_server.h"

namespace zumi::agent {
namespace {

using Types = std::vector<std::string>;

// Same fixture, but the model is the real OpenAI-style client over HTTP to a scripted server. This
// client_ hides the fixture's scripted one, so RunReal passes the real client.
class RealClientTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    config::ProviderMap raw;
    // Replaces the catalog with prov alone, pointed at the scripted server. The trailing slash
    // still yields "/v1/chat/completions", as the first test checks.
    raw["prov"] = Provider("prov", server_.BaseUrl() + "/v1/", {{"m1", 100000}});
    catalog_->SetRaw(raw);
    llm::ClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(5);
    settings.response_header_timeout = std::chrono::seconds(10);
    settings.overall_timeout = std::chrono::seconds(20);
    // Finite timeouts bound how long a stuck exchange can hold a test.
    client_ = std::make_unique<llm::OpenAILLMClient>(settings);
  }

  void RunReal(const std::string& id) {
    BusPublisher publisher(bus_);
    result_ = agent_.Run(Request(id, *client_), publisher);
  }

  testing::ScriptedServer server_;
  std::unique_ptr<llm::OpenAILLMClient> client_;
};

TEST_F(RealClientTest, ToolTurnThenAnswerOverHttp) {
  dir_.WriteFile("work/dato.txt", "42");
  // The first reply mixes an empty choices chunk and a keep-alive comment line with reasoning and
  // a call; neither of the first two adds an event. It finishes with tool_calls, so the agent runs
  // read and asks again.
  server_.Enqueue(testing::SseScript()
                      .Data(R"({"choices":[]})")
                      .Reasoning("leo ")
                      .ToolCall(0, "call_a", "read", R"({"filePath":"dato.txt"})", 4)
                      .Raw(": ping\r\n\r\n")
                      .Finish("tool_calls")
                      .Done()
                      .Reply());
  server_.Enqueue(testing::SseScript().Text("Vale ").Text("42").Finish("stop").Done().Reply());
  std::string id = NewSession("¿qué dice dato.txt?");
  RunReal(id);

  // The tool step ends without TextEnded. SessionUpdated follows both the tool result and the
  // final text.
  EXPECT_EQ(EventTypes(),
            (Types{kEventStepStarted, kEventReasoningDelta, kEventToolCalled, kEventToolResult,
                   kEventSessionUpdated, kEventTextDelta, kEventTextDelta, kEventTextEnded,
                   kEventSessionUpdated, kEventStepEnded}));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer k-prov");
  auto second = util::ParseJson(requests[1].body).value;
  // Messages are system, user, the assistant call with null content, and its result. The arguments
  // go back exactly as streamed, and the result names call_a.
  ASSERT_EQ(second["messages"].size(), 4u);
  EXPECT_TRUE(second["messages"][2]["content"].is_null());
  EXPECT_EQ(second["messages"][2]["tool_calls"][0]["function"]["arguments"],
            R"({"filePath":"dato.txt"})");
  EXPECT_EQ(second["messages"][3]["tool_call_id"], "call_a");
  auto msgs = store_->GetMessages(id).value;
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[3].content, "Vale 42");
}

TEST_F(RealClientTest, UsageIsStoredWithItsCostAndSummedOnTheStepEnd) {
  // Prices per million tokens: 2 US$ input, 8 US$ output.
  config::ProviderMap raw;
  // Copies the shared provider so its model can be priced before the catalog is replaced.
  auto provider = std::make_shared<config::CatalogProvider>(
      *Provider("prov", server_.BaseUrl() + "/v1/", {{"m1", 100000}}));
  provider->models["m1"].cost = config::CostRaw{2.0, 8.0};
  raw["prov"] = provider;
  catalog_->SetRaw(raw);
  dir_.WriteFile("work/dato.txt", "42");
  server_.Enqueue(
      testing::SseScript()
          .Reasoning("leo")
          .ToolCall(0, "call_a", "read", R"({"filePath":"dato.txt"})")
          .Finish("tool_calls")
          .Data(R"({"choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":500,)"
                R"("completion_tokens_details":{"reasoning_tokens":100}}})")
          .Done()
          .Reply());
  server_.Enqueue(testing::SseScript()
                      .Text("42")
                      .Finish("stop")
                      .Data(R"({"choices":[],"usage":{"prompt_tokens":2000,"completion_tokens":10,)"
                            R"("prompt_tokens_details":{"cached_tokens":1500}}})")
                      .Done()
                      .Reply());
  std::string id = NewSession("¿qué dice?");
  RunReal(id);

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Usage is requested in the stream options. Each scripted reply sends it in a chunk with empty
  // choices after the finish.
  EXPECT_NE(requests[0].body.find(R"("stream_options":{"include_usage":true})"), std::string::npos);
  // The reasoning of the call goes back within the same turn.
  auto second = util::ParseJson(requests[1].body).value;
  EXPECT_EQ(second["messages"][2]["reasoning_content"], "leo");

  auto msgs = store_->GetMessages(id).value;
  ASSERT_EQ(msgs.size(), 4u);
  ASSERT_TRUE(msgs[1].token_usage.has_value());
  EXPECT_EQ(msgs[1].token_usage->input, 1000);
  EXPECT_EQ(msgs[1].token_usage->output, 500);
  EXPECT_EQ(msgs[1].token_usage->reasoning, 100);
  ASSERT_TRUE(msgs[1].token_usage->cost.has_value());
  // 1000 × 2 + 500 × 8 = 6000, divided by a million tokens gives 0.006 US$. The 100 reasoning
  // tokens are not priced separately here.
  EXPECT_DOUBLE_EQ(*msgs[1].token_usage->cost, (1000 * 2.0 + 500 * 8.0) / 1e6);
  ASSERT_TRUE(msgs[3].token_usage.has_value());
  EXPECT_EQ(msgs[3].token_usage->cache_read_input, 1500);

  const auto events = Events();
  ASSERT_TRUE(events.back().data.contains("usage")) << events.back().data.dump();
  const util::Json usage = events.back().data["usage"];
  // Sums over both replies: input 1000 + 2000 = 3000, output 500 + 10 = 510, cost (6000 + 4080) /
  // 1e6 = 0.01008. The 1500 cached tokens are reported but priced here as ordinary input.
  EXPECT_EQ(usage["input"], 3000);
  EXPECT_EQ(usage["output"], 510);
  EXPECT_EQ(usage["reasoning"], 100);
  EXPECT_EQ(usage["cacheReadInput"], 1500);
  EXPECT_DOUBLE_EQ(usage["cost"].get<double>(), (3000 * 2.0 + 510 * 8.0) / 1e6);
}

TEST_F(RealClientTest, NoUsageNoCostNoMember) {
  server_.Enqueue(testing::ChatTextReply({"hola"}));
  std::string id = NewSession("hola");
  RunReal(id);
  // Without usage from the server, both the step-end event and the stored reply leave usage out
  // entirely rather than holding zeros.
  EXPECT_FALSE(Events().back().data.contains("usage"));
  EXPECT_FALSE(store_->GetMessages(id).value.back().token_usage.has_value());
}

TEST_F(RealClientTest, BrokenStreamCarriesThePrefixTwice) {
  // The stream is cut after its first piece. The test pins a stored reply that starts with the
  // error prefix twice.
  server_.Enqueue(testing::SseScript().Text("medio").Text("resto").Reply().CutAfter(1));
  std::string id = NewSession("hola");
  RunReal(id);
  auto last = store_->GetMessages(id).value.back().content;
  EXPECT_EQ(last.rfind("Stream error: Stream error: ", 0), 0u) << last;
}

TEST_F(RealClientTest, ServiceUnavailableIsRetriedThenAnswered) {
  // 503 and 429 are both retried, with the fixture's short waits, so the third request gets the
  // answer.
  server_.Enqueue(testing::ScriptedReply::Whole(503, "overloaded"));
  server_.Enqueue(testing::ScriptedReply::Whole(429, "slow down"));
  server_.Enqueue(testing::ChatTextReply({"listo"}));
  std::string id = NewSession("hola");
  RunReal(id);
  EXPECT_EQ(server_.RequestCount(), 3u);
  EXPECT_EQ(store_->GetMessages(id).value.back().content, "listo");
}

TEST_F(RealClientTest, RetryWaitsAsLongAsTheServerAsks) {
  // Retry-After of one second overrides the 10 ms planned wait. The check allows 100 ms of slack.
  server_.Enqueue(testing::ScriptedReply::Whole(429, "slow down").WithHeader("Retry-After", "1"));
  server_.Enqueue(testing::ChatTextReply({"listo"}));
  std::string id = NewSession("hola");
  const auto start = std::chrono::steady_clock::now();
  RunReal(id);
  // The planned wait is 10 ms; the server asked for a second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(store_->GetMessages(id).value.back().content, "listo");
}

TEST_F(RealClientTest, OnlyTransientKindsAreRetried) {
  struct Case {
    const char* name;
    testing::ScriptedReply reply;
  };
  // None of these may be retried: an error object inside the stream, a 400 whose body mentions
  // numbers such as 503, and a reply that sends no headers within the 300 ms timeout.
  const Case cases[] = {
      // Words that once made any error look transient.
      {"thereof",
       testing::SseScript().Data(R"j({"error":{"message":"no file thereof (eof)"}})j").Reply()},
      {"a 400 naming numbers",
       testing::ScriptedReply::Whole(400, "max_tokens 5030 exceeds 4290; rate limit 503")},
      {"a time-out", testing::ScriptedReply::Silent()},
  };
  llm::ClientSettings settings;
  settings.response_header_timeout = std::chrono::milliseconds(300);
  client_ = std::make_unique<llm::OpenAILLMClient>(settings);
  // A retry would get this answer.
  server_.SetDefaultReply(testing::ChatTextReply({"no debería llegar"}));
  size_t expected = 0;
  for (const auto& c : cases) {
    server_.Enqueue(c.reply);
    std::string id = NewSession("hola");
    RunReal(id);
    // The server's count covers every case so far, so the expected count grows by one per case.
    EXPECT_EQ(server_.RequestCount(), ++expected) << c.name;
    EXPECT_EQ(Events().back().data["status"], "failed") << c.name;
    EXPECT_NE(store_->GetMessages(id).value.back().content, "no debería llegar") << c.name;
  }
}

TEST_F(RealClientTest, InterruptionCutsASilentProviderShort) {
  // The text, then a body that stays open far longer than the test.
  server_.Enqueue(testing::SseScript()
                      .Text("empiezo")
                      .Delay(std::chrono::minutes(5))
                      .Raw(": late\n\n")
                      .Reply());
  std::string id = NewSession("hola");
  std::thread canceller([&] {
    server_.WaitForRequests(1);
    // Waits for two events (StepStarted and the text delta) so the cancel lands mid-stream.
    // Calling Events() from this thread is serialised by events_mu_.
    for (int i = 0; i < 500 && Events().size() < 2; ++i) {  // step started, the text
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run_states_.RequestCancel(id);
  });
  const auto start = std::chrono::steady_clock::now();
  RunReal(id);
  canceller.join();
  // Ten seconds is far below the five-minute delay, so passing shows the cancellation closed the
  // stream.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Events().back().data["status"], "interrupted");
  auto msgs = store_->GetMessages(id).value;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[1].interrupted);
  EXPECT_EQ(msgs[1].content, "empiezo");
}

}  // namespace
}  // namespace zumi::agent
