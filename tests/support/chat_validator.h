// The rules a strict chat-completions server applies to a request's
// conversation, checked on the request body as sent.
#pragma once

#include <string>
#include <string_view>

namespace zumi::testing {

// Empty when `body` (a chat-completions request) passes; otherwise the first
// broken rule:
// - "messages" is a non-empty array whose first element is the system prompt;
// - every "tool" message names a call announced by the assistant message
//   before its run of tool messages, and every announced call is answered
//   exactly once, right after its announcement;
// - call ids are non-empty and unique in the request; arguments are a JSON
//   object text;
// - no two user messages and no two assistant messages are adjacent;
// - content is a string, or null only on an assistant message with calls.
std::string ValidateChatRequest(std::string_view body);

}  // namespace zumi::testing
