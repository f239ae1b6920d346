/*
 * Tests SafeLogLine, which turns control bytes into backslash escapes and cuts text past 2048
 * bytes at a character boundary. The cut adds a note with the number of bytes dropped. A second
 * test checks that LogLine passes every line through it.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace zumi::util {
namespace {

TEST(SafeLogLine, EscapesControlsAndCutsLongLines) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string n2048(2048, 'n');
  std::string enyes;
  for (int i = 0; i < 1500; ++i) enyes += "ñ";  // 2 bytes each
  // Worked cuts: 100000 − 2048 = 97952 bytes dropped; with 2047 bytes before "\n", its two-byte
  // escape would pass 2048, so both bytes go; "x" plus 1500 two-byte ñ is 3001 bytes, 2048 would
  // split an ñ, so 2047 stay and 954 are cut.
  const Case cases[] = {
      {"[DB] plain línea", "[DB] plain línea"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[31mred\x1b[0m\x7f", "\\x1b[31mred\\x1b[0m\\x7f"},
      {n2048, n2048},
      {n2048 + "x", n2048 + " …[1 bytes cut]"},
      {std::string(100000, 'n'), n2048 + " …[97952 bytes cut]"},
      // Escapes count as what they become; a character is never split.
      {std::string(2047, 'n') + "\n", std::string(2047, 'n') + " …[2 bytes cut]"},
      {"x" + enyes, "x" + enyes.substr(0, 2046) + " …[954 bytes cut]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeLogLine(c.in), c.want) << c.in.substr(0, 40);
  }
}

TEST(SafeLogLine, EveryLineGoesThroughIt) {
  testing::LogCapture log;
  // The embedded newline is escaped, so the text after it stays on the same captured line.
  LogLine("[WARN] tool " + std::string(100000, 'z') + "\n[FATAL] fake");
  ASSERT_EQ(log.Lines().size(), 1u);
  const std::string line = log.Lines()[0];
  // The 32 extra bytes leave room for the cut note.
  EXPECT_LE(line.size(), kMaxLogLineBytes + 32);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("bytes cut]"), std::string::npos);
}

}  // namespace
}  // namespace zumi::util
