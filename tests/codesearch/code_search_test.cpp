#include "codesearch/code_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace zumi::codesearch {
namespace {

using namespace std::chrono_literals;

// Moves every time in the tree an hour back: a refresh trusts only times
// older than the file system's clock tick.
void AgeTree(const std::string& root) {
  ::nftw(
      root.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) {
        const struct timespec times[2] = {{std::time(nullptr) - 3600, 0},
                                          {std::time(nullptr) - 3600, 0}};
        ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
        return 0;
      },
      16, FTW_PHYS);
}

size_t ThreadCount() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] == '.' ? 0 : 1;
  ::closedir(dir);
  return n;
}

// Waits, polling, until `done` holds; false after a generous bound.
template <typename F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<std::string> Paths(const CodeAnswer& answer) {
  std::vector<std::string> out;
  for (const CodeHit& h : answer.hits) out.push_back(h.path);
  return out;
}

bool Has(const CodeAnswer& answer, const std::string& path) {
  const auto paths = Paths(answer);
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// A hook that holds the refresh after its first transaction until the test
// lets it go or the search is being shut down.
struct FirstCommitGate {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
  std::atomic<bool> released{false};

  void operator()(const std::atomic<bool>& stopping) {
    {
      std::lock_guard lock(mu);
      if (reached) return;
      reached = true;
    }
    cv.notify_all();
    Eventually([&] { return released.load() || stopping.load(); });
  }
  bool WaitReached() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 120s, [&] { return reached; });
  }
};

class CodeSearchTest : public ::testing::Test {
 protected:
  std::string Work() const { return dir_.Join("work"); }
  std::string IndexDir() const { return dir_.Join("home/.zumi/data/code_index"); }
  void W(const std::string& rel, const std::string& text) { dir_.WriteFile("work/" + rel, text); }
  // 40 files in walk order: aa/early.txt, m/f00.txt .. m/f37.txt, zz/late.txt.
  void FortyFiles() {
    W("aa/early.txt", "the earlywordmarker opens the tree\n");
    for (int i = 0; i < 38; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "m/f%02d.txt", i);
      W(name, "filler text number " + std::to_string(i) + "\n");
    }
    W("zz/late.txt", "line one\nline two\nthe latewordmarker closes it\n");
  }

  testing::TempDir dir_;
};

TEST_F(CodeSearchTest, AnswersWhileIndexingFromTheIndexAndALiteralSearchOfTheRest) {
  FortyFiles();
  FirstCommitGate gate;
  CodeSearchOptions options;
  options.wait = 0ms;  // never wait: the refresh is held mid-way
  options.batch_files = 10;
  options.after_commit = [&](const std::atomic<bool>& stopping) { gate(stopping); };
  CodeSearch search(IndexDir(), dir_.Join("home/.zumi"), options);
  search.StartIndexing(Work());
  ASSERT_TRUE(gate.WaitReached());
  EXPECT_TRUE(search.Status(Work()).indexing);

  // Ten of forty files are indexed: the last file is found as written.
  CodeAnswer late = search.Search(Work(), "latewordmarker", 8);
  EXPECT_EQ(late.note, "índice 25 % — resultados parciales");
  ASSERT_EQ(Paths(late), std::vector<std::string>{"zz/late.txt"});
  EXPECT_EQ(late.hits[0].first_line, 1);
  EXPECT_EQ(late.hits[0].last_line, 3);
  EXPECT_EQ(late.hits[0].text, "line one\nline two\nthe latewordmarker closes it\n");
  // The first file comes from the index.
  CodeAnswer early = search.Search(Work(), "earlywordmarker", 8);
  EXPECT_EQ(early.note, "índice 25 % — resultados parciales");
  EXPECT_EQ(Paths(early), std::vector<std::string>{"aa/early.txt"});

  gate.released = true;
  ASSERT_TRUE(Eventually([&] { return !search.Status(Work()).indexing; }));
  late = search.Search(Work(), "latewordmarker", 8);
  EXPECT_EQ(Paths(late), std::vector<std::string>{"zz/late.txt"});
  EXPECT_EQ(late.note, "First search in this folder: the code index was built (40 files).");
  EXPECT_EQ(search.Search(Work(), "latewordmarker", 8).note, "");
}

// The part of the tree not yet indexed is searched before the index answers
// a first search: one that finds nothing committed yet still finds words.
TEST_F(CodeSearchTest, FirstSearchWithNothingIndexedYetFindsByLiteralSearch) {
  FortyFiles();
  FirstCommitGate gate;
  CodeSearchOptions options;
  options.wait = 0ms;
  options.batch_files = 1;
  options.after_commit = [&](const std::atomic<bool>& stopping) { gate(stopping); };
  CodeSearch search(IndexDir(), "", options);
  search.StartIndexing(Work());
  ASSERT_TRUE(gate.WaitReached());
  const CodeAnswer answer = search.Search(Work(), "filler number", 8);
  EXPECT_EQ(answer.note, "índice 2 % — resultados parciales");
  EXPECT_EQ(answer.hits.size(), 8u);
  gate.released = true;
}

TEST_F(CodeSearchTest, FindsChangesWithoutWalkingAnUnchangedTree) {
  W(".gitignore", "*.log\n");
  W("src/alpha.py", "def alphaword():\n    return 1\n");
  W("src/deep/beta.py", "def betaword():\n    return 2\n");
  W("notes.log", "gammamarker\n");
  AgeTree(Work());
  CodeSearchOptions options;
  options.fresh_for = 0ms;  // every search looks for changes
  CodeSearch search(IndexDir(), "", options);
  ASSERT_EQ(Paths(search.Search(Work(), "alphaword", 8)), std::vector<std::string>{"src/alpha.py"});
  EXPECT_EQ(search.Status(Work()).walks, 1u);

  struct Step {
    const char* what;
    std::function<void()> change;
    const char* query;
    const char* found;  // "" for nothing
    size_t walks;       // in all, after the search
  };
  const Step steps[] = {
      {"nothing changed", [] {}, "betaword", "src/deep/beta.py", 1},
      {"a file edited in place", [&] { W("src/deep/beta.py", "def deltaword():\n    return 2\n"); },
       "deltaword", "src/deep/beta.py", 1},
      {"a file added", [&] { W("src/deep/more/new.py", "def epsilonword(): pass\n"); },
       "epsilonword", "src/deep/more/new.py", 2},
      {"aged again", [&] { AgeTree(Work()); }, "epsilonword", "src/deep/more/new.py", 3},
      {"still unchanged", [] {}, "epsilonword", "src/deep/more/new.py", 3},
      {"a file rewritten in place at the same size",
       [&] { W("src/deep/more/new.py", "def zetawordxyz(): pass\n"); }, "zetawordxyz",
       "src/deep/more/new.py", 3},
      {"unchanged after that", [] {}, "zetawordxyz", "src/deep/more/new.py", 3},
      {"a .gitignore edited in place", [&] { W(".gitignore", "*.tmp\n"); }, "gammamarker",
       "notes.log", 4},
      {"a file removed", [&] { ASSERT_EQ(::unlink((Work() + "/src/alpha.py").c_str()), 0); },
       "alphaword", "", 5},
  };
  for (const Step& step : steps) {
    step.change();
    const CodeAnswer answer = search.Search(Work(), step.query, 8);
    const auto paths = Paths(answer);
    if (*step.found == '\0') {
      EXPECT_TRUE(paths.empty()) << step.what << ": " << paths[0];
    } else {
      EXPECT_TRUE(Has(answer, step.found)) << step.what;
    }
    EXPECT_EQ(search.Status(Work()).walks, step.walks) << step.what;
    EXPECT_EQ(answer.note, "") << step.what;
  }
}

// Within the freshness window a search does no work on the tree at all.
TEST_F(CodeSearchTest, FreshIndexIsSearchedWithoutLookingAtTheTree) {
  W("src/alpha.py", "def alpha_handler():\n    return 1\n");
  AgeTree(Work());
  CodeSearchOptions options;
  options.fresh_for = 1h;
  CodeSearch search(IndexDir(), "", options);
  ASSERT_TRUE(Has(search.Search(Work(), "alpha handler", 8), "src/alpha.py"));
  W("src/alpha.py", "def zeta_handler():\n    return 1\n");
  W("src/other.py", "def zeta_handler():\n    return 1\n");
  for (int i = 0; i < 3; ++i) search.Search(Work(), "zeta handler", 8);
  EXPECT_EQ(search.Status(Work()).refreshes, 1u);
  EXPECT_EQ(search.Status(Work()).walks, 1u);
}

// Shut down in the middle of a build: the thread ends, what was committed
// stays, and the next run goes on from there.
TEST_F(CodeSearchTest, ShutdownMidIndexLeavesNoThreadAndKeepsWhatWasCommitted) {
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02d/f%03d.txt", i / 50, i);
    W(name,
      "content of file " + std::to_string(i) + (i == kFiles - 1 ? " omegamarker" : "") + "\n");
  }
  const size_t threads_before = ThreadCount();
  {
    FirstCommitGate gate;
    CodeSearchOptions options;
    options.batch_files = 5;
    options.after_commit = [&](const std::atomic<bool>& stopping) { gate(stopping); };
    CodeSearch search(IndexDir(), "", options);
    search.StartIndexing(Work());
    ASSERT_TRUE(gate.WaitReached());
    EXPECT_GT(ThreadCount(), threads_before);
    EXPECT_TRUE(search.Status(Work()).indexing);
  }  // never released: only the shutdown ends the hook's wait
  EXPECT_EQ(ThreadCount(), threads_before);

  CodeSearch next(IndexDir(), "");
  {
    auto conn = db::Connection::Open(next.IndexPath(dir_.Join("work")));
    ASSERT_FALSE(conn.err);
    auto st = conn.value->Prepare("SELECT count(*) FROM files");
    ASSERT_FALSE(st.err);
    ASSERT_TRUE(st.value.Step().value);
    EXPECT_EQ(st.value.Int64(0), 5);
  }
  const CodeAnswer answer = next.Search(Work(), "omegamarker", 8);
  EXPECT_EQ(Paths(answer), std::vector<std::string>{"d11/f599.txt"});
}

}  // namespace
}  // namespace zumi::codesearch
