// What a run tells the caller that started it: every event as it happens
// (RunObserver), and how it ended (RunResult).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/message.h"
#include "bus/event_bus.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::agent {

// One event of a run: its type (kEvent… in agent/events.h) and its data, the
// same object web clients receive. Both live only for the OnEvent call.
struct RunEvent {
  std::string_view type;
  const util::Json& data;
};

// Receives every event of one run, in order, one call at a time (the run's
// own thread, or its long-run warning timer, never both at once). The run
// waits while a call is in progress: a slow observer slows the run down and
// loses nothing. To stop the run, an observer asks the run-state manager to
// cancel it (session::RunStateManager::RequestCancel); it must not block for
// ever.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void OnEvent(const RunEvent& event) = 0;
};

// Publishes every event on `bus`, for web clients. The bus's rule for a
// subscriber that falls behind (dropped after 100 ms) applies to them alone:
// the run waits at most that long per publication.
class BusPublisher : public RunObserver {
 public:
  explicit BusPublisher(bus::EventBus& bus) : bus_(bus) {}
  void OnEvent(const RunEvent& event) override { bus_.Publish(event.type, event.data); }

 private:
  bus::EventBus& bus_;
};

enum class RunStatus {
  kCompleted,    // the model gave its final answer (or the direct call ran)
  kFailed,       // an error ended the run; RunResult::error says which
  kInterrupted,  // the run was cancelled
  kError,        // consecutive tool failures stopped it (the circuit breaker)
};

// "completed", "failed", "interrupted" or "error": the status of the
// step-ended event.
const char* StatusName(RunStatus status);

// One tool call the run executed, and its outcome.
struct ToolCallOutcome {
  std::string id;  // the model's call id; "direct" for a direct call
  std::string name;
  bool failed = false;
  std::string output;  // the tool's result, or its error when failed
};

// How one run ended.
struct RunResult {
  RunStatus status = RunStatus::kCompleted;
  // The error that ended the run (failed or error), with its kind; for a
  // failed direct call, the tool's error.
  Error error;
  // The last text this run stored as the assistant's: the final answer, the
  // part of it produced before an interruption, or the error that ended the
  // run; a direct call's output. "" when there was none.
  std::string text;
  std::optional<session::TokenUsage> usage;  // of every reply that reported it
  std::vector<ToolCallOutcome> tool_calls;   // in the order they ran
};

}  // namespace zumi::agent
