// The stored conversation: messages, the tool calls of assistant messages
// with their outcome, token counts and provider metadata, and their JSON
// forms (stored as text inside the database, sent whole on the HTTP API).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace zumi::session {

// Outcome of a tool call: "pending" when the assistant message is stored,
// "completed" or "failed" once its result is; "" for none.
using ToolCallState = std::string;
inline constexpr const char* kToolCallPending = "pending";
inline constexpr const char* kToolCallCompleted = "completed";
inline constexpr const char* kToolCallFailed = "failed";

struct ToolCallFuncData {
  std::string name;       // "name": the tool
  std::string arguments;  // "arguments": the JSON text the model produced

  bool operator==(const ToolCallFuncData&) const = default;
};

// One tool call of an assistant message.
struct StoredToolCall {
  std::string id;             // "id", as the model gave it
  std::string type;           // "type", as the model gave it
  ToolCallFuncData function;  // "function"
  ToolCallState state;        // "state", left out when empty

  bool operator==(const StoredToolCall&) const = default;
};

struct TokenUsage {
  int64_t input = 0;              // "input"
  int64_t output = 0;             // "output"
  int64_t reasoning = 0;          // "reasoning", left out when 0
  int64_t cache_read_input = 0;   // "cacheReadInput", left out when 0
  int64_t cache_write_input = 0;  // "cacheWriteInput", left out when 0
  std::optional<double> cost;     // "cost" in US$, left out when the price is unknown

  bool operator==(const TokenUsage&) const = default;
};

// Which provider and model produced a reply.
struct ProviderMetadata {
  std::string provider_id;  // "providerId", left out when empty
  std::string model_id;     // "modelId", left out when empty
  int64_t latency_ms = 0;   // "latencyMs", left out when 0

  bool operator==(const ProviderMetadata&) const = default;
};

// The error that ended a run, stored with the assistant message that holds
// its text, so that a reader shows it as an error and not as a reply.
struct ErrorRecord {
  // "kind": "unauthorized" (401, 403), "rate_limited" (429), "server" (5xx),
  // "http" (any other status), "connection", "timeout", "transport" or
  // "other".
  std::string kind;
  int status = 0;        // "status": the HTTP status; null when 0
  std::string message;   // "message"
  std::string provider;  // "provider": the provider id; "" when unknown

  bool operator==(const ErrorRecord&) const = default;
};

struct Message {
  std::string id;                                 // "id", left out when empty
  std::string role;                               // "role": "user", "assistant" or "tool"
  std::string content;                            // "content", always written
  std::string reasoning;                          // "reasoning", left out when empty
  std::string tool_call_id;                       // "toolCallId", left out when empty
  std::vector<StoredToolCall> tool_calls;           // "toolCalls", left out when empty
  bool interrupted = false;                       // "interrupted", left out when false
  int64_t created_at = 0;                         // "createdAt", always written (Unix ms)
  std::optional<TokenUsage> token_usage;          // "tokenUsage", left out when absent
  std::optional<ProviderMetadata> provider_meta;  // "providerMeta", left out when absent
  int64_t latency_ms = 0;                         // "latencyMs", left out when 0
  std::optional<ErrorRecord> error;               // "error", left out when absent

  bool operator==(const Message&) const = default;
};

// JSON forms: members in the field order above, empty optional ones left out.
util::OrderedJson ToJson(const StoredToolCall& call);
util::OrderedJson ToJson(const std::vector<StoredToolCall>& calls);  // always an array
util::OrderedJson ToJson(const TokenUsage& usage);
util::OrderedJson ToJson(const ProviderMetadata& meta);
util::OrderedJson ToJson(const ErrorRecord& error);  // every member, status null when 0
util::OrderedJson ToJson(const Message& message);

// Decoding: unknown members are ignored, missing or null ones leave the field
// empty, a member of the wrong kind is an error. A null list decodes as no
// tool calls.
Result<StoredToolCall> ToolCallFromJson(const util::Json& value);
Result<std::vector<StoredToolCall>> ToolCallsFromJson(const util::Json& value);
Result<TokenUsage> TokenUsageFromJson(const util::Json& value);
Result<ProviderMetadata> ProviderMetadataFromJson(const util::Json& value);
Result<ErrorRecord> ErrorRecordFromJson(const util::Json& value);
Result<Message> MessageFromJson(const util::Json& value);

}  // namespace zumi::session
