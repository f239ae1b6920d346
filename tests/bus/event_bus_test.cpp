/*
 * Exercises the event bus end to end: how an event is encoded into its JSON envelope, how each
 * subscription queue receives publications in order, and what happens when subscribers join late,
 * leave, stall, or resume after a numbered event. A publication is encoded once and the same bytes
 * reach every queue, a queue that stays full is dropped after a bounded wait, and recent events
 * are kept by count and by bytes so a subscription can replay them. Several tests use extra
 * threads to check that order and numbering hold under concurrent publishers and subscription
 * churn.
 */
#include "bus/event_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

namespace zumi::bus {
namespace {

using namespace std::chrono_literals;

TEST(EncodeEvent, EnvelopeForms) {
  struct Case {
    const char* type;
    util::Json data;
    const char* want;
  };
  const Case cases[] = {
      {"session_updated", nullptr, R"({"type":"session_updated"})"},
      {"x", util::Json{{"sessionId", "s"}, {"delta", "a<b & c>"}},
       R"({"type":"x","data":{"delta":"a\u003cb \u0026 c\u003e","sessionId":"s"}})"},
      {"t", util::Json{{"toolCall", {{"status", "running"}, {"id", "1"}}}, {"a", "\n"}},
       R"({"type":"t","data":{"a":"\n","toolCall":{"id":"1","status":"running"}}})"},
      {"empty", util::Json::object(), R"({"type":"empty","data":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeEvent(c.type, c.data), c.want);
}

TEST(EventBus, SubscribersReceiveInPublicationOrder) {
  EventBus bus;
  auto a = bus.Subscribe();
  auto b = bus.Subscribe();
  // Ids are sub_ followed by 16 lowercase hex digits, and they differ between subscriptions.
  EXPECT_TRUE(std::regex_match(a.id, std::regex("sub_[0-9a-f]{16}"))) << a.id;
  EXPECT_NE(a.id, b.id);
  for (int i = 0; i < 100; ++i) bus.Publish("e", util::Json{{"n", std::to_string(i)}});
  // Each subscriber gets all 100 events in publication order and then finds its queue empty.
  for (auto* sub : {&a, &b}) {
    for (int i = 0; i < 100; ++i) {
      auto ev = sub->events->TryPop();
      ASSERT_NE(ev, nullptr);
      EXPECT_EQ(*ev, EncodeEvent("e", util::Json{{"n", std::to_string(i)}}));
    }
    EXPECT_EQ(sub->events->TryPop(), nullptr);
  }
}

TEST(EventBus, SameBytesSharedBySubscribers) {
  EventBus bus;
  auto a = bus.Subscribe();
  auto b = bus.Subscribe();
  bus.Publish("e");
  // One publication is encoded once, so both queues hold the same buffer, compared by address
  // rather than by equal bytes.
  EXPECT_EQ(a.events->TryPop().get(), b.events->TryPop().get());
}

TEST(EventBus, LateSubscriberMissesEarlierEvents) {
  EventBus bus;
  bus.Publish("before");
  auto sub = bus.Subscribe();
  bus.Publish("after");
  EXPECT_EQ(*sub.events->TryPop(), R"({"type":"after"})");
  EXPECT_EQ(sub.events->TryPop(), nullptr);
}

TEST(EventBus, UnsubscribeIsIdempotentAndDoesNotWakeReaders) {
  EventBus bus;
  auto sub = bus.Subscribe();
  bus.Unsubscribe("sub_never");
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  std::atomic<bool> woke{false};
  // The reader blocks for up to 300 ms; since unsubscribing does not close the queue and the later
  // event goes nowhere, it times out with nothing.
  std::thread reader([&] { woke = sub.events->PopFor(300ms) != nullptr; });
  std::this_thread::sleep_for(20ms);
  bus.Unsubscribe(sub.id);
  bus.Unsubscribe(sub.id);
  bus.Publish("lost");
  reader.join();
  EXPECT_FALSE(woke);
  EXPECT_EQ(bus.SubscriberCount(), 0u);
}

// A subscriber that never reads keeps the first 4096 events; the next
// publication waits the bound for it once, then it is dropped and its queue
// closed, and later publications no longer wait. A reading subscriber
// receives everything.
TEST(EventBus, StalledSubscriberIsDroppedOnceAfterTheBound) {
  EventBus bus;
  auto stalled = bus.Subscribe();
  auto reading = bus.Subscribe();
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      if (reading.events->PopFor(10ms)) ++received;
    }
    while (reading.events->TryPop()) ++received;
  });
  int hooks = 0;
  stalled.events->SetCloseHook([&] { ++hooks; });

  const int fill = static_cast<int>(kSubscriberQueueSize);
  for (int i = 0; i < fill; ++i) bus.Publish("e", util::Json{{"n", std::to_string(i)}});
  EXPECT_FALSE(stalled.events->closed());
  auto start = std::chrono::steady_clock::now();
  // This publication finds the stalled queue full, waits kFullQueueWait, then drops that
  // subscriber, so it takes at least the bound.
  bus.Publish("e", util::Json{{"n", "over"}});
  auto first_over = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) bus.Publish("e", util::Json{{"n", "later"}});
  auto later = std::chrono::steady_clock::now() - start;
  stop = true;
  reader.join();

  // The reader must get the fill, the one over-bound event and the 100 later ones.
  EXPECT_EQ(received.load(), fill + 101);
  EXPECT_GE(first_over, kFullQueueWait - 5ms);
  // Loose: waiting the bound for each would take 10 s.
  EXPECT_LT(later, 50 * kFullQueueWait);
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  EXPECT_EQ(bus.DroppedCount(), 1u);
  EXPECT_TRUE(stalled.events->closed());
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(stalled.events->Pop(), nullptr);  // its reader ends at once
}

TEST(EventQueue, CloseWakesTheReaderAndRunsTheHookOnce) {
  // With capacity 4, the one pushed event is popped by the reader, which then blocks in Pop until
  // Close wakes it with null.
  EventQueue queue(4);
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    while (queue.Pop()) {
    }
    ended = true;
  });
  int hooks = 0;
  queue.SetCloseHook([&] { ++hooks; });
  ASSERT_TRUE(queue.PushFor(EncodedEvent::Make("a"), 0ms));
  std::this_thread::sleep_for(20ms);
  // Only the first Close reports true and runs the hook; after it, pushes fail and pops return
  // null.
  EXPECT_TRUE(queue.Close());
  EXPECT_FALSE(queue.Close());
  reader.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(hooks, 1);
  EXPECT_FALSE(queue.PushFor(EncodedEvent::Make("b"), 0ms));
  EXPECT_EQ(queue.PopFor(10ms), nullptr);
  // A hook set after the close runs at once; a cleared one never runs.
  queue.SetCloseHook([&] { ++hooks; });
  EXPECT_EQ(hooks, 2);
  EventQueue other(1);
  other.SetCloseHook([&] { ++hooks; });
  other.SetCloseHook(nullptr);
  other.Close();
  EXPECT_EQ(hooks, 2);
}

// The two publishers interleave freely, but each one's events must reach the subscriber in its own
// order, while a third thread subscribes and unsubscribes 200 times alongside.
TEST(EventBus, ConcurrentPublishersKeepPerPublisherOrder) {
  EventBus bus;
  auto sub = bus.Subscribe();
  constexpr int kPerPublisher = 1000;
  std::thread p1([&] {
    for (int i = 0; i < kPerPublisher; ++i) bus.Publish("a", util::Json{{"n", std::to_string(i)}});
  });
  std::thread p2([&] {
    for (int i = 0; i < kPerPublisher; ++i) bus.Publish("b", util::Json{{"n", std::to_string(i)}});
  });
  std::thread churn([&] {
    for (int i = 0; i < 200; ++i) bus.Unsubscribe(bus.Subscribe().id);
  });
  p1.join();
  p2.join();
  churn.join();
  int next_a = 0, next_b = 0;
  while (auto ev = sub.events->TryPop()) {
    auto parsed = util::ParseJson(*ev).value;
    int n = std::stoi(parsed["data"]["n"].get<std::string>());
    if (parsed["type"] == "a")
      EXPECT_EQ(n, next_a++);
    else
      EXPECT_EQ(n, next_b++);
  }
  EXPECT_EQ(next_a, kPerPublisher);
  EXPECT_EQ(next_b, kPerPublisher);
}

// Publications are numbered from 1; events of several publishers reach
// every subscriber in the order of their numbers.
TEST(EventBus, NumbersFollowTheOrderOfDelivery) {
  EventBus bus;
  EXPECT_EQ(bus.LastSeq(), 0u);
  auto sub = bus.Subscribe();
  auto publish = [&] {
    for (int i = 0; i < 2000; ++i) bus.Publish("e");
  };
  std::thread p1(publish), p2(publish);
  p1.join();
  p2.join();
  uint64_t want = 1;
  while (auto ev = sub.events->TryPop()) EXPECT_EQ(ev.seq(), want++);
  EXPECT_EQ(want, 4001u);
  EXPECT_EQ(bus.LastSeq(), 4000u);
  EXPECT_EQ(bus.Publish("e"), 4001u);
}

// A subscription after event N gets the kept events after N, then the live
// ones: none twice, none missing; a gap when N is gone or never was.
TEST(EventBus, SubscribeAfterReplaysWhatIsKept) {
  EventBus bus;
  for (size_t i = 0; i < kReplayEvents + 10; ++i) bus.Publish("e");
  const uint64_t last = bus.LastSeq();
  const uint64_t oldest_kept = last - kReplayEvents + 1;
  struct Case {
    uint64_t after;
    bool gap;
    size_t missed;
  };
  // Traced: after = oldest_kept - 1 needs oldest_kept next, which is kept, so there is no gap;
  // after = oldest_kept - 2 needs oldest_kept - 1, which is gone, so there is a gap; 0 lies before
  // the 10 dropped events; last + 1 was never published, so it is a gap with nothing to replay.
  const Case cases[] = {
      {last, false, 0},
      {last - 3, false, 3},
      {oldest_kept - 1, false, kReplayEvents},
      {oldest_kept - 2, true, kReplayEvents},
      {0, true, kReplayEvents},
      {last + 1, true, 0},
  };
  for (const auto& c : cases) {
    auto resumed = bus.SubscribeAfter(c.after);
    EXPECT_EQ(resumed.gap, c.gap) << c.after;
    ASSERT_EQ(resumed.missed.size(), c.missed) << c.after;
    EXPECT_EQ(resumed.last, last) << c.after;
    if (!resumed.missed.empty()) {
      // Replay starts at the event after the one asked for, or at the oldest kept event if that is
      // later.
      EXPECT_EQ(resumed.missed.front().seq(), std::max(c.after + 1, oldest_kept));
      EXPECT_EQ(resumed.missed.back().seq(), last);
    }
    bus.Unsubscribe(resumed.subscription.id);
  }
  auto resumed = bus.SubscribeAfter(last - 1);
  bus.Publish("live");
  auto live = resumed.subscription.events->TryPop();
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live.seq(), last + 1);
  // The live event directly follows the last replayed one, so nothing is lost or repeated at the
  // seam.
  EXPECT_EQ(resumed.missed.back().seq() + 1, live.seq());
}

// Events are kept even when nobody listens (a page reloading has no
// stream), and large ones are let go by size.
TEST(EventBus, ReplayKeepsEventsWithoutSubscribersWithinItsBytes) {
  EventBus bus;
  bus.Publish("first");
  auto resumed = bus.SubscribeAfter(0);
  ASSERT_EQ(resumed.missed.size(), 1u);
  EXPECT_EQ(*resumed.missed[0], R"({"type":"first"})");
  bus.Unsubscribe(resumed.subscription.id);
  const std::string big(1 << 20, 'x');
  // Forty events of about 1 MiB each push out the first one by size, so resuming after 0 reports a
  // gap, while the kept bytes stay within kReplayBytes and at least ten events remain.
  for (int i = 0; i < 40; ++i) bus.Publish("big", util::Json{{"v", big}});
  auto after = bus.SubscribeAfter(0);
  EXPECT_TRUE(after.gap);
  size_t bytes = 0;
  for (const auto& e : after.missed) bytes += e->size();
  EXPECT_LE(bytes, kReplayBytes);
  EXPECT_GE(after.missed.size(), 10u);
}

}  // namespace
}  // namespace zumi::bus
