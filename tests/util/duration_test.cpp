/*
 * Tests FormatDuration, which writes microseconds as hours, minutes and seconds. It rounds to the
 * nearest millisecond, with halves going up, and drops trailing zero decimals. Once a minute is
 * reached, every smaller unit is written, even at zero.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

namespace zumi::util {
namespace {

TEST(Duration, Notation) {
  using std::chrono::microseconds;
  struct Case {
    int64_t micros;
    const char* want;
  };
  const Case cases[] = {
      {0, "0s"},
      {400, "0s"},              // 0.0004 s
      {499, "0s"},
      {500, "1ms"},             // half a millisecond rounds up
      {850'400, "850ms"},       // 0.8504 s
      {999'499, "999ms"},
      {999'500, "1s"},
      {2'000'000, "2s"},
      {1'500'000, "1.5s"},
      {1'001'000, "1.001s"},
      {60'000'000, "1m0s"},
      {61'250'000, "1m1.25s"},
      {3'600'000'000, "1h0m0s"},
      {3'661'005'000, "1h1m1.005s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(microseconds(c.micros)), c.want) << c.micros;
  }
}

}  // namespace
}  // namespace zumi::util
