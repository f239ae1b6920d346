/*
 * Fans events out to subscribers. Subscribe registers a bounded queue under a random id and
 * Unsubscribe drops it. Each change rebuilds an immutable list of queues, and Publish copies that
 * list under a shared lock, so pushing happens with no lock held. Each event is encoded once and
 * the same shared string is pushed to every queue.
 */
#include "sse/event_bus.h"

#include <mutex>

#include "util/id.h"

namespace zumi::sse {

std::string EncodeEvent(std::string_view type, const util::Json& data) {
  std::string out = "{\"type\":\"";
  out += util::EscapeJsonString(type);
  out += '"';
  // A null data leaves out the "data" member, so EncodeEvent("ping", null) gives {"type":"ping"}.
  if (!data.is_null()) {
    out += ",\"data\":";
    out += util::EncodeJson(data);
  }
  out += '}';
  return out;
}

EventBus::Subscription EventBus::Subscribe() {
  Subscription sub{"sub_" + util::RandomHex(8), std::make_shared<EventQueue>(kSubscriberQueueSize)};
  std::unique_lock<std::shared_mutex> lock(mu_);
  channels_[sub.id] = sub.events;
  RebuildSnapshotLocked();
  return sub;
}

void EventBus::Unsubscribe(const std::string& id) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (channels_.erase(id) > 0) RebuildSnapshotLocked();
}

void EventBus::RebuildSnapshotLocked() {
  auto list = std::make_shared<QueueList>();
  list->reserve(channels_.size());
  for (const auto& [id, queue] : channels_) list->push_back(queue);
  snapshot_ = std::move(list);
}

void EventBus::Publish(std::string_view type, const util::Json& data) {
  std::shared_ptr<const QueueList> targets;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    targets = snapshot_;
  }
  // With no subscribers the event is never encoded.
  if (targets->empty()) return;
  auto event = std::make_shared<const std::string>(EncodeEvent(type, data));
  for (const auto& queue : *targets) queue->PushFor(event, kFullQueueWait);
}

size_t EventBus::SubscriberCount() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return channels_.size();
}

}  // namespace zumi::sse
