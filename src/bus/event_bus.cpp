/*
 * Encodes each event once as JSON text, numbers it, keeps it in a bounded replay window and
 * delivers it to a snapshot of the subscriber queues. Publish holds publish_mu_ for the whole
 * publication, but holds mu_ only while it copies the snapshot pointer, so waiting on a full queue
 * never blocks Subscribe or Unsubscribe. SubscribeAfter also takes publish_mu_, so no publication
 * can fall between the replay it copies and the queue it registers. A stalled queue is closed and
 * then removed through Drop.
 */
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

EventBus::EventBus() : epoch_(util::RandomHex(4)) {}

EventBus::Subscription EventBus::Subscribe() {
  Subscription sub{"sub_" + util::RandomHex(8), std::make_shared<EventQueue>(kSubscriberQueueSize)};
  std::unique_lock<std::shared_mutex> lock(mu_);
  channels_[sub.id] = sub.events;
  RebuildSnapshotLocked();
  return sub;
}

EventBus::Resumed EventBus::SubscribeAfter(uint64_t after) {
  std::lock_guard<std::mutex> publishing(publish_mu_);
  Resumed out;
  // Example: with events 5..9 kept and after=3, event 4 is lost, so 4 < 5 sets gap. With
  // last_seq_=9 and after=12, the bus never gave that number, so gap is set too. When the replay
  // is empty, first_kept is last_seq_+1.
  const uint64_t first_kept = replay_.empty() ? last_seq_ + 1 : replay_.front().seq();
  out.gap = after + 1 < first_kept || after > last_seq_;
  for (const auto& event : replay_) {
    if (event.seq() > after) out.missed.push_back(event);
  }
  out.last = last_seq_;
  // This runs while publish_mu_ is still held, so the next publication goes into the new queue and
  // cannot fall between missed and the queue.
  out.subscription = Subscribe();
  return out;
}

uint64_t EventBus::LastSeq() const {
  std::lock_guard<std::mutex> publishing(publish_mu_);
  return last_seq_;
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

uint64_t EventBus::Publish(std::string_view type, const util::Json& data) {
  std::lock_guard<std::mutex> publishing(publish_mu_);
  const uint64_t seq = ++last_seq_;
  // Encoded in a buffer of the publishing thread, then copied once into
  // pooled storage: no allocation per event once the stream is steady.
  thread_local std::string buffer;
  buffer.clear();
  AppendEvent(buffer, type, data);
  EncodedEvent event = EncodedEvent::Make(buffer, seq);
  if (buffer.capacity() > (64 << 10)) std::string().swap(buffer);  // after a huge tool output
  replay_.push_back(event);
  replay_bytes_ += event->size();
  // The size > 1 test keeps the newest event even when that event alone exceeds kReplayBytes.
  while (replay_.size() > kReplayEvents || (replay_bytes_ > kReplayBytes && replay_.size() > 1)) {
    replay_bytes_ -= replay_.front()->size();
    replay_.pop_front();
  }
  std::shared_ptr<const QueueList> targets;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    targets = snapshot_;
  }
  for (const auto& queue : *targets) {
    if (queue->PushFor(event, kFullQueueWait)) continue;
    // Still full after the bound (or closed already, then Close is false).
    if (queue->Close()) Drop(queue);
  }
  return seq;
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
