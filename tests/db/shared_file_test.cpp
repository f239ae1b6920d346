// One database file shared by several Database objects of one process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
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

}  // namespace
}  // namespace zumi::db
