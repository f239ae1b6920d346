// Decoding of one "data: " payload of a streamed chat-completions reply.
// Internal to the stream decoder; separate so its rules can be read alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.h"

namespace zumi::llm {

struct ToolCallDelta {
  bool has_index = false;  // "index" present and not null
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};

// The first choice of a chunk. Absent members and nulls read as empty.
struct StreamChoice {
  std::string content;
  std::string reasoning;
  std::string finish_reason;
  std::vector<ToolCallDelta> tool_calls;
};

struct DecodedPayload {
  enum Kind {
    kSkip,    // not JSON, a member of the wrong kind, or no choices
    kChoice,  // `choice` holds the first choice
    kError,   // an error report; `error` holds its message
  };
  Kind kind = kSkip;
  StreamChoice choice;
  // The token counts of a "usage" member, whatever the kind (a usage report
  // often comes with an empty "choices").
  std::optional<UsageCounts> usage;
  std::string error;
  int status = 0;  // kError: the HTTP status the report names as its "code", 0 when none
};

// Decodes `payload` strictly: a member of the wrong kind anywhere in the
// choices makes the whole payload a kSkip. Tool-call arguments sent as a JSON
// object (or array) instead of text come out as its compact JSON text.
// Usage: "prompt_tokens", "completion_tokens",
// "completion_tokens_details.reasoning_tokens", and cached input from
// "prompt_tokens_details.cached_tokens" or "prompt_cache_hit_tokens"; counts
// of another kind are ignored. Error reports are
// {"error": {"message": M, …}}, {"error": "M"} and
// {"object": "error", "message": M}; without a usable message the error
// value itself, as compact JSON, stands in for M. A numeric "code" between
// 400 and 599 beside the message is taken as the report's HTTP status.
DecodedPayload DecodePayload(std::string_view payload);

}  // namespace zumi::llm
