// The in-process publish/subscribe bus over which runs report what they do.
//
// Every event is encoded once, as {"type":…,"data":…} (payload members sorted,
// "data" left out when there is no payload), and the same bytes reach every
// subscriber. A subscriber's queue holds 4096 events; a publication waits up to
// 100 ms for a place in a full queue. A subscriber whose queue is still full
// then is stalled (a client that stopped reading): it is unsubscribed and its
// queue closed, once, so that it never again slows a publication; its reader
// ends and its client reconnects. The subscriber map's lock is never held
// while waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bus/event_queue.h"
#include "util/json.h"

namespace zumi::bus {

inline constexpr size_t kSubscriberQueueSize = 4096;
inline constexpr std::chrono::milliseconds kFullQueueWait{100};

// {"type":type} or {"type":type,"data":data}; a null `data` means no payload.
std::string EncodeEvent(std::string_view type, const util::Json& data);

class EventBus {
 public:
  struct Subscription {
    std::string id;                      // "sub_" + 16 hex digits
    std::shared_ptr<EventQueue> events;  // receiving end
  };

  // Adds a subscriber; it receives every event published after this returns.
  Subscription Subscribe();

  // Removes the subscriber; unknown ids are ignored. The queue is neither
  // closed nor woken: a reader must watch its own end condition.
  void Unsubscribe(const std::string& id);

  // How many stalled subscribers were dropped so far.
  size_t DroppedCount() const { return dropped_.load(); }

  // Encodes and delivers one event to every current subscriber, in
  // publication order per subscriber. Never fails towards the caller.
  void Publish(std::string_view type, const util::Json& data = nullptr);

  size_t SubscriberCount() const;

 private:
  using QueueList = std::vector<std::shared_ptr<EventQueue>>;

  void RebuildSnapshotLocked();
  void Drop(const std::shared_ptr<EventQueue>& queue);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<EventQueue>> channels_;
  // The queues of `channels_`, rebuilt on every change so that a publication
  // copies one pointer instead of the map.
  std::shared_ptr<const QueueList> snapshot_ = std::make_shared<const QueueList>();
  std::atomic<size_t> dropped_{0};
};

}  // namespace zumi::bus
