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
//
// Every publication takes the next number of the bus's sequence (from 1), and
// the bus keeps the latest ones (kReplayEvents, at most kReplayBytes of text)
// so that a client that lost its stream can pick up where it stopped
// (SubscribeAfter). Publications are serialized, so that every subscriber
// receives them in the order of their numbers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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
inline constexpr size_t kReplayEvents = 8192;
inline constexpr size_t kReplayBytes = 16u << 20;

// {"type":type} or {"type":type,"data":data}; a null `data` means no payload.
std::string EncodeEvent(std::string_view type, const util::Json& data);

class EventBus {
 public:
  struct Subscription {
    std::string id;                      // "sub_" + 16 hex digits
    std::shared_ptr<EventQueue> events;  // receiving end
  };

  // A subscription that starts after the event numbered `after`.
  struct Resumed {
    Subscription subscription;
    std::vector<EncodedEvent> missed;  // the kept events after `after`, oldest first
    // Some events after `after` are no longer kept, or `after` is a number
    // this bus never gave (a later one): `missed` holds what is kept.
    bool gap = false;
    uint64_t last = 0;  // the number of the last event before the queue's first
  };

  EventBus();

  // Adds a subscriber; it receives every event published after this returns.
  Subscription Subscribe();

  // Adds a subscriber that receives, in `missed` and then in its queue, every
  // event numbered after `after`: none twice, none left out, unless `gap`.
  Resumed SubscribeAfter(uint64_t after);

  // The number of the latest publication; 0 before the first.
  uint64_t LastSeq() const;

  // Random hex digits naming this bus: event numbers from another bus (an
  // earlier server process) are told apart by it.
  const std::string& epoch() const { return epoch_; }

  // Removes the subscriber; unknown ids are ignored. The queue is neither
  // closed nor woken: a reader must watch its own end condition.
  void Unsubscribe(const std::string& id);

  // How many stalled subscribers were dropped so far.
  size_t DroppedCount() const { return dropped_.load(); }

  // Encodes, numbers, keeps and delivers one event to every current
  // subscriber. Never fails towards the caller. Returns the event's number.
  uint64_t Publish(std::string_view type, const util::Json& data = nullptr);

  size_t SubscriberCount() const;

 private:
  using QueueList = std::vector<std::shared_ptr<EventQueue>>;

  void RebuildSnapshotLocked();
  void Drop(const std::shared_ptr<EventQueue>& queue);

  const std::string epoch_;
  // Held through a whole publication (numbering, keeping, delivering) and by
  // SubscribeAfter; taken before mu_.
  mutable std::mutex publish_mu_;
  uint64_t last_seq_ = 0;            // guarded by publish_mu_
  std::deque<EncodedEvent> replay_;  // guarded by publish_mu_; oldest first
  size_t replay_bytes_ = 0;          // guarded by publish_mu_
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<EventQueue>> channels_;
  // The queues of `channels_`, rebuilt on every change so that a publication
  // copies one pointer instead of the map.
  std::shared_ptr<const QueueList> snapshot_ = std::make_shared<const QueueList>();
  std::atomic<size_t> dropped_{0};
};

}  // namespace zumi::bus
