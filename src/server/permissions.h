// The server's answers to permission requests: a run that asks waits here
// until a page answers through the API (POST
// /api/session/{id}/permission/{callId}), or until the run is cancelled.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/approval.h"

namespace zumi::server {

class PendingPermissions : public agent::Approver {
 public:
  // Waits until Answer is called for the request's session and call, or
  // `stop` is requested. Answerable from before `announce` is called.
  agent::Decision Ask(const agent::PermissionRequest& request,
                      const std::function<void()>& announce, std::stop_token stop) override;

  enum class Outcome {
    kAnswered,         // the waiting run goes on with the decision
    kUnknown,          // no such call waits in that session
    kAlreadyAnswered,  // the call was answered (or its run stopped) before
  };
  Outcome Answer(const std::string& session_id, const std::string& call_id,
                 agent::Decision decision);

  // The requests waiting now, oldest first.
  std::vector<agent::PermissionRequest> Waiting() const;

  // The "for this session" answers of every session, for their runs.
  agent::SessionGrants& grants() { return grants_; }

 private:
  using Key = std::pair<std::string, std::string>;  // session, call
  struct Pending {
    agent::PermissionRequest request;
    uint64_t order = 0;
    std::optional<agent::Decision> decision;
  };

  mutable std::mutex mu_;
  std::condition_variable_any answered_;  // waits end on an answer or a stop
  std::map<Key, Pending> pending_;        // guarded by mu_
  std::set<Key> done_;                    // guarded by mu_: answered or given up
  uint64_t next_order_ = 0;               // guarded by mu_
  agent::SessionGrants grants_;
};

}  // namespace zumi::server
