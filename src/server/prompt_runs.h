// The agent runs that prompts start: each on a thread of its own, outliving
// the request that started it. Finished threads are joined as new runs
// start; StopAll joins the rest.
#pragma once

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/approval.h"
#include "config/types.h"
#include "server/permissions.h"
#include "server/run_snapshots.h"
#include "server/services.h"
#include "session/model_ref.h"
#include "util/error.h"

namespace zumi::server {

class PromptRuns {
 public:
  explicit PromptRuns(Services& services)
      : services_(services), snapshots_(services.opened.bus()) {}
  ~PromptRuns() { StopAll(); }
  PromptRuns(const PromptRuns&) = delete;
  PromptRuns& operator=(const PromptRuns&) = delete;

  // Runs the session with the agent "zumi-cli" ("ZUMI CLI"), `model`, the
  // key snapshot `keys` and `approval`; in ask its calls wait in
  // permissions(). `prompt` is the stored user message the run answers (none
  // when unknown); the run's snapshot starts with it. Ignored once StopAll
  // has begun. Error: "starting run: <cause>" when no thread can be had.
  Error Start(const std::string& session_id, session::ModelRef model, config::KeyMap keys,
              config::ApprovalMode approval,
              const std::optional<session::Message>& prompt = std::nullopt);

  // What the going runs have produced so far.
  const RunSnapshots& snapshots() const { return snapshots_; }

  // The runs' permission requests, answered through the API.
  PendingPermissions& permissions() { return permissions_; }

  // Asks the unfinished runs to stop (through the run-state manager) until
  // they have ended, and joins every thread.
  void StopAll();

  // Runs started and not yet finished.
  size_t Running() const;

  // The sessions of the runs started and not yet finished, each once.
  std::vector<std::string> RunningSessions() const;

  // Asks the run of `session_id` to stop (through the run-state manager);
  // nothing happens when none is going.
  void Cancel(const std::string& session_id);

 private:
  struct Slot {
    std::string session_id;
    std::thread thread;
    bool done = false;
  };

  Services& services_;
  PendingPermissions permissions_;
  RunSnapshots snapshots_;
  mutable std::mutex mu_;  // guards slots_ and stopping_
  std::list<Slot> slots_;
  bool stopping_ = false;
};

}  // namespace zumi::server
