// The event stream over a real socket: headers and a greeting at once, exact
// frames, the events of real runs through the scripted model server, and
// the subscription's end when the client goes away.
#include <gtest/gtest.h>
#include <time.h>

#include "server_fixture.h"

namespace zumi::server {
namespace {

using testing::ChatTextReply;
using testing::SseScript;

class EventStreamTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer();
  }

  static std::vector<std::string> Types(const std::vector<util::Json>& events,
                                        const std::string& session_id) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (SessionOf(e) == session_id) out.push_back(e.value("type", ""));
    }
    return out;
  }
};

TEST_F(EventStreamTest, HeadersAndAGreetingComeAtOnce) {
  EventStream stream(port_);
  // With no run going, the status line, the headers and one comment arrive
  // all the same, so that a browser sees the stream open.
  ASSERT_TRUE(stream.ReadHead());
  EXPECT_EQ(stream.head().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << stream.head();
  for (const char* header : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                             "Connection: keep-alive\r\n",
                             "Access-Control-Allow-Methods: GET, POST, PATCH, DELETE, OPTIONS\r\n",
                             "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"}) {
    EXPECT_NE(stream.head().find(header), std::string::npos) << header << stream.head();
  }
  EXPECT_NE(stream.head().find("Access-Control-Allow-Origin: " + server_->allowed_origin()),
            std::string::npos);
  EXPECT_EQ(stream.head().find("Content-Length"), std::string::npos);
  EXPECT_EQ(stream.head().find("Transfer-Encoding"), std::string::npos);
  ASSERT_TRUE(stream.connection().ReadUntil(
      [](const std::string& b) { return b.find("\n\n") != std::string::npos; }));
  EXPECT_EQ(stream.connection().buffer(), ": connected\n\n");
  stream.connection().buffer().clear();
  // Subscribed before the greeting: nothing published after it is missed.
  EXPECT_EQ(server_->bus().SubscriberCount(), 1u);

  server_->bus().Publish("custom", util::Json{{"b", "x<y & z>"}, {"a", 1}});
  server_->bus().Publish("second");
  ASSERT_TRUE(stream.connection().ReadUntil([](const std::string& b) {
    return b.find("second") != std::string::npos && b.size() >= b.find("second") + 10;
  }));
  // Each frame names its event: the bus's epoch and the event's number.
  const std::string epoch = server_->bus().epoch();
  EXPECT_EQ(
      stream.connection().buffer(),
      "id: " + epoch +
          "-1\n"
          "data: {\"type\":\"custom\",\"data\":{\"a\":1,\"b\":\"x\\u003cy \\u0026 z\\u003e\"}}\n\n"
          "id: " +
          epoch +
          "-2\n"
          "data: {\"type\":\"second\"}\n\n");
}

TEST_F(EventStreamTest, IdleStreamIsPinged) {
  server_->Stop();
  ServerOptions o = Options();
  o.event_ping_interval = std::chrono::milliseconds(200);
  StartServer(o);
  EventStream stream(port_);
  ASSERT_TRUE(stream.ReadHead());
  ASSERT_TRUE(stream.connection().ReadUntil(
      [](const std::string& b) { return b.find(": ping\n\n: ping\n\n") != std::string::npos; }));
  EXPECT_EQ(stream.connection().buffer().rfind(": connected\n\n: ping\n\n: ping\n\n", 0), 0u);
  // Events still come as before, between the pings.
  stream.connection().buffer().clear();
  server_->bus().Publish("x");
  auto frame = stream.NextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, "{\"type\":\"x\"}");
}

TEST_F(EventStreamTest, RunEventsInOrderWithExactFrames) {
  model_server_.Enqueue(ChatTextReply({"Hola", " <mundo>"}));
  EventStream stream(port_);
  ASSERT_TRUE(WaitForSubscribers(1));
  const std::string id = CreateSession();
  ASSERT_EQ(Prompt(id, "saluda").body, "{\"status\":\"accepted\"}\n");

  auto events = stream.ReadUntil(StepEndedOf(id));
  // First the accepted prompt, as stored.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].value("type", ""), "session_next_prompt");
  const auto stored_prompt = server_->store().GetMessages(id).value.at(0);
  EXPECT_EQ(events[0]["data"]["message"], util::Json(session::ToJson(stored_prompt)));
  const std::string sid = "\"sessionId\":\"" + id + "\"";
  const std::vector<std::string> want = {
      "{\"type\":\"session_next_step_started\",\"data\":{" + sid +
          ",\"stepId\":\"main\",\"title\":\"Agent processing\"}}",
      "{\"type\":\"session_next_text_delta\",\"data\":{\"delta\":\"Hola\"," + sid + "}}",
      "{\"type\":\"session_next_text_delta\",\"data\":{\"delta\":\" \\u003cmundo\\u003e\"," + sid +
          "}}",
      "{\"type\":\"session_next_text_ended\",\"data\":{" + sid + "}}",
      "{\"type\":\"session_updated\",\"data\":{" + sid + "}}",
      "{\"type\":\"session_next_step_ended\",\"data\":{" + sid +
          ",\"status\":\"completed\",\"stepId\":\"main\"}}",
  };
  EXPECT_EQ(std::vector<std::string>(stream.frames().begin() + 1, stream.frames().end()), want);

  auto messages = server_->store().GetMessages(id).value;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].content, "saluda");
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].content, "Hola <mundo>");
}

TEST_F(EventStreamTest, TwoStreamsReceiveTheSameEvents) {
  model_server_.Enqueue(ChatTextReply({"uno", "dos", "tres"}));
  EventStream a(port_);
  EventStream b(port_);
  ASSERT_TRUE(WaitForSubscribers(2));
  const std::string id = CreateSession();
  ASSERT_EQ(Prompt(id, "cuenta").status, 200);
  a.ReadUntil(StepEndedOf(id));
  b.ReadUntil(StepEndedOf(id));
  EXPECT_EQ(a.frames().size(), 8u);
  EXPECT_EQ(a.frames(), b.frames());
}

TEST_F(EventStreamTest, StreamOpenedAfterAnEventMissesIt) {
  EventStream early(port_);
  ASSERT_TRUE(WaitForSubscribers(1));
  server_->bus().Publish("before");
  ASSERT_TRUE(early.NextFrame());
  EventStream late(port_);
  ASSERT_TRUE(WaitForSubscribers(2));
  server_->bus().Publish("after");
  ASSERT_TRUE(late.NextFrame());
  EXPECT_EQ(late.frames(), std::vector<std::string>{"{\"type\":\"after\"}"});
}

TEST_F(EventStreamTest, BusySessionReportsTheErrorOnTheStream) {
  // The first run's reply is held until the second prompt has been handled.
  auto gate = std::make_shared<Gate>();
  model_server_.SetResponder([gate](const testing::RecordedRequest&) {
    gate->Wait();
    return std::optional(ChatTextReply({"lento", " fin"}));
  });
  EventStream stream(port_);
  ASSERT_TRUE(WaitForSubscribers(1));
  const std::string id = CreateSession();
  ASSERT_EQ(Prompt(id, "primero").status, 200);
  ASSERT_TRUE(model_server_.WaitForRequests(1));
  EXPECT_EQ(Prompt(id, "segundo").body, "{\"status\":\"accepted\"}\n");

  auto before = stream.ReadUntil(
      [](const util::Json& e) { return e.value("type", "") == "session_updated"; });
  gate->Open();
  auto after = stream.ReadUntil(StepEndedOf(id));

  // The busy run reports and stores its error and ends without a step.
  EXPECT_EQ(Types(before, id),
            (std::vector<std::string>{"session_next_prompt", "session_next_step_started",
                                      "session_next_prompt", "session_next_error",
                                      "session_next_text_ended", "session_updated"}));
  ASSERT_GE(before.size(), 4u);
  const std::string busy = before[3]["data"].value("message", "");
  EXPECT_EQ(busy.rfind("Session is busy: session " + id + " is already busy", 0), 0u) << busy;
  EXPECT_EQ(Types(after, id),
            (std::vector<std::string>{"session_next_text_delta", "session_next_text_delta",
                                      "session_next_text_ended", "session_updated",
                                      "session_next_step_ended"}));
  EXPECT_EQ(model_server_.RequestCount(), 1u);

  std::vector<std::string> stored;
  for (const auto& m : server_->store().GetMessages(id).value) stored.push_back(m.role + ":" + m.content);
  EXPECT_EQ(stored, (std::vector<std::string>{"user:primero", "user:segundo", "assistant:" + busy,
                                              "assistant:lento fin"}));
}

TEST_F(EventStreamTest, ClientThatLeavesWhileNothingFlowsIsUnsubscribed) {
  {
    EventStream stream(port_);
    ASSERT_TRUE(WaitForSubscribers(1));
  }  // the client closes its socket; no event is ever published
  EXPECT_TRUE(
      Eventually([&] { return server_->bus().SubscriberCount() == 0; }, std::chrono::seconds(10)));
  // The server still answers.
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
}

TEST_F(EventStreamTest, ClientThatLeavesDuringARunIsUnsubscribedAndTheRunGoesOn) {
  SseScript script;
  script.Text("a");
  for (int i = 0; i < 5; ++i) script.Delay(std::chrono::milliseconds(100)).Text("b");
  model_server_.Enqueue(script.Finish("stop").Done().Reply());
  const std::string id = CreateSession();
  {
    EventStream stream(port_);
    ASSERT_TRUE(WaitForSubscribers(1));
    ASSERT_EQ(Prompt(id, "escribe").status, 200);
    auto first = stream.NextFrame();
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("session_next_prompt"), std::string::npos);
  }
  EXPECT_TRUE(
      Eventually([&] { return server_->bus().SubscriberCount() == 0; }, std::chrono::seconds(10)));
  ASSERT_TRUE(Eventually([&] { return server_->store().GetMessages(id).value.size() == 2; }));
  EXPECT_EQ(server_->store().GetMessages(id).value[1].content, "abbbbb");
}

TEST_F(EventStreamTest, StopEndsOpenStreams) {
  EventStream stream(port_);
  ASSERT_TRUE(WaitForSubscribers(1));
  server_->bus().Publish("x");
  ASSERT_TRUE(stream.NextFrame());
  server_->Stop();
  EXPECT_TRUE(stream.connection().WaitClosedByPeer(std::chrono::seconds(10)));
}

// A client that stops reading (a laptop asleep with the page open) must not
// slow the runs: once its queue stays full past the bound it is dropped, and
// its stream closes.
TEST_F(EventStreamTest, StalledReaderDoesNotSlowARun) {
  // Big enough that the stalled client's socket buffers and its queue fill
  // long before the run ends.
  const std::vector<std::string> fragments(10000, std::string(1000, 'x'));
  auto timed_run = [&]() -> std::chrono::steady_clock::duration {
    model_server_.Enqueue(ChatTextReply(fragments));
    const std::string id = CreateSession();
    EventStream reader(port_);
    EXPECT_TRUE(Eventually([&] { return server_->bus().SubscriberCount() >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Prompt(id, "escribe").status, 200);
    auto events = reader.ReadUntil(StepEndedOf(id), std::chrono::seconds(150));
    EXPECT_FALSE(events.empty() || !StepEndedOf(id)(events.back())) << "the run did not end";
    return std::chrono::steady_clock::now() - start;
  };
  const auto alone = timed_run();

  Connection stalled(port_, /*receive_buffer=*/4096);
  ASSERT_TRUE(stalled.Send(RequestText(port_, "GET", "/api/event")));
  ASSERT_TRUE(WaitForSubscribers(1));
  const auto with_stalled = timed_run();

  EXPECT_EQ(server_->bus().DroppedCount(), 1u);
  EXPECT_TRUE(stalled.WaitClosedByPeer(std::chrono::seconds(30)));
  // Loose: a stalled reader used to cost 100 ms per event, minutes in all.
  EXPECT_LT(with_stalled, 3 * alone + std::chrono::seconds(15))
      << "alone " << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count()
      << " ms, with a stalled reader "
      << std::chrono::duration_cast<std::chrono::milliseconds>(with_stalled).count() << " ms";
}

std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Open streams with nothing to send cost no CPU: they sleep until an event or
// a hang-up, instead of waking to look.
TEST_F(EventStreamTest, IdleStreamsSleep) {
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 200; ++i) streams.push_back(std::make_unique<EventStream>(port_));
  ASSERT_TRUE(WaitForSubscribers(200));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto before = ProcessCpuTime();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto used = ProcessCpuTime() - before;
  // Loose: waking every 50 ms to look cost about a fifth of a core here.
  EXPECT_LT(used, std::chrono::milliseconds(250))
      << std::chrono::duration_cast<std::chrono::milliseconds>(used).count() << " ms of CPU";
  // Asleep, not dead: an event reaches every one of them.
  server_->bus().Publish("wake");
  for (auto& s : streams) {
    auto frame = s->NextFrame(std::chrono::seconds(30));
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, "{\"type\":\"wake\"}");
  }
}

}  // namespace
}  // namespace zumi::server
