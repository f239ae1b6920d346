#include "agent/delegation.h"

#include "util/clock.h"

namespace zumi::agent {

util::OrderedJson ToJson(const DelegationInfo& info) {
  util::OrderedJson out = {{"id", info.id},
                           {"agentId", info.agent_id},
                           {"objective", info.objective},
                           {"childSessionId", info.child_session_id},
                           {"parentSessionId", info.parent_session_id},
                           {"status", info.status},
                           {"startTime", info.start_time},
                           {"lastActivity", info.last_activity},
                           {"messageCount", info.message_count}};
  if (!info.result.empty()) out["result"] = info.result;
  if (!info.error.empty()) out["error"] = info.error;
  if (!info.cancel_reason.empty()) out["cancelReason"] = info.cancel_reason;
  return out;
}

void DelegateTracker::Add(DelegationInfo info) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = info.id;
  delegations_[id] = std::move(info);
}

std::optional<DelegationInfo> DelegateTracker::Get(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = delegations_.find(id);
  if (it == delegations_.end()) return std::nullopt;
  return it->second;
}

void DelegateTracker::UpdateActivity(const std::string& session_id) {
  // Count outside the lock: the store may be slow.
  const int count = store_ ? static_cast<int>(store_->GetMessages(session_id).size()) : 0;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, info] : delegations_) {
    if (info.child_session_id == session_id) {
      info.last_activity = util::NowMillis();
      info.message_count = count;
    }
  }
}

namespace {
std::mutex g_tracker_mu;
std::shared_ptr<DelegateTracker> g_tracker;
}  // namespace

void InstallDelegateTracker(std::shared_ptr<DelegateTracker> tracker) {
  std::lock_guard<std::mutex> lock(g_tracker_mu);
  g_tracker = std::move(tracker);
}

std::shared_ptr<DelegateTracker> InstalledDelegateTracker() {
  std::lock_guard<std::mutex> lock(g_tracker_mu);
  return g_tracker;
}

}  // namespace zumi::agent
