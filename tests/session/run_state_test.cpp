#include "session/run_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace zumi::session {
namespace {

// One step of a scenario and what the manager must hold afterwards.
struct Step {
  std::function<void(RunStateManager&)> op;
  const char* want_state;  // nullptr: no record
  int want_attempt = 0;
  const char* want_message = "";
};

void Play(const char* name, const std::vector<Step>& steps) {
  RunStateManager m;
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].op(m);
    auto rec = m.Lookup("s");
    if (steps[i].want_state == nullptr) {
      EXPECT_FALSE(rec.has_value()) << name << " step " << i;
      continue;
    }
    ASSERT_TRUE(rec.has_value()) << name << " step " << i;
    EXPECT_EQ(rec->state, steps[i].want_state) << name << " step " << i;
    EXPECT_EQ(rec->attempt, steps[i].want_attempt) << name << " step " << i;
    EXPECT_EQ(rec->message, steps[i].want_message) << name << " step " << i;
  }
}

auto Acquire(const char* want_error) {
  return [want_error](RunStateManager& m) { EXPECT_EQ(m.TryAcquire("s").message, want_error); };
}
auto Retry(int attempt, const char* message) {
  return [=](RunStateManager& m) { m.SetRetry("s", attempt, message); };
}
auto Release() {
  return [](RunStateManager& m) { m.Release("s"); };
}

TEST(RunState, Transitions) {
  const char* kBusy = "session s is already busy (attempt=0, msg=)";
  const char* kRetry =
      "session s is already retry (attempt=2, msg=LLM call attempt 2 failed: boom)";
  Play("claim, refuse, release, claim again", {{Acquire(""), "busy"},
                                               {Acquire(kBusy), "busy"},
                                               {Release(), nullptr},
                                               {Acquire(""), "busy"}});
  Play(
      "retry blocks until release and then starts over",
      {{Acquire(""), "busy"},
       {Retry(2, "LLM call attempt 2 failed: boom"), "retry", 2, "LLM call attempt 2 failed: boom"},
       {Acquire(kRetry), "retry", 2, "LLM call attempt 2 failed: boom"},
       {Release(), nullptr},
       {Acquire(""), "busy"}});
  Play("retry of a session never claimed",
       {{Retry(1, "x"), "retry", 1, "x"},
        {Acquire("session s is already retry (attempt=1, msg=x)"), "retry", 1, "x"},
        {Release(), nullptr}});
  Play("release and cancel requests of an unknown session create nothing",
       {{Release(), nullptr},
        {[](RunStateManager& m) { m.RequestCancel("s"); }, nullptr},
        {[](RunStateManager& m) { m.RegisterCancel("s", [] { ADD_FAILURE(); }); }, nullptr}});
}

TEST(RunState, CancelRequests) {
  RunStateManager m;
  int calls = 0;
  auto cancel = [&calls] { ++calls; };

  // Asked before the run registered: pending, then called at registration.
  ASSERT_FALSE(m.TryAcquire("s"));
  m.RequestCancel("s");
  EXPECT_TRUE(m.Lookup("s")->pending_cancel);
  EXPECT_EQ(calls, 0);
  m.RegisterCancel("s", cancel);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(m.Lookup("s")->pending_cancel);
  EXPECT_FALSE(m.Lookup("s")->has_cancel);
  m.Release("s");

  // Asked after: called at once; Release drops the function without calling it.
  ASSERT_FALSE(m.TryAcquire("s"));
  m.RegisterCancel("s", cancel);
  EXPECT_TRUE(m.Lookup("s")->has_cancel);
  m.RequestCancel("s");
  EXPECT_EQ(calls, 2);
  m.Release("s");
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(m.Lookup("s"));

  // A run waiting to retry can be stopped too.
  ASSERT_FALSE(m.TryAcquire("s"));
  m.RegisterCancel("s", cancel);
  m.SetRetry("s", 1, "x");
  EXPECT_TRUE(m.Lookup("s")->has_cancel);
  m.RequestCancel("s");
  EXPECT_EQ(calls, 3);
  m.Release("s");

  // An idle session has no run to stop: no pending flag survives into the next run.
  m.RequestCancel("s");
  EXPECT_FALSE(m.Lookup("s"));
  ASSERT_FALSE(m.TryAcquire("s"));
  m.RegisterCancel("s", cancel);
  EXPECT_EQ(calls, 3);
  m.Release("s");
}

TEST(RunState, CancelFunctionMayCallBackIntoTheManager) {
  RunStateManager m;
  ASSERT_FALSE(m.TryAcquire("s"));
  m.RegisterCancel("s", [&m] { m.Release("s"); });
  m.RequestCancel("s");
  EXPECT_FALSE(m.Lookup("s"));

  ASSERT_FALSE(m.TryAcquire("s"));
  m.RequestCancel("s");
  bool saw_idle = false;
  m.RegisterCancel("s", [&] {
    m.Release("s");
    saw_idle = !m.Lookup("s");
  });
  EXPECT_TRUE(saw_idle);
}

// A server runs sessions for as long as it lives: the manager must hold only
// the ones in use, not every session it has ever seen.
TEST(RunState, HoldsOnlyTheBusySessions) {
  RunStateManager m;
  int cancelled = 0;
  for (int i = 0; i < 10'000; ++i) {
    const std::string id = "ses_" + std::to_string(i);
    ASSERT_FALSE(m.TryAcquire(id)) << id;
    m.RegisterCancel(id, [&cancelled] { ++cancelled; });
    if (i % 1000 == 7) {
      m.SetRetry(id, 1, "boom");  // still held: waiting to retry
    } else if (i % 1000 != 3) {
      m.Release(id);
    }
  }
  EXPECT_EQ(m.Size(), 20u);
  EXPECT_EQ(m.Lookup("ses_3")->state, "busy");
  EXPECT_EQ(m.Lookup("ses_7")->state, "retry");
  EXPECT_FALSE(m.Lookup("ses_4"));
  // A released session starts over; cancelling an idle one does nothing.
  EXPECT_FALSE(m.TryAcquire("ses_4"));
  m.Release("ses_4");
  m.RequestCancel("ses_4");
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(m.Size(), 20u);
}

TEST(RunState, OneOfManySimultaneousClaimsWins) {
  RunStateManager m;
  constexpr int kThreads = 8;
  std::atomic<int> wins{0}, ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      if (!m.TryAcquire("s")) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
}  // namespace zumi::session
