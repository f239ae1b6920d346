// The SQLite linked in is the one built for zumi, with what zumi needs.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace zumi::db {
namespace {

// Releases before 3.51.3 have the write-ahead journal's reset race: a
// checkpoint and a commit that restarts the journal can lose commits or
// corrupt a file that several processes share.
TEST(LinkedSQLite, HasTheJournalResetFix) {
  EXPECT_GE(sqlite3_libversion_number(), 3051003) << sqlite3_libversion();
  // The header compiled against is the library's own.
  EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
  EXPECT_STREQ(sqlite3_sourceid(), SQLITE_SOURCE_ID);
  // Connections are shared by threads (serialized mode).
  EXPECT_EQ(sqlite3_threadsafe(), 1);
}

TEST(LinkedSQLite, FullTextSearchWorks) {
  testing::TempDir dir;
  auto conn = Connection::Open(dir.Join("fts.db"));
  ASSERT_FALSE(conn.err) << conn.err.message;
  ASSERT_FALSE(
      conn.value->Exec("CREATE VIRTUAL TABLE notes USING fts5(body);"
                       "INSERT INTO notes(body) VALUES ('the journal is synced at close'),"
                       " ('checkpoints copy pages'), ('a journal of bounded size');"))
      << conn.value->LastError().message;
  auto st = conn.value->Prepare(
      "SELECT group_concat(rowid, ',') FROM (SELECT rowid FROM notes WHERE notes MATCH "
      "'journal' ORDER BY rowid)");
  ASSERT_FALSE(st.err) << st.err.message;
  auto row = st.value.Step();
  ASSERT_FALSE(row.err) << row.err.message;
  ASSERT_TRUE(row.value);
  EXPECT_EQ(st.value.Text(0), "1,3");
}

// Files SQLite creates are the user's alone whatever the umask, without
// zumi touching them.
TEST(LinkedSQLite, CreatesPrivateFiles) {
  testing::TempDir dir;
  const mode_t old_umask = ::umask(0);
  const std::string path = dir.Join("plain.db");
  {
    auto conn = Connection::Open(path);
    ASSERT_FALSE(conn.err) << conn.err.message;
    ASSERT_FALSE(conn.value->Exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x);"));
    for (const char* side : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((path + side).c_str(), &st), 0) << side;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << side;
    }
  }
  ::umask(old_umask);
}

}  // namespace
}  // namespace zumi::db
