// The connection pool and transactions, over a real file.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "support/temp_dir.h"

namespace zumi::db {
namespace {

using testing::TempDir;

// Reads only the first column of the first row; a prepare error gives a marker string.
std::string One(Connection& conn, const std::string& sql) {
  auto st = conn.Prepare(sql);
  EXPECT_FALSE(st.err) << st.err.message;
  if (st.err) return "<error>";
  auto row = st.value.Step();
  EXPECT_FALSE(row.err) << row.err.message;
  return row.value ? st.value.Text(0) : "<no row>";
}

class PoolTest : public ::testing::Test {
 protected:
  // Each test gets a fresh database file in its own temporary folder.
  void SetUp() override {
    auto opened = NewDatabase(dir_.Join("zumi.db"));
    ASSERT_FALSE(opened.err) << opened.err.message;
    db_ = opened.value;
  }
  void InsertSession(const std::string& id) {
    auto r = db_->Exec(
        "INSERT INTO sessions (id, parent_id, title, created_at, updated_at) VALUES (?, '', ?, 1, "
        "1)",
        id, "title of " + id);
    ASSERT_FALSE(r.err) << r.err.message;
  }

  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(PoolTest, EveryConnectionHasTheSettings) {
  // Leases held at once force the pool to open fresh connections.
  std::vector<Conn> held;
  // Six leases held at once cannot share a connection, so each one opened fresh must already have
  // foreign keys on, a 5000 ms busy timeout and synchronous 1.
  for (int i = 0; i < 6; ++i) {
    auto c = db_->Acquire();
    ASSERT_FALSE(c.err) << c.err.message;
    EXPECT_EQ(One(*c.value, "PRAGMA foreign_keys"), "1") << i;
    EXPECT_EQ(One(*c.value, "PRAGMA busy_timeout"), "5000") << i;
    EXPECT_EQ(One(*c.value, "PRAGMA synchronous"), "1") << i;  // NORMAL
    held.push_back(std::move(c.value));
  }
  for (size_t i = 0; i < held.size(); ++i) {
    // Pairwise different raw handles prove that no two leases share a connection.
    for (size_t j = i + 1; j < held.size(); ++j) EXPECT_NE(held[i]->raw(), held[j]->raw());
  }
}

// A burst's connections are lent again, not reopened, and CloseIdle closes
// the oldest idle ones beyond what it keeps. A temporary table, private to
// its connection, tells which connection a lease got.
TEST_F(PoolTest, BurstConnectionsAreReusedUntilClosedIdle) {
  struct Case {
    size_t keep;
    std::vector<std::string> lent_again;  // marks of the next leases, newest idle first
  };
  // Idle connections are lent newest first. With keep 3, only m9, m8 and m7 survive and the fourth
  // lease opens a new one; keep 0 closes them all.
  const Case cases[] = {
      {100, {"m9", "m8", "m7", "m6", "m5", "m4", "m3", "m2", "m1", "m0"}},
      {3, {"m9", "m8", "m7", "<new>"}},
      {0, {"<new>"}},
  };
  for (const auto& c : cases) {
    {
      std::vector<Conn> held;
      for (int i = 0; i < 10; ++i) {
        auto conn = db_->Acquire();
        ASSERT_FALSE(conn.err) << conn.err.message;
        ASSERT_FALSE(
            conn.value->Exec("CREATE TEMP TABLE mark (m TEXT); INSERT INTO mark VALUES ('m" +
                             std::to_string(i) + "')"));
        held.push_back(std::move(conn.value));
      }
    }  // given back m0 first, m9 last
    db_->CloseIdle(c.keep);
    std::vector<Conn> again;
    for (const std::string& want : c.lent_again) {
      auto conn = db_->Acquire();
      ASSERT_FALSE(conn.err) << conn.err.message;
      auto st = conn.value->Prepare("SELECT name FROM sqlite_temp_master WHERE name = 'mark'");
      ASSERT_FALSE(st.err) << st.err.message;
      auto row = st.value.Step();
      // The statement is released before One runs another query on the same connection.
      st.value = Statement();
      const std::string got = row.value ? One(*conn.value, "SELECT m FROM mark") : "<new>";
      EXPECT_EQ(got, want) << "keep " << c.keep;
      again.push_back(std::move(conn.value));
    }
    // Every lease is given back unmarked for the next case.
    for (auto& conn : again) (void)conn->Exec("DROP TABLE IF EXISTS temp.mark");
    again.clear();
    db_->CloseIdle(0);
  }
}

TEST_F(PoolTest, CascadeDeleteWorksOnEveryConnection) {
  InsertSession("ses_a");
  auto a = db_->Acquire();
  auto b = db_->Acquire();
  ASSERT_FALSE(a.err || b.err);
  // Two different connections, so the delete on b and the counts on a show the cascade holds
  // across connections.
  ASSERT_NE(a.value->raw(), b.value->raw());
  ASSERT_FALSE(
      a.value->Run("INSERT INTO messages (id, session_id, role, created_at) VALUES (?, ?, ?, ?)",
                   "msg_1", "ses_a", "user", 5));
  ASSERT_FALSE(a.value->Run(
      "INSERT INTO episodic_memory (id, observation, session_id, workspace_id, created_at) "
      "VALUES ('ep', 'o', 'ses_a', NULL, 1)"));
  ASSERT_FALSE(b.value->Run("DELETE FROM sessions WHERE id = ?", "ses_a"));
  EXPECT_EQ(One(*a.value, "SELECT count(*) FROM messages"), "0");
  EXPECT_EQ(One(*a.value, "SELECT count(*) FROM episodic_memory"), "0");

  // The session is gone, so the foreign key refuses a new message for it.
  EXPECT_EQ(b.value
                ->Run("INSERT INTO messages (id, session_id, role, created_at) VALUES (?, ?, ?, ?)",
                      "msg_2", "ses_a", "user", 5)
                .message,
            "FOREIGN KEY constraint failed");
}

TEST_F(PoolTest, TransactionIsPrivateUntilCommit) {
  InsertSession("ses_a");
  auto reader = db_->Acquire();
  ASSERT_FALSE(reader.err);
  {
    auto tx = db_->Begin();
    ASSERT_FALSE(tx.err) << tx.err.message;
    ASSERT_FALSE(tx.value.conn().Run("UPDATE sessions SET title = 'changed'"));
    // The change is not yet committed, so a reader on another connection still sees the old title.
    EXPECT_EQ(One(*reader.value, "SELECT title FROM sessions"), "title of ses_a");
    // Left without Commit: rolled back.
  }
  EXPECT_EQ(One(*reader.value, "SELECT title FROM sessions"), "title of ses_a");

  auto tx = db_->Begin();
  ASSERT_FALSE(tx.err);
  ASSERT_FALSE(tx.value.conn().Run("UPDATE sessions SET title = 'changed'"));
  EXPECT_FALSE(tx.value.Commit());
  EXPECT_EQ(One(*reader.value, "SELECT title FROM sessions"), "changed");
  // A second Commit returns an error, because the transaction has already ended.
  EXPECT_TRUE(tx.value.Commit());  // already ended
}

TEST_F(PoolTest, ConcurrentTransactionsLoseNothing) {
  ASSERT_FALSE(db_->Exec("CREATE TABLE counter (n INTEGER)").err);
  ASSERT_FALSE(db_->Exec("INSERT INTO counter VALUES (0)").err);
  constexpr int kThreads = 8, kRounds = 25;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // 8 threads each run 25 read-then-increment transactions, and a single lost update would leave
    // the counter below 200.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto tx = db_->Begin();
        if (tx.err) {
          errors[t] = tx.err.message;
          return;
        }
        // Read, then write what was read plus one: only safe when no other
        // transaction interleaves on the same connection or file.
        auto st = tx.value.conn().Prepare("SELECT n FROM counter");
        auto row = st.value.Step();
        const int64_t n = row.value ? st.value.Int64(0) : -1;
        // The read statement is released before the UPDATE runs on the same connection.
        st.value = {};
        if (Error err = tx.value.conn().Run("UPDATE counter SET n = ?", n + 1)) {
          errors[t] = err.message;
          return;
        }
        if (Error err = tx.value.Commit()) {
          errors[t] = err.message;
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto conn = db_->Acquire();
  // Expects 8 × 25 = 200.
  EXPECT_EQ(One(*conn.value, "SELECT n FROM counter"), std::to_string(kThreads * kRounds));
}

TEST_F(PoolTest, CloseEndsTheHandle) {
  auto lent = db_->Acquire();
  ASSERT_FALSE(lent.err);
  EXPECT_FALSE(db_->Close());
  // After Close, both Acquire and Begin fail with the same message.
  EXPECT_EQ(db_->Acquire().err.message, "sql: database is closed");
  EXPECT_EQ(db_->Begin().err.message, "sql: database is closed");
  // A connection lent before the close still works and is closed on return.
  EXPECT_EQ(One(*lent.value, "SELECT count(*) FROM sessions"), "0");
  // Giving back the lease closes its connection, and a second Close still reports no error.
  lent.value = Conn();
  EXPECT_FALSE(db_->Close());
}

TEST_F(PoolTest, StatementsAreReusedAndNestable) {
  InsertSession("ses_a");
  InsertSession("ses_b");
  auto conn = db_->Acquire();
  ASSERT_FALSE(conn.err);
  const std::string sql = "SELECT id FROM sessions ORDER BY id";
  auto outer = conn.value->Prepare(sql);
  ASSERT_FALSE(outer.err);
  std::vector<std::string> pairs;
  // Each outer row runs the whole inner query, so two sessions give four pairs.
  while (outer.value.Step().value) {
    // The same text again while the first is mid-way: a separate statement.
    auto inner = conn.value->Prepare(sql);
    ASSERT_FALSE(inner.err);
    while (inner.value.Step().value) pairs.push_back(outer.value.Text(0) + inner.value.Text(0));
  }
  EXPECT_EQ(pairs,
            (std::vector<std::string>{"ses_ases_a", "ses_ases_b", "ses_bses_a", "ses_bses_b"}));

  // A reused statement starts over with fresh binds.
  for (const char* id : {"ses_a", "ses_b", "ses_none"}) {
    auto st = conn.value->Prepare("SELECT title FROM sessions WHERE id = ?");
    // Bind returns an error value that is false on success.
    ASSERT_FALSE(st.value.Bind(id));
    auto row = st.value.Step();
    ASSERT_FALSE(row.err);
    // ses_none matches no row, so the reused statement reports none rather than a stale result.
    EXPECT_EQ(row.value ? st.value.Text(0) : "<none>",
              std::string(id) == "ses_none" ? "<none>" : "title of " + std::string(id));
  }
  auto bad = conn.value->Prepare("SELECT nope FROM sessions");
  // A prepare error carries SQLite's own message text.
  EXPECT_EQ(bad.err.message, "no such column: nope");
}

}  // namespace
}  // namespace zumi::db
