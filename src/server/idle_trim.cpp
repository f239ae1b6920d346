#include "server/idle_trim.h"

#include <malloc.h>

#include <utility>

namespace zumi::server {

void BoundMallocArenas() {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 2);
#endif
}

IdleTrimmer::IdleTrimmer(std::chrono::milliseconds quiet, std::function<void()> before_trim)
    : quiet_(quiet), before_trim_(std::move(before_trim)), thread_(&IdleTrimmer::Loop, this) {}

IdleTrimmer::~IdleTrimmer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void IdleTrimmer::Touch() {
  touches_.fetch_add(1, std::memory_order_relaxed);
  if (dirty_.load(std::memory_order_relaxed)) return;
  if (!dirty_.exchange(true)) {
    // Taking the lock orders this with the thread's check before it waits.
    { std::lock_guard<std::mutex> lock(mu_); }
    wake_.notify_one();
  }
}

uint64_t IdleTrimmer::trims() const { return trims_.load(); }

void IdleTrimmer::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || dirty_.load(); });
    if (stopping_) return;
    // Wait for a full quiet period without a request.
    uint64_t seen = touches_.load();
    while (true) {
      if (wake_.wait_for(lock, quiet_, [&] { return stopping_; })) return;
      const uint64_t now = touches_.load();
      if (now == seen) break;
      seen = now;
    }
    // Cleared before the trim: a request that comes during it marks the
    // memory dirty again and gets its own trim.
    dirty_.store(false);
    lock.unlock();
    if (before_trim_) before_trim_();
    malloc_trim(0);
    trims_.fetch_add(1);
    lock.lock();
  }
}

}  // namespace zumi::server
