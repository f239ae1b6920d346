#include "agent/events.h"

#include <thread>

#include "agent/usage.h"

namespace zumi::agent {

void RunEvents::StepStarted() {
  util::Json data = Data();
  data["stepId"] = "main";
  data["title"] = "Agent processing";
  bus_.Publish(kEventStepStarted, data);
}

void RunEvents::StepEnded(const std::string& status,
                          const std::optional<session::TokenUsage>& usage) {
  util::Json data = Data();
  data["stepId"] = "main";
  data["status"] = status;
  if (usage) data["usage"] = UsageEventData(*usage);
  bus_.Publish(kEventStepEnded, data);
}

void RunEvents::PublishDelta(const char* type, const std::string& delta) {
  delta_data_["delta"].get_ref<std::string&>().assign(delta);
  bus_.Publish(type, delta_data_);
}

void RunEvents::TextDelta(const std::string& delta) { PublishDelta(kEventTextDelta, delta); }

void RunEvents::ReasoningDelta(const std::string& delta) {
  PublishDelta(kEventReasoningDelta, delta);
}

void RunEvents::TextEnded() { bus_.Publish(kEventTextEnded, Data()); }

void RunEvents::ToolCalled(const std::string& call_id, const std::string& name,
                           const std::string& arguments) {
  util::Json data = Data();
  data["toolCall"] = {
      {"id", call_id}, {"name", name}, {"arguments", arguments}, {"status", "running"}};
  bus_.Publish(kEventToolCalled, data);
}

void RunEvents::ToolResult(const std::string& call_id, const std::string& name,
                           const std::string& result) {
  util::Json data = Data();
  data["toolCall"] = {{"id", call_id}, {"name", name}, {"result", result}};
  bus_.Publish(kEventToolResult, data);
}

void RunEvents::ToolFailed(const std::string& call_id, const std::string& name,
                           const zumi::Error& error) {
  util::Json data = Data();
  data["toolCall"] = {{"id", call_id}, {"name", name}, {"error", error.message}};
  if (error.kind == ErrorKind::kExitStatus) data["toolCall"]["exitCode"] = error.code;
  if (error.kind == ErrorKind::kCancelled) data["toolCall"]["interrupted"] = true;
  bus_.Publish(kEventToolFailed, data);
}

void RunEvents::Error(const std::string& message) {
  util::Json data = Data();
  data["message"] = message;
  data["delta"] = message;
  bus_.Publish(kEventError, data);
}

void RunEvents::SessionUpdated() { bus_.Publish(kEventSessionUpdated, Data()); }

void RunEvents::InterruptRequested(const std::string& reason) {
  util::Json data = Data();
  data["reason"] = reason;
  bus_.Publish(kEventInterruptRequested, data);
}

void RunEvents::FiveMinuteWarning() {
  util::Json data = Data();
  data["message"] = kFiveMinuteWarningMessage;
  bus_.Publish(kEventFiveMinuteWarning, data);
}

void EmitAndStoreError(sse::EventBus& bus, session::Store& store, const std::string& session_id,
                       const std::string& text, std::chrono::milliseconds pause) {
  RunEvents events(bus, session_id);
  events.Error(text);
  std::this_thread::sleep_for(pause);
  events.TextEnded();
  store.AddMessage(session_id, "assistant", text);
  events.SessionUpdated();
}

}  // namespace zumi::agent
