// The session database: one SQLite file reached through a small pool of
// connections, its schema and the conventions every stored record shares
// (identifiers from NewID, times as Unix milliseconds from NowMillis).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "util/error.h"
#include "util/id.h"

namespace zumi::db {

using util::NewID;

class Database;

// A connection lent by the pool for the holder's exclusive use; it goes back
// to the pool when the lease ends. A connection that is still inside a
// transaction then, or whose database was closed meanwhile, is closed instead.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  friend class Database;
  Conn(Database* db, std::unique_ptr<Connection> conn) : db_(db), conn_(std::move(conn)) {}
  void GiveBack();

  Database* db_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

// A write transaction holding one pooled connection from BEGIN to COMMIT or
// ROLLBACK, so two threads never share one. Ending the object without Commit
// rolls back.
class Tx {
 public:
  Tx() = default;
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  Connection& conn() const { return *conn_; }

  // Commits. On failure the transaction is rolled back and the commit's
  // error returned.
  Error Commit();
  Error Rollback();

 private:
  friend class Database;
  explicit Tx(Conn conn) : conn_(std::move(conn)) {}

  Conn conn_;
};

// An open database. Safe to use from several threads at once; every
// connection it opens runs with "PRAGMA busy_timeout=5000" and
// "PRAGMA foreign_keys=ON".
class Database {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Waits until every commit is on the disk (the journal file synced), then
  // closes every idle connection now and every lent one when it comes back;
  // later leases fail. The journal stays beside the file for the next opening.
  // Returns the first error, if any.
  Error Close();

  // Lends an idle connection, opening a new one when none is idle.
  Result<Conn> Acquire();

  // Starts a write transaction with "BEGIN IMMEDIATE": the write lock is
  // taken (waiting up to the busy time-out) at the start rather than midway,
  // where a reader turning writer could only fail.
  Result<Tx> Begin();

  // Runs one statement with `args` bound on a lent connection; the number of
  // rows it changed.
  template <class... Args>
  Result<int64_t> Exec(std::string_view sql, const Args&... args) {
    auto conn = Acquire();
    if (conn.err) return Result<int64_t>::Fail(conn.err);
    if (Error err = conn.value->Run(sql, args...)) return Result<int64_t>::Fail(err);
    return {conn.value->Changes(), {}};
  }

  const std::string& path() const { return path_; }

  // Closes the idle connections beyond the newest `keep`: what a burst of
  // requests left open, each with its own page cache.
  void CloseIdle(size_t keep);

  // Cuts the journal file back to nothing once a large commit has been
  // copied into the database (the journal otherwise keeps the size of the
  // largest commit until the next writer starts over). Gives up at once,
  // leaving the journal for later, while another connection reads from it.
  Error TruncateJournal();

  // Gives the pages that deletes freed back to the file system. A file in
  // incremental vacuum mode (every file made since that mode exists) frees
  // them in place; an older file is switched to that mode by one VACUUM,
  // once its free pages pass a quarter of it (and at least
  // kMinFreePagesToSwitch), which holds the write lock for a moment and
  // rebuilds the message word index (VACUUM may renumber rows).
  Error ReclaimFreeSpace();
  static constexpr int64_t kMinFreePagesToSwitch = 256;

 private:
  friend class Conn;
  friend Result<std::shared_ptr<Database>> NewDatabase(const std::string& path);
  explicit Database(std::string path) : path_(std::move(path)) {}
  void Put(std::unique_ptr<Connection> conn);

  // Idle connections kept open beyond this are closed when they come back.
  // A server answers each client connection on a thread of its own: a pool
  // smaller than the threads that hold a connection at once would open and
  // close one for nearly every request of a burst (CloseIdle trims it after).
  static constexpr size_t kMaxIdle = 64;

  const std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  bool closed_ = false;
};

// Opens or creates the database at `path` (creating its folder), turns on the
// write-ahead journal (kept between openings: closing does not copy it into
// the file), creates the schema and runs the migrations. The busy time-out is
// set before anything else, so that processes opening one file at once, even
// a new one, wait for each other instead of failing. Files are opened by
// SQLite only: a descriptor of ours, once closed, would drop the locks that
// other connections of this process hold on the file. Errors:
// the step followed by the cause: "create db dir: <cause>", "open db: …",
// "enable WAL: …", "set busy_timeout: …", "enable foreign keys: …",
// "create tables: …", "schema migration: …".
Result<std::shared_ptr<Database>> NewDatabase(const std::string& path);

// The schema script: thirteen tables and their indexes, all "IF NOT EXISTS".
// On a database from before sessions.workspace_id or
// episodic_memory.session_id existed, the index on that column is left to
// MigrateSchema, which adds the column first.
Error CreateTables(Connection& conn);

// Adds the columns older databases lack: eleven fixed (table, column)
// entries, each checked with ColumnExists and added when missing. Errors:
// "check column <table>.<column>: <cause>", "migrate <table>.<column>: <cause>". Foreign-key
// enforcement is off on `conn` while they run (SQLite refuses to add a REFERENCES column with a
// non-NULL default otherwise) and on again afterwards. The additions are one write transaction
// that checks again under the lock, so that processes upgrading one file at once add each
// column once; an up-to-date file is only read.
Error MigrateSchema(Connection& conn);

// Whether `table` has a column named exactly `column` (case-sensitive); a
// table that does not exist has none.
Result<bool> ColumnExists(Connection& conn, std::string_view table, std::string_view column);

// Creates the word index of message texts, and its triggers, when the file
// lacks it, indexing the messages already stored; in one write transaction
// that checks again under the lock.
Error CreateMessageSearch(Connection& conn);

// Indexes every message text again, from the messages table.
Error RebuildMessageSearch(Connection& conn);

// Every column name of `table` in table order, from one "PRAGMA table_info"
// read; empty for a table that does not exist.
Result<std::vector<std::string>> ColumnNames(Connection& conn, std::string_view table);

}  // namespace zumi::db
