// A store over a fresh database file in a temporary folder, with a plain
// connection of the test's own for looking at (or spoiling) the stored rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "session/store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zumi::session {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::NewDatabase(dir_.Join("data/zumi.db"));
    ASSERT_FALSE(opened.err) << opened.err.message;
    db_ = opened.value;
    store_ = std::make_unique<SQLiteSessionStore>(db_);
    auto raw = db::Connection::Open(dir_.Join("data/zumi.db"));
    ASSERT_FALSE(raw.err) << raw.err.message;
    raw_ = std::move(raw.value);
    ASSERT_FALSE(raw_->Exec("PRAGMA busy_timeout=5000"));
  }
  void TearDown() override {
    store_.reset();
    if (db_) {
      EXPECT_FALSE(db_->Close());
    }
  }

  // Runs SQL on the test's own connection.
  void Sql(const std::string& sql) { ASSERT_FALSE(raw_->Exec(sql)) << sql; }

  // The first column of every row of `sql`; NULL reads as "NULL".
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto st = raw_->Prepare(sql);
    EXPECT_FALSE(st.err) << sql << ": " << st.err.message;
    if (st.err) return out;
    for (;;) {
      auto row = st.value.Step();
      EXPECT_FALSE(row.err) << row.err.message;
      if (row.err || !row.value) break;
      out.push_back(st.value.IsNull(0) ? "NULL" : st.value.Text(0));
    }
    return out;
  }
  std::string One(const std::string& sql) {
    auto v = Column(sql);
    return v.empty() ? "<no row>" : v[0];
  }

  Session MustCreate(const std::optional<ModelRef>& model = std::nullopt,
                     const std::string& workspace = "") {
    auto s = store_->Create("zumi-cli", model, workspace);
    EXPECT_TRUE(s.err.message.empty());
    return s.value;
  }

  testing::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<SQLiteSessionStore> store_;
  std::unique_ptr<db::Connection> raw_;
};

// Whether `s` has the form `shape`: '9' stands for a decimal digit, 'h' for a
// lowercase hexadecimal digit, '+' for "+" or "-", anything else for itself.
inline bool Shaped(const std::string& s, const std::string& shape) {
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (shape[i]) {
      case '9':
        if (c < '0' || c > '9') return false;
        break;
      case 'h':
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        break;
      case '+':
        if (c != '+' && c != '-') return false;
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

inline StoredToolCall Call(const std::string& id, const std::string& name,
                         const std::string& state = kToolCallPending) {
  return StoredToolCall{id, "function", {name, R"({"path":"a.txt"})"}, state};
}

}  // namespace zumi::session
