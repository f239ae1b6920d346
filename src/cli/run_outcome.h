// How a run ended, as its events tell it: the final status, the error that
// ended it, a direct call's result and the tokens it used.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "sse/event_bus.h"

namespace zumi::cli {

// Token counts and cost summed over a run's steps; only what the steps
// reported.
struct RunUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t reasoning = 0;
  int64_t cache_read_input = 0;
  std::optional<double> cost;  // US$, only when every reporting step priced it
  int64_t Tokens() const { return input + output; }
};

struct RunOutcome {
  std::string status;        // of "session_next_step_ended"; "" when none came
  std::string error;         // the run's error text, or a failed direct call's
  bool direct_call = false;  // the message ran a tool directly
  std::string direct_output;
  std::optional<RunUsage> usage;  // none when no step reported usage

  // The run did not reach its answer: an error ended it, or its direct call
  // failed. An interrupted run is not failed.
  bool Failed() const;
  bool Interrupted() const;
};

// Folds one encoded event into `outcome`; events that do not parse, and
// types that say nothing about the outcome, change nothing.
void AddEventToOutcome(const std::string& encoded, RunOutcome& outcome);

// Subscribes to `bus` when built and reads its events on a thread of its own
// (a subscriber that falls behind would slow the run down). Collect, called
// once the run has returned (every event of it queued), reads the rest,
// ends the thread and the subscription.
class OutcomeRecorder {
 public:
  explicit OutcomeRecorder(sse::EventBus& bus);
  ~OutcomeRecorder();
  OutcomeRecorder(const OutcomeRecorder&) = delete;
  OutcomeRecorder& operator=(const OutcomeRecorder&) = delete;

  RunOutcome Collect();

 private:
  sse::EventBus& bus_;
  sse::EventBus::Subscription subscription_;
  std::atomic<bool> finishing_{false};
  RunOutcome outcome_;  // written by the thread until it is joined
  std::thread thread_;
};

}  // namespace zumi::cli
