/*
 * Checks a fixed-capacity queue passed between a writer thread and a reader. Send waits while the
 * queue is full and returns false once the queue is closed. After StopWaiting, Send and SendBatch
 * stop waiting and drop what does not fit. Close succeeds only the first time. Receive returns
 * items in order and nullopt once the queue is closed and empty, while ReceiveFor gives up after
 * its time-out. SendBatch returns how many items went in, and after a complete send the vector is
 * left empty.
 */
#include "llm/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zumi::llm {
namespace {

using std::chrono::milliseconds;

TEST(BoundedQueue, ReaderGetsEveryItemInOrderThenTheEnd) {
  BoundedQueue<int> q(4);
  std::thread writer([&] {
    // With capacity 4 and 1000 items, order is checked across many full-queue hand-overs.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.Send(i));
    EXPECT_TRUE(q.Close());
  });
  std::vector<int> got;
  while (auto v = q.Receive()) got.push_back(*v);
  writer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
  EXPECT_FALSE(q.Receive().has_value()) << "a closed queue stays at its end";
}

TEST(BoundedQueue, FullQueueMakesTheWriterWaitAndLosesNothing) {
  BoundedQueue<int> q(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Send(i));
  std::atomic<bool> sent{false};
  std::thread writer([&] {
    EXPECT_TRUE(q.Send(3));
    sent = true;
  });
  // 100 ms gives the writer time to reach Send, which must still be waiting with 3 of 3 slots
  // taken.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(sent) << "Send returned although the queue was full";
  EXPECT_EQ(q.size(), 3u);
  // Taking one item frees a slot, so the blocked Send(3) can finish and the join returns.
  EXPECT_EQ(q.Receive(), 0);
  writer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), 3);
}

TEST(BoundedQueue, ClosesOnceAndRefusesLaterItems) {
  BoundedQueue<std::string> q(2);
  ASSERT_TRUE(q.Send("a"));
  EXPECT_TRUE(q.Close());
  EXPECT_FALSE(q.Close());
  EXPECT_FALSE(q.Send("b"));
  EXPECT_EQ(q.Receive(), "a");
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(BoundedQueue, StopWaitingFreesABlockedWriterAndDropsWhatDoesNotFit) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  std::atomic<int> result{-1};
  // result stays -1 until Send returns, then is 1 if the item was kept or 0 if dropped. After
  // StopWaiting, Send adds when there is room and returns false when full.
  std::thread writer([&] { result = q.Send(2) ? 1 : 0; });
  std::this_thread::sleep_for(milliseconds(50));
  q.StopWaiting();
  writer.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(q.Send(3)) << "still full: dropped without waiting";
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_TRUE(q.Send(4)) << "room again: kept";
  EXPECT_TRUE(q.Close());
  EXPECT_EQ(q.Receive(), 4);
}

TEST(BoundedQueue, CloseWakesAWaitingReaderAndATimedReadTimesOut) {
  BoundedQueue<int> q(2);
  EXPECT_EQ(q.ReceiveFor(milliseconds(20)), std::nullopt);
  EXPECT_FALSE(q.closed());
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    q.Close();
  });
  EXPECT_EQ(q.Receive(), std::nullopt);
  closer.join();
  EXPECT_TRUE(q.closed());
}

TEST(BoundedQueue, BatchesKeepOrderThroughAFullQueue) {
  BoundedQueue<int> q(4);
  std::thread writer([&] {
    for (int b = 0; b < 50; ++b) {
      std::vector<int> batch;
      for (int i = 0; i < 20; ++i) batch.push_back(b * 20 + i);
      EXPECT_EQ(q.SendBatch(batch), 20u);
      EXPECT_TRUE(batch.empty());
    }
    q.Close();
  });
  int next = 0;
  while (auto v = q.Receive()) {
    ASSERT_EQ(*v, next);
    ++next;
  }
  writer.join();
  EXPECT_EQ(next, 1000);
}

TEST(BoundedQueue, StopWaitingEndsABlockedBatch) {
  BoundedQueue<int> q(2);
  std::atomic<size_t> sent{99};
  std::thread writer([&] {
    std::vector<int> batch = {1, 2, 3, 4};
    sent = q.SendBatch(batch);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // This waits, bounded at 30 s, until the first two items fill the queue. StopWaiting then makes
  // SendBatch return 2, leaving items 3 and 4 unsent.
  while (q.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  q.StopWaiting();
  writer.join();
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
}

}  // namespace
}  // namespace zumi::llm
