// A bounded first-in first-out queue between one writer and one reader on
// different threads, with an explicit end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace zumi::llm {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `item`, waiting while the queue is full, so a slow reader slows
  // the writer and nothing is lost. Returns false and drops the item when the
  // queue is closed, or when it is full after StopWaiting.
  bool Send(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.size() >= capacity_ && !closed_ && !stop_waiting_) {
      WaitForRoom(lock, capacity_ - 1);
    }
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    if (waiting_readers_ > 0) not_empty_.notify_one();
    return true;
  }

  // Appends `items` in order with one wake-up of the reader per batch instead
  // of one per item; waits while the queue is full as Send does.
  // Returns how many were appended (fewer only when Send would have dropped
  // one; the rest are dropped too). `items` is left empty.
  size_t SendBatch(std::vector<T>& items) {
    size_t sent = 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (auto& item : items) {
      if (items_.size() >= capacity_ && !closed_ && !stop_waiting_) {
        if (waiting_readers_ > 0) not_empty_.notify_one();
        // Going on only once half the room is free saves waking this thread
        // for every item the reader takes.
        WaitForRoom(lock, capacity_ / 2);
      }
      if (closed_ || items_.size() >= capacity_) break;
      items_.push_back(std::move(item));
      ++sent;
    }
    if (sent > 0 && waiting_readers_ > 0) not_empty_.notify_one();
    items.clear();
    return sent;
  }

  // The next item, waiting for one; nullopt once the queue is closed and every
  // item before the close has been taken.
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.empty() && !closed_) {
      ++waiting_readers_;
      not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
      --waiting_readers_;
    }
    return TakeLocked();
  }

  // Like Receive, but waits at most `timeout`. nullopt when nothing came in
  // time or the queue is closed and empty; closed() tells the two apart.
  std::optional<T> ReceiveFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.empty() && !closed_) {
      ++waiting_readers_;
      not_empty_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
      --waiting_readers_;
    }
    return TakeLocked();
  }

  // Marks the end of the items. Only the first call has an effect; it returns
  // true, later calls false. A writer blocked in Send gives up.
  bool Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    return true;
  }

  // From now on Send never waits: an item that finds the queue full is
  // dropped. For a writer whose reader has walked away (a cancelled call), so
  // that the writer can still finish and close the queue.
  void StopWaiting() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_waiting_ = true;
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (blocked_senders_ > 0 && items_.size() <= wake_at_) not_full_.notify_all();
    return item;
  }

  // Waits until at most `wake_at` items are queued, the queue closes, or
  // StopWaiting is called.
  void WaitForRoom(std::unique_lock<std::mutex>& lock, size_t wake_at) {
    if (blocked_senders_++ == 0 || wake_at > wake_at_) wake_at_ = wake_at;
    not_full_.wait(lock, [&] { return items_.size() <= wake_at || closed_ || stop_waiting_; });
    --blocked_senders_;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  int waiting_readers_ = 0;
  int blocked_senders_ = 0;
  size_t wake_at_ = 0;  // the largest size at which a blocked sender may go on
  bool closed_ = false;
  bool stop_waiting_ = false;
};

}  // namespace zumi::llm
