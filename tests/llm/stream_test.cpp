// The streamed reply as real providers send it, over loopback HTTP.
#include "llm/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chunks.h"
#include "support/scripted_server.h"

namespace zumi::llm {
namespace {

using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::SseScript;
using Chunks = std::vector<std::string>;

// Fixture that sends one chat call to a scripted server and returns the decoded stream as chunk
// strings.
class StreamTest : public ::testing::Test {
 protected:
  // Queues the given reply, makes a call with key "k", model "m" and one user message, then drains
  // the stream. An empty list comes back if the call itself fails.
  Chunks Exchange(const ScriptedReply& reply) {
    server_.Enqueue(reply);
    auto res = client_.CallWithToolsContext(util::NewContext(), {.api_base = server_.BaseUrl(),
                                                                 .api_key = "k",
                                                                 .model = "m",
                                                                 .messages = OneUserMessage()});
    EXPECT_FALSE(res.err) << res.err.message;
    if (res.err) return {};
    return Drain(*res.value);
  }

  ScriptedServer server_;
  OpenAILLMClient client_{TestSettings()};
};

TEST_F(StreamTest, ProviderStreams) {
  struct Case {
    const char* name;
    SseScript script;
    Chunks want;
  };
  // One line carries text, reasoning, a whole tool call and finish reason "tool_calls" together.
  // The expected output gives them in the order text, reasoning, call, with no "done" after.
  const std::string both_in_one_line =
      R"({"choices":[{"delta":{"content":"Voy","reasoning_content":"pienso","tool_calls":[)"
      R"({"index":0,"id":"c1","function":{"name":"read","arguments":"{}"}}]},)"
      R"("finish_reason":"tool_calls"}]})";
  // In these cases "done" follows only a "tool_calls" finish that arrives on its own line. A later
  // id or name replaces the earlier one while arguments are joined, so call_1 ends as call_1b
  // named read_file. A last line with no line feed is dropped, only the first choice is read, and
  // an error line ends the reply and discards calls not yet handed on.
  const Case cases[] = {
      {"plain text, finish stop, [DONE]",
       SseScript().Text("Hola").Text(", mundo").Finish("stop").Done(),
       {"text:Hola", "text:, mundo"}},
      {"text, reasoning, call and no end marker when the finishing line has content",
       SseScript().Data(both_in_one_line).Done(),
       {"text:Voy", "reasoning:pienso", "tool_call:c1|read|{}"}},
      {"arguments in pieces; a repeated id or name replaces the earlier one",
       SseScript()
           .ToolCallDelta(0, "call_1", "read", R"({"pa)")
           .ToolCallDelta(0, "", "", R"(th":)")
           .ToolCallDelta(0, "call_1b", "read_file", R"("a.txt"})")
           .Finish("tool_calls")
           .Done(),
       {R"(tool_call:call_1b|read_file|{"path":"a.txt"})", "done"}},
      {"interleaved indexes 0 and 1 keep their own arguments",
       SseScript()
           .ToolCallDelta(0, "c0", "read", R"({"path":)")
           .ToolCallDelta(1, "c1", "bash", R"({"command":)")
           .ToolCallDelta(0, "", "", R"("x"})")
           .ToolCallDelta(1, "", "", R"("ls"})")
           .Finish("tool_calls")
           .Done(),
       {R"(tool_call:c0|read|{"path":"x"})", R"(tool_call:c1|bash|{"command":"ls"})", "done"}},
      {"reasoning_content, keep-alive comments, event lines and CRLF",
       SseScript()
           .Raw(": keep-alive\n\n")
           .Raw("event: message\r\n")
           .Raw("data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r1\"}}]}\r\n\r\n")
           .Raw(": keep-alive\r\n\r\n")
           .Text("t1")
           .Done(),
       {"reasoning:r1", "text:t1"}},
      {"empty choices first, usage-only last",
       SseScript().Data(R"({"id":"x","choices":[]})").Text("a").Finish("stop").Usage(10, 2).Done(),
       {"text:a", "usage:10/2/0/0"}},
      {"\"data:\" without the space is read too",
       SseScript()
           .Raw("data:{\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n\n")
           .Text("yes")
           .Done(),
       {"text:no", "text:yes"}},
      {"invalid JSON and mistyped members skip the line only",
       SseScript()
           .Data("{not json")
           .Data(R"({"choices":[{"delta":{"content":5}}]})")
           .Data(R"({"choices":"none"})")
           .Data(R"([1,2])")
           .Text("ok")
           .Done(),
       {"text:ok"}},
      {"a last line without a line feed is not processed",
       SseScript().Text("a").Raw(R"(data: {"choices":[{"delta":{"content":"b"}}]})"),
       {"text:a"}},
      {"calls pending at the end of the body go out without an end marker, even when an "
       "unended last line carries the finish reason",
       SseScript()
           .ToolCall(0, "c1", "read", R"({"path":"a"})", 3)
           .Raw(R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"),
       {R"(tool_call:c1|read|{"path":"a"})"}},
      {"no [DONE]: pending calls go out at the end of the body",
       SseScript().Text("x").ToolCall(0, "c1", "ls", "{}"),
       {"text:x", "tool_call:c1|ls|{}"}},
      {"[DONE] hands on pending calls when no finish reason came",
       SseScript().ToolCall(0, "c1", "ls", "{}").Finish("stop").Done().Text("after the end"),
       {"tool_call:c1|ls|{}"}},
      {"calls are handed on once per reply",
       SseScript()
           .ToolCall(0, "c1", "read", "{}")
           .Finish("tool_calls")
           .ToolCall(1, "c2", "bash", "{}")
           .Finish("tool_calls")
           .Done(),
       {"tool_call:c1|read|{}", "done"}},
      {"finish reason length has no effect",
       SseScript().Text("cut").Finish("length").Done(),
       {"text:cut"}},
      {"only the first choice counts",
       SseScript()
           .Data(R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})")
           .Done(),
       {"text:first"}},
      {"error object mid-stream ends the reply; pending calls are dropped",
       SseScript()
           .Text("a")
           .ToolCall(0, "c1", "read", "{}")
           .Data(R"({"error":{"message":"Rate limit exceeded","type":"rate_limit","code":429}})")
           .Text("b")
           .Done(),
       {"text:a", "error:API error: Rate limit exceeded"}},
      {"error in the flat shape",
       SseScript().Data(R"({"object":"error","message":"model not found","code":404})").Done(),
       {"error:API error: model not found"}},
      {"calls sent whole without an index stay apart",
       SseScript()
           .ToolCallDelta(std::nullopt, "call_a", "read", R"({"path":"a"})")
           .ToolCallDelta(std::nullopt, "call_b", "read", R"({"path":"b"})")
           .Finish("tool_calls")
           .Done(),
       {R"(tool_call:call_a|read|{"path":"a"})", R"(tool_call:call_b|read|{"path":"b"})", "done"}},
      {"index-less pieces without a new id continue the call",
       SseScript()
           .ToolCallDelta(std::nullopt, "call_a", "read", R"({"pa)")
           .ToolCallDelta(std::nullopt, "", "", R"(th":"a"})")
           .ToolCallDelta(std::nullopt, "call_a", "", "")
           .Done(),
       {R"(tool_call:call_a|read|{"path":"a"})"}},
  };
  // Each case's name is printed beside a failing comparison.
  for (const auto& c : cases) {
    EXPECT_EQ(Exchange(c.script.Reply()), c.want) << c.name;
  }
}

// Every reply form and provider family: what must come out. Generated ids
// read "call_*".
TEST_F(StreamTest, EveryFormAndProviderFamily) {
  // Cases mix streamed scripts with whole replies, so each case holds a ScriptedReply rather than
  // a script.
  struct Case {
    const char* name;
    ScriptedReply reply;
    Chunks want;
  };
  // A usage chunk that comes out as "usage:120/30/12/100": prompt and completion counts, then the
  // reasoning and cached counts taken from the two detail objects.
  const std::string openai_usage =
      R"({"id":"c","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":120,)"
      R"("completion_tokens":30,"total_tokens":150,"prompt_tokens_details":{"cached_tokens":100},)"
      R"("completion_tokens_details":{"reasoning_tokens":12}}})";
  // A non-streamed completion sent in answer to a stream request. Its tool arguments are an
  // object, and the expected chunk shows them written out as JSON text.
  const std::string whole_reply =
      R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"Hola","reasoning_content":"pienso","tool_calls":[{"id":"t1","type":"function",)"
      R"("function":{"name":"read","arguments":{"path":"a"}}}]},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":5,"completion_tokens":3}})";
  // prompt_cache_hit_tokens fills the fourth count, as 8 in "usage:9/4/0/8". A content_filter or
  // length finish with no text gives an error naming that reason, and for length the usage is
  // still reported first. A stream in another event format gives an error quoting its first line,
  // and an empty body gives its own error.
  const Case cases[] = {
      {"OpenAI with the usage chunk",
       SseScript().Text("Hi").Finish("stop").Data(openai_usage).Done().Reply(),
       {"text:Hi", "usage:120/30/12/100"}},
      {"Azure: an empty first chunk with filter results",
       SseScript()
           .Data(R"({"choices":[],"prompt_filter_results":[{"prompt_index":0}]})")
           .Text("ok")
           .Finish("stop")
           .Done()
           .Reply(),
       {"text:ok"}},
      {"OpenRouter: comment lines, usage on the last choice",
       SseScript()
           .Raw(": OPENROUTER PROCESSING\n\n")
           .Text("x")
           .Data(R"({"choices":[{"delta":{},"finish_reason":"stop"}],)"
                 R"("usage":{"prompt_tokens":7,"completion_tokens":1}})")
           .Done()
           .Reply(),
       {"text:x", "usage:7/1/0/0"}},
      {"Gemini: whole calls without index, ids given",
       SseScript()
           .ToolCallDelta(std::nullopt, "g1", "read", R"({"path":"a"})")
           .ToolCallDelta(std::nullopt, "g2", "read", R"({"path":"b"})")
           .Finish("tool_calls")
           .Reply(),
       {R"(tool_call:g1|read|{"path":"a"})", R"(tool_call:g2|read|{"path":"b"})", "done"}},
      {"index-less, id-less calls split at a new name",
       SseScript()
           .ToolCallDelta(std::nullopt, "", "read", R"({"path":"a"})")
           .ToolCallDelta(std::nullopt, "", "glob", R"({"pattern":"*"})")
           .Finish("tool_calls")
           .Done()
           .Reply(),
       {R"(tool_call:call_*|read|{"path":"a"})", R"(tool_call:call_*|glob|{"pattern":"*"})",
        "done"}},
      {"DeepSeek: reasoning, then a call",
       SseScript()
           .Reasoning("Necesito ")
           .Reasoning("leer.")
           .ToolCall(0, "call_0", "read", R"({"path":"a"})", 3)
           .Finish("tool_calls")
           .Data(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4,)"
                 R"("prompt_cache_hit_tokens":8}})")
           .Done()
           .Reply(),
       {"reasoning:Necesito ", "reasoning:leer.", R"(tool_call:call_0|read|{"path":"a"})", "done",
        "usage:9/4/0/8"}},
      {"vLLM: an error object after status 200",
       SseScript().Data(R"({"object":"error","message":"context too long","code":400})").Reply(),
       {"error:API error: context too long"}},
      {"Ollama: finish stop with tool calls",
       SseScript()
           .ToolCall(0, "call_x", "bash", R"({"command":"ls"})")
           .Finish("stop")
           .Done()
           .Reply(),
       {R"(tool_call:call_x|bash|{"command":"ls"})"}},
      {"object-valued arguments are written out as text",
       SseScript()
           .Data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"o1","function":)"
                 R"({"name":"read","arguments":{"path":"a","n":2}}}]}}]})")
           .Finish("tool_calls")
           .Reply(),
       {R"(tool_call:o1|read|{"n":2,"path":"a"})", "done"}},
      {"a call without an id gets one",
       SseScript().ToolCall(0, "", "read", "{}").Done().Reply(),
       {"tool_call:call_*|read|{}"}},
      {"a whole JSON reply to a stream request",
       ScriptedReply::Whole(200, whole_reply),
       {"text:Hola", "reasoning:pienso", R"(tool_call:t1|read|{"path":"a"})", "usage:5/3/0/0"}},
      {"a whole JSON error reply",
       ScriptedReply::Whole(200, R"({"error":{"message":"nope"}})"),
       {"error:API error: nope"}},
      {"content filter and no text",
       SseScript().Finish("content_filter").Done().Reply(),
       {"error:empty response from model (finish_reason: content_filter)"}},
      {"length and no text, usage still reported",
       SseScript().Finish("length").Usage(3, 0).Done().Reply(),
       {"usage:3/0/0/0", "error:empty response from model (finish_reason: length)"}},
      {"a native stream of another format",
       SseScript()
           .Raw("event: message_start\ndata: {\"type\":\"message_start\"}\n\n")
           .Raw("event: content_block_delta\ndata: {\"type\":\"content_block_delta\"}\n\n")
           .Reply(),
       {"error:unrecognised stream format (first line: event: message_start)"}},
      {"an empty body",
       ScriptedReply::Whole(200, "", "text/event-stream"),
       {"error:empty response from model (empty body)"}},
  };
  for (const auto& c : cases) {
    Chunks got = Exchange(c.reply);
    for (auto& g : got) {
      // Generated ids are random: keep their form only.
      const size_t at = g.find("tool_call:call_");
      const size_t bar = g.find('|');
      // "tool_call:call_" is 15 characters, so a bar at 15 + 24 means exactly 24 characters sit
      // between that prefix and the first "|". Ids given by the script, such as "call_0" or
      // "call_x", have their bar much earlier and are left alone.
      if (at == 0 && bar != std::string::npos && bar == 15 + 24 && c.want.size() > 0) {
        const bool generated = std::any_of(c.want.begin(), c.want.end(), [](const std::string& w) {
          return w.find("call_*") != std::string::npos;
        });
        // The id is replaced only when the case expects a generated one, so "tool_call:call_<24
        // chars>|read|{}" becomes "tool_call:call_*|read|{}".
        if (generated) g = "tool_call:call_*" + g.substr(bar);
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// 3 << 20 is 3,145,728 characters, far more than one read, so the decoder must join many writes
// into a single line. The lone 'y' at position 1000 makes a misplaced or repeated slice show up in
// the comparison.
TEST_F(StreamTest, LinesOfAnyLengthAcrossManyWrites) {
  std::string big(3 << 20, 'x');
  big[1000] = 'y';
  SseScript script;
  script.Text(big);
  // The same event cut into small writes, split inside "data: " and the JSON.
  const std::string event = SseScript().Text("tail").Body();
  // Each byte of the "tail" event becomes its own piece of the script, so the event is split
  // inside "data: " and inside the JSON.
  for (char ch : event) script.Raw(std::string(1, ch));
  const Chunks got = Exchange(script.Done().Reply());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "text:" + big);
  EXPECT_EQ(got[1], "text:tail");
}

TEST_F(StreamTest, ABodyWithoutChunkedFramingEndsAtTheClose) {
  ScriptedReply reply = SseScript().Text("a").ToolCall(0, "c", "ls", "{}").Reply();
  // With no length and no chunked framing, the body ends only when the connection closes. The
  // pending call still goes out at that end.
  reply.close_delimited = true;
  EXPECT_EQ(Exchange(reply), (Chunks{"text:a", "tool_call:c|ls|{}"}));
}

// The decoder must not depend on how the body is cut into reads.
TEST(StreamDecoder, SameChunksForEverySplitOfTheBody) {
  // Besides a comment line, reasoning, two tool calls, a "tool_calls" finish and the end marker,
  // the body holds "ñ" and "ú", each two bytes in UTF-8. Some cuts below therefore fall inside a
  // character.
  const std::string body = SseScript()
                               .Raw(": keep-alive\r\n\r\n")
                               .Reasoning("pienso")
                               .Text("ñandú ")
                               .ToolCall(0, "c0", "read", R"({"path":"ñ.txt"})", 4)
                               .ToolCall(1, "c1", "bash", R"({"command":"ls"})", 2)
                               .Finish("tool_calls")
                               .Done()
                               .Body();
  // Each run builds a fresh decoder whose callback records Describe of every chunk and always
  // accepts. It feeds the reads in order and then ends the body, so no pending state carries over
  // between runs.
  auto run = [](const std::vector<std::string_view>& reads) {
    Chunks out;
    StreamDecoder d([&](LLMChunk c) {
      out.push_back(Describe(c));
      return true;
    });
    for (auto r : reads) d.Feed(r);
    d.EndOfBody();
    return out;
  };
  const Chunks want = {"reasoning:pienso", "text:ñandú ", R"(tool_call:c0|read|{"path":"ñ.txt"})",
                       R"(tool_call:c1|bash|{"command":"ls"})", "done"};
  // The body whole, then every two-way cut, then one byte per read must all give the same chunks.
  ASSERT_EQ(run({body}), want);
  // cut runs from 1 to size - 1, so both halves are non-empty.
  for (size_t cut = 1; cut < body.size(); ++cut) {
    const std::string_view b(body);
    ASSERT_EQ(run({b.substr(0, cut), b.substr(cut)}), want) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < body.size(); ++i) bytes.push_back(std::string_view(body).substr(i, 1));
  EXPECT_EQ(run(bytes), want);
}

TEST(StreamDecoder, AReaderThatGoesAwayEndsTheStream) {
  int accepted = 0;
  // ++accepted < 2 accepts the first chunk (1 < 2) and refuses the second (2 < 2), so the third
  // text is never offered.
  StreamDecoder d([&](LLMChunk) { return ++accepted < 2; });
  // Feed returns false once the callback has refused a chunk, and over() reports the stream as
  // ended afterwards.
  EXPECT_FALSE(d.Feed(SseScript().Text("a").Text("b").Text("c").Body()));
  EXPECT_TRUE(d.over());
  EXPECT_EQ(accepted, 2) << "nothing is offered after a refusal";
}

}  // namespace
}  // namespace zumi::llm
