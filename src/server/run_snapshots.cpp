/*
 * Builds per-session run snapshots from the same events it publishes on the bus. Begin opens a Run
 * and counts overlapping runs of the session. Publish numbers each event on the bus and folds it
 * into its session's Run through Apply. End drops the Run once its count reaches zero, and
 * Snapshot renders the Run with the bus number of the last event applied. All four hold mu_
 * throughout.
 */
#include "server/run_snapshots.h"

#include "agent/events.h"
#include "server/event_ids.h"
#include "server/tool_fields.h"
#include "util/clock.h"

namespace zumi::server {
namespace {

using util::Json;
using util::OrderedJson;

std::string StringOf(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Appends `delta` to the last part when it is of `type`, else starts one.
void AppendText(OrderedJson& parts, const char* type, const std::string& delta) {
  // Consecutive deltas of one kind merge into a single part. A tool part, or a switch between text
  // and reasoning, starts a new part, so text, reasoning, text gives three parts.
  if (!parts.empty() && parts.back()["type"] == type) {
    parts.back()["text"].get_ref<std::string&>() += delta;
    return;
  }
  parts.push_back(OrderedJson{{"type", type}, {"text", delta}});
}

// The newest tool part of the call `id`; null when there is none.
OrderedJson* ToolPart(OrderedJson& parts, const std::string& id) {
  // Searched from the newest part, so when a call id repeats, later events go to its latest part.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if ((*it)["type"] == "tool" && (*it)["callId"] == id) return &*it;
  }
  return nullptr;
}

void Finish(OrderedJson& part, const char* status, const std::string& output) {
  const int64_t now = util::NowMillis();
  part["status"] = status;
  part["output"] = output;
  part["endedAt"] = now;
  // A part without "startedAt" gets a duration of 0 rather than the time since the epoch.
  part["durationMs"] = now - part.value("startedAt", now);
  // A finished part never keeps a pending permission.
  part.erase("permission");
}

}  // namespace

void RunSnapshots::Begin(const std::string& session_id,
                         const std::optional<session::Message>& prompt) {
  std::lock_guard<std::mutex> lock(mu_);
  Json data{{"sessionId", session_id}};
  if (prompt) data["message"] = Json(session::ToJson(*prompt));
  // Published before the Run is looked at, so an overlapping run's prompt is still numbered and
  // sent even though its snapshot is not changed.
  const uint64_t seq = bus_.Publish(kEventPrompt, data);
  Run& run = runs_[session_id];
  // Post-increment: the first Begin sees 0 and fills the Run. An overlapping Begin sees 1 and
  // returns, leaving the first run's started_at, prompt and last_seq.
  if (run.runs++ > 0) return;  // the going run keeps its snapshot
  run.started_at = util::NowMillis();
  if (prompt) run.prompt = session::ToJson(*prompt);
  run.last_seq = seq;
}

void RunSnapshots::End(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(session_id);
  // Each End undoes one Begin, and the Run goes with the last one; an End for a session with no
  // Run is ignored.
  if (it != runs_.end() && --it->second.runs <= 0) runs_.erase(it);
}

void RunSnapshots::Publish(const agent::RunEvent& event) {
  std::lock_guard<std::mutex> lock(mu_);
  // Published even when the session has no Run. last_seq is set only after Apply, so it always
  // names an event the snapshot includes.
  const uint64_t seq = bus_.Publish(event.type, event.data);
  auto it = runs_.find(StringOf(event.data, "sessionId"));
  if (it == runs_.end()) return;
  Apply(it->second, event.type, event.data);
  it->second.last_seq = seq;
}

void RunSnapshots::Apply(Run& run, std::string_view type, const Json& data) {
  OrderedJson& parts = run.parts;
  if (type == agent::kEventTextDelta || type == agent::kEventReasoningDelta) {
    // Text and reasoning deltas, tool calls, errors and step ends all clear a waiting retry.
    run.retry = nullptr;
    AppendText(parts, type == agent::kEventTextDelta ? "text" : "reasoning",
               StringOf(data, "delta"));
  } else if (type == agent::kEventToolCalled) {
    run.retry = nullptr;
    const Json call = data.value("toolCall", Json::object());
    OrderedJson part{
        {"type", "tool"}, {"callId", StringOf(call, "id")}, {"name", StringOf(call, "name")}};
    const std::string arguments = StringOf(call, "arguments");
    // When ArgumentsObject gives null, the raw text is kept in "argumentsText" instead.
    part["arguments"] = ArgumentsObject(arguments);
    if (part["arguments"].is_null()) part["argumentsText"] = arguments;
    part["status"] = "running";
    part["output"] = "";
    part["startedAt"] = util::NowMillis();
    parts.push_back(std::move(part));
  } else if (type == agent::kEventToolResult || type == agent::kEventToolFailed) {
    const Json call = data.value("toolCall", Json::object());
    OrderedJson* part = ToolPart(parts, StringOf(call, "id"));
    // Results for a call id that no part holds are ignored.
    if (part == nullptr) return;
    if (type == agent::kEventToolResult)
      return Finish(*part, "completed", StringOf(call, "result"));
    // An interrupted call is told apart from a failed one, and an integer exit code, when given,
    // is kept on the part.
    const bool interrupted = call.value("interrupted", false);
    Finish(*part, interrupted ? "interrupted" : "failed", StringOf(call, "error"));
    if (auto code = call.find("exitCode"); code != call.end() && code->is_number_integer()) {
      (*part)["exitCode"] = code->get<int64_t>();
    }
  } else if (type == agent::kEventPermissionAsked) {
    OrderedJson* part = ToolPart(parts, StringOf(data, "callId"));
    if (part == nullptr) return;
    (*part)["status"] = "waiting";
    (*part)["permission"] = OrderedJson(data);
  } else if (type == agent::kEventPermissionAnswered) {
    OrderedJson* part = ToolPart(parts, StringOf(data, "callId"));
    // Only a part that is still waiting goes back to running; an answer for a finished call leaves
    // the part as it is.
    if (part == nullptr || (*part)["status"] != "waiting") return;
    (*part)["status"] = "running";
    part->erase("permission");
  } else if (type == kEventRetry) {
    run.retry = OrderedJson(data);
    // The stored retry drops the session id and gains "at", the time it was seen.
    run.retry.erase("sessionId");
    run.retry["at"] = util::NowMillis();
  } else if (type == agent::kEventError) {
    run.retry = nullptr;
    auto error = data.find("error");
    // A structured error is kept whole. Otherwise one is made with kind "other", a null status and
    // the event's message.
    if (error != data.end() && error->is_object()) {
      run.error = OrderedJson(*error);
    } else {
      run.error = OrderedJson{{"kind", "other"},
                              {"status", nullptr},
                              {"message", StringOf(data, "message")},
                              {"provider", ""}};
    }
  } else if (type == agent::kEventStepEnded) {
    run.retry = nullptr;
    // The step's reported status replaces "running", but the Run stays until End.
    run.status = StringOf(data, "status");
  }
}

OrderedJson RunSnapshots::Snapshot(const std::string& session_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(session_id);
  // Null rather than an empty object when no run is going.
  if (it == runs_.end()) return nullptr;
  const Run& run = it->second;
  return OrderedJson{
      {"sessionId", session_id},
      {"eventId", EventId(bus_, run.last_seq)},
      {"status", run.status},
      {"startedAt", run.started_at},
      {"prompt", run.prompt},
      {"afterMessageId", run.prompt.is_object() ? run.prompt.value("id", "") : ""},
      {"parts", run.parts},
      {"retry", run.retry},
      {"error", run.error},
  };
}

}  // namespace zumi::server
