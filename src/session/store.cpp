// The session half of SQLiteSessionStore.
#include "session/store.h"

#include <chrono>
#include <utility>

#include "session/store_internal.h"
#include "session/stored_json.h"
#include "util/clock.h"
#include "util/id.h"
#include "util/log.h"

namespace zumi::session {
namespace {

constexpr const char* kSessionColumns =
    "SELECT id, title, COALESCE(agent, ''), COALESCE(model, ''), status, "
    "COALESCE(parent_id, ''), COALESCE(workspace_id, ''), created_at, updated_at FROM sessions";

// A row of kSessionColumns. A model text that is empty or does not decode
// gives a session without a model.
Session ReadSession(const db::Statement& st) {
  Session s;
  s.id = st.Text(0);
  s.title = st.Text(1);
  s.agent = st.Text(2);
  if (std::string model = st.Text(3); !model.empty()) internal::DecodeModelRefText(model, s.model);
  s.status = st.Text(4);
  s.parent_id = st.Text(5);
  s.workspace_id = st.Text(6);
  s.created_at = st.Int64(7);
  s.updated_at = st.Int64(8);
  return s;
}

}  // namespace

std::string internal::EncodeModel(const std::optional<ModelRef>& model) {
  return model ? util::EncodeJson(ToJson(*model)) : std::string();
}

SQLiteSessionStore::SQLiteSessionStore(std::shared_ptr<db::Database> d) : d_(std::move(d)) {}

std::optional<Session> SQLiteSessionStore::Create(const std::string& agent,
                                                  const std::optional<ModelRef>& model,
                                                  const std::string& workspace_id) {
  const auto wall = std::chrono::system_clock::now();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  Session s;
  s.id = db::NewID("ses");
  s.title = "New session - " + util::LocalRFC3339(wall);
  s.agent = agent;
  s.model = model;
  s.status = kStatusActive;
  s.workspace_id = workspace_id;
  s.created_at = s.updated_at = now;

  auto r = d_->Exec(
      "INSERT INTO sessions (id, parent_id, workspace_id, title, agent, model, status, "
      "created_at, updated_at) VALUES (?, '', ?, ?, ?, ?, 'active', ?, ?)",
      s.id, workspace_id, s.title, agent, internal::EncodeModel(model), now, now);
  if (r.err) {
    util::Logf("[DB] Create session: {}", r.err.message);
    return std::nullopt;
  }
  return s;
}

std::optional<Session> SQLiteSessionStore::Get(const std::string& id) {
  auto conn = d_->Acquire();
  if (conn.err) return std::nullopt;
  static const std::string kGet = std::string(kSessionColumns) + " WHERE id = ?";
  auto st = conn.value->Prepare(kGet);
  if (st.err || st.value.Bind(id)) return std::nullopt;
  auto row = st.value.Step();
  if (row.err || !row.value) return std::nullopt;
  return ReadSession(st.value);
}

std::vector<Session> SQLiteSessionStore::ListRoots(const std::string& status) {
  return ListSessions(true, status);
}

std::vector<Session> SQLiteSessionStore::ListAll(const std::string& status) {
  return ListSessions(false, status);
}

std::vector<Session> SQLiteSessionStore::ListSessions(bool roots_only, const std::string& status) {
  std::string sql = std::string(kSessionColumns) +
                    (roots_only ? " WHERE (parent_id = '' OR parent_id IS NULL)" : " WHERE 1");
  if (!status.empty()) sql += " AND status = ?";
  // Among sessions changed in the same millisecond, the newer one first.
  sql += " ORDER BY updated_at DESC, rowid DESC";

  auto conn = d_->Acquire();
  if (conn.err) {
    util::Logf("[DB] ListRoots: {}", conn.err.message);
    return {};
  }
  auto st = conn.value->Prepare(sql);
  Error err = st.err;
  if (!err && !status.empty()) err = st.value.Bind(status);
  if (err) {
    util::Logf("[DB] ListRoots: {}", err.message);
    return {};
  }
  std::vector<Session> out;
  for (;;) {
    auto row = st.value.Step();
    if (row.err) {
      util::Logf("[DB] ListRoots rows: {}", row.err.message);
      return {};
    }
    if (!row.value) break;
    out.push_back(ReadSession(st.value));
  }
  return out;
}

std::optional<Session> SQLiteSessionStore::LatestRoot(const std::string& agent,
                                                      const std::string& workspace_id) {
  static const std::string kSql =
      std::string(kSessionColumns) +
      " WHERE (parent_id = '' OR parent_id IS NULL) AND agent = ? AND workspace_id = ?"
      " ORDER BY updated_at DESC, rowid DESC LIMIT 1";
  auto conn = d_->Acquire();
  if (conn.err) {
    util::Logf("[DB] LatestRoot: {}", conn.err.message);
    return std::nullopt;
  }
  auto st = conn.value->Prepare(kSql);
  Error err = st.err ? st.err : st.value.Bind(agent, workspace_id);
  if (err) {
    util::Logf("[DB] LatestRoot: {}", err.message);
    return std::nullopt;
  }
  auto row = st.value.Step();
  if (row.err) {
    util::Logf("[DB] LatestRoot: {}", row.err.message);
    return std::nullopt;
  }
  if (!row.value) return std::nullopt;
  return ReadSession(st.value);
}

std::string SQLiteSessionStore::WorkspaceForFolder(const std::string& path) {
  const int64_t now = util::NowMillis();
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto inserted = d_->Exec(
      "INSERT INTO workspaces (id, path, name, added_at, last_used_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(path) DO UPDATE SET last_used_at = excluded.last_used_at",
      util::NewID("wrk"), path, name, now, now);
  if (inserted.err) {
    util::Logf("[DB] WorkspaceForFolder: {}", inserted.err.message);
    return "";
  }
  auto conn = d_->Acquire();
  if (conn.err) {
    util::Logf("[DB] WorkspaceForFolder: {}", conn.err.message);
    return "";
  }
  auto st = conn.value->Prepare("SELECT id FROM workspaces WHERE path = ?");
  Error err = st.err ? st.err : st.value.Bind(path);
  if (err) {
    util::Logf("[DB] WorkspaceForFolder: {}", err.message);
    return "";
  }
  auto row = st.value.Step();
  if (row.err || !row.value) {
    util::Logf("[DB] WorkspaceForFolder: {}", row.err ? row.err.message : "no row");
    return "";
  }
  return st.value.Text(0);
}

Result<bool> SQLiteSessionStore::UpdateSession(const std::string& id, const std::string& title,
                                               const std::string& status) {
  auto r = d_->Exec(
      "UPDATE sessions SET title = COALESCE(NULLIF(?, ''), title), status = "
      "COALESCE(NULLIF(?, ''), status), updated_at = ? WHERE id = ?",
      title, status, util::NowMillis(), id);
  if (r.err) return Result<bool>::Fail(r.err);
  return {r.value > 0, {}};
}

bool SQLiteSessionStore::SetModel(const std::string& id, const ModelRef& model) {
  return !d_->Exec("UPDATE sessions SET model = ? WHERE id = ?", internal::EncodeModel(model), id)
              .err;
}

bool SQLiteSessionStore::Archive(const std::string& id) {
  return !d_->Exec("UPDATE sessions SET status = 'archived', updated_at = ? WHERE id = ?",
                   util::NowMillis(), id)
              .err;
}

bool SQLiteSessionStore::Delete(const std::string& id) {
  return !d_->Exec("DELETE FROM sessions WHERE id = ?", id).err;
}

}  // namespace zumi::session
