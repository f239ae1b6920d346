// The events a run publishes on the bus, and the report of a run-ending error.
//
// Every data object names its session under "sessionId"; every value is a
// string except the nested "toolCall" and "usage" objects.
#pragma once

#include <optional>
#include <string>

#include "session/message.h"
#include "session/store.h"
#include "sse/event_bus.h"

namespace zumi::agent {

inline constexpr const char* kEventStepStarted = "session_next_step_started";
inline constexpr const char* kEventStepEnded = "session_next_step_ended";
inline constexpr const char* kEventTextDelta = "session_next_text_delta";
inline constexpr const char* kEventReasoningDelta = "session_next_reasoning_delta";
inline constexpr const char* kEventTextEnded = "session_next_text_ended";
inline constexpr const char* kEventToolCalled = "session_next_tool_called";
inline constexpr const char* kEventToolResult = "session_next_tool_result";
inline constexpr const char* kEventToolFailed = "session_next_tool_failed";
inline constexpr const char* kEventError = "session_next_error";
inline constexpr const char* kEventSessionUpdated = "session_updated";
inline constexpr const char* kEventInterruptRequested = "session_next_interrupt_requested";
inline constexpr const char* kEventFiveMinuteWarning = "session_5min_warning";

inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusInterrupted = "interrupted";
inline constexpr const char* kStatusError = "error";

inline constexpr const char* kReasonUserInterrupt = "Agente interrumpido por el usuario";
inline constexpr const char* kReasonInterruptedByUser = "interrupted by user";
inline constexpr const char* kFiveMinuteWarningMessage = "La sesión lleva 5 minutos activa";

// Publishes the events of one session's run.
class RunEvents {
 public:
  RunEvents(sse::EventBus& bus, std::string session_id)
      : bus_(bus),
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
  void Error(const std::string& message);  // "message" and "delta" carry the same text
  void SessionUpdated();
  void InterruptRequested(const std::string& reason);
  void FiveMinuteWarning();

  sse::EventBus& bus() { return bus_; }
  const std::string& session_id() const { return session_id_; }

 private:
  util::Json Data() const { return util::Json{{"sessionId", session_id_}}; }

  // The payload of text and reasoning deltas, reused: a streamed fragment
  // only replaces the "delta" text.
  void PublishDelta(const char* type, const std::string& delta);

  sse::EventBus& bus_;
  const std::string session_id_;
  util::Json delta_data_;
};

// The report of an error that ends a run (or keeps one from starting):
// publish "session_next_error", pause `pause` (50 ms) so that subscribers
// show the error before the end of the answer, publish
// "session_next_text_ended", store `text` as an assistant message, publish
// "session_updated".
void EmitAndStoreError(sse::EventBus& bus, session::Store& store, const std::string& session_id,
                       const std::string& text,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(50));

}  // namespace zumi::agent
