// Everything that can go wrong after the call returned its queue arrives as
// one "error" chunk, and the queue always closes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "chunks.h"
#include "support/ports.h"
#include "support/scripted_server.h"

namespace zumi::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::SseScript;
using Chunks = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// rfind anchored at position 0 can only match at the start, so StartsWith("error:x", "error:") is
// true.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The call itself must succeed. Failures are expected to come later, through the queue.
std::shared_ptr<ChunkQueue> Call(OpenAILLMClient& client, const std::string& base,
                                 const util::Context& ctx = util::NewContext()) {
  auto res = client.CallWithToolsContext(
      ctx, {.api_base = base, .api_key = "k", .model = "m", .messages = OneUserMessage()});
  EXPECT_FALSE(res.err) << res.err.message;
  return res.value;
}

TEST(ClientFailure, ErrorStatusGivesOneChunkWithTheTrimmedBody) {
  ScriptedServer server;
  OpenAILLMClient client(TestSettings());
  struct Case {
    ScriptedReply reply;
    const char* want;
  };
  // The body is trimmed on both ends, as the 401 case shows, and an empty body leaves "API error
  // 500: " with its trailing space. The expected strings are prefixes, so the SSE case checks only
  // the start of the raw event text.
  const Case cases[] = {
      {ScriptedReply::Whole(401, " \n\n {\"error\":\"invalid key\"}\r\n \n"),
       R"(error:API error 401: {"error":"invalid key"})"},
      {ScriptedReply::Whole(429, "Too Many Requests\n", "text/plain"),
       "error:API error 429: Too Many Requests"},
      {ScriptedReply::Whole(500, ""), "error:API error 500: "},
      // A streamed error body is read to its end too.
      {ScriptedReply::Stream({{"  upstream "}, {"failed\n"}}, 502, "text/plain"),
       "error:API error 502: upstream failed"},
      // An event stream behind a non-200 status is not decoded.
      {SseScript().Text("hidden").Done().Reply(400),
       "error:API error 400: data: {\"id\":\"chatcmpl-scripted\""},
  };
  // Exactly one chunk per case, so an error reply never also produces text, usage or done chunks.
  for (const auto& c : cases) {
    server.Enqueue(c.reply);
    const Chunks got = Drain(*Call(client, server.BaseUrl()));
    ASSERT_EQ(got.size(), 1u) << c.want;
    EXPECT_TRUE(StartsWith(got[0], c.want)) << got[0];
  }
}

TEST(ClientFailure, ErrorsCarryTheirKind) {
  ScriptedServer server;
  ClientSettings settings = TestSettings();
  // 300 ms keeps the "silent server" case short; that case expects kTimeout from this limit.
  settings.response_header_timeout = milliseconds(300);
  OpenAILLMClient client(settings);
  struct Case {
    const char* name;
    ScriptedReply reply;
    ErrorKind kind;
    int code;
    milliseconds retry_after;
  };
  // Retry-After seconds become milliseconds (7 gives 7000), capped at 60 s (86400 gives 60000),
  // and a past date gives 0. An error object inside a 200 stream counts as kHttpStatus only when
  // it carries a numeric code.
  const Case cases[] = {
      {"429 with delay seconds", ScriptedReply::Whole(429, "slow").WithHeader("Retry-After", "7"),
       ErrorKind::kHttpStatus, 429, milliseconds(7000)},
      {"retry-after capped", ScriptedReply::Whole(503, "x").WithHeader("retry-after", "86400"),
       ErrorKind::kHttpStatus, 503, milliseconds(60'000)},
      {"date in the past",
       ScriptedReply::Whole(503, "x").WithHeader("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"),
       ErrorKind::kHttpStatus, 503, milliseconds(0)},
      {"401", ScriptedReply::Whole(401, "no"), ErrorKind::kHttpStatus, 401, milliseconds(0)},
      {"error object with a code after 200",
       SseScript().Data(R"({"error":{"message":"busy","code":503}})").Reply(),
       ErrorKind::kHttpStatus, 503, milliseconds(0)},
      {"error object without a code", SseScript().Data(R"({"error":"thereof"})").Reply(),
       ErrorKind::kOther, 0, milliseconds(0)},
      {"cut before any event", SseScript().Text("a").Reply().CutAfter(0), ErrorKind::kConnection, 0,
       milliseconds(0)},
      {"silent server", ScriptedReply::Silent(), ErrorKind::kTimeout, 0, milliseconds(0)},
  };
  for (const auto& c : cases) {
    server.Enqueue(c.reply);
    const LLMChunk last = LastChunk(*Call(client, server.BaseUrl()));
    EXPECT_EQ(last.type, kChunkError) << c.name;
    EXPECT_EQ(last.error.kind, c.kind) << c.name << ": " << last.error.message;
    EXPECT_EQ(last.error.code, c.code) << c.name;
    EXPECT_EQ(last.error.retry_after, c.retry_after) << c.name;
  }

  // A call to the port from ReleasedLoopbackPort cannot connect, and the test expects that failure
  // reported as kConnection.
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testing::ReleasedLoopbackPort());
  EXPECT_EQ(LastChunk(*Call(client, nobody)).error.kind, ErrorKind::kConnection);

  // A context cancelled before the call is still accepted by Call. The cancellation then arrives
  // as a kCancelled chunk.
  util::Context ctx = util::NewContext();
  ctx->Cancel();
  EXPECT_EQ(LastChunk(*Call(client, server.BaseUrl(), ctx)).error.kind, ErrorKind::kCancelled);
}

TEST(RetryAfter, SecondsOrDate) {
  // The fixed clock makes date values exact: 07:28:30 is 30 s ahead and gives 30000. Two hours
  // ahead is capped at 60000, and 07:27:00 is behind and gives 0.
  const auto now = std::chrono::system_clock::from_time_t(1445412480);  // 21 Oct 2015 07:28:00
  struct Case {
    const char* value;
    milliseconds want;
  };
  // Numbers take the same cap: "61" and the eleven-digit value both give 60000. A negative number,
  // a word and an empty string all give 0.
  const Case cases[] = {
      {"1", milliseconds(1000)},
      {"0", milliseconds(0)},
      {"61", milliseconds(60'000)},
      {"99999999999", milliseconds(60'000)},
      {"Wed, 21 Oct 2015 07:28:30 GMT", milliseconds(30'000)},
      {"Wed, 21 Oct 2015 09:28:00 GMT", milliseconds(60'000)},
      {"Wed, 21 Oct 2015 07:27:00 GMT", milliseconds(0)},
      {"-5", milliseconds(0)},
      {"soon", milliseconds(0)},
      {"", milliseconds(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryAfter(c.value, now), c.want) << c.value;
}

TEST(ClientFailure, ConnectionCutMidStreamDropsPendingCalls) {
  ScriptedServer server;
  OpenAILLMClient client(TestSettings());
  // CutAfter(2) ends the connection early. The expected output has no tool_call chunk, so the
  // unfinished tool call is dropped and only the text and one stream error remain.
  server.Enqueue(SseScript()
                     .Text("a")
                     .ToolCall(0, "c1", "read", R"({"path":"x"})", 2)
                     .Finish("tool_calls")
                     .Done()
                     .Reply()
                     .CutAfter(2));
  const Chunks got = Drain(*Call(client, server.BaseUrl()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "text:a");
  EXPECT_TRUE(StartsWith(got[1], "error:Stream error: ")) << got[1];
}

// A line without an end must not grow memory with it: past 32 MB the reply
// ends with a stream error, what came before it kept.
TEST(ClientFailure, OverlongStreamLineEndsTheReply) {
  ScriptedServer server;
  OpenAILLMClient client(TestSettings());
  // After one complete text event, a data line starts that 64 pieces of 1 MiB extend with no line
  // break. The line therefore passes 32 MB before "\n\n" and [DONE] are reached.
  std::vector<testing::Piece> pieces = {
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"}, {"data: "}};
  // 1u << 20 is 1,048,576 bytes, and 64 of them make 64 MiB, twice the limit.
  const std::string mb(1u << 20, 'x');
  for (int i = 0; i < 64; ++i) pieces.push_back({mb});
  pieces.push_back({"\n\ndata: [DONE]\n\n"});
  server.Enqueue(ScriptedReply::Stream(std::move(pieces)));
  const Chunks got = Drain(*Call(client, server.BaseUrl()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "text:a");
  EXPECT_EQ(got[1], "error:stream line exceeds 32 MB");
}

TEST(ClientFailure, NobodyListeningFailsTheCall) {
  OpenAILLMClient client(TestSettings());
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::ReleasedLoopbackPort());
  const Chunks got = Drain(*Call(client, base));
  ASSERT_EQ(got.size(), 1u);
  // The message names the method and the full URL, which is the base followed by
  // /chat/completions.
  EXPECT_TRUE(StartsWith(got[0], "error:API call failed: Post \"" + base + "/chat/completions\": "))
      << got[0];
}

TEST(ClientFailure, SilentServerRunsIntoTheResponseHeaderTimeout) {
  ScriptedServer server;
  ClientSettings s = TestSettings();
  s.response_header_timeout = milliseconds(300);
  OpenAILLMClient client(s);
  server.Enqueue(ScriptedReply::Silent());
  const auto start = Clock::now();
  const Chunks got = Drain(*Call(client, server.BaseUrl()));
  // Drain cannot finish before the 300 ms header time-out, so a faster error would come from
  // something else.
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  EXPECT_EQ(got, (Chunks{"error:API call failed: Post \"" + server.BaseUrl() +
                         "/chat/completions\": timeout awaiting response headers"}));
  // No open connections on the server means the client hung up after timing out.
  EXPECT_TRUE(server.WaitForOpenConnectionsAtMost(0)) << "the client hung up";
}

TEST(ClientFailure, HeaderTimeoutDoesNotLimitASlowStream) {
  ScriptedServer server;
  ClientSettings s = TestSettings();
  s.response_header_timeout = milliseconds(200);
  OpenAILLMClient client(s);
  // The 600 ms pause comes after the headers and the first event. Only a header limit that wrongly
  // covered the body would cut it.
  server.Enqueue(SseScript().Text("a").Delay(milliseconds(600)).Text("b").Done().Reply());
  EXPECT_EQ(Drain(*Call(client, server.BaseUrl())), (Chunks{"text:a", "text:b"}));
}

TEST(ClientFailure, OverallTimeoutCutsALongStream) {
  ScriptedServer server;
  ClientSettings s = TestSettings();
  s.overall_timeout = milliseconds(800);
  OpenAILLMClient client(s);
  // The 800 ms overall limit covers the body too, so the 60 s pause is cut and a stream error
  // follows "text:a".
  server.Enqueue(SseScript().Text("a").Delay(seconds(60)).Text("b").Done().Reply());
  const Chunks got = Drain(*Call(client, server.BaseUrl()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "text:a");
  EXPECT_TRUE(StartsWith(got[1], "error:Stream error: ")) << got[1];
}

TEST(ClientFailure, DoneEndsTheReplyEvenWhenTheBodyStaysOpen) {
  ScriptedServer server;
  OpenAILLMClient client(TestSettings());
  // After [DONE] the body stays open for 60 s before more text is sent. The reply must end at
  // [DONE], without "late" and well under ten seconds.
  server.Enqueue(SseScript().Text("a").Done().Delay(seconds(60)).Text("late").Reply());
  const auto start = Clock::now();
  EXPECT_EQ(Drain(*Call(client, server.BaseUrl())), (Chunks{"text:a"}));
  EXPECT_LT(Clock::now() - start, seconds(10));
}

// Cancels `ctx` from another thread once `ready` holds; returns when the
// queue has closed, with the chunks and the time from cancel to close.
struct CancelOutcome {
  Chunks chunks;
  Clock::duration cancel_to_close{};
};

// The canceller runs ready(), stamps the time and cancels while this thread drains. Joining before
// the subtraction ensures cancelled_at is written.
template <class Ready>
CancelOutcome CancelWhen(ChunkQueue& q, const util::Context& ctx, Ready ready) {
  CancelOutcome out;
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    ready();
    cancelled_at = Clock::now();
    ctx->Cancel();
  });
  out.chunks = Drain(q);
  const auto closed_at = Clock::now();
  canceller.join();
  // closed_at is taken when Drain returned, so the difference spans cancel to queue close.
  out.cancel_to_close = closed_at - cancelled_at;
  return out;
}

TEST(ClientCancel, BeforeTheResponse) {
  ScriptedServer server;
  OpenAILLMClient client(TestSettings());  // header time-out far away
  server.Enqueue(ScriptedReply::Silent());
  auto ctx = util::NewContext();
  auto q = Call(client, server.BaseUrl(), ctx);
  // Cancelling only after the server has seen the request hits the wait for headers. A failed
  // ASSERT just returns from the lambda, so the cancel still happens and Drain cannot hang.
  const CancelOutcome out = CancelWhen(*q, ctx, [&] { ASSERT_TRUE(server.WaitForRequests(1)); });
  EXPECT_EQ(out.chunks, (Chunks{"error:API call failed: Post \"" + server.BaseUrl() +
                                "/chat/completions\": context canceled"}));
  // Prompt means well under a second; the bound is loose for loaded machines.
  EXPECT_LT(out.cancel_to_close, seconds(3));
  EXPECT_TRUE(server.WaitForOpenConnectionsAtMost(0)) << "the exchange was abandoned";
}

TEST(ClientCancel, WhileStreaming) {
  ScriptedServer server;
  OpenAILLMClient client(TestSettings());
  server.Enqueue(
      SseScript().Text("a").ToolCall(0, "c", "ls", "{}").Delay(seconds(60)).Done().Reply());
  auto ctx = util::NewContext();
  auto q = Call(client, server.BaseUrl(), ctx);
  // Reading the first chunk first puts the cancel mid-stream. The pending tool call never appears,
  // only the stream error.
  auto first = q->Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(Describe(*first), "text:a");
  const CancelOutcome out = CancelWhen(*q, ctx, [] {});
  EXPECT_EQ(out.chunks, (Chunks{"error:Stream error: context canceled"}));
  EXPECT_LT(out.cancel_to_close, seconds(3));
}

TEST(ClientCancel, AlreadyCancelledSendsNothing) {
  ScriptedServer server;
  OpenAILLMClient client(TestSettings());
  auto ctx = util::NewContext();
  ctx->Cancel();
  // The error is produced before anything is sent, as the zero request count confirms.
  const Chunks got = Drain(*Call(client, server.BaseUrl(), ctx));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(StartsWith(got[0], "error:API call failed: ")) << got[0];
  EXPECT_EQ(server.RequestCount(), 0u);
}

// A caller that cancels and stops reading must not strand the reading task
// on a full queue.
TEST(ClientCancel, ReaderThatStoppedReadingDoesNotStrandTheTask) {
  ScriptedServer server;
  OpenAILLMClient client(TestSettings());
  SseScript many;
  // The events must outnumber kChunkQueueSize for the wait below to see a full queue.
  for (int i = 0; i < 2000; ++i) many.Text("t" + std::to_string(i));
  // The body stays unfinished, so the cancelled exchange must give up its
  // connection.
  server.Enqueue(many.Delay(seconds(60)).Done().Reply());
  auto ctx = util::NewContext();
  auto q = Call(client, server.BaseUrl(), ctx);
  const auto deadline = Clock::now() + seconds(30);
  // This polls until the queue is full while nothing is read from it. One 30 s deadline bounds
  // this wait and the next.
  while (q->size() < kChunkQueueSize && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(q->size(), kChunkQueueSize);
  // The test cancels with no reader and then expects the queue to close and the server connection
  // to go, although no chunk is ever taken out.
  ctx->Cancel();
  while (!q->closed() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(q->closed());
  EXPECT_TRUE(server.WaitForOpenConnectionsAtMost(0));
}

}  // namespace
}  // namespace zumi::llm
