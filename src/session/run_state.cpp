#include "session/run_state.h"

#include <fmt/format.h>

#include <utility>

namespace zumi::session {

Error RunStateManager::TryAcquire(const std::string& session) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(session);
  if (it != sessions_.end()) {
    const SessionState& s = it->second;
    return Error(fmt::format("session {} is already {} (attempt={}, msg={})", session, s.state,
                             s.attempt, s.message));
  }
  SessionState fresh;
  fresh.state = kRunBusy;
  sessions_[session] = std::move(fresh);
  return {};
}

void RunStateManager::SetRetry(const std::string& session, int attempt,
                               const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  SessionState& s = sessions_[session];  // a fresh record with an empty state when new
  s.state = kRunRetry;
  s.attempt = attempt;
  s.message = message;
}

void RunStateManager::RegisterCancel(const std::string& session, CancelFunc cancel) {
  CancelFunc call_now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    if (it->second.pending_cancel) {
      it->second.pending_cancel = false;
      call_now = std::move(cancel);
    } else {
      it->second.cancel = std::move(cancel);
    }
  }
  // Called outside the lock, so that a cancel function that reaches back into
  // the manager (directly or through its context's callbacks) cannot deadlock.
  if (call_now) call_now();
}

void RunStateManager::Release(const std::string& session) {
  CancelFunc dropped;  // destroyed after the lock is let go
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  dropped = std::move(it->second.cancel);
  sessions_.erase(it);
}

void RunStateManager::RequestCancel(const std::string& session) {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    if (!it->second.cancel) {
      it->second.pending_cancel = true;
      return;
    }
    cancel = it->second.cancel;  // kept: a second request calls it again, harmlessly
  }
  cancel();
}

std::optional<RunStateManager::Snapshot> RunStateManager::Lookup(const std::string& session) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::nullopt;
  const SessionState& s = it->second;
  return Snapshot{s.state, s.attempt, s.message, static_cast<bool>(s.cancel), s.pending_cancel};
}

size_t RunStateManager::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

}  // namespace zumi::session
