// The events a run reports to its observer, and the report of a run-ending
// error.
//
// Every data object names its session under "sessionId"; every value is a
// string except the nested "toolCall" and "usage" objects.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/approval.h"
#include "agent/run_observer.h"
#include "session/message.h"
#include "session/store.h"
#include "tools/tool.h"

namespace zumi::agent {

inline constexpr const char* kEventStepStarted = "session_next_step_started";
inline constexpr const char* kEventStepEnded = "session_next_step_ended";
inline constexpr const char* kEventTextDelta = "session_next_text_delta";
inline constexpr const char* kEventReasoningDelta = "session_next_reasoning_delta";
inline constexpr const char* kEventTextEnded = "session_next_text_ended";
inline constexpr const char* kEventToolCalled = "session_next_tool_called";
inline constexpr const char* kEventToolResult = "session_next_tool_result";
inline constexpr const char* kEventToolFailed = "session_next_tool_failed";
inline constexpr const char* kEventToolProgress = "session_next_tool_progress";
inline constexpr const char* kEventError = "session_next_error";
inline constexpr const char* kEventSessionUpdated = "session_updated";
inline constexpr const char* kEventInterruptRequested = "session_next_interrupt_requested";
inline constexpr const char* kEventFiveMinuteWarning = "session_5min_warning";
inline constexpr const char* kEventHistoryCompacted = "session_history_compacted";
inline constexpr const char* kEventPermissionAsked = "permission_asked";
inline constexpr const char* kEventPermissionAnswered = "permission_answered";
inline constexpr const char* kEventRetry = "session_next_retry";

// Why a model call failed, in the words of the retry and error events'
// "reason": "rate_limit" (429), "server_error" (5xx, 409), "connection"
// (refused, reset, name lookup, TLS), "timeout" (408 or a time limit), "auth"
// (401, 403); "" for anything else.
const char* FailureReason(const zumi::Error& error);

inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusInterrupted = "interrupted";
inline constexpr const char* kStatusError = "error";

inline constexpr const char* kReasonUserInterrupt = "Agente interrumpido por el usuario";
inline constexpr const char* kReasonInterruptedByUser = "interrupted by user";
inline constexpr const char* kFiveMinuteWarningMessage = "La sesión lleva 5 minutos activa";

// Reports the events of one session's run to its observer, one at a time
// (the run's thread and its warning timer both report), and keeps what the
// run's result needs from them: the tool calls' outcomes and the last error.
class RunEvents {
 public:
  RunEvents(RunObserver& observer, std::string session_id)
      : observer_(observer),
        session_id_(std::move(session_id)),
        delta_data_{{"sessionId", session_id_}, {"delta", ""}} {}

  void StepStarted();
  // With `usage` (the run's replies' token counts, when any reply reported
  // them) the data carries it as "usage" (UsageEventData).
  void StepEnded(const std::string& status,
                 const std::optional<session::TokenUsage>& usage = std::nullopt);
  void TextDelta(const std::string& delta);
  void ReasoningDelta(const std::string& delta);
  void TextEnded();
  void ToolCalled(const std::string& call_id, const std::string& name,
                  const std::string& arguments);
  void ToolResult(const std::string& call_id, const std::string& name, const std::string& result);
  // "toolCall" holds "error" with the error's text, and "exitCode" (a number)
  // for a command that ran and failed (ErrorKind::kExitStatus) or
  // "interrupted": true for one the user stopped (ErrorKind::kCancelled).
  void ToolFailed(const std::string& call_id, const std::string& name, const zumi::Error& error);
  // A long call's progress: "callId", "tool", "progress", "total" (when
  // known) and "message" (when given); the numbers as JSON numbers.
  void ToolProgress(const std::string& call_id, const std::string& name,
                    const tools::ProgressReport& report);
  // "message" and "delta" carry the error's text, "error" its record
  // (ErrorRecordOf, with provider()); "reason" (FailureReason) and "status"
  // (the HTTP status) are there when known.
  void Error(const zumi::Error& error);
  // A model call failed and is tried again after `delay`: "attempt" (this
  // retry, from "1"), "attempts" (the most retries there will be),
  // "delayMs", "reason" (FailureReason), "status" (the HTTP status, absent
  // when there was none) and "message" (the failure's own text).
  void Retry(int attempt, int attempts, std::chrono::milliseconds delay,
             const zumi::Error& failure);
  void SessionUpdated();
  void InterruptRequested(const std::string& reason);
  void FiveMinuteWarning();
  // The older part of the history was replaced by a summary: "messages" is
  // how many messages it took in (as text, like every value).
  void HistoryCompacted(int64_t messages);
  // A call waits for the user's answer: the request's fields (ToJson).
  void PermissionAsked(const PermissionRequest& request);
  // It was answered: "callId" and "decision" ("once", "session", "deny", or
  // "cancelled" when the run was stopped while it waited).
  void PermissionAnswered(const std::string& call_id, const std::string& decision);

  const std::string& session_id() const { return session_id_; }
  // The provider the run's model comes from, named in error records; "" until
  // the run has chosen it.
  const std::string& provider() const { return provider_; }
  void set_provider(std::string provider) { provider_ = std::move(provider); }
  // The last error reported; none when empty.
  const zumi::Error& last_error() const { return last_error_; }
  std::vector<ToolCallOutcome> TakeToolCalls() { return std::move(tool_calls_); }

 private:
  util::Json Data() const { return util::Json{{"sessionId", session_id_}}; }
  void Report(std::string_view type, const util::Json& data);

  // The payload of text and reasoning deltas, reused: a streamed fragment
  // only replaces the "delta" text.
  void ReportDelta(const char* type, const std::string& delta);

  RunObserver& observer_;
  const std::string session_id_;
  std::string provider_;   // set before the run's first report of an error
  std::mutex mu_;          // one report at a time; guards the members below
  util::Json delta_data_;  // guarded by mu_
  zumi::Error last_error_;
  std::vector<ToolCallOutcome> tool_calls_;
};

// The record of `error`, a run-ending error of a run on `provider`: its kind
// from the HTTP status or the error's kind, the status for kHttpStatus.
session::ErrorRecord ErrorRecordOf(const zumi::Error& error, const std::string& provider);

// The report of an error that ends a run (or keeps one from starting):
// report "session_next_error", pause `pause` (50 ms) so that web clients
// show the error before the end of the answer, report
// "session_next_text_ended", store the error's text as an assistant message
// marked with its record, report "session_updated". Returns the store's
// error when the text could not be stored.
zumi::Error EmitAndStoreError(RunEvents& events, session::Store& store, const zumi::Error& error,
                              std::chrono::milliseconds pause = std::chrono::milliseconds(50));

}  // namespace zumi::agent
