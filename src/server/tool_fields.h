// The tool calls of stored messages as the page shows them: the tool, its
// arguments as an object, its output without the framing the engine stores
// around it, its status, the exit status of a failed command and its times.
// Derived when reading; the stored text is left as it is.
#pragma once

#include <string_view>
#include <vector>

#include "session/message.h"
#include "util/json.h"

namespace zumi::server {

// The arguments text of a call as an object; null when it is not a JSON
// object.
util::OrderedJson ArgumentsObject(std::string_view arguments);

// The "tool" member of the tool-result message `result`:
//   {"callId", "name", "arguments" (object or null), "status" ("completed",
//    "failed" or "interrupted"), "output", "exitCode" (only for a bash command
//    that ran and failed), "startedAt", "endedAt", "durationMs"}
// `call` is the assistant's entry for it (null when unknown: the name then
// comes from the stored text, the arguments are null); `started_at` is when
// the step before it ended (the call's assistant message or the previous
// result), 0 when unknown.
util::OrderedJson ToolFields(const session::Message& result, const session::StoredToolCall* call,
                             int64_t started_at);

// The JSON forms of `messages` (oldest first), every tool result with its
// "tool" member. `earlier` are messages stored before them (oldest first),
// read only to find the calls of results whose assistant message is not
// among `messages`.
util::OrderedJson MessagesWithToolFields(const std::vector<session::Message>& messages,
                                         const std::vector<session::Message>& earlier = {});

}  // namespace zumi::server
