#include "db/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "util/file.h"
#include "util/path.h"

namespace zumi::db {
namespace {

// The first setting of every connection: from here on, a step that finds
// the file locked by another connection or process (one that is creating the
// same new file, too) waits up to five seconds instead of failing at once.
Error SetBusyTimeout(Connection& conn) {
  if (Error err = conn.Exec("PRAGMA busy_timeout=5000")) return Wrap("set busy_timeout", err);
  return {};
}

// The other settings every pooled connection runs with, in this order.
Error ApplyConnectionSettings(Connection& conn) {
  if (Error err = conn.Exec("PRAGMA foreign_keys=ON")) return Wrap("enable foreign keys", err);
  // With the write-ahead journal, a commit is written to the journal file
  // before it returns and survives the end of the process at any moment; only
  // checkpoints and Database::Close wait for the disk. A power cut or a crash
  // of the machine can lose the commits of a database still open since its
  // last checkpoint, never the file's consistency.
  if (Error err = conn.Exec("PRAGMA synchronous=NORMAL")) return Wrap("set synchronous", err);
  // The journal outlives the connection: closing neither copies it into the
  // database nor deletes it, work that cost every short run three syncs and
  // two unlinks. The next connection reads it back; the writes that make it
  // long enough copy it over as they go (the automatic checkpoint).
  // A checkpoint that starts the journal over cuts it back to this size, so
  // that one large commit does not leave a large file behind for good.
  if (Error err = conn.Exec("PRAGMA journal_size_limit=4194304")) {
    return Wrap("set journal size limit", err);
  }
  if (sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
    return Wrap("keep the journal on close", conn.LastError());
  }
  int persist = 1;
  if (sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist) != SQLITE_OK) {
    return Wrap("keep the journal on close", conn.LastError());
  }
  return {};
}

// Turns on the write-ahead journal. On a file not yet in that mode this
// turns a read lock into a write lock, which SQLite does not wait for (two
// connections waiting so would wait for each other forever): of processes
// creating one new file at once, the ones that lose try again, as long as
// the busy time-out.
Error EnableWal(Connection& conn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  for (;;) {
    Error err = conn.Exec("PRAGMA journal_mode=WAL");
    if (!err || (sqlite3_errcode(conn.raw()) & 0xff) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() > deadline) {
      return err ? Wrap("enable WAL", err) : err;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A new connection to `path` with the settings above.
Result<std::unique_ptr<Connection>> OpenConnection(const std::string& path) {
  auto opened = Connection::Open(path);
  if (opened.err) return opened;
  Error err = SetBusyTimeout(*opened.value);
  if (!err) err = ApplyConnectionSettings(*opened.value);
  if (err) return Result<std::unique_ptr<Connection>>::Fail(err);
  return opened;
}

// Waits until every commit in the journal is on the disk, so that what a
// closed database held survives a power cut too: the data of the journal file
// alone (its name is in the folder since the journal was made), synced
// through the descriptor SQLite holds for `conn`. A descriptor of our own on
// any of the database's files would, once closed, drop every lock this
// process holds on that file (POSIX locks belong to the process), and other
// processes would then write as if it were not there.
Error SyncJournal(Connection& conn, const std::string& db_path) {
  sqlite3_file* journal = nullptr;
  auto journal_of = [&]() -> Error {
    if (sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) !=
        SQLITE_OK) {
      return Wrap("sync journal", conn.LastError());
    }
    return {};
  };
  if (Error err = journal_of()) return err;
  if (journal == nullptr || journal->pMethods == nullptr) {
    // A connection opens the journal with its first read.
    if (Error err = conn.Exec("PRAGMA schema_version")) return Wrap("sync journal", err);
    if (Error err = journal_of()) return err;
    if (journal == nullptr || journal->pMethods == nullptr)
      return {};  // no journal: nothing to sync
  }
  const int rc = journal->pMethods->xSync(journal, SQLITE_SYNC_NORMAL | SQLITE_SYNC_DATAONLY);
  if (rc != SQLITE_OK) {
    return Error(ErrorKind::kIO, "sync " + db_path + "-wal: " + sqlite3_errstr(rc));
  }
  return {};
}

}  // namespace

// ---- Conn ----

Conn::Conn(Conn&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), conn_(std::move(other.conn_)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    GiveBack();
    db_ = std::exchange(other.db_, nullptr);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Conn::~Conn() { GiveBack(); }

void Conn::GiveBack() {
  if (conn_ == nullptr) return;
  if (db_ != nullptr) {
    db_->Put(std::move(conn_));
  }
  conn_.reset();
  db_ = nullptr;
}

// ---- Tx ----

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (conn_) Rollback();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Tx::~Tx() {
  if (conn_) Rollback();
}

Error Tx::Commit() {
  if (!conn_) return Error("transaction has already been committed or rolled back");
  Error err = conn_->Exec("COMMIT");
  if (err) {
    Rollback();
    return err;
  }
  conn_ = Conn();
  return {};
}

Error Tx::Rollback() {
  if (!conn_) return Error("transaction has already been committed or rolled back");
  Error err;
  // A failed COMMIT or a statement error may already have ended the
  // transaction; only an open one needs the ROLLBACK.
  if (conn_->InTransaction()) err = conn_->Exec("ROLLBACK");
  conn_ = Conn();  // a connection still inside a transaction is closed, not pooled
  return err;
}

// ---- Database ----

Database::~Database() { Close(); }

Error Database::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  bool was_open = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    was_open = !closed_;
    closed_ = true;
    idle.swap(idle_);
  }
  Error first;
  if (was_open) {
    // Any connection's journal file reaches every commit; with every
    // connection lent, one opened for this (SQLite keeps the process's locks
    // when it closes).
    std::unique_ptr<Connection> extra;
    Connection* conn = idle.empty() ? nullptr : idle.front().get();
    if (conn == nullptr) {
      auto opened = OpenConnection(path_);
      if (opened.err) first = opened.err;
      extra = std::move(opened.value);
      conn = extra.get();
    }
    if (conn != nullptr) first = SyncJournal(*conn, path_);
  }
  for (auto& conn : idle) {
    Error err = conn->Close();
    if (err && !first) first = err;
  }
  return first;
}

Result<Conn> Database::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Result<Conn>::Fail("sql: database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return {Conn(this, std::move(conn)), {}};
    }
  }
  auto opened = OpenConnection(path_);
  if (opened.err) return Result<Conn>::Fail(opened.err);
  return {Conn(this, std::move(opened.value)), {}};
}

void Database::Put(std::unique_ptr<Connection> conn) {
  bool closed = false;
  if (!conn->InTransaction()) {
    std::lock_guard<std::mutex> lock(mu_);
    closed = closed_;
    if (!closed_ && idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  // Lent while the database closed: its commits reach the disk as Close's did.
  if (closed) (void)SyncJournal(*conn, path_);
  conn->Close();
}

void Database::CloseIdle(size_t keep) {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The oldest first in idle_: Acquire lends from the back.
    const size_t extra = idle_.size() > keep ? idle_.size() - keep : 0;
    closing.assign(std::make_move_iterator(idle_.begin()),
                   std::make_move_iterator(idle_.begin() + static_cast<std::ptrdiff_t>(extra)));
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(extra));
  }
  for (auto& conn : closing) conn->Close();  // outside the lock: a close may take a while
}

Result<Tx> Database::Begin() {
  auto conn = Acquire();
  if (conn.err) return Result<Tx>::Fail(conn.err);
  if (Error err = conn.value->Exec("BEGIN IMMEDIATE")) return Result<Tx>::Fail(err);
  return {Tx(std::move(conn.value)), {}};
}

namespace {

// The single integer a "PRAGMA <name>" answers.
Result<int64_t> PragmaValue(Connection& conn, const std::string& name) {
  auto st = conn.Prepare("PRAGMA " + name);
  if (st.err) return Result<int64_t>::Fail(st.err);
  auto row = st.value.Step();
  if (row.err) return Result<int64_t>::Fail(row.err);
  return {row.value ? st.value.Int64(0) : 0, {}};
}

}  // namespace

Error Database::TruncateJournal() {
  auto conn = Acquire();
  if (conn.err) return conn.err;
  // A reader of the journal makes the checkpoint wait for it: not worth
  // holding up the writer that asked, the next checkpoint cuts it instead.
  sqlite3_busy_timeout(conn.value->raw(), 0);
  Error err = conn.value->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  Error restored = SetBusyTimeout(*conn.value);
  if (restored) return restored;  // a connection without its time-out is not pooled
  return err;
}

Error Database::ReclaimFreeSpace() {
  auto conn = Acquire();
  if (conn.err) return conn.err;
  Connection& c = *conn.value;
  // The counts first: reading them reads the file's header, which the mode
  // is then taken from (not from what this connection saw last).
  auto free_pages = PragmaValue(c, "freelist_count");
  if (free_pages.err) return Wrap("reclaim free space", free_pages.err);
  auto pages = PragmaValue(c, "page_count");
  if (pages.err) return Wrap("reclaim free space", pages.err);
  if (free_pages.value == 0) return {};
  auto mode = PragmaValue(c, "auto_vacuum");
  if (mode.err) return Wrap("reclaim free space", mode.err);
  constexpr int64_t kIncremental = 2;
  if (mode.value == kIncremental) {
    Error err = c.Exec("PRAGMA incremental_vacuum");
    return err ? Wrap("reclaim free space", err) : Error();
  }
  if (free_pages.value < kMinFreePagesToSwitch || free_pages.value * 4 < pages.value) return {};
  Error err = c.Exec("PRAGMA auto_vacuum=INCREMENTAL");
  if (!err) err = c.Exec("VACUUM");
  if (!err) err = RebuildMessageSearch(c);
  return err ? Wrap("reclaim free space", err) : Error();
}

namespace {

// Every conversation is in the database: it and its side files are for the
// owner's eyes only. SQLite creates them 0600 (and the side files with the
// database's mode); files that an older version left open to others are
// narrowed here, by path: a descriptor of ours, once closed, would drop the
// locks other connections of this process hold on the file.
Error MakePrivate(const std::string& path) {
  for (const char* side : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + side;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) {
      continue;  // missing, not a file (SQLite says so in its words), or private
    }
    if (::chmod(file.c_str(), 0600) != 0) return util::PathError("chmod", file, errno);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Database>> NewDatabase(const std::string& path) {
  using R = Result<std::shared_ptr<Database>>;
  if (Error err = util::MkdirAll(util::DirName(path), 0700))
    return R::Fail(Wrap("create db dir", err));
  if (Error err = MakePrivate(path)) return R::Fail(Wrap("open db", err));

  auto opened = Connection::Open(path);
  if (opened.err) return R::Fail(Wrap("open db", opened.err));
  // On any failure below the connection closes with `conn`.
  std::unique_ptr<Connection> conn = std::move(opened.value);

  // The busy time-out before anything else: two processes that create the
  // same new file at once then wait for each other.
  if (Error err = SetBusyTimeout(*conn)) return R::Fail(err);
  // Only a new, empty file takes it here (before the journal mode writes the
  // first page): the space of deleted sessions can then be given back
  // without rewriting the file. Older files switch in ReclaimFreeSpace.
  // A failure here (a file that is no database) shows again, in the words of
  // the next step.
  (void)conn->Exec("PRAGMA auto_vacuum=INCREMENTAL");
  if (Error err = EnableWal(*conn)) return R::Fail(err);
  if (Error err = ApplyConnectionSettings(*conn)) return R::Fail(err);
  if (Error err = CreateTables(*conn)) return R::Fail(Wrap("create tables", err));
  if (Error err = MigrateSchema(*conn)) return R::Fail(Wrap("schema migration", err));
  if (Error err = CreateMessageSearch(*conn)) return R::Fail(Wrap("create message search", err));

  std::shared_ptr<Database> db(new Database(path));
  db->Put(std::move(conn));
  return {std::move(db), {}};
}

}  // namespace zumi::db
