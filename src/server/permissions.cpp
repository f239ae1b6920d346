/*
 * Holds each waiting permission request in a map keyed by session and call id, with an arrival
 * number and an empty decision slot. Ask blocks on one condition variable until Answer fills that
 * slot, and finished keys move to a set, so a late answer can be told apart from an unknown call.
 */
#include "server/permissions.h"

#include <algorithm>

namespace zumi::server {

agent::Decision PendingPermissions::Ask(const agent::PermissionRequest& request,
                                        const std::function<void()>& announce,
                                        std::stop_token stop) {
  const Key key{request.session_id, request.call_id};
  std::unique_lock<std::mutex> lock(mu_);
  done_.erase(key);  // a model may reuse a call id in a later turn
  // The slot exists before announce runs without the lock, so an answer that arrives while the
  // page is being told already finds it.
  pending_[key] = Pending{request, next_order_++, std::nullopt};
  lock.unlock();
  announce();
  lock.lock();
  Pending& slot = pending_[key];
  answered_.wait(lock, stop, [&] { return slot.decision.has_value(); });
  // A stop leaves the slot empty, and the run then gets a default-constructed Decision.
  agent::Decision decision = slot.decision.value_or(agent::Decision{});
  pending_.erase(key);
  done_.insert(key);
  return decision;
}

PendingPermissions::Outcome PendingPermissions::Answer(const std::string& session_id,
                                                       const std::string& call_id,
                                                       agent::Decision decision) {
  const Key key{session_id, call_id};
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(key);
  // A key that is still pending and already has a decision was answered, but its waiter has not
  // woken yet; that also counts as already answered.
  if (it == pending_.end() || it->second.decision) {
    return done_.count(key) > 0 || it != pending_.end() ? Outcome::kAlreadyAnswered
                                                        : Outcome::kUnknown;
  }
  it->second.decision = std::move(decision);
  answered_.notify_all();
  return Outcome::kAnswered;
}

std::vector<agent::PermissionRequest> PendingPermissions::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<const Pending*> open;
  for (const auto& [key, p] : pending_) {
    if (!p.decision) open.push_back(&p);
  }
  std::sort(open.begin(), open.end(),
            [](const Pending* a, const Pending* b) { return a->order < b->order; });
  std::vector<agent::PermissionRequest> out;
  for (const Pending* p : open) out.push_back(p->request);
  return out;
}

}  // namespace zumi::server
