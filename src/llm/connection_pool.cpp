/*
 * Hands out and takes back libcurl transports under one mutex, holding idle ones in a deque
 * ordered by the time they were returned. Take drops timed-out transports from the front, then
 * looks from the back for the newest transport of the origin, or else builds a fresh one; Put
 * stamps the time and trims the front down to max_idle. Removed transports are destroyed outside
 * the lock, when the local vectors holding them go out of scope.
 */
#include "llm/connection_pool.h"

#include <vector>

namespace zumi::llm {

Transport::Transport() : multi(curl_multi_init()), easy(curl_easy_init()) {
  // One transport carries one exchange at a time, so one cached connection.
  if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

Transport::~Transport() {
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
}

// A zero or negative max_idle becomes 0, so Put closes every transport at once.
ConnectionPool::ConnectionPool(int max_idle, std::chrono::milliseconds idle_timeout)
    : max_idle_(max_idle > 0 ? static_cast<size_t>(max_idle) : 0), idle_timeout_(idle_timeout) {}

std::unique_ptr<Transport> ConnectionPool::Take(const std::string& origin) {
  std::vector<std::unique_ptr<Transport>> expired;  // closed outside the lock
  std::unique_ptr<Transport> found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    while (!idle_.empty() && now - idle_.front()->idle_since > idle_timeout_) {
      expired.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->origin == origin) {
        found = std::move(*it);
        // std::next(it).base() is the forward iterator to the element that `it` points at.
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (found) return found;
  auto fresh = std::make_unique<Transport>();
  if (!fresh->multi || !fresh->easy) return nullptr;
  fresh->origin = origin;
  return fresh;
}

void ConnectionPool::Put(std::unique_ptr<Transport> t) {
  std::vector<std::unique_ptr<Transport>> surplus;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t->idle_since = std::chrono::steady_clock::now();
    idle_.push_back(std::move(t));
    while (idle_.size() > max_idle_) {
      surplus.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }
}

}  // namespace zumi::llm
