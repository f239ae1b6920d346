/*
 * Folds a run's encoded bus events into a RunOutcome. AddEventToOutcome parses one event and keeps
 * the step-end status and summed usage, the error message, and the result or error of the tool
 * call whose id is "direct". OutcomeRecorder feeds it from a thread of its own that polls its
 * subscription every 50 ms. Collect raises finishing_, queues an empty event to wake that thread,
 * joins it and unsubscribes. Only then is outcome_ read, because the thread writes it until the
 * join.
 */
#include "cli/run_outcome.h"

#include "util/json.h"

namespace zumi::cli {
namespace {

// A missing or non-numeric member counts 0, so a step that leaves a count out adds nothing to it.
int64_t CountMember(const util::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<int64_t>() : 0;
}

void AddUsage(const util::Json& usage, RunOutcome& outcome) {
  if (!usage.is_object()) return;
  const bool first = !outcome.usage;
  RunUsage& sum = outcome.usage ? *outcome.usage : outcome.usage.emplace();
  sum.input += CountMember(usage, "input");
  sum.output += CountMember(usage, "output");
  sum.reasoning += CountMember(usage, "reasoning");
  sum.cache_read_input += CountMember(usage, "cacheReadInput");
  auto cost = usage.find("cost");
  if (cost != usage.end() && cost->is_number()) {
    // Worked example: step costs 0.01, then none, then 0.02. The first step starts the sum at
    // 0.01. The second resets it. The third adds nothing, since it is not the first and the sum
    // holds no cost. The total stays unknown.
    if (first || sum.cost) sum.cost = sum.cost.value_or(0) + cost->get<double>();
  } else {
    sum.cost.reset();  // a total without one step's price would mislead
  }
}

}  // namespace

bool RunOutcome::Failed() const {
  return status == "failed" || status == "error" || !error.empty();
}

bool RunOutcome::Interrupted() const { return status == "interrupted"; }

void AddEventToOutcome(const std::string& encoded, RunOutcome& outcome) {
  auto parsed = util::ParseJson(encoded);
  if (parsed.err || !parsed.value.is_object()) return;
  const std::string type = util::StringMember(parsed.value, "type");
  const util::Json data = parsed.value.value("data", util::Json());
  if (!data.is_object()) return;
  if (type == "session_next_step_ended") {
    // Each step end overwrites the status, so the last step's status is the one kept.
    outcome.status = util::StringMember(data, "status");
    AddUsage(data.value("usage", util::Json()), outcome);
  } else if (type == "session_next_error") {
    outcome.error = util::StringMember(data, "message");
  } else if (type == "session_next_tool_result" || type == "session_next_tool_failed") {
    const util::Json call = data.value("toolCall", util::Json());
    if (util::StringMember(call, "id") != "direct") return;
    outcome.direct_call = true;
    if (type == "session_next_tool_result") {
      outcome.direct_output = util::StringMember(call, "result");
    } else {
      outcome.error = util::StringMember(call, "error");
    }
  }
}

OutcomeRecorder::OutcomeRecorder(sse::EventBus& bus) : bus_(bus), subscription_(bus.Subscribe()) {
  thread_ = std::thread([this, events = subscription_.events] {
    while (true) {
      auto event = events->PopFor(std::chrono::milliseconds(50));
      // A null pop (the 50 ms timeout) or the empty wake-up event lets the thread check
      // finishing_. Real events still queued are popped first, so none are lost.
      if (event && !event->empty()) {
        AddEventToOutcome(*event, outcome_);
      } else if (finishing_) {
        return;
      }
    }
  });
}

OutcomeRecorder::~OutcomeRecorder() { Collect(); }

RunOutcome OutcomeRecorder::Collect() {
  // The joinable check makes a second Collect, such as the destructor's after an explicit one,
  // just return the outcome.
  if (thread_.joinable()) {
    finishing_ = true;
    // An empty event wakes the thread at once, after everything queued.
    subscription_.events->PushFor(sse::EncodedEvent::Make(""), std::chrono::milliseconds(100));
    thread_.join();
    bus_.Unsubscribe(subscription_.id);
  }
  return outcome_;
}

}  // namespace zumi::cli
