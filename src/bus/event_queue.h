// A bounded first-in first-out queue of encoded events, one per subscriber.
//
// The fast paths (a push with room, a pop with an event waiting) take only a
// short spin lock; threads block on a condition variable only when they must
// wait, and are woken only when someone waits. A reader that keeps up with a
// fast publisher spins briefly before sleeping, so neither side makes a
// system call per event.
//
// A queue can be closed: its reader then stops at once, however many events
// are waiting, and pushes fail.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/encoded_event.h"

namespace zumi::bus {

class EventQueue {
 public:
  explicit EventQueue(size_t capacity);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Places `event` at the end, waiting up to `timeout` for a free place.
  // Returns false (and drops the event) when the queue stayed full or is
  // closed.
  bool PushFor(EncodedEvent event, std::chrono::nanoseconds timeout);

  // Takes the oldest event, waiting as long as it takes; nullptr once the
  // queue is closed.
  EncodedEvent Pop();

  // Takes the oldest event, waiting up to `timeout`; nullptr when none came
  // or the queue is closed.
  EncodedEvent PopFor(std::chrono::nanoseconds timeout);

  // Closes the queue: waiting readers and writers wake, and the close hook
  // runs (on this thread). True for the one call that closed it.
  bool Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Runs `hook` when the queue closes, at once when it is closed already;
  // replaces an earlier hook, and an empty one clears it. Once this returns,
  // an earlier hook is not running and never runs.
  void SetCloseHook(std::function<void()> hook);

  // Takes the oldest event if there is one; nullptr otherwise.
  EncodedEvent TryPop();

  size_t Size() const { return count_.load(std::memory_order_acquire); }
  size_t Capacity() const { return slots_.size(); }

 private:
  class SpinLock {
   public:
    void lock();
    void unlock() { locked_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> locked_{false};
  };

  bool TryPushRaw(EncodedEvent& event);  // moves from `event` only on success
  EncodedEvent TryPopRaw();
  EncodedEvent PopUntil(const std::chrono::steady_clock::time_point* deadline);
  void WakeReaders();
  void WakeWriters();

  std::vector<EncodedEvent> slots_;  // ring buffer, guarded by spin_
  size_t head_ = 0;                  // guarded by spin_
  SpinLock spin_;
  alignas(64) std::atomic<size_t> count_{0};  // changed under spin_
  alignas(64) std::atomic<int> waiting_readers_{0};
  std::atomic<int> waiting_writers_{0};
  std::mutex wait_mu_;  // only for sleeping and waking
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::atomic<bool> closed_{false};
  std::mutex hook_mu_;  // guards hook_ and is held while it runs
  std::function<void()> hook_;
};

}  // namespace zumi::bus
