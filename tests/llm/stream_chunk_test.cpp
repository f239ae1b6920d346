/*
 * Checks DecodePayload, which reads one streamed data payload and decides whether to skip it,
 * report it as an error, or take the first choice's delta. Summary turns each result into a short
 * text, so the single table test can pair each payload with the one line it should give. The cases
 * show that a mistyped member inside the choices skips the whole line. An error report wins over
 * the rest of the line, while a null or empty error, or one nested inside a delta, is ignored.
 */
#include "llm/stream_chunk.h"

#include <gtest/gtest.h>

namespace zumi::llm {
namespace {

// The payload as a short text: "skip", "error:<M>", or the first choice as
// content|reasoning|finish followed by one [index?,id,name,args] per delta.
std::string Summary(std::string_view payload) {
  const DecodedPayload d = DecodePayload(payload);
  if (d.kind == DecodedPayload::kSkip) return "skip";
  if (d.kind == DecodedPayload::kError) return "error:" + d.error;
  // Content, reasoning and finish reason are joined by "|". The first table case gives "a|r|stop",
  // and a choice with none of them gives "||".
  std::string out = d.choice.content + "|" + d.choice.reasoning + "|" + d.choice.finish_reason;
  for (const auto& c : d.choice.tool_calls) {
    // "-" marks a delta without an index. A delta carrying only the arguments "x" shows as
    // "[-,,,x]", and a null delta as "[-,,,]".
    out += " [" + (c.has_index ? std::to_string(c.index) : std::string("-")) + "," + c.id + "," +
           c.name + "," + c.arguments + "]";
  }
  return out;
}

TEST(DecodePayload, KindsAndShapes) {
  struct Case {
    const char* payload;
    const char* want;
  };
  const Case cases[] = {
      {R"({"choices":[{"delta":{"content":"a","reasoning_content":"r"},"finish_reason":"stop"}]})",
       "a|r|stop"},
      {R"({"id":5,"model":["x"],"choices":[{"index":"zero","logprobs":{},"delta":{"role":1,"content":null}}]})",
       "||"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c","type":"function","function":{"name":"n","arguments":"{}"}},{"function":{"arguments":"x"}}]}}]})",
       "|| [1,c,n,{}] [-,,,x]"},
      {R"({"choices":[{"delta":{"tool_calls":[null,{"index":null,"id":null}]}}]})",
       "|| [-,,,] [-,,,]"},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", "a||"},
      {R"({"choices":[null]})", "||"},
      {R"({"choices":[],"usage":{"total_tokens":3}})", "skip"},
      {R"({"choices":null})", "skip"},
      {R"({})", "skip"},
      {R"(null)", "skip"},
      {R"([{"choices":[{"delta":{"content":"a"}}]}])", "skip"},
      {R"({"choices":[{"delta":{"content":"a"}}]} trailing)", "skip"},
      {R"({"choices":[{"delta":{"content":"a"}})", "skip"},
      // A member of the wrong kind anywhere in the choices spoils the line.
      {R"({"choices":[{"delta":{"content":1}}]})", "skip"},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"tool_calls":{}}}]})", "skip"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1.5}]}}]})", "skip"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615}]}}]})", "skip"},
      {R"({"choices":[{"delta":{"tool_calls":[{"function":"read"}]}}]})", "skip"},
      {R"({"choices":[{"finish_reason":true}]})", "skip"},
      {R"({"choices":{"0":{}}})", "skip"},
      // Error reports, whatever else the line holds.
      {R"({"error":{"message":"Invalid API key","code":401}})", "error:Invalid API key"},
      {R"({"choices":5,"error":{"message":"boom"}})", "error:boom"},
      {R"({"error":"overloaded"})", "error:overloaded"},
      {R"({"error":{"code":500,"type":"server"}})", R"(error:{"code":500,"type":"server"})"},
      {R"({"object":"error","message":"model not found"})", "error:model not found"},
      {R"({"object":"error","code":7})", R"(error:{"code":7,"object":"error"})"},
      {R"({"error":null,"choices":[{"delta":{"content":"ok"}}]})", "ok||"},
      {R"({"error":"","choices":[{"delta":{"content":"ok"}}]})", "ok||"},
      {R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"ok"}}]})", "ok||"},
      {R"({"choices":[{"delta":{"content":"ok","error":{"message":"nested"}}}]})", "ok||"},
  };
  // On a mismatch the payload is printed beside the failure.
  for (const auto& c : cases) EXPECT_EQ(Summary(c.payload), c.want) << c.payload;
}

}  // namespace
}  // namespace zumi::llm
