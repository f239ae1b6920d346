/*
 * Implements the statement and connection wrappers over the SQLite C API. Connection::Prepare
 * hands out Statements that either point at a cache slot's in_use flag or own a one-off handle.
 * Statement::Release returns the first kind to the cache by resetting it and clearing that flag,
 * and it finalizes the second kind. Every failure becomes an Error through SqliteError, which
 * keeps SQLite's message and sets a full disk apart from other failures.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <utility>

// The header of the SQLite that cmake/sqlite.cmake builds: releases before
// 3.51.3 have the journal's reset race, which can lose commits or corrupt
// the file when processes share it.
static_assert(SQLITE_VERSION_NUMBER >= 3051003, "an SQLite without the journal reset fix");

namespace zumi::db {

namespace {

// SQLite's words for a failure, of kind kNoSpace when the disk is full.
Error SqliteError(int rc, const char* message) {
  // Extended result codes are turned on at open, so the low byte is masked to get the primary
  // code. SQLITE_FULL and any of its extended forms map to kNoSpace.
  return Error((rc & 0xff) == SQLITE_FULL ? ErrorKind::kNoSpace : ErrorKind::kIO, message);
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)) {}

// The statement this one held is released first, either back to its cache or finalized, before
// taking over the other's. The source is left empty, so its destructor does nothing.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
  }
  return *this;
}

Statement::~Statement() { Release(); }

void Statement::Release() {
  if (stmt_ == nullptr) return;
  // A cached statement is reset and unbound rather than finalized. Its slot is then marked free,
  // so the next Prepare of the same text reuses it.
  if (in_use_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

Error Statement::CodeError(int rc) const {
  // The connection's message belongs to the latest call on it, which is ours;
  // fall back to the code's generic text when the connection has none.
  const char* msg = sqlite3_errmsg(sqlite3_db_handle(stmt_));
  if (msg == nullptr || *msg == '\0') msg = sqlite3_errstr(rc);
  return SqliteError(rc, msg);
}

Error Statement::BindOne(int index, std::string_view value) {
  // SQLITE_TRANSIENT is SQLite's own cast of -1 to a destructor: asks for a copy.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                               SQLITE_TRANSIENT,  // NOLINT(performance-no-int-to-ptr)
                               SQLITE_UTF8);
  return rc == SQLITE_OK ? Error() : CodeError(rc);
}

Error Statement::BindOne(int index, const char* value) {
  // A null pointer binds SQL NULL instead of being read as text.
  if (value == nullptr) return BindOne(index, nullptr);
  return BindOne(index, std::string_view(value));
}

Error Statement::BindOne(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  return rc == SQLITE_OK ? Error() : CodeError(rc);
}

Error Statement::BindOne(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  return rc == SQLITE_OK ? Error() : CodeError(rc);
}

Error Statement::BindOne(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  return rc == SQLITE_OK ? Error() : CodeError(rc);
}

Result<bool> Statement::Step() {
  // A default-constructed or moved-from statement fails here rather than reaching SQLite.
  if (stmt_ == nullptr) return Result<bool>::Fail("statement is not prepared");
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return {true, {}};
  if (rc == SQLITE_DONE) return {false, {}};
  return Result<bool>::Fail(CodeError(rc));
}

Error Statement::Run() {
  for (;;) {
    auto r = Step();
    if (r.err) return r.err;
    if (!r.value) return {};
  }
}

std::string Statement::Text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  if (p == nullptr) return {};
  // The byte count is read after the text pointer, so the length matches the UTF-8 form just
  // fetched. Text with embedded NUL bytes is kept whole.
  int n = sqlite3_column_bytes(stmt_, column);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

int64_t Statement::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::Double(int column) const { return sqlite3_column_double(stmt_, column); }

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite may return a handle even when opening fails. That handle carries the error message and
  // is closed here; closing a null handle does nothing.
  if (rc != SQLITE_OK) {
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return Result<std::unique_ptr<Connection>>::Fail(Error(ErrorKind::kIO, msg));
  }
  sqlite3_extended_result_codes(raw, 1);
  return {std::unique_ptr<Connection>(new Connection(raw)), {}};
}

Connection::~Connection() { Close(); }

Error Connection::Close() {
  if (db_ == nullptr) return {};
  // Cached statements are finalized first, because a close with statements still open would fail.
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
  Error err;
  if (sqlite3_close(db_) != SQLITE_OK) {
    err = LastError();
    // Statements prepared outside the cache are still alive somewhere: let
    // SQLite finish the close when they are finalized.
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  return err;
}

Error Connection::Exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error err = SqliteError(rc, msg != nullptr ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return err;
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  // TextHash together with std::equal_to<> lets the string_view be looked up without building a
  // std::string.
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return {Statement(it->second.stmt, &it->second.in_use), {}};
  }
  sqlite3_stmt* stmt = nullptr;
  // A text is added to the cache only if it is not cached yet, and only while fewer than 64 are
  // held. Example: a nested query of the same text finds its slot in use, so it prepares a one-off
  // without the persistent hint, and that one is finalized on release.
  const bool cache = it == cache_.end() && cache_.size() < kMaxCachedStatements;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Result<Statement>::Fail(LastError());
  }
  // SQLite reports success with no statement when the text holds only whitespace or comments.
  if (stmt == nullptr) return Result<Statement>::Fail("empty statement");
  if (!cache) return {Statement(stmt, nullptr), {}};
  auto& slot = cache_.emplace(std::string(sql), CachedStatement{stmt, true}).first->second;
  return {Statement(stmt, &slot.in_use), {}};
}

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

// SQLite leaves autocommit mode while a BEGIN is open, so zero means a transaction is active.
bool Connection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Error Connection::LastError() const {
  const char* msg = sqlite3_errmsg(db_);
  return SqliteError(sqlite3_extended_errcode(db_),
                     msg != nullptr && *msg != '\0' ? msg : "unknown database error");
}

}  // namespace zumi::db
