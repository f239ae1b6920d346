#include "util/context.h"

#include <vector>

namespace zumi::util {

void CancelContext::Cancel() {
  std::map<int, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool CancelContext::Cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

int CancelContext::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cancelled_) {
      int id = ++next_id_;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelContext::RemoveOnCancel(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_.erase(id);
}

bool CancelContext::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return cancelled_; });
}

}  // namespace zumi::util
