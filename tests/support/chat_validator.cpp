/*
 * Checks a chat-completions request body in one pass over its "messages" array and returns the
 * first broken rule, prefixed with the message index, or an empty string when every rule holds. A
 * set of every call id seen keeps ids unique across the whole request. A list of announced but
 * unanswered ids requires tool results to follow their assistant message before anything else
 * comes. The previous role catches adjacent user or assistant messages.
 */
#include "support/chat_validator.h"

#include <algorithm>
#include <set>
#include <vector>

#include "util/json.h"

namespace zumi::testing {

std::string ValidateChatRequest(std::string_view body) {
  // With exceptions off, a body that fails to parse yields a value that is not an object, so it is
  // reported by the next check instead of throwing.
  const util::Json doc = util::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return "body is not a JSON object";
  auto it = doc.find("messages");
  if (it == doc.end() || !it->is_array() || it->empty()) return "no messages";
  const util::Json& messages = *it;
  // A first message without a role reads as "" and is reported as not being the system prompt.
  if (messages[0].value("role", "") != "system")
    return "the first message is not the system prompt";

  std::set<std::string> ids;
  std::vector<std::string> open;  // announced, not yet answered
  std::string previous_role;
  for (size_t i = 0; i < messages.size(); ++i) {
    const util::Json& m = messages[i];
    const std::string at = "message " + std::to_string(i) + ": ";
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string()) return at + "no role";
    const std::string role = m["role"];
    const bool has_calls =
        m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty();
    if (!m.contains("content")) return at + "no content";
    // Null content is allowed only beside a non-empty tool_calls array. An assistant message with
    // null content and "tool_calls":[] therefore fails.
    if (!m["content"].is_string() &&
        !(m["content"].is_null() && role == "assistant" && has_calls)) {
      return at + "content is neither a string nor null beside calls";
    }
    // This runs before the role is handled, so any non-tool message that arrives while calls are
    // open ends the run early and names the oldest open call.
    if (role != "tool" && !open.empty()) return at + "call " + open.front() + " has no result";
    // Only user and assistant repeats are refused. previous_role also tracks system and tool
    // messages, so user, system, user passes.
    if ((role == "user" || role == "assistant") && role == previous_role) {
      return at + "two " + role + " messages in a row";
    }
    if (role == "tool") {
      const std::string id = m.value("tool_call_id", "");
      if (id.empty()) return at + "tool message without tool_call_id";
      auto found = std::find(open.begin(), open.end(), id);
      if (found == open.end()) return at + "result for unannounced or answered call " + id;
      // Removing the answered id makes a second result for the same call fail above.
      open.erase(found);
    } else if (has_calls) {
      if (role != "assistant") return at + "tool_calls outside an assistant message";
      for (const auto& call : m["tool_calls"]) {
        const std::string id = call.value("id", "");
        if (id.empty()) return at + "call without id";
        // Ids stay in the set after they are answered, so reusing one later in the conversation is
        // also refused.
        if (!ids.insert(id).second) return at + "call id used twice: " + id;
        // A call without "function" falls back to an empty object. Its missing "arguments" then
        // parse from "" into a non-object and fail.
        const util::Json& fn = call.value("function", util::Json::object());
        const util::Json args = util::Json::parse(fn.value("arguments", ""), nullptr, false);
        if (!args.is_object()) return at + "arguments of " + id + " are not a JSON object";
        open.push_back(id);
      }
    }
    previous_role = role;
  }
  // This catches calls announced by the last message that have no results after them.
  if (!open.empty()) return "call " + open.front() + " has no result";
  return "";
}

}  // namespace zumi::testing
