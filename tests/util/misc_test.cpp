/*
 * Tests small utilities: the form and uniqueness of NewID, the clock helpers under different time
 * zones, TrimSpace, Split and Join, and lexical path cleaning. It also covers file reading,
 * writing and folder creation with their error texts, and WriteFileAtomic keeping an existing
 * file's mode. The last tests cover the cancel context built on std::stop_token.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <stop_token>
#include <thread>

#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/file.h"
#include "util/id.h"
#include "util/path.h"
#include "util/strings.h"

namespace zumi::util {
namespace {

TEST(NewID, PrefixAndTwentyFourHexDigits) {
  std::set<std::string> seen;
  const std::regex form("ses_[0-9a-f]{24}");
  for (int i = 0; i < 100; ++i) {
    std::string id = NewID("ses");
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
  // 3 letters of prefix, the underscore and 24 hex digits make 28.
  EXPECT_EQ(NewID("msg").size(), 28u);
}

TEST(Clock, MillisecondsSinceEpoch) {
  int64_t ms = NowMillis();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // The two clocks are read at different moments, so they are compared in seconds with a 2-second
  // margin.
  EXPECT_NEAR(static_cast<double>(ms) / 1000.0, static_cast<double>(secs), 2.0);
}

TEST(Clock, RFC3339InUTCEndsWithZ) {
  // TZ is changed and tzset called so the local-time helpers see the zone; in UTC the offset is
  // written as "Z".
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::from_time_t(1748786639);  // 2025-06-01T14:03:59Z
  EXPECT_EQ(LocalRFC3339(t), "2025-06-01T14:03:59Z");
  EXPECT_EQ(LocalDateMinute(t), "2025-06-01 14:03");
  setenv("TZ", "EST5", 1);
  tzset();
  // A fixed zone five hours west gives the "-05:00" suffix.
  EXPECT_EQ(LocalRFC3339(t), "2025-06-01T09:03:59-05:00");
  // The variable is removed again so later tests use the system zone.
  unsetenv("TZ");
  tzset();
}

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {" hola ", "hola"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},  // NBSP and ideographic space
      {"a b", "a b"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"ñ ", "ñ"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Split, KeepsEmptyPieces) {
  EXPECT_EQ(Split("a//b", "/"), (std::vector<std::string>{"a", "", "b"}));
  // An empty input gives one empty piece, not an empty list.
  EXPECT_EQ(Split("", "/"), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
}

TEST(CleanPath, LexicalRules) {
  struct Case {
    const char *in, *want;
  };
  // Empty becomes "."; ".." above the root is dropped for absolute paths but kept for relative
  // ones; a trailing slash goes.
  const Case cases[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},     {"../../a", "../../a"},
      {"a/../..", ".."},   {"./", "."},
      {"/tmp/", "/tmp"},   {"a/b/../../c", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  // JoinPath cleans after joining, so ".." can leave the base folder.
  EXPECT_EQ(JoinPath("/srv/app", "../outside.txt"), "/srv/outside.txt");
  EXPECT_EQ(DirName("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(BaseName("/a/b/c.txt"), "c.txt");
}

TEST(Files, WriteReadAndErrors) {
  testing::TempDir dir;
  std::string p = dir.Join("f.txt");
  // These helpers return an error value that tests false on success.
  ASSERT_FALSE(WriteFile(p, "hola", 0644));
  auto r = ReadFile(p);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, "hola");

  auto missing = ReadFile(dir.Join("nope"));
  // The error text is "open <path>: " followed by the system reason in lower case.
  EXPECT_EQ(missing.err.message, "open " + dir.Join("nope") + ": no such file or directory");

  ASSERT_FALSE(MkdirAll(dir.Join("a/b/c"), 0755));
  struct stat st {};
  ASSERT_EQ(stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Creating folders below a regular file fails.
  EXPECT_TRUE(MkdirAll(dir.Join("f.txt/x"), 0755));
}

TEST(Files, AtomicWriteKeepsModeOfExistingFile) {
  testing::TempDir dir;
  std::string p = dir.Join("c.json");
  ASSERT_FALSE(WriteFileAtomic(p, "one", 0600));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  chmod(p.c_str(), 0640);
  // The mode argument applies only when the file is created; the second write replaces the content
  // but keeps 0640.
  ASSERT_FALSE(WriteFileAtomic(p, "two", 0600));
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(p).value, "two");
}

TEST(CancelContext, CallbacksRunOnceAndLateRegistrationRunsAtOnce) {
  auto ctx = NewContext();
  int calls = 0;
  std::stop_callback counted(ctx->token(), [&] { ++calls; });
  {
    // This callback is destroyed before the cancel, so it never runs; calls reaching 100 would
    // show it did.
    std::stop_callback removed(ctx->token(), [&] { calls += 100; });
  }
  EXPECT_FALSE(ctx->Cancelled());
  // Not cancelled, so WaitFor returns false once the time runs out.
  EXPECT_FALSE(ctx->WaitFor(std::chrono::milliseconds(1)));
  ctx->Cancel();
  // The second Cancel runs no callback again, so calls stays 1.
  ctx->Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ctx->Cancelled());
  // Once cancelled, WaitFor returns true at once, even with a zero timeout.
  EXPECT_TRUE(ctx->WaitFor(std::chrono::milliseconds(0)));
  // A std::stop_callback made on a token whose stop was already requested runs in its constructor,
  // so calls reaches 2 right here.
  std::stop_callback late(ctx->token(), [&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(CancelContext, CancelWakesAWaiterOnAnotherThread) {
  auto ctx = NewContext();
  // ctx is captured by value for the thread; the cancel after 20 ms must wake the wait long before
  // its five minutes.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx->Cancel();
  });
  EXPECT_TRUE(ctx->WaitFor(std::chrono::minutes(5)));
  canceller.join();
}

}  // namespace
}  // namespace zumi::util
