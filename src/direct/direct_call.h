// Direct tool calls: a user message that starts with "!" and a known tool's
// name ("!bash ls -la") runs that tool at once, without asking the model. A
// message that merely begins with a tool's name ("write a haiku") is an
// ordinary request for the model: the "!" is what makes a call direct.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace zumi::direct {

struct DirectCall {
  std::string tool_name;                   // lower case
  util::Json args = util::Json::object();  // empty, or one string entry
};

// The argument key that receives the rest of the message for `tool_name`, or
// nullptr when the name is not a direct-call tool.
const char* DirectCallArgumentKey(std::string_view tool_name);

// Recognises "!TOOL rest…": the text is trimmed and must start with "!"; what
// follows is split at its first space (U+0020 only), the first word lowered
// and looked up in the direct-call table; a non-empty trimmed rest goes under
// the tool's argument key, case kept.
std::optional<DirectCall> ParseDirectCall(std::string_view text);

}  // namespace zumi::direct
