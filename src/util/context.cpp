#include "util/context.h"

namespace zumi::util {

void CancelContext::Cancel() {
  if (!source_.request_stop()) return;
  // Taking the lock orders the wake-up after a waiter's last look.
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

bool CancelContext::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return source_.stop_requested(); });
}

}  // namespace zumi::util
