// A thin RAII layer over the SQLite C API: one connection, and the prepared
// statements it caches. Errors carry SQLite's own message ("database is
// locked", "FOREIGN KEY constraint failed").
//
// A connection is used by one thread at a time; the pool in database.h hands
// connections out so that this holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zumi::db {

// A prepared statement borrowed from its connection. Binds are positional
// ("?" number 1, 2, …). On destruction the statement is reset and its binds
// cleared (a cached statement goes back to its connection's cache, a
// one-off statement is finalized), so that no read stays open past its use.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds the values to the positions 1..n in order. Accepted: text
  // (std::string, std::string_view, const char*), integers, bool (1 or 0),
  // double, nullptr (NULL) and std::optional of these (empty: NULL).
  template <class... Args>
  Error Bind(const Args&... args) {
    int index = 0;
    Error err;
    ((err ? void() : void(err = BindOne(++index, args))), ...);
    return err;
  }

  // Advances to the next result row: true when a row is available, false
  // when the statement is done.
  Result<bool> Step();

  // Steps until done, ignoring rows (for INSERT, UPDATE, DELETE).
  Error Run();

  // Reads of the current row; NULL reads as "" or 0.
  std::string Text(int column) const;
  int64_t Int64(int column) const;
  double Double(int column) const;
  bool IsNull(int column) const;
  int ColumnCount() const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}

  Error BindOne(int index, std::string_view value);
  Error BindOne(int index, const std::string& value) {
    return BindOne(index, std::string_view(value));
  }
  Error BindOne(int index, const char* value);
  Error BindOne(int index, int64_t value);
  Error BindOne(int index, double value);
  Error BindOne(int index, std::nullptr_t);
  Error BindOne(int index, bool value) { return BindOne(index, int64_t{value ? 1 : 0}); }
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  Error BindOne(int index, T value) {
    return BindOne(index, static_cast<int64_t>(value));
  }
  template <class T>
  Error BindOne(int index, const std::optional<T>& value) {
    return value ? BindOne(index, *value) : BindOne(index, nullptr);
  }
  Error CodeError(int rc) const;
  void Release();

  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache slot's flag; null for a one-off statement
};

// One open connection to a database file.
class Connection {
 public:
  // Opens `path` read-write, creating the file when missing, in serialized
  // threading mode with extended result codes on. The path is passed as is.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Finalizes the cached statements and closes; the error of the close, if
  // any. Later calls do nothing.
  Error Close();

  // Runs one or more statements separated by ";", ignoring result rows.
  Error Exec(const std::string& sql);

  // Runs one statement with `args` bound and steps it to the end.
  template <class... Args>
  Error Run(std::string_view sql, const Args&... args) {
    auto st = Prepare(sql);
    if (st.err) return st.err;
    if (Error err = st.value.Bind(args...)) return err;
    return st.value.Run();
  }

  // A prepared statement for `sql`. Statements are cached per connection and
  // reused; when the cached one is still in use (a nested query of the same
  // text) a one-off statement is prepared instead.
  Result<Statement> Prepare(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // True while a transaction is open on this connection.
  bool InTransaction() const;
  // SQLite's message for the last failure on this connection.
  Error LastError() const;

  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  static constexpr size_t kMaxCachedStatements = 64;

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>>
      cache_;  // nodes stay put: Statement points at in_use
};

}  // namespace zumi::db
