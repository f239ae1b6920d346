#include "bus/event_bus.h"

#include <mutex>

#include "util/id.h"

namespace zumi::bus {

namespace {

void AppendEvent(std::string& out, std::string_view type, const util::Json& data) {
  out += "{\"type\":";
  util::AppendJsonString(out, type);
  if (!data.is_null()) {
    out += ",\"data\":";
    util::AppendJson(out, data);
  }
  out += '}';
}

}  // namespace

std::string EncodeEvent(std::string_view type, const util::Json& data) {
  std::string out;
  AppendEvent(out, type, data);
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
  if (targets->empty()) return;
  // Encoded in a buffer of the publishing thread, then copied once into
  // pooled storage: no allocation per event once the stream is steady.
  thread_local std::string buffer;
  buffer.clear();
  AppendEvent(buffer, type, data);
  EncodedEvent event = EncodedEvent::Make(buffer);
  if (buffer.capacity() > (64 << 10)) std::string().swap(buffer);  // after a huge tool output
  for (const auto& queue : *targets) {
    if (queue->PushFor(event, kFullQueueWait)) continue;
    // Still full after the bound (or closed already, then Close is false).
    if (queue->Close()) Drop(queue);
  }
}

void EventBus::Drop(const std::shared_ptr<EventQueue>& queue) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  const size_t removed =
      std::erase_if(channels_, [&](const auto& entry) { return entry.second == queue; });
  if (removed > 0) RebuildSnapshotLocked();
  dropped_.fetch_add(1);
}

size_t EventBus::SubscriberCount() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return channels_.size();
}

}  // namespace zumi::bus
