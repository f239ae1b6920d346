// Guards the rule that at most one run works on a session at a time.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/error.h"

namespace zumi::session {

// "idle", "busy" or "retry".
using RunState = std::string;
inline constexpr const char* kRunIdle = "idle";
inline constexpr const char* kRunBusy = "busy";
inline constexpr const char* kRunRetry = "retry";

// The function that stops a run's work (it cancels the run's context). It
// must return at once and must not block.
using CancelFunc = std::function<void()>;

// Every operation is atomic under one mutex. A session has a record only
// while a run holds it (TryAcquire or SetRetry creates it, Release drops it),
// so a long-lived manager holds only the busy sessions. A session without a
// record is idle.
class RunStateManager {
 public:
  // What the manager holds for one session.
  struct Snapshot {
    RunState state;
    int attempt = 0;              // 1-based attempt that failed last; 0 when not retrying
    std::string message;          // the last failure; "" when not retrying
    bool has_cancel = false;      // a cancel function is registered
    bool pending_cancel = false;  // cancellation asked for before one was registered
  };

  // Claims `session` for the caller. When another run holds it (state "busy"
  // or "retry") returns "session <id> is already <state> (attempt=<n>, msg=<last failure>)" and
  // changes nothing; otherwise starts a fresh "busy" record.
  Error TryAcquire(const std::string& session);

  // Marks the session as waiting to retry after the failed attempt `attempt`
  // (creating a record when there is none). It stays "retry" until Release;
  // the cancel function and the pending flag are kept.
  void SetRetry(const std::string& session, int attempt, const std::string& message);

  // Stores the run's cancel function, replacing an earlier one. When a
  // cancellation is pending the function is called at once (and not stored)
  // and the flag cleared. A session without a record: nothing happens.
  void RegisterCancel(const std::string& session, CancelFunc cancel);

  // Makes the session idle again: drops its record and the cancel function
  // without calling it. A session without a record: nothing happens.
  void Release(const std::string& session);

  // Asks the session's run to stop: calls the registered cancel function, or
  // marks the cancellation pending when the run has not registered one yet.
  // A session without a record or an idle one: nothing happens.
  void RequestCancel(const std::string& session);

  // The session's record, or none when it is idle.
  std::optional<Snapshot> Lookup(const std::string& session) const;

  // How many sessions have a record (are busy or waiting to retry).
  size_t Size() const;

 private:
  struct SessionState {
    RunState state;
    int attempt = 0;
    std::string message;
    CancelFunc cancel;
    bool pending_cancel = false;
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, SessionState> sessions_;  // the held sessions only
};

}  // namespace zumi::session
