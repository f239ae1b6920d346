// The store under a locked file and under concurrent writers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "store_fixture.h"

namespace zumi::session {
namespace {

using namespace std::chrono_literals;

TEST_F(StoreTest, WriteWaitsForAShortLock) {
  Session s = MustCreate();
  testing::LogCapture log;
  // The fixture's Sql takes the database's write lock, so the store's write must wait.
  Sql("BEGIN IMMEDIATE");
  std::atomic<bool> done{false};
  // The write runs on another thread; done turns true only after AddMessage returns.
  auto write = std::async(std::launch::async, [&] {
    auto m = store_->AddMessage(s.id, "user", "espera");
    done = true;
    return m;
  });
  // Hold the lock for a while (well under the 5 s busy wait): the write cannot
  // finish before it is let go.
  std::this_thread::sleep_for(700ms);
  // 700 ms into the lock the write must still be waiting, not have failed or passed.
  EXPECT_FALSE(done.load());
  Sql("COMMIT");
  auto m = write.get();
  ASSERT_TRUE(m.err.message.empty());
  EXPECT_EQ(store_->GetMessages(s.id).value.size(), 1u);
  // A wait that ends in success logs nothing.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(StoreTest, WritesGiveUpOnALongLock) {
  Session s = MustCreate();
  auto assistant = store_->AddMessageWithMetadata(
      s.id, {.role = "assistant", .tool_calls = {Call("c1", "bash")}});
  ASSERT_TRUE(assistant.err.message.empty());
  // This lock is held until both writers have given up.
  Sql("BEGIN IMMEDIATE");
  // Both writers wait out the busy time-out while the lock is held.
  auto plain =
      std::async(std::launch::async, [&] { return store_->AddMessage(s.id, "user", "x"); });
  auto tool = std::async(std::launch::async, [&] {
    return store_->AddToolResultWithState(s.id, {.assistant_message_id = assistant->id,
                                                 .tool_call_id = "c1",
                                                 .tool_name = "bash",
                                                 .result = "out",
                                                 .state = kToolCallCompleted});
  });
  // get() blocks until each writer has failed; the message names the operation before the database
  // error.
  EXPECT_EQ(plain.get().err.message, "store message: database is locked");
  EXPECT_EQ(tool.get().err.message, "store tool result: database is locked");
  // ROLLBACK comes only after both failures, so the lock outlasted the whole busy wait.
  Sql("ROLLBACK");
  auto all = store_->GetMessages(s.id).value;
  ASSERT_EQ(all.size(), 1u);
  // Only the assistant message remains and its call is still pending: the failed tool result
  // changed neither the messages nor the call's state.
  EXPECT_EQ(all[0].tool_calls[0].state, "pending");
}

TEST_F(StoreTest, ConcurrentToolResultsAreAllRecorded) {
  Session s = MustCreate();
  // Eight calls on one assistant message, each answered by its own thread at the same time.
  constexpr int kCalls = 8;
  std::vector<StoredToolCall> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(Call("call_" + std::to_string(i), "read"));
  auto assistant = store_->AddMessageWithMetadata(s.id, {.role = "assistant", .tool_calls = calls});
  ASSERT_TRUE(assistant.err.message.empty());

  testing::LogCapture log;
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      // Even calls are stored completed, odd ones failed, so each state can be checked per call
      // afterwards.
      const ToolCallState state = i % 2 == 0 ? kToolCallCompleted : kToolCallFailed;
      if (store_->AddToolResultWithState(s.id, {.assistant_message_id = assistant->id,
                                                .tool_call_id = calls[i].id,
                                                .tool_name = "read",
                                                .result = "result " + std::to_string(i),
                                                .state = state})) {
        // The result converts to true only on success, so stored counts writes that went through.
        ++stored;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), kCalls);
  EXPECT_TRUE(log.Lines().empty());

  auto all = store_->GetMessages(s.id).value;
  // One assistant message plus one result per call: no write was lost or doubled.
  ASSERT_EQ(all.size(), 1u + kCalls);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(all[0].tool_calls[i].state, i % 2 == 0 ? "completed" : "failed") << i;
  }
  std::set<std::string> answered;
  for (size_t i = 1; i < all.size(); ++i) answered.insert(all[i].tool_call_id);
  // Eight distinct answered ids show each result went to its own call.
  EXPECT_EQ(answered.size(), static_cast<size_t>(kCalls));
}

TEST_F(StoreTest, ConcurrentSessionsAndMessagesFromManyThreads) {
  // Six threads each create a session and interleave 20 writes with reads of that same session.
  constexpr int kThreads = 6, kEach = 20;
  std::vector<std::thread> threads;
  std::vector<std::string> ids(kThreads);
  testing::LogCapture log;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto s = store_->Create("zumi-cli", std::nullopt, "");
      // If Create fails, ids[t] stays empty and the later size check fails for that entry.
      if (!s) return;
      // Each thread writes only its own slot, so the shared vector needs no lock.
      ids[t] = s->id;
      for (int i = 0; i < kEach; ++i) {
        store_->AddMessage(s->id, "user", std::to_string(i));
        store_->GetMessages(s->id).value;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
  for (const auto& id : ids) {
    auto all = store_->GetMessages(id).value;
    ASSERT_EQ(all.size(), static_cast<size_t>(kEach)) << id;
    // The messages come back in the order each thread wrote them.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(all[i].content, std::to_string(i));
  }
  // ListRoots("") lists exactly the six sessions made here.
  EXPECT_EQ(store_->ListRoots("").value.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace zumi::session
