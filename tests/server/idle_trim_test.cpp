#include "server/idle_trim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zumi::server {
namespace {

using namespace std::chrono_literals;

// Waits up to ten seconds for `trimmer` to reach `want` trims.
bool WaitForTrims(const IdleTrimmer& trimmer, uint64_t want) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (trimmer.trims() < want) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(IdleTrimmer, TrimsOnceAfterEachBurstAndNeverWhileIdle) {
  IdleTrimmer trimmer(20ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(trimmer.trims(), 0u) << "nothing was served, nothing to give back";

  for (int i = 0; i < 1000; ++i) trimmer.Touch();
  ASSERT_TRUE(WaitForTrims(trimmer, 1));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(trimmer.trims(), 1u) << "an idle server trims once, then sleeps";

  trimmer.Touch();
  ASSERT_TRUE(WaitForTrims(trimmer, 2));
}

TEST(IdleTrimmer, StopsPromptlyWhileWaiting) {
  const auto start = std::chrono::steady_clock::now();
  {
    IdleTrimmer trimmer(std::chrono::hours(1));
    trimmer.Touch();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace zumi::server
