/*
 * Tests how NewDatabase opens the SQLite store: it creates folders and the full schema, upgrades
 * older files by adding columns, keeps files owner-only and prefixes each opening failure with the
 * step that failed. The helpers run SQL on a separate raw connection, so the checks see the file
 * as another reader would. The journal tests fork child processes, each standing for one program
 * run, and use pipes to order their steps against a process that keeps the database open. A final
 * test checks the shape of NewID and that NowMillis matches wall-clock seconds.
 */
#include "db/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/clock.h"

namespace zumi::db {
namespace {

using testing::TempDir;

// A plain connection of the test's own, without the pool's settings.
std::unique_ptr<Connection> RawOpen(const std::string& path) {
  // A bare Connection::Open, so the checks do not depend on the connection settings under test; a
  // failure is recorded and a null pointer may come back.
  auto c = Connection::Open(path);
  EXPECT_FALSE(c.err) << c.err.message;
  return std::move(c.value);
}

// Steps the statement to its end, collecting column 0 as text. A prepare or step error records a
// test failure and returns the rows gathered so far.
std::vector<std::string> Strings(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto st = conn.Prepare(sql);
  EXPECT_FALSE(st.err) << sql << ": " << st.err.message;
  if (st.err) return out;
  for (;;) {
    auto row = st.value.Step();
    EXPECT_FALSE(row.err) << row.err.message;
    if (row.err || !row.value) break;
    out.push_back(st.value.Text(0));
  }
  return out;
}

std::string One(Connection& conn, const std::string& sql) {
  auto v = Strings(conn, sql);
  // A marker instead of an empty string when there is no row, so a missing row shows plainly in
  // the failure message.
  return v.empty() ? "<no row>" : v[0];
}

std::vector<std::string> Columns(Connection& conn, const std::string& table) {
  // The table name is spliced into the SQL text, so callers pass only fixed names.
  return Strings(conn, "SELECT name FROM pragma_table_info('" + table + "')");
}

// Everything that describes the schema, in creation order.
std::vector<std::string> SchemaDump(Connection& conn) {
  // Ordering by rowid gives creation order; sql is NULL for automatic indexes, and COALESCE keeps
  // those rows in the dump.
  return Strings(conn,
                 "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
                 "ORDER BY rowid");
}

// Order matters: the list is compared with sqlite_master rows in creation order. The last five are
// the full-text table and its shadow tables.
const std::vector<std::string> kTables = {
    "sessions",         "messages",       "compactions",     "workspaces",      "learnings",       "skills",
    "agent_configs",    "working_memory", "episodic_memory", "semantic_memory", "policy_rules",
    "decision_journal", "user_profiles",  "proposals",
    // The word index of messages and the tables it keeps its index in.
    "messages_fts", "messages_fts_data", "messages_fts_idx", "messages_fts_docsize",
    "messages_fts_config"};

// Only indexes with SQL text, that is, those made by CREATE INDEX; the query leaves out the
// automatic ones behind keys.
const std::vector<std::string> kIndexes = {
    "idx_messages_session",    "idx_sessions_updated",  "idx_compactions_session",
    "idx_sessions_workspace",
    "idx_sessions_folder_latest",
    "idx_learnings_created",   "idx_episodic_created",  "idx_episodic_session",
    "idx_semantic_confidence", "idx_semantic_accessed", "idx_policy_layer",
    "idx_decision_session",    "idx_decision_created",  "idx_proposals_status",
    "idx_proposals_updated"};

TEST(NewDatabase, CreatesFoldersTablesIndexesAndColumns) {
  TempDir dir;
  const std::string path = dir.Join("home/data/zumi.db");
  auto db = NewDatabase(path);
  ASSERT_FALSE(db.err) << db.err.message;

  // The umask can only be read by setting it, so it is set to 0 and put straight back. The
  // expected folder mode is 0700 minus the umask bits: umask 022 gives 0700, and umask 0200 gives
  // 0500.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const char* folder : {"home", "home/data"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.Join(folder).c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700 & ~mask) << folder;
  }

  auto raw = RawOpen(path);
  EXPECT_EQ(Strings(*raw, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid"),
            kTables);
  EXPECT_EQ(Strings(*raw,
                    "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                    "ORDER BY rowid"),
            kIndexes);
  EXPECT_EQ(Columns(*raw, "messages"),
            (std::vector<std::string>{"id", "session_id", "role", "content", "tool_call_id",
                                      "tool_calls", "created_at", "reasoning", "interrupted"}));
  EXPECT_EQ(Columns(*raw, "sessions"),
            (std::vector<std::string>{"id", "parent_id", "workspace_id", "title", "agent", "model",
                                      "status", "created_at", "updated_at", "approval"}));
  // The file itself records WAL mode, so the raw connection reads it too.
  EXPECT_EQ(One(*raw, "PRAGMA journal_mode"), "wal");
  // Close returns an error value that is false on success.
  EXPECT_FALSE(db.value->Close());
}

TEST(NewDatabase, ReopeningChangesNothing) {
  TempDir dir;
  const std::string path = dir.Join("zumi.db");
  {
    auto db = NewDatabase(path);
    ASSERT_FALSE(db.err) << db.err.message;
    auto n = db.value->Exec(
        "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('ses_a', 't', 1, 2)");
    ASSERT_FALSE(n.err) << n.err.message;
    // Exec's value is the number of rows changed.
    EXPECT_EQ(n.value, 1);
    db.value->Close();
  }
  auto raw = RawOpen(path);
  const auto before = SchemaDump(*raw);
  const auto version = One(*raw, "PRAGMA schema_version");

  auto again = NewDatabase(path);
  ASSERT_FALSE(again.err) << again.err.message;
  // Both the schema text and SQLite's schema_version counter must stay the same, so a second open
  // runs no CREATE or ALTER. The row written earlier must also survive.
  EXPECT_EQ(SchemaDump(*raw), before);
  EXPECT_EQ(One(*raw, "PRAGMA schema_version"), version);
  EXPECT_EQ(One(*raw, "SELECT title || updated_at FROM sessions WHERE id = 'ses_a'"), "t2");
}

TEST(NewDatabase, OpeningFailuresAreWrapped) {
  TempDir dir;
  dir.WriteFile("plain-file", "x");
  dir.WriteFile("not-a-db", std::string(4096, 'z'));
  ::mkdir(dir.Join("a-folder").c_str(), 0755);
  {
    // A user_profiles that SQLite cannot alter: the territory migration fails.
    auto raw = RawOpen(dir.Join("view.db"));
    ASSERT_FALSE(raw->Exec("CREATE VIEW user_profiles AS SELECT 1 AS id"));
  }
  struct Case {
    std::string path;
    std::string want;
  };
  // Each case fails at a different step, named by its prefix: the folder cannot be made because a
  // parent is a file, the path is a folder, the bytes are not SQLite so enabling WAL fails, or the
  // migration hits the view.
  const Case cases[] = {
      {dir.Join("plain-file/data/zumi.db"),
       "create db dir: mkdir " + dir.Join("plain-file") + ": not a directory"},
      {dir.Join("a-folder"), "open db: unable to open database file"},
      {dir.Join("not-a-db"), "enable WAL: file is not a database"},
      {dir.Join("view.db"),
       "schema migration: migrate user_profiles.territory: Cannot add a column to a view"},
  };
  for (const auto& c : cases) {
    auto db = NewDatabase(c.path);
    EXPECT_EQ(db.err.message, c.want) << c.path;
    // No handle is returned on any failure.
    EXPECT_EQ(db.value, nullptr);
  }
}

// A file from before several columns existed, with rows in it.
void WriteOlderDatabase(const std::string& path) {
  // Messages reference sessions with ON DELETE CASCADE, so after the upgrade the old rows can show
  // foreign keys at work.
  auto raw = RawOpen(path);
  ASSERT_FALSE(raw->Exec(R"(
    CREATE TABLE sessions (id TEXT PRIMARY KEY, parent_id TEXT, title TEXT NOT NULL DEFAULT '',
      agent TEXT, model TEXT, status TEXT NOT NULL DEFAULT 'active',
      created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    CREATE TABLE messages (id TEXT PRIMARY KEY,
      session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
      role TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', tool_call_id TEXT, tool_calls TEXT,
      created_at INTEGER NOT NULL);
    CREATE TABLE workspaces (id TEXT PRIMARY KEY, path TEXT UNIQUE NOT NULL);
    CREATE TABLE episodic_memory (id TEXT PRIMARY KEY, observation TEXT NOT NULL,
      created_at INTEGER NOT NULL);
    CREATE TABLE semantic_memory (id TEXT PRIMARY KEY, content TEXT NOT NULL, confidence REAL,
      created_at INTEGER NOT NULL, last_accessed_at INTEGER NOT NULL);
    CREATE TABLE proposals (id TEXT PRIMARY KEY, title TEXT NOT NULL, status TEXT NOT NULL,
      created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    CREATE TABLE user_profiles (id TEXT PRIMARY KEY, created_at INTEGER NOT NULL,
      updated_at INTEGER NOT NULL);
    CREATE TABLE agent_configs (id TEXT PRIMARY KEY, name TEXT NOT NULL,
      created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('ses_old', 'old', 1, 1);
    INSERT INTO messages (id, session_id, role, content, created_at)
      VALUES ('msg_old', 'ses_old', 'user', 'hola', 1);
    INSERT INTO episodic_memory (id, observation, created_at) VALUES ('ep1', 'seen', 1);
  )"));
}

TEST(NewDatabase, UpgradesAnOlderFile) {
  TempDir dir;
  const std::string path = dir.Join("old.db");
  WriteOlderDatabase(path);

  auto db = NewDatabase(path);
  ASSERT_FALSE(db.err) << db.err.message;

  auto raw = RawOpen(path);
  // The added columns come last, in the order of the migrations.
  const auto session_columns = Columns(*raw, "sessions");
  // ALTER TABLE appends columns, so the last two reveal the order in which the migrations ran.
  ASSERT_GE(session_columns.size(), 2u);
  EXPECT_EQ(session_columns[session_columns.size() - 2], "workspace_id");
  EXPECT_EQ(session_columns.back(), "approval");
  EXPECT_EQ(Columns(*raw, "messages"),
            (std::vector<std::string>{"id", "session_id", "role", "content", "tool_call_id",
                                      "tool_calls", "created_at", "reasoning", "interrupted"}));
  struct Want {
    std::string table, column;
  };
  for (const auto& w : std::vector<Want>{{"episodic_memory", "session_id"},
                                         {"episodic_memory", "workspace_id"},
                                         {"semantic_memory", "episode_id"},
                                         {"proposals", "session_id"},
                                         {"proposals", "decision_id"},
                                         {"user_profiles", "territory"},
                                         {"user_profiles", "onboarding_purpose"},
                                         {"agent_configs", "provider"}}) {
    // ColumnExists is checked through a pooled lease; each loop turn takes one and gives it back.
    auto conn = db.value->Acquire();
    ASSERT_FALSE(conn.err);
    auto has = ColumnExists(*conn.value, w.table, w.column);
    ASSERT_FALSE(has.err) << has.err.message;
    EXPECT_TRUE(has.value) << w.table << "." << w.column;
  }
  EXPECT_EQ(One(*raw, "SELECT COALESCE(workspace_id, 'NULL') FROM sessions"), "NULL");
  // The old message gets an empty, non-NULL reasoning and 0 for interrupted; a NULL anywhere in
  // the concatenation would yield no "|0".
  EXPECT_EQ(One(*raw, "SELECT reasoning || '|' || interrupted FROM messages"), "|0");
  EXPECT_EQ(One(*raw,
                "SELECT count(*) FROM sqlite_master WHERE name IN "
                "('idx_sessions_workspace', 'idx_episodic_session')"),
            "2");

  // Enforcement is back on for the connection that ran the migrations.
  auto refused = db.value->Exec(
      "INSERT INTO messages (id, session_id, role, created_at) VALUES ('m', 'ses_none', 'user', "
      "1)");
  // The session ses_none does not exist, so the insert is refused.
  EXPECT_EQ(refused.err.message, "FOREIGN KEY constraint failed");
  ASSERT_FALSE(db.value->Exec("DELETE FROM sessions WHERE id = 'ses_old'").err);
  // Deleting ses_old cascades to msg_old, and the raw connection sees the result.
  EXPECT_EQ(One(*raw, "SELECT count(*) FROM messages"), "0");
  db.value->Close();

  // And the upgraded file opens again as it is.
  auto again = NewDatabase(path);
  EXPECT_FALSE(again.err) << again.err.message;
}

TEST(ColumnExists, ExactNamesOnly) {
  TempDir dir;
  auto db = NewDatabase(dir.Join("zumi.db"));
  ASSERT_FALSE(db.err);
  auto conn = db.value->Acquire();
  ASSERT_FALSE(conn.err);
  struct Case {
    const char* table;
    const char* column;
    bool want;
  };
  // Matching is exact and case-sensitive. Table names holding quotes and SQL text report false
  // without error, and the last check shows sessions still exists.
  const Case cases[] = {
      {"messages", "interrupted", true},
      {"messages", "Interrupted", false},
      {"messages", "token_usage", false},
      {"no_such_table", "id", false},
      {"sessions'); DROP TABLE sessions; --", "id", false},
      {"sessions\"); DROP TABLE sessions; --", "id", false},
  };
  for (const auto& c : cases) {
    auto got = ColumnExists(*conn.value, c.table, c.column);
    ASSERT_FALSE(got.err) << got.err.message;
    EXPECT_EQ(got.value, c.want) << c.table << "." << c.column;
  }
  EXPECT_TRUE(ColumnExists(*conn.value, "sessions", "id").value);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masks to permission bits plus the setuid, setgid and sticky bits, so any of those set would
  // also fail the comparison.
  return st.st_mode & 07777;
}

// Every conversation is in these files: only their owner may read them, also
// when the umask would allow more and when an older version left them open.
TEST(Database, FilesAreForTheOwnerOnly) {
  TempDir dir;
  // Umask 022 would let group and others read new files, so owner-only modes must come from the
  // code under test; the umask is restored at the end.
  const mode_t old_umask = ::umask(022);
  const std::string path = dir.Join("home/data/zumi.db");
  {
    auto db = NewDatabase(path);
    ASSERT_FALSE(db.err) << db.err.message;
    auto wrote = db.value->Exec(
        "INSERT INTO sessions(id, title, created_at, updated_at) VALUES('s', 't', 1, 1)");
    ASSERT_FALSE(wrote.err) << wrote.err.message;
    EXPECT_EQ(ModeOf(dir.Join("home/data")), 0700u);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
    EXPECT_EQ(ModeOf(path + "-shm"), 0600u);
    db.value->Close();
  }
  // All three files are loosened to 0644; reopening must bring the main file back to 0600.
  for (const char* f : {"", "-wal", "-shm"}) ::chmod((path + f).c_str(), 0644);
  auto again = NewDatabase(path);
  ASSERT_FALSE(again.err) << again.err.message;
  EXPECT_EQ(ModeOf(path), 0600u);
  again.value->Close();
  ::umask(old_umask);
}

// ---- The journal kept between openings ----

// Runs `body` in a child process (a program run of its own, with its own
// SQLite state); its exit status, or -1 when it did not exit.
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it runs no atexit handlers and flushes none of the stdio
  // buffers copied from the parent.
  if (pid == 0) ::_exit(body());
  int status = 0;
  // A fork failure, a failed wait or death by a signal all give -1, which no body returns, so a
  // caller's check for 0 fails.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Adds session `id` and closes, as one run of the program does; 0 on success.
int AddSessionAndClose(const std::string& path, const std::string& id) {
  // The distinct codes 2, 3 and 4 tell which step failed.
  auto db = NewDatabase(path);
  if (db.err) return 2;
  auto wrote = db.value->Exec(
      "INSERT INTO sessions(id, title, created_at, updated_at) VALUES(?, 't', 1, 1)", id);
  if (wrote.err) return 3;
  return db.value->Close() ? 4 : 0;
}

std::vector<std::string> SessionIds(Database& db) {
  auto conn = db.Acquire();
  EXPECT_FALSE(conn.err) << conn.err.message;
  if (conn.err) return {};
  return Strings(*conn.value, "SELECT id FROM sessions ORDER BY id");
}

// A closed database leaves its journal beside the file, uncopied; every
// later run reads it back and finds all that the earlier runs stored.
TEST(Database, RunsFindWhatEarlierRunsLeftInTheJournal) {
  TempDir dir;
  const std::string path = dir.Join("data/zumi.db");
  for (const char* id : {"a", "b", "c"}) {
    // Each id is added by its own child, like one program run, and after each the -wal file must
    // still be there and non-empty.
    ASSERT_EQ(InChild([&] { return AddSessionAndClose(path, id); }), 0) << id;
    struct stat wal {};
    ASSERT_EQ(::stat((path + "-wal").c_str(), &wal), 0) << "no journal left after " << id;
    EXPECT_GT(wal.st_size, 0) << id;
  }
  auto db = NewDatabase(path);
  ASSERT_FALSE(db.err) << db.err.message;
  EXPECT_EQ(SessionIds(*db.value), (std::vector<std::string>{"a", "b", "c"}));
  auto conn = db.value->Acquire();
  ASSERT_FALSE(conn.err);
  EXPECT_EQ(One(*conn.value, "PRAGMA integrity_check"), "ok");
  // The lease goes back to the pool before Close, so no connection is still lent out.
  conn.value = Conn();
  EXPECT_FALSE(db.value->Close());
}

// A process that keeps the database open sees what other processes store
// and close meanwhile, and they see what it stored.
TEST(Database, OpenProcessesSeeEachOthersWrites) {
  TempDir dir;
  const std::string path = dir.Join("data/zumi.db");
  ASSERT_EQ(InChild([&] { return AddSessionAndClose(path, "first"); }), 0);
  // go carries bytes from the parent to the holder, and done carries them from the holder to the
  // parent.
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  // The long-lived process: opens, waits for the others, then answers on its
  // exit status what it saw and stores its own session.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(go[1]);
    ::close(done[0]);
    auto db = NewDatabase(path);
    // Each exit code from 2 to 7 marks the step in the holder that failed.
    if (db.err || SessionIds(*db.value) != std::vector<std::string>{"first"}) ::_exit(2);
    char byte = 'r';
    // Tells the parent the database is open, then blocks until the parent's child has stored
    // "second".
    if (::write(done[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
    if (SessionIds(*db.value) != std::vector<std::string>{"first", "second"}) ::_exit(4);
    if (db.value
            ->Exec("INSERT INTO sessions(id, title, created_at, updated_at) "
                   "VALUES('third', 't', 1, 1)")
            .err) {
      ::_exit(5);
    }
    // The second read waits for end of file, which comes only when the parent closes go[1] after
    // its last child. This keeps the holder open through that check.
    if (::write(done[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 0) ::_exit(6);
    ::_exit(db.value->Close() ? 7 : 0);
  }
  ::close(go[0]);
  ::close(done[1]);
  char byte = 0;
  ASSERT_EQ(::read(done[0], &byte, 1), 1);  // the holder has the database open
  ASSERT_EQ(InChild([&] { return AddSessionAndClose(path, "second"); }), 0);
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  ASSERT_EQ(::read(done[0], &byte, 1), 1);  // the holder has stored its session
  // A run that starts while the holder still has the database open.
  EXPECT_EQ(InChild([&] {
              auto db = NewDatabase(path);
              if (db.err) return 2;
              const bool all =
                  SessionIds(*db.value) == std::vector<std::string>{"first", "second", "third"};
              // 3 means Close failed and 4 means the ids differed.
              return db.value->Close() ? 3 : all ? 0 : 4;
            }),
            0);
  ::close(go[1]);
  int status = 0;
  // Reaps the holder; exit status 0 means every one of its steps passed.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "holder status " << status;
  ::close(done[0]);
}

// The journal is copied into the file as it grows: a database written for
// long keeps a journal of bounded size (each run of the program reads all of
// it back).
TEST(Database, TheJournalStaysBounded) {
  TempDir dir;
  const std::string path = dir.Join("data/zumi.db");
  auto db = NewDatabase(path);
  ASSERT_FALSE(db.err) << db.err.message;
  const std::string text(3000, 'x');
  // 4000 rows of 3000-byte titles, with each Exec its own commit, write roughly 12 MB.
  constexpr int kRows = 4000;  // some 12 MB of pages, one commit each
  for (int i = 0; i < kRows; ++i) {
    auto wrote =
        db.value->Exec("INSERT INTO sessions(id, title, created_at, updated_at) VALUES(?, ?, 1, 1)",
                       "s" + std::to_string(i), text);
    ASSERT_FALSE(wrote.err) << wrote.err.message;
  }
  EXPECT_FALSE(db.value->Close());
  struct stat wal {
  }, main{};
  ASSERT_EQ(::stat((path + "-wal").c_str(), &wal), 0);
  ASSERT_EQ(::stat(path.c_str(), &main), 0);
  // The journal must stay under 6 MiB while the main file exceeds 8 MiB, which holds only if pages
  // were copied from the journal into the file along the way.
  EXPECT_LT(wal.st_size, 6 << 20);
  EXPECT_GT(main.st_size, 8 << 20) << "the journal was never copied into the file";
}

TEST(Database, IdentifiersAndMillisecondTimes) {
  const std::string a = NewID("ses"), b = NewID("ses");
  EXPECT_EQ(a.substr(0, 4), "ses_");
  // "ses_" plus 24 lowercase hex characters makes 28 in all.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 4), std::string::npos) << a;
  EXPECT_EQ(a.size(), 28u);
  EXPECT_NE(a, b);
  const int64_t now = util::NowMillis();
  const int64_t secs = static_cast<int64_t>(std::time(nullptr));
  // Up to 2 seconds apart, allowing for a second boundary between the two reads.
  EXPECT_LE(std::llabs(now / 1000 - secs), 2);
}

}  // namespace
}  // namespace zumi::db
