// Decoding of a chat-completions reply sent whole, as one JSON document,
// although the request asked for a stream (some servers ignore "stream").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.h"

namespace zumi::llm {

struct WholeReply {
  enum Kind {
    kUnreadable,  // not a JSON object, or neither choices, usage nor an error
    kReply,
    kError,  // an error report: `error` and `status` as in DecodePayload
  };
  Kind kind = kUnreadable;
  std::string content;
  std::string reasoning;
  std::string finish_reason;
  std::vector<ToolCallData> tool_calls;  // ids as sent, possibly empty
  std::optional<UsageCounts> usage;
  std::string error;
  int status = 0;
};

// Reads choices[0].message ("content", "reasoning_content", "tool_calls"
// whose arguments are text or a JSON value written out as compact text),
// choices[0].finish_reason and "usage". Members of a wrong kind read as
// empty.
WholeReply DecodeWholeReply(std::string_view body);

}  // namespace zumi::llm
