/*
 * Builds each run event's JSON payload, starting from an object that holds only sessionId, and
 * hands it to the observer through Report, which holds the mutex so that reports from different
 * threads never interleave. Tool results and failures are also kept as outcomes for TakeToolCalls,
 * and Error keeps its error for last_error. FailureReason names a failure for event data, and
 * ErrorRecordOf classifies it for stored records. EmitAndStoreError reports the error, ends the
 * text and reports the session update around storing the error text.
 */
#include "agent/events.h"

#include <thread>

#include "agent/usage.h"

namespace zumi::agent {

void RunEvents::StepStarted() {
  util::Json data = Data();
  data["stepId"] = "main";
  data["title"] = "Agent processing";
  Report(kEventStepStarted, data);
}

void RunEvents::StepEnded(const std::string& status,
                          const std::optional<session::TokenUsage>& usage) {
  util::Json data = Data();
  data["stepId"] = "main";
  data["status"] = status;
  if (usage) data["usage"] = UsageEventData(*usage);
  Report(kEventStepEnded, data);
}

void RunEvents::Report(std::string_view type, const util::Json& data) {
  // The lock spans the observer call, so events reach the observer in the order in which their
  // reports took the lock.
  std::lock_guard<std::mutex> lock(mu_);
  observer_.OnEvent({type, data});
}

void RunEvents::ReportDelta(const char* type, const std::string& delta) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the "delta" string is replaced in place, reusing its buffer. get_ref relies on "delta"
  // still holding the string the constructor put there, and the lock keeps two deltas from
  // overwriting the shared payload while the observer reads it.
  delta_data_["delta"].get_ref<std::string&>().assign(delta);
  observer_.OnEvent({type, delta_data_});
}

void RunEvents::TextDelta(const std::string& delta) { ReportDelta(kEventTextDelta, delta); }

void RunEvents::ReasoningDelta(const std::string& delta) {
  ReportDelta(kEventReasoningDelta, delta);
}

void RunEvents::TextEnded() { Report(kEventTextEnded, Data()); }

void RunEvents::ToolCalled(const std::string& call_id, const std::string& name,
                           const std::string& arguments) {
  util::Json data = Data();
  data["toolCall"] = {
      {"id", call_id}, {"name", name}, {"arguments", arguments}, {"status", "running"}};
  Report(kEventToolCalled, data);
}

void RunEvents::ToolResult(const std::string& call_id, const std::string& name,
                           const std::string& result) {
  util::Json data = Data();
  data["toolCall"] = {{"id", call_id}, {"name", name}, {"result", result}};
  Report(kEventToolResult, data);
  // The lock is taken only after Report returns, because Report locks mu_ itself and a std::mutex
  // cannot be locked twice by one thread.
  std::lock_guard<std::mutex> lock(mu_);
  tool_calls_.push_back({call_id, name, false, result});
}

void RunEvents::ToolFailed(const std::string& call_id, const std::string& name,
                           const zumi::Error& error) {
  util::Json data = Data();
  data["toolCall"] = {{"id", call_id}, {"name", name}, {"error", error.message}};
  // A kExitStatus error adds its code as exitCode, for example 2 for a command that exited with
  // status 2; other kinds carry only the error text.
  if (error.kind == ErrorKind::kExitStatus) data["toolCall"]["exitCode"] = error.code;
  if (error.kind == ErrorKind::kCancelled) data["toolCall"]["interrupted"] = true;
  Report(kEventToolFailed, data);
  std::lock_guard<std::mutex> lock(mu_);
  tool_calls_.push_back({call_id, name, true, error.message});
}

const char* FailureReason(const zumi::Error& error) {
  switch (error.kind) {
    case ErrorKind::kConnection:
    case ErrorKind::kTransport:
      return "connection";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kHttpStatus:
      // Codes are checked in order: 429 gives "rate_limit", 401 or 403 "auth", 408 "timeout", and
      // 409 or 500 to 599 "server_error"; any other status, such as 404, gives no reason.
      if (error.code == 429) return "rate_limit";
      if (error.code == 401 || error.code == 403) return "auth";
      if (error.code == 408) return "timeout";
      if (error.code == 409 || (error.code >= 500 && error.code <= 599)) return "server_error";
      return "";
    default:
      return "";
  }
}

namespace {

// The failure's "reason" and "status" members, when known.
void AddFailureCause(const zumi::Error& error, util::Json& data) {
  const std::string reason = FailureReason(error);
  if (!reason.empty()) data["reason"] = reason;
  // For an HTTP 503 this adds "reason": "server_error" and "status": "503"; a connection error
  // gets only "reason".
  if (error.kind == ErrorKind::kHttpStatus) data["status"] = std::to_string(error.code);
}

}  // namespace

void RunEvents::Retry(int attempt, int attempts, std::chrono::milliseconds delay,
                      const zumi::Error& failure) {
  util::Json data = Data();
  data["attempt"] = std::to_string(attempt);
  data["attempts"] = std::to_string(attempts);
  data["delayMs"] = std::to_string(delay.count());
  // Unlike Error, the retry data always has "reason", set to "" when FailureReason does not know
  // the cause.
  data["reason"] = FailureReason(failure);
  if (failure.kind == ErrorKind::kHttpStatus) data["status"] = std::to_string(failure.code);
  data["message"] = failure.message;
  Report(kEventRetry, data);
}

void RunEvents::Error(const zumi::Error& error) {
  util::Json data = Data();
  data["message"] = error.message;
  data["delta"] = error.message;
  AddFailureCause(error, data);
  // The nested record carries the provider set by set_provider, or "" if none was set yet.
  data["error"] = util::Json(session::ToJson(ErrorRecordOf(error, provider_)));
  Report(kEventError, data);
  std::lock_guard<std::mutex> lock(mu_);
  // The error is remembered only after the event is reported, under the lock, so last_error
  // reflects the latest Error call.
  last_error_ = error;
}

void RunEvents::SessionUpdated() { Report(kEventSessionUpdated, Data()); }

void RunEvents::InterruptRequested(const std::string& reason) {
  util::Json data = Data();
  data["reason"] = reason;
  Report(kEventInterruptRequested, data);
}

void RunEvents::FiveMinuteWarning() {
  util::Json data = Data();
  data["message"] = kFiveMinuteWarningMessage;
  Report(kEventFiveMinuteWarning, data);
}

void RunEvents::HistoryCompacted(int64_t messages) {
  util::Json data = Data();
  data["messages"] = std::to_string(messages);
  Report(kEventHistoryCompacted, data);
}

void RunEvents::PermissionAsked(const PermissionRequest& request) {
  Report(kEventPermissionAsked, ToJson(request));
}

void RunEvents::ToolProgress(const std::string& call_id, const std::string& name,
                             const tools::ProgressReport& report) {
  util::Json data = Data();
  data["callId"] = call_id;
  data["tool"] = name;
  data["progress"] = report.progress;
  if (report.total) data["total"] = *report.total;
  if (!report.message.empty()) data["message"] = report.message;
  Report(kEventToolProgress, data);
}

void RunEvents::PermissionAnswered(const std::string& call_id, const std::string& decision) {
  util::Json data = Data();
  data["callId"] = call_id;
  data["decision"] = decision;
  Report(kEventPermissionAnswered, data);
}

session::ErrorRecord ErrorRecordOf(const zumi::Error& error, const std::string& provider) {
  session::ErrorRecord record;
  record.message = error.message;
  record.provider = provider;
  switch (error.kind) {
    case ErrorKind::kHttpStatus:
      record.status = error.code;
      // These classes differ from FailureReason: 503 is "server" and 403 "unauthorized", while 409
      // and 408 fall to "http" here.
      record.kind = error.code == 401 || error.code == 403 ? "unauthorized"
                    : error.code == 429                    ? "rate_limited"
                    : error.code >= 500                    ? "server"
                                                           : "http";
      break;
    case ErrorKind::kConnection:
      record.kind = "connection";
      break;
    case ErrorKind::kTimeout:
      record.kind = "timeout";
      break;
    case ErrorKind::kTransport:
      record.kind = "transport";
      break;
    default:
      record.kind = "other";
  }
  return record;
}

zumi::Error EmitAndStoreError(RunEvents& events, session::Store& store, const zumi::Error& error,
                              std::chrono::milliseconds pause) {
  events.Error(error);
  std::this_thread::sleep_for(pause);
  events.TextEnded();
  // The events are reported whether or not storing works; only the returned error tells the caller
  // that the message was not saved.
  auto stored = store.AddMessageWithMetadata(events.session_id(),
                                             {.role = "assistant",
                                              .content = error.message,
                                              .error = ErrorRecordOf(error, events.provider())});
  events.SessionUpdated();
  return stored.err;
}

const char* StatusName(RunStatus status) {
  switch (status) {
    case RunStatus::kCompleted:
      return kStatusCompleted;
    case RunStatus::kFailed:
      return kStatusFailed;
    case RunStatus::kInterrupted:
      return kStatusInterrupted;
    case RunStatus::kError:
      return kStatusError;
  }
  // Reached only for a value outside the four enumerators, which then reads as failed.
  return kStatusFailed;
}

}  // namespace zumi::agent
