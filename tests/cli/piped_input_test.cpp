#include "cli/piped_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/temp_dir.h"

namespace zumi::cli {
namespace {

TEST(WithPipedInput, FencesTheText) {
  struct Case {
    const char* piped;
    const char* want;
  };
  const Case cases[] = {
      {"XYZ\n", "p\n\n```\nXYZ\n```"},
      {"XYZ", "p\n\n```\nXYZ\n```"},
      {"a ``` b", "p\n\n````\na ``` b\n````"},
      {"`````", "p\n\n``````\n`````\n``````"},
      {"", "p"},
      {" \n\t\n", "p"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithPipedInput("p", c.piped), c.want) << c.piped;
}

// Reads `text` through a pipe written by another thread, so that more than
// a pipe's buffer can go through.
Result<std::string> ThroughPipe(const std::string& text, size_t limit) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  auto got = ReadPipedInput(fds[0], limit);
  ::close(fds[0]);  // a writer still writing gets EPIPE and stops
  writer.join();
  return got;
}

TEST(ReadPipedInput, PipesUpToTheLimit) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    std::string text;
    size_t limit;
    const char* error;  // "" when it is read
  };
  const Case cases[] = {
      {"hola\n", 100, ""},
      {"", 100, ""},
      {std::string(200000, 'x'), 200000, ""},  // more than a pipe holds at once
      {std::string(200001, 'x'), 200000, "la entrada estándar pasa de 200000 bytes"},
      {std::string(3 << 20, 'x'), size_t{1} << 20, "la entrada estándar pasa de 1 MB"},
      {std::string("a\0b", 3), 100, "la entrada estándar no es texto"},
      {"\xc3(", 100, "la entrada estándar no es texto"},
      {"ñandú ✓", 100, ""},
  };
  for (const auto& c : cases) {
    auto got = ThroughPipe(c.text, c.limit);
    if (*c.error == '\0') {
      EXPECT_FALSE(got.err) << got.err.message;
      EXPECT_EQ(got.value, c.text);
      continue;
    }
    EXPECT_EQ(got.err.kind, ErrorKind::kInvalidArgument);
    EXPECT_EQ(got.err.message.rfind(c.error, 0), 0u) << got.err.message;
  }
}

TEST(ReadPipedInput, FilesNothingAndTerminals) {
  testing::TempDir dir;
  dir.WriteFile("in.txt", "de un archivo\n");
  const int file = ::open(dir.Join("in.txt").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  EXPECT_EQ(ReadPipedInput(file).value, "de un archivo\n");
  ::close(file);

  const int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  auto empty = ReadPipedInput(null);
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.value, "");
  ::close(null);

  // A descriptor that is not open: nothing, no error.
  auto closed = ReadPipedInput(1000);
  EXPECT_FALSE(closed.err);
  EXPECT_EQ(closed.value, "");

  // A terminal is never read, even with typing waiting on it.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::write(master, "tecleado\n", 9), 9);
  auto typed = ReadPipedInput(terminal);
  EXPECT_FALSE(typed.err);
  EXPECT_EQ(typed.value, "");
  ::close(terminal);
  ::close(master);
}

}  // namespace
}  // namespace zumi::cli
