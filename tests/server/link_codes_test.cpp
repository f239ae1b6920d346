// One-time link codes: issued fresh, good for one exchange, and only for a
// short while.
#include "server/link_codes.h"

#include <gtest/gtest.h>

#include <set>

namespace zumi::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A clock that moves only when the test moves it.
struct ManualClock {
  steady_clock::time_point now = steady_clock::now();
  // The returned function captures this, so the ManualClock must outlive any LinkCodes built with
  // it.
  LinkCodes::Clock Get() {
    return [this] { return now; };
  }
};

// Issues fifty codes and checks that each one is 32 characters, all lowercase hex, and unlike any
// code issued before it.
TEST(LinkCodes, CodesAreFreshAndNotTokens) {
  LinkCodes codes;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string code = codes.Issue();
    EXPECT_EQ(code.size(), 32u);
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
    EXPECT_TRUE(seen.insert(code).second) << "issued twice: " << code;
  }
}

TEST(LinkCodes, ACodeWorksOnce) {
  ManualClock clock;
  // A lifetime of 30000 ms on the manual clock, which stays still unless the test moves it.
  LinkCodes codes(milliseconds(30000), clock.Get());
  const std::string a = codes.Issue(), b = codes.Issue();
  EXPECT_TRUE(codes.Redeem(b));
  EXPECT_FALSE(codes.Redeem(b)) << "a second exchange of the same code";
  EXPECT_TRUE(codes.Redeem(a)) << "spending one code leaves the others";
  EXPECT_FALSE(codes.Redeem(a));

  struct Case {
    const char* what;
    std::string code;
  };
  const std::string live = codes.Issue();
  // Each wrong form differs from a live code by a length of 0, 31 or 33, by content, or by case
  // only.
  const Case wrong[] = {
      {"empty", ""},
      {"all zeros", std::string(32, '0')},
      {"cut short", live.substr(1)},
      {"longer", live + "0"},
      {"upper case",
       [&] {
         std::string up = live;
         // The cast to unsigned char keeps std::toupper defined for any char value.
         for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return up;
       }()},
  };
  for (const auto& c : wrong) EXPECT_FALSE(codes.Redeem(c.code)) << c.what;
  // Wrong guesses do not spend the real code.
  EXPECT_TRUE(codes.Redeem(live));
}

TEST(LinkCodes, ACodeExpires) {
  ManualClock clock;
  LinkCodes codes(milliseconds(30000), clock.Get());
  const std::string early = codes.Issue();
  clock.now += milliseconds(20000);
  const std::string later = codes.Issue();
  // The clock is now at 29999 ms, so early is 1 ms short of its lifetime.
  clock.now += milliseconds(9999);
  EXPECT_TRUE(codes.Redeem(early)) << "still within its lifetime";
  const std::string third = codes.Issue();
  // The clock reaches 50000 ms: later is 30000 ms old and third is 20001 ms old.
  clock.now += milliseconds(20001);  // 50 s after `later`, 20 s after `third`
  EXPECT_FALSE(codes.Redeem(later)) << "expired";
  EXPECT_TRUE(codes.Redeem(third));
  const std::string last = codes.Issue();
  clock.now += milliseconds(30000);
  // last is exactly 30000 ms old, so a code fails once its age equals the lifetime.
  EXPECT_FALSE(codes.Redeem(last)) << "expired at exactly its lifetime";
}

}  // namespace
}  // namespace zumi::server
