/*
 * Builds the "tool" member that the page shows for each tool-result message, by taking the stored
 * framing off the result's text and combining it with the assistant's entry for the call. Unframe
 * strips an optional "[Tool name (id)]" line, then either an "[Output from …]" line with a
 * trailing step separator or an error prefix. ToolFields chooses a status, adds an exit code for a
 * failed bash run and times the step. MessagesWithToolFields walks the messages oldest first,
 * keeping a map from call id to call and the time of the previous message, so each result gets its
 * call and its start time.
 */
#include "server/tool_fields.h"

#include <map>
#include <string>

namespace zumi::server {
namespace {

using util::OrderedJson;

constexpr std::string_view kResultHeader = "[Tool ";
constexpr std::string_view kOutputHeader = "[Output from ";
constexpr std::string_view kErrorHeader = "Error executing ";
constexpr std::string_view kStepSeparator = "\n\n---\n\n";
constexpr std::string_view kInterrupted = "command interrupted by user";
constexpr std::string_view kExitStatus = "Exit code: exit status ";

// What the stored text of a result says once its framing is taken off.
struct Unframed {
  std::string name;  // from the "[Tool <name> (<id>)]" line; "" without one
  std::string output;
  bool error = false;  // "Error executing …" or "Error: …"
};

// Example: "[Tool read (c1)]\n[Output from x]\nhello\n\n---\n\n" gives name "read", output
// "hello", error false. The header is "[Tool read (c1)]", the last " (" sits at 10, past the 6
// header characters, so the name is the 4 characters from 6.
Unframed Unframe(std::string_view text) {
  Unframed out;
  if (text.starts_with(kResultHeader)) {
    const size_t end = text.find('\n');
    std::string_view header = text.substr(0, end);
    const size_t open = header.rfind(" (");
    // The last " (" is used, so a name holding " (" keeps it. The test open > size leaves the name
    // "" when nothing stands between "[Tool " and " (".
    if (open != std::string_view::npos && open > kResultHeader.size()) {
      out.name = std::string(header.substr(kResultHeader.size(), open - kResultHeader.size()));
    }
    // A header line with no newline after it leaves no output text at all.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (text.starts_with(kOutputHeader)) {
    const size_t end = text.find('\n');
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (text.ends_with(kStepSeparator)) text.remove_suffix(kStepSeparator.size());
  } else if (text.starts_with(kErrorHeader)) {
    out.error = true;
    // "Error executing bash (c1): boom" becomes "boom". Without any "): " the whole error text is
    // kept as the output.
    const size_t colon = text.find("): ");
    if (colon != std::string_view::npos) text.remove_prefix(colon + 3);
  } else if (text.starts_with("Error: ")) {
    // Only flagged; the "Error: " prefix stays in the output.
    out.error = true;
  }
  out.output = std::string(text);
  return out;
}

// The exit status a failed command's output reports at its end; -1 for none.
int ExitStatusOf(std::string_view output) {
  // The last occurrence counts, so an earlier quoted "exit status" is ignored. At most 9 digits
  // are read, so the value stays below 1,000,000,000 and fits an int. "…exit status 127" gives
  // 127, and "…exit status x" gives -1.
  const size_t at = output.rfind(kExitStatus);
  if (at == std::string_view::npos) return -1;
  int value = 0;
  size_t digits = 0;
  for (char c : output.substr(at + kExitStatus.size())) {
    if (c < '0' || c > '9' || digits == 9) break;
    value = value * 10 + (c - '0');
    ++digits;
  }
  return digits == 0 ? -1 : value;
}

}  // namespace

OrderedJson ArgumentsObject(std::string_view arguments) {
  auto parsed = util::ParseOrderedJson(arguments);
  if (parsed.err || !parsed.value.is_object()) return nullptr;
  return std::move(parsed.value);
}

OrderedJson ToolFields(const session::Message& result, const session::StoredToolCall* call,
                       int64_t started_at) {
  Unframed text = Unframe(result.content);
  // The call's name wins over the one parsed from the text.
  const std::string name = call != nullptr ? call->function.name : text.name;
  std::string status;
  // Interruption is tested first, so it overrides a "failed" or "completed" state recorded on the
  // call.
  if (text.error && text.output.starts_with(kInterrupted)) {
    status = "interrupted";
  } else if (call != nullptr && call->state == session::kToolCallFailed) {
    status = "failed";
  } else if (call != nullptr && call->state == session::kToolCallCompleted) {
    status = "completed";
  } else {
    // Reached when the call is unknown, or its state is "pending" or empty; the text's error
    // prefix then decides.
    status = text.error ? "failed" : "completed";
  }
  OrderedJson out{{"callId", result.tool_call_id},
                  {"name", name},
                  {"arguments", call != nullptr ? ArgumentsObject(call->function.arguments)
                                                : OrderedJson(nullptr)},
                  {"status", status},
                  {"output", std::move(text.output)}};
  // Only commands end with an exit status; other tools' texts may quote one.
  if (status == "failed" && name == "bash") {
    if (int code = ExitStatusOf(out["output"].get_ref<const std::string&>()); code >= 0) {
      out["exitCode"] = code;
    }
  }
  // A started_at of 0 falls back to the result's own time. Example: started 4000 and created 5000
  // give durationMs 1000; started 0 and created 5000 give start 5000 and duration 0. A start later
  // than the end is also clamped to 0.
  const int64_t start = started_at > 0 ? started_at : result.created_at;
  out["startedAt"] = start;
  out["endedAt"] = result.created_at;
  out["durationMs"] = result.created_at > start ? result.created_at - start : 0;
  return out;
}

OrderedJson MessagesWithToolFields(const std::vector<session::Message>& messages,
                                   const std::vector<session::Message>& earlier) {
  // The pointers point into the elements of `messages` and `earlier`, which are not changed during
  // the call. A repeated call id keeps the later message's call.
  std::map<std::string, const session::StoredToolCall*> calls;
  int64_t step_end = 0;
  // Every message is noted, not only assistant ones, so step_end is the creation time of the
  // message just before the current one.
  auto note = [&](const session::Message& m) {
    for (const auto& call : m.tool_calls) calls[call.id] = &call;
    step_end = m.created_at;
  };
  // `earlier` only seeds the map and step_end; none of it is put in the list.
  for (const auto& m : earlier) note(m);
  OrderedJson list = OrderedJson::array();
  for (const auto& m : messages) {
    OrderedJson item = session::ToJson(m);
    if (m.role == "tool") {
      auto call = calls.find(m.tool_call_id);
      // step_end is still the previous message's time here, or 0 when there is no earlier message;
      // it is the result's start time.
      item["tool"] = ToolFields(m, call == calls.end() ? nullptr : call->second, step_end);
    }
    // Noted after ToolFields, so a result's own time never becomes its start.
    note(m);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace zumi::server
