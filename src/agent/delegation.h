// Delegation to sub-agents is prepared, not present: the records and the
// activity tracker a delegating tool would use. Nothing installs a tracker
// yet; when one is installed, runs report their activity to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "session/store.h"
#include "util/json.h"

namespace zumi::agent {

struct DelegationInfo {
  std::string id;                 // "id"
  std::string agent_id;           // "agentId"
  std::string objective;          // "objective"
  std::string child_session_id;   // "childSessionId"
  std::string parent_session_id;  // "parentSessionId"
  std::string status;             // "status"
  int64_t start_time = 0;         // "startTime"
  int64_t last_activity = 0;      // "lastActivity"
  int message_count = 0;          // "messageCount"
  std::string result;             // "result", left out when empty
  std::string error;              // "error", left out when empty
  std::string cancel_reason;      // "cancelReason", left out when empty
};

util::OrderedJson ToJson(const DelegationInfo& info);

class DelegateTracker {
 public:
  explicit DelegateTracker(std::shared_ptr<session::Store> store) : store_(std::move(store)) {}

  void Add(DelegationInfo info);
  std::optional<DelegationInfo> Get(const std::string& id) const;

  // For the delegation whose child session is `session_id`: last activity
  // now, message count the number of stored messages.
  void UpdateActivity(const std::string& session_id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, DelegationInfo> delegations_;
  std::shared_ptr<session::Store> store_;
};

// The process-wide tracker runs report to; null (the default) when none.
void InstallDelegateTracker(std::shared_ptr<DelegateTracker> tracker);
std::shared_ptr<DelegateTracker> InstalledDelegateTracker();

}  // namespace zumi::agent
