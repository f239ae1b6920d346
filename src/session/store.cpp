// The session half of SQLiteSessionStore.
#include "session/store.h"

#include <chrono>
#include <utility>

#include "session/store_internal.h"
#include "session/stored_json.h"
#include "util/clock.h"
#include "util/id.h"

namespace zumi::session {
namespace {

constexpr const char* kSessionColumns =
    "SELECT id, title, COALESCE(agent, ''), COALESCE(model, ''), status, "
    "COALESCE(parent_id, ''), COALESCE(workspace_id, ''), created_at, updated_at, approval "
    "FROM sessions";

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
  s.approval = st.Text(9);
  return s;
}

// The one session `sql` (kSessionColumns and a condition) finds with `args`
// bound, none when it finds nothing.
template <class... Args>
Result<std::optional<Session>> QueryOneSession(db::Database& d, const std::string& sql,
                                               const Args&... args) {
  using R = Result<std::optional<Session>>;
  auto conn = d.Acquire();
  if (conn.err) return R::Fail(conn.err);
  auto st = conn.value->Prepare(sql);
  if (st.err) return R::Fail(st.err);
  if (Error err = st.value.Bind(args...)) return R::Fail(err);
  auto row = st.value.Step();
  if (row.err) return R::Fail(row.err);
  if (!row.value) return {};
  return {ReadSession(st.value), {}};
}

}  // namespace

Error internal::SessionNotFound(const std::string& id) {
  return Error(ErrorKind::kNotFound, "session not found: " + id);
}

std::string internal::EncodeModel(const std::optional<ModelRef>& model) {
  return model ? util::EncodeJson(ToJson(*model)) : std::string();
}

SQLiteSessionStore::SQLiteSessionStore(std::shared_ptr<db::Database> d) : d_(std::move(d)) {}

Result<Session> SQLiteSessionStore::Create(const std::string& agent,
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
  if (r.err) return Result<Session>::Fail(Wrap("create session", r.err));
  return {std::move(s), {}};
}

Result<Session> SQLiteSessionStore::Get(const std::string& id) {
  static const std::string kGet = std::string(kSessionColumns) + " WHERE id = ?";
  auto found = QueryOneSession(*d_, kGet, id);
  if (found.err) return Result<Session>::Fail(Wrap("read session", found.err));
  if (!found.value) return Result<Session>::Fail(internal::SessionNotFound(id));
  return {std::move(*found.value), {}};
}

Result<std::vector<Session>> SQLiteSessionStore::ListRoots(const std::string& status) {
  return ListSessions(true, status);
}

Result<std::vector<Session>> SQLiteSessionStore::ListAll(const std::string& status) {
  return ListSessions(false, status);
}

Result<std::vector<Session>> SQLiteSessionStore::ListSessions(bool roots_only,
                                                              const std::string& status) {
  using R = Result<std::vector<Session>>;
  std::string sql = std::string(kSessionColumns) +
                    (roots_only ? " WHERE (parent_id = '' OR parent_id IS NULL)" : " WHERE 1");
  if (!status.empty()) sql += " AND status = ?";
  // Among sessions changed in the same millisecond, the newer one first.
  sql += " ORDER BY updated_at DESC, rowid DESC";

  auto conn = d_->Acquire();
  if (conn.err) return R::Fail(Wrap("list sessions", conn.err));
  auto st = conn.value->Prepare(sql);
  Error err = st.err;
  if (!err && !status.empty()) err = st.value.Bind(status);
  if (err) return R::Fail(Wrap("list sessions", err));
  std::vector<Session> out;
  for (;;) {
    auto row = st.value.Step();
    if (row.err) return R::Fail(Wrap("list sessions", row.err));
    if (!row.value) break;
    out.push_back(ReadSession(st.value));
  }
  return {std::move(out), {}};
}

Result<Session> SQLiteSessionStore::LatestRoot(const std::string& agent,
                                               const std::string& workspace_id) {
  static const std::string kSql =
      std::string(kSessionColumns) +
      " WHERE (parent_id = '' OR parent_id IS NULL) AND agent = ? AND workspace_id = ?"
      " ORDER BY updated_at DESC, rowid DESC LIMIT 1";
  auto found = QueryOneSession(*d_, kSql, agent, workspace_id);
  if (found.err) return Result<Session>::Fail(Wrap("find the latest session", found.err));
  if (!found.value) {
    return Result<Session>::Fail(Error(ErrorKind::kNotFound, "no session in this folder yet"));
  }
  return {std::move(*found.value), {}};
}

Result<std::string> SQLiteSessionStore::WorkspaceForFolder(const std::string& path) {
  using R = Result<std::string>;
  const int64_t now = util::NowMillis();
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto inserted = d_->Exec(
      "INSERT INTO workspaces (id, path, name, added_at, last_used_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(path) DO UPDATE SET last_used_at = excluded.last_used_at",
      util::NewID("wrk"), path, name, now, now);
  if (inserted.err) return R::Fail(Wrap("record workspace", inserted.err));
  auto conn = d_->Acquire();
  if (conn.err) return R::Fail(Wrap("record workspace", conn.err));
  auto st = conn.value->Prepare("SELECT id FROM workspaces WHERE path = ?");
  Error err = st.err ? st.err : st.value.Bind(path);
  if (err) return R::Fail(Wrap("record workspace", err));
  auto row = st.value.Step();
  if (row.err) return R::Fail(Wrap("record workspace", row.err));
  if (!row.value) return R::Fail(Wrap("record workspace", Error(ErrorKind::kIO, "no row")));
  return {st.value.Text(0), {}};
}

Result<bool> SQLiteSessionStore::UpdateSession(const std::string& id, const std::string& title,
                                               const std::string& status) {
  auto r = d_->Exec(
      "UPDATE sessions SET title = COALESCE(NULLIF(?, ''), title), status = "
      "COALESCE(NULLIF(?, ''), status), updated_at = ? WHERE id = ?",
      title, status, util::NowMillis(), id);
  if (r.err) return Result<bool>::Fail(Wrap("update session", r.err));
  return {r.value > 0, {}};
}

Error SQLiteSessionStore::SetModel(const std::string& id, const ModelRef& model) {
  auto r = d_->Exec("UPDATE sessions SET model = ? WHERE id = ?", internal::EncodeModel(model), id);
  return r.err ? Wrap("set model", r.err) : Error();
}

Error SQLiteSessionStore::SetApproval(const std::string& id, const std::string& mode) {
  auto r = d_->Exec("UPDATE sessions SET approval = ? WHERE id = ?", mode, id);
  return r.err ? Wrap("set approval", r.err) : Error();
}

Error SQLiteSessionStore::Archive(const std::string& id) {
  auto r = d_->Exec("UPDATE sessions SET status = 'archived', updated_at = ? WHERE id = ?",
                    util::NowMillis(), id);
  return r.err ? Wrap("archive session", r.err) : Error();
}

Error SQLiteSessionStore::Delete(const std::string& id) {
  auto r = d_->Exec("DELETE FROM sessions WHERE id = ?", id);
  return r.err ? Wrap("delete session", r.err) : Error();
}

}  // namespace zumi::session
