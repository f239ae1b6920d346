// What the running sessions have produced so far, for clients that come in
// mid-run (a reload, a second tab, a switch back to the session): the prompt,
// the text and reasoning so far, the tool calls with their state, a pending
// retry and the error that ended the run.
//
// Runs report through Observer, which applies each event to its session's
// snapshot and publishes it on the bus as one step, so that a snapshot names
// the last event it includes ("eventId") and a client that follows the bus
// from there sees every later event once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/run_observer.h"
#include "bus/event_bus.h"
#include "session/message.h"
#include "util/json.h"

namespace zumi::server {

// Published when a prompt is accepted, before its run starts:
// {"sessionId", "message": <the stored user message>}.
inline constexpr const char* kEventPrompt = "session_next_prompt";
// A retry the engine waits for: the strings "sessionId", "attempt",
// "attempts", "delayMs", "reason", "status" (when there is one) and
// "message".
inline constexpr const char* kEventRetry = "session_next_retry";

class RunSnapshots {
 public:
  explicit RunSnapshots(bus::EventBus& bus) : bus_(bus) {}
  RunSnapshots(const RunSnapshots&) = delete;
  RunSnapshots& operator=(const RunSnapshots&) = delete;

  // Publishes every event of a run through the snapshots.
  class Observer : public agent::RunObserver {
   public:
    explicit Observer(RunSnapshots& snapshots) : snapshots_(snapshots) {}
    void OnEvent(const agent::RunEvent& event) override { snapshots_.Publish(event); }

   private:
    RunSnapshots& snapshots_;
  };

  // A run of `session_id` is about to start after the stored `prompt`
  // (none when it could not be read): publishes kEventPrompt and starts the
  // session's snapshot. Runs of a session that overlap (the later ones end
  // at once, the session being busy) share the first one's snapshot, kept
  // until the last of them ends.
  void Begin(const std::string& session_id, const std::optional<session::Message>& prompt);
  // A run of `session_id` has returned.
  void End(const std::string& session_id);

  // Applies `event` to the snapshot of the session it names (if one is
  // kept) and publishes it on the bus.
  void Publish(const agent::RunEvent& event);

  // The session's snapshot (form: the messages API's "run"); null when no
  // run is going.
  util::OrderedJson Snapshot(const std::string& session_id) const;

 private:
  struct Run {
    int runs = 0;  // started and not yet ended
    int64_t started_at = 0;
    uint64_t last_seq = 0;
    util::OrderedJson prompt;                              // null when unknown
    util::OrderedJson parts = util::OrderedJson::array();  // in order of arrival
    util::OrderedJson retry;                               // null when none waits
    util::OrderedJson error;                               // null when none
    std::string status = "running";
  };

  static void Apply(Run& run, std::string_view type, const util::Json& data);

  bus::EventBus& bus_;
  mutable std::mutex mu_;  // guards runs_; held while publishing, so that
                           // snapshots and event numbers agree
  std::map<std::string, Run> runs_;
};

}  // namespace zumi::server
