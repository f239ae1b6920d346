// The records of one chat-completions exchange: what the request carries and
// the uniform chunks the reply is turned into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema/tool_schema.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::llm {

// A tool call in its wire form: as an assistant message carries it, and as a
// reply's deltas are assembled into (no state).
struct ToolCallFuncData {
  std::string name;
  std::string arguments;  // the arguments as JSON text
};

struct ToolCallData {
  std::string id;
  std::string type;  // "function" (a reply's calls always are)
  ToolCallFuncData function;
};

// One message of the conversation sent to the model.
struct ChatMessage {
  std::string role;                      // "system", "user", "assistant" or "tool"
  util::Json content;                    // a string, or null; always written
  std::string tool_call_id;              // "tool_call_id", left out when empty
  std::vector<ToolCallData> tool_calls;  // "tool_calls", left out when empty
  // "reasoning_content" (written after "content"), left out when empty.
  std::string reasoning_content;
};

struct ToolFunction {
  std::string name;
  std::string description;
  schema::ToolSchema parameters;
};

// A tool offered to the model.
struct ToolDefinition {
  std::string type = "function";
  ToolFunction function;
};

// The body of one request, keys written in this order.
struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<double> temperature;  // left out when absent
  bool stream = false;                // left out when false
  // "stream_options": {"include_usage": true}, left out when false.
  bool include_usage = false;
  std::vector<ToolDefinition> tools;  // left out when empty
};

// The token counts a reply reported ("usage").
struct UsageCounts {
  int64_t input = 0;             // prompt tokens, cached ones included
  int64_t output = 0;            // completion tokens, reasoning included
  int64_t reasoning = 0;         // reasoning tokens
  int64_t cache_read_input = 0;  // prompt tokens read from the provider's cache

  bool operator==(const UsageCounts&) const = default;
};

inline constexpr const char* kChunkText = "text";
inline constexpr const char* kChunkReasoning = "reasoning";
inline constexpr const char* kChunkToolCall = "tool_call";
inline constexpr const char* kChunkError = "error";
inline constexpr const char* kChunkDone = "done";
inline constexpr const char* kChunkUsage = "usage";

// One element of the reply queue. Only the member named by `type` is set.
struct LLMChunk {
  std::string type;                       // one of the kChunk* values
  std::string text;                       // "text"
  std::string reasoning;                  // "reasoning"
  std::optional<ToolCallData> tool_call;  // "tool_call"
  std::optional<UsageCounts> usage;       // "usage": the reply's token counts
  Error error;                            // "error": the text and what is known of the cause

  static LLMChunk Text(std::string text);
  static LLMChunk Reasoning(std::string reasoning);
  static LLMChunk ToolCall(ToolCallData call);
  static LLMChunk Err(Error error);
  static LLMChunk Done();
  static LLMChunk Usage(UsageCounts usage);
};

util::OrderedJson ToJson(const ToolCallData& call);
util::OrderedJson ToJson(const ChatMessage& message);
util::OrderedJson ToJson(const ToolDefinition& tool);
util::OrderedJson ToJson(const ChatRequest& request);
// {"type", "text"?, "reasoning"?, "toolCall"?, "error"?, "usage"?}
util::OrderedJson ToJson(const LLMChunk& chunk);

// The request body as sent. Fails when a number in it (the temperature, or one
// inside a message's content) is not finite: JSON cannot carry it.
Result<std::string> EncodeChatRequest(const ChatRequest& request);

}  // namespace zumi::llm
