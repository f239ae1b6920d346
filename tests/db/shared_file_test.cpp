// One database file shared: by several Database objects of one process, and
// by processes that open it at the same moment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "support/proc_locks.h"
#include "support/temp_dir.h"

namespace zumi::db {
namespace {

using testing::LocksHeld;
using testing::TempDir;

std::string One(Connection& conn, const std::string& sql) {
  auto st = conn.Prepare(sql);
  EXPECT_FALSE(st.err) << sql << ": " << st.err.message;
  if (st.err) return "<error>";
  auto row = st.value.Step();
  EXPECT_FALSE(row.err) << row.err.message;
  return row.value ? st.value.Text(0) : "<no row>";
}

Error AddSession(Database& db, const std::string& id) {
  return db.Exec("INSERT INTO sessions(id, title, created_at, updated_at) VALUES(?, 't', 1, 1)", id)
      .err;
}

// ---- The locks of an open database ----

// A database held open the way a server holds it, with the locks SQLite
// takes for it. POSIX locks belong to the process: a descriptor of one of
// the files that anything in the process closes drops all of them, and other
// processes then write as if this one were not there.
class HeldDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("data/zumi.db");
    auto opened = NewDatabase(path_);
    ASSERT_FALSE(opened.err) << opened.err.message;
    held_ = opened.value;
    ASSERT_FALSE(AddSession(*held_, "held"));
    db_locks_ = LocksHeld(::getpid(), path_);
    shm_locks_ = LocksHeld(::getpid(), path_ + "-shm");
    ASSERT_FALSE(db_locks_.empty()) << "no lock on the database file to watch";
    ASSERT_FALSE(shm_locks_.empty()) << "no lock on the shared-memory file to watch";
  }
  void TearDown() override {
    if (held_) {
      EXPECT_FALSE(held_->Close());
    }
  }

  void ExpectLocksKept(const std::string& after) {
    EXPECT_EQ(LocksHeld(::getpid(), path_), db_locks_) << after;
    EXPECT_EQ(LocksHeld(::getpid(), path_ + "-shm"), shm_locks_) << after;
  }

  // The held database still sees the file: what others stored, and its own.
  void ExpectSessions(const std::string& want) {
    auto conn = held_->Acquire();
    ASSERT_FALSE(conn.err) << conn.err.message;
    EXPECT_EQ(One(*conn.value,
                  "SELECT group_concat(id, ',') FROM (SELECT id FROM sessions "
                  "ORDER BY id)"),
              want);
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<Database> held_;
  std::vector<std::string> db_locks_, shm_locks_;
};

TEST_F(HeldDatabase, OtherDatabasesOnTheFileKeepItsLocks) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"a second database opened, written and closed",
       [&] {
         auto other = NewDatabase(path_);
         ASSERT_FALSE(other.err) << other.err.message;
         ASSERT_FALSE(AddSession(*other.value, "second"));
         ExpectLocksKept("second database open");
         EXPECT_FALSE(other.value->Close());
       }},
      {"a close while every connection is lent, then the connection back",
       [&] {
         auto other = NewDatabase(path_);
         ASSERT_FALSE(other.err) << other.err.message;
         auto lent = other.value->Acquire();
         ASSERT_FALSE(lent.err) << lent.err.message;
         ASSERT_FALSE(lent.value->Run(
             "INSERT INTO sessions(id, title, created_at, updated_at) VALUES('lent', 't', 1, 1)"));
         EXPECT_FALSE(other.value->Close());
         ExpectLocksKept("close with a connection lent");
         lent.value = Conn();  // back after the close: synced and closed
       }},
      {"files an older version left readable by others",
       [&] {
         for (const char* side : {"", "-wal", "-shm"}) ::chmod((path_ + side).c_str(), 0644);
         auto other = NewDatabase(path_);
         ASSERT_FALSE(other.err) << other.err.message;
         for (const char* side : {"", "-wal", "-shm"}) {
           struct stat st {};
           ASSERT_EQ(::stat((path_ + side).c_str(), &st), 0);
           EXPECT_EQ(st.st_mode & 0777, 0600u) << side;
         }
         EXPECT_FALSE(other.value->Close());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    ExpectLocksKept(c.name);
  }
  ExpectSessions("held,lent,second");
  ASSERT_FALSE(AddSession(*held_, "later"));
  ExpectSessions("held,later,lent,second");
}

// ---- Starting at the same moment ----

// Runs `open` `n` times at once, in processes or in threads, released
// together; the failures, as texts.
std::vector<std::string> AllAtOnce(bool processes, int n,
                                   const std::function<std::string()>& open) {
  int gate[2];
  if (::pipe(gate) != 0) return {"pipe"};
  auto wait_gate = [&] {
    char byte;
    (void)::read(gate[0], &byte, 1);  // returns when the write end closes
  };
  std::vector<std::string> failures;
  if (processes) {
    int report[2];
    if (::pipe(report) != 0) return {"pipe"};
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        ::close(report[0]);
        wait_gate();
        const std::string failure = open();
        if (!failure.empty())
          (void)!::write(report[1], (failure + "\n").data(), failure.size() + 1);
        ::_exit(failure.empty() ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(report[1]);
    ::close(gate[1]);
    ::close(gate[0]);
    for (pid_t pid : children) {
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) failures.push_back("crashed");
    }
    std::string text;
    char buf[4096];
    for (ssize_t got; (got = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, got);
    ::close(report[0]);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      failures.push_back(text.substr(start, end - start));
    }
    return failures;
  }
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      wait_gate();
      std::string failure = open();
      std::lock_guard lock(mu);
      if (!failure.empty()) failures.push_back(failure);
    });
  }
  ::close(gate[1]);
  for (auto& t : threads) t.join();
  ::close(gate[0]);
  return failures;
}

// Servers and runs started together on a new home all open its new
// database: none fails on a lock another holds for a moment, and the
// schema's additions are made once.
TEST(ConcurrentStart, ANewDatabaseOpenedByManyAtOnce) {
  constexpr int kRounds = 15, kOpeners = 4;
  for (bool processes : {true, false}) {
    for (int round = 0; round < kRounds; ++round) {
      TempDir dir;
      const std::string path = dir.Join("home/data/zumi.db");
      auto open = [&]() -> std::string {
        auto db = NewDatabase(path);
        if (db.err) return db.err.message;
        if (Error err = AddSession(*db.value, NewID("ses"))) return "write: " + err.message;
        if (Error err = db.value->Close()) return "close: " + err.message;
        return "";
      };
      const auto failures = AllAtOnce(processes, kOpeners, open);
      EXPECT_TRUE(failures.empty()) << (processes ? "processes" : "threads") << ", round " << round
                                    << ": " << failures.front();
      auto db = NewDatabase(path);
      ASSERT_FALSE(db.err) << db.err.message;
      auto conn = db.value->Acquire();
      ASSERT_FALSE(conn.err);
      EXPECT_EQ(One(*conn.value, "SELECT count(*) FROM sessions"), std::to_string(kOpeners));
      EXPECT_EQ(One(*conn.value, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(One(*conn.value, "SELECT count(*) FROM pragma_table_info('messages')"), "9");
      conn.value = Conn();
      EXPECT_FALSE(db.value->Close());
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace zumi::db
