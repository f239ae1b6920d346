#include "bus/event_queue.h"

#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZUMI_CPU_RELAX() _mm_pause()
#else
#define ZUMI_CPU_RELAX() std::this_thread::yield()
#endif

namespace zumi::bus {
namespace {

// How long an empty-handed reader spins before it sleeps.
constexpr int kReaderSpins = 1000;

}  // namespace

void EventQueue::SpinLock::lock() {
  for (int i = 0; locked_.exchange(true, std::memory_order_acquire); ++i) {
    // The holder may have been descheduled: stop burning the core after a while.
    if (i < 64) {
      ZUMI_CPU_RELAX();
    } else {
      std::this_thread::yield();
    }
  }
}

EventQueue::EventQueue(size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

bool EventQueue::TryPushRaw(EncodedEvent& event) {
  std::lock_guard<SpinLock> lock(spin_);
  const size_t count = count_.load(std::memory_order_relaxed);
  if (count == slots_.size()) return false;
  slots_[(head_ + count) % slots_.size()] = std::move(event);
  count_.fetch_add(1, std::memory_order_seq_cst);
  return true;
}

EncodedEvent EventQueue::TryPopRaw() {
  std::lock_guard<SpinLock> lock(spin_);
  if (count_.load(std::memory_order_relaxed) == 0) return nullptr;
  EncodedEvent event = std::move(slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  count_.fetch_sub(1, std::memory_order_seq_cst);
  return event;
}

// A waiter announces itself (seq_cst) before it checks the queue under
// wait_mu_; the other side changes the count (seq_cst) before it looks for
// waiters, and notifies under wait_mu_. So either the waiter sees the change
// or the changer sees the waiter: no wake-up is lost.
void EventQueue::WakeReaders() {
  if (waiting_readers_.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard<std::mutex> lock(wait_mu_);
  not_empty_.notify_all();
}

void EventQueue::WakeWriters() {
  if (waiting_writers_.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard<std::mutex> lock(wait_mu_);
  not_full_.notify_all();
}

bool EventQueue::PushFor(EncodedEvent event, std::chrono::nanoseconds timeout) {
  if (closed()) return false;
  bool pushed = TryPushRaw(event);
  if (!pushed) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    waiting_writers_.fetch_add(1, std::memory_order_seq_cst);
    {
      std::unique_lock<std::mutex> lock(wait_mu_);
      while (!(pushed = TryPushRaw(event))) {
        if (closed()) break;
        if (not_full_.wait_until(lock, deadline) == std::cv_status::timeout) {
          pushed = TryPushRaw(event);
          break;
        }
      }
    }
    waiting_writers_.fetch_sub(1, std::memory_order_seq_cst);
  }
  if (pushed) WakeReaders();
  return pushed;
}

EncodedEvent EventQueue::PopUntil(const std::chrono::steady_clock::time_point* deadline) {
  if (closed()) return nullptr;
  EncodedEvent event = TryPopRaw();
  for (int i = 0; !event && i < kReaderSpins; ++i) {
    ZUMI_CPU_RELAX();
    if (count_.load(std::memory_order_acquire) > 0) event = TryPopRaw();
  }
  if (!event) {
    waiting_readers_.fetch_add(1, std::memory_order_seq_cst);
    {
      std::unique_lock<std::mutex> lock(wait_mu_);
      while (!(event = TryPopRaw())) {
        if (closed()) break;
        if (deadline == nullptr) {
          not_empty_.wait(lock);
        } else if (not_empty_.wait_until(lock, *deadline) == std::cv_status::timeout) {
          event = TryPopRaw();
          break;
        }
      }
    }
    waiting_readers_.fetch_sub(1, std::memory_order_seq_cst);
  }
  if (event) WakeWriters();
  return event;
}

EncodedEvent EventQueue::Pop() { return PopUntil(nullptr); }

// closed_ is set before wait_mu_ is taken and waiters check it under
// wait_mu_, so no waiter sleeps through the close.
bool EventQueue::Close() {
  if (closed_.exchange(true, std::memory_order_seq_cst)) return false;
  {
    std::lock_guard<std::mutex> lock(wait_mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  std::lock_guard<std::mutex> lock(hook_mu_);
  if (hook_) {
    auto hook = std::move(hook_);
    hook_ = nullptr;
    hook();
  }
  return true;
}

void EventQueue::SetCloseHook(std::function<void()> hook) {
  std::unique_lock<std::mutex> lock(hook_mu_);
  if (closed()) {
    // Close ran (or is about to run) the old hook; a new one runs now.
    hook_ = nullptr;
    lock.unlock();
    if (hook) hook();
    return;
  }
  hook_ = std::move(hook);
}

EncodedEvent EventQueue::PopFor(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return PopUntil(&deadline);
}

EncodedEvent EventQueue::TryPop() {
  EncodedEvent event = TryPopRaw();
  if (event) WakeWriters();
  return event;
}

}  // namespace zumi::bus
