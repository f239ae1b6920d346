/*
 * Tests LogFile, which appends time-stamped lines to a file it creates with mode 0600. Before a
 * byte limit is passed, it rotates the file into a single ".1" copy. Lines stay whole when several
 * threads write at once. The tests also cover the diagnostic sink, which sends bracket-tagged log
 * lines to a file and also to the terminal only when asked.
 */
#include "util/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/file.h"
#include "util/log.h"

namespace zumi::util {
namespace {

// Lines are counted by '\n'; an unreadable or missing file counts as zero.
size_t Lines(const std::string& path) {
  auto read = ReadFile(path);
  if (read.err) return 0;
  return static_cast<size_t>(std::count(read.value.begin(), read.value.end(), '\n'));
}

TEST(LogFile, AppendsTimedLinesPrivately) {
  testing::TempDir dir;
  const std::string path = dir.Join("logs/deep/zumi.log");
  {
    // The "logs/deep" folders do not exist yet; Open must create them.
    auto log = LogFile::Open(path);
    ASSERT_FALSE(log.err) << log.err.message;
    log.value->Write("[Catalog] uno");
  }
  auto log = LogFile::Open(path);  // a later run appends
  ASSERT_FALSE(log.err);
  log.value->Write("[WARN] dos");
  const std::string text = ReadFile(path).value;
  EXPECT_EQ(Lines(path), 2u);
  // "<time> <line>", the time first.
  EXPECT_NE(text.find(" [Catalog] uno\n"), std::string::npos) << text;
  // The line begins with the time, checked only by its first two characters.
  EXPECT_EQ(text.substr(0, 2), "20") << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogFile, RotatesAtItsLimitKeepingOneOldFile) {
  testing::TempDir dir;
  const std::string path = dir.Join("zumi.log");
  // With a 1000-byte limit, 30 lines of about 116 bytes (about 3480 bytes) force several
  // rotations, each replacing the old ".1".
  auto log = LogFile::Open(path, 1000);
  ASSERT_FALSE(log.err);
  const std::string line(90, 'x');  // about 116 bytes with its time
  for (int i = 0; i < 30; ++i) log.value->Write(line);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_LE(st.st_size, 1000);
  ASSERT_EQ(::stat((path + ".1").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 1000);
  EXPECT_NE(::stat((path + ".2").c_str(), &st), 0);  // never a third file
  // Nothing lost within the two files but what rotated out of the old one.
  EXPECT_GE(Lines(path) + Lines(path + ".1"), 8u);
}

TEST(LogFile, ConcurrentWritersKeepWholeLines) {
  testing::TempDir dir;
  const std::string path = dir.Join("zumi.log");
  auto log = LogFile::Open(path);
  ASSERT_FALSE(log.err);
  std::vector<std::thread> writers;
  // 4 threads × 200 writes = 800 lines; every row must end with the whole text, so no write was
  // split by another.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.value->Write("[T" + std::to_string(t) + "] línea");
    });
  }
  for (auto& w : writers) w.join();
  const std::string text = ReadFile(path).value;
  EXPECT_EQ(Lines(path), 800u);
  size_t from = 0;
  while (from < text.size()) {
    const size_t nl = text.find('\n', from);
    const std::string row = text.substr(from, nl - from);
    EXPECT_TRUE(row.ends_with("] línea")) << row;
    from = nl + 1;
  }
}

TEST(DiagnosticSink, TaggedLinesGoToTheFileOnly) {
  struct Case {
    std::string line;
    bool diagnostic;
  };
  // Only a line opening with a non-empty tag closed by "]" counts; indented lines, "[]" and an
  // unclosed bracket do not.
  const Case cases[] = {{"[Catalog] loaded 5 providers from cache", true},
                        {"[WARN] x", true},
                        {"  ⚠ providers.json: modo desconocido", false},
                        {"  ❌ No se pudo", false},
                        {"[] nada", false},
                        {"[sin cierre", false}};
  for (const auto& c : cases) EXPECT_EQ(IsDiagnostic(c.line), c.diagnostic) << c.line;

  for (bool shown : {false, true}) {
    testing::LogCapture terminal;
    std::vector<std::string> file;
    // With shown set, diagnostics also reach the terminal; otherwise they go to the sink only,
    // while other lines always reach the terminal.
    SetDiagnosticSink([&file](std::string_view line) { file.emplace_back(line); }, shown);
    LogLine("[Catalog] loaded 5 providers from cache");
    LogLine("  ⚠ aviso");
    // Clearing the sink sends later diagnostics back to the terminal, whatever the earlier flag
    // was.
    SetDiagnosticSink({});
    LogLine("[WARN] after");
    EXPECT_EQ(file, std::vector<std::string>{"[Catalog] loaded 5 providers from cache"});
    const std::vector<std::string> want =
        shown ? std::vector<std::string>{"[Catalog] loaded 5 providers from cache", "  ⚠ aviso",
                                         "[WARN] after"}
              : std::vector<std::string>{"  ⚠ aviso", "[WARN] after"};
    EXPECT_EQ(terminal.Lines(), want) << shown;
  }
}

}  // namespace
}  // namespace zumi::util
