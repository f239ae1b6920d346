// The session half of SQLiteSessionStore.
#include "session/store.h"

#include <chrono>
#include <limits>
#include <string_view>
#include <utility>

#include "session/store_internal.h"
#include "session/stored_json.h"
#include "util/clock.h"
#include "util/id.h"
#include "util/log.h"

namespace zumi::session {
namespace {

// Columns 0 to 9 here are the indices ReadSession reads. COALESCE turns a NULL agent, model,
// parent or workspace into '', so those fields come back empty rather than absent.
constexpr const char* kSessionColumns =
    "SELECT id, title, COALESCE(agent, ''), COALESCE(model, ''), status, "
    "COALESCE(parent_id, ''), COALESCE(workspace_id, ''), created_at, updated_at, approval "
    "FROM sessions";

// kSessionColumns and the rowid, the tie-breaker of a page's order.
constexpr const char* kSessionPageColumns =
    "SELECT id, title, COALESCE(agent, ''), COALESCE(model, ''), status, "
    "COALESCE(parent_id, ''), COALESCE(workspace_id, ''), created_at, updated_at, approval, "
    "rowid FROM sessions";

// A row of kSessionColumns. A model text that is empty or does not decode
// gives a session without a model.
Session ReadSession(const db::Statement& st) {
  Session s;
  s.id = st.Text(0);
  s.title = st.Text(1);
  s.agent = st.Text(2);
  // DecodeModelRefText resets s.model first and sets it only when the whole text is one object.
  // Its false result is ignored, so a bad text leaves no model. A stored "null" also gives none.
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
  // Only the first row is stepped; any further rows the condition matches are ignored.
  auto conn = d.Acquire();
  if (conn.err) return R::Fail(conn.err);
  auto st = conn.value->Prepare(sql);
  if (st.err) return R::Fail(st.err);
  if (Error err = st.value.Bind(args...)) return R::Fail(err);
  auto row = st.value.Step();
  if (row.err) return R::Fail(row.err);
  // A default Result: no error and an empty optional, which callers turn into their own not-found
  // error.
  if (!row.value) return {};
  return {ReadSession(st.value), {}};
}

// A page cursor: the updated_at and rowid of the last session of a page,
// "<updated_at>.<rowid>".
struct PagePosition {
  int64_t updated_at = 0;
  int64_t rowid = 0;
};

// For example, updated_at 1000 and rowid 42 give "1000.42", which ParseCursor reads back into the
// same pair.
std::string CursorOf(const PagePosition& p) {
  return std::to_string(p.updated_at) + "." + std::to_string(p.rowid);
}

// A whole non-negative number of at most 18 digits (no sign, no overflow).
bool ParseCount(std::string_view text, int64_t& out) {
  // 18 digits are at most 999,999,999,999,999,999, below the int64 maximum of 19 digits, so out *
  // 10 + digit cannot overflow. An empty side, as in "5.", is rejected.
  if (text.empty() || text.size() > 18) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool ParseCursor(std::string_view text, PagePosition& out) {
  // The text is split at the first dot, so "1.2.3" fails: the rowid side "2.3" holds a non-digit.
  // On failure `out` may be partly written; ListPage then rejects the cursor.
  const size_t dot = text.find('.');
  return dot != std::string_view::npos && ParseCount(text.substr(0, dot), out.updated_at) &&
         ParseCount(text.substr(dot + 1), out.rowid);
}

// The word-index query for the words of `text`: every word, as a prefix
// (so that a word being typed matches), each quoted so that no character of
// the text is read as query syntax. "" when `text` has no word.
std::string WordQuery(std::string_view text) {
  // For example, "foo-bar baz" gives "foo"* "bar"* "baz"*. A double quote always ends a word, so
  // it never appears inside a quoted term.
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += '"' + word + "\"*";
    word.clear();
  };
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above count as word characters, so a multi-byte UTF-8 character is never
    // split between words.
    if (u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        c == '_') {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// `text` as a LIKE pattern that finds it anywhere, with its own % and _
// taken literally (escape character \).
std::string ContainsPattern(std::string_view text) {
  // For example, 50%_off becomes %50\%\_off%. A backslash is doubled too, to match the ESCAPE '\'
  // clause in ListPage.
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

}  // namespace

Error internal::SessionNotFound(const std::string& id) {
  return Error(ErrorKind::kNotFound, "session not found: " + id);
}

std::string internal::EncodeModel(const std::optional<ModelRef>& model) {
  // An absent model is stored as '', which ReadSession reads back as no model.
  return model ? util::EncodeJson(ToJson(*model)) : std::string();
}

SQLiteSessionStore::SQLiteSessionStore(std::shared_ptr<db::Database> d) : d_(std::move(d)) {}

Result<Session> SQLiteSessionStore::Create(const std::string& agent,
                                           const std::optional<ModelRef>& model,
                                           const std::string& workspace_id) {
  // The time is read once, so the title's time and both timestamps agree.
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

  // parent_id '' makes the session a root, and 'active' matches s.status. The returned Session is
  // the one built here; it is not read back from the row.
  auto r = d_->Exec(
      "INSERT INTO sessions (id, parent_id, workspace_id, title, agent, model, status, "
      "created_at, updated_at) VALUES (?, '', ?, ?, ?, ?, 'active', ?, ?)",
      s.id, workspace_id, s.title, agent, internal::EncodeModel(model), now, now);
  if (r.err) return Result<Session>::Fail(Wrap("create session", r.err));
  return {std::move(s), {}};
}

Result<Session> SQLiteSessionStore::Get(const std::string& id) {
  // Built once, on the first call; C++ makes that initialization thread-safe.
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
  // " WHERE 1" gives the optional status condition a WHERE to join with AND, whether or not the
  // roots condition is used.
  std::string sql = std::string(kSessionColumns) +
                    (roots_only ? " WHERE (parent_id = '' OR parent_id IS NULL)" : " WHERE 1");
  if (!status.empty()) sql += " AND status = ?";
  // Among sessions changed in the same millisecond, the newer one first.
  sql += " ORDER BY updated_at DESC, rowid DESC";

  auto conn = d_->Acquire();
  if (conn.err) return R::Fail(Wrap("list sessions", conn.err));
  auto st = conn.value->Prepare(sql);
  Error err = st.err;
  // A status is bound only when one was given, because only then does the SQL hold its
  // placeholder.
  if (!err && !status.empty()) err = st.value.Bind(status);
  if (err) return R::Fail(Wrap("list sessions", err));
  std::vector<Session> out;
  for (;;) {
    auto row = st.value.Step();
    if (row.err) return R::Fail(Wrap("list sessions", row.err));
    if (!row.value) break;
    // The list is not paged: every matching row is read into memory.
    out.push_back(ReadSession(st.value));
  }
  return {std::move(out), {}};
}

Result<SessionPage> SQLiteSessionStore::ListPage(const SessionPageQuery& query) {
  using R = Result<SessionPage>;
  // With no cursor, both bounds are the int64 maximum, so the keyset condition passes every real
  // row and the page starts at the newest.
  PagePosition after{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()};
  if (!query.cursor.empty() && !ParseCursor(query.cursor, after)) {
    return R::Fail(Error(ErrorKind::kInvalidArgument, "invalid cursor: " + query.cursor));
  }
  // The first condition walks the index on updated_at from the cursor on;
  // the second breaks ties within its millisecond.
  std::string sql = std::string(kSessionPageColumns) +
                    " WHERE updated_at <= ?1 AND (updated_at < ?1 OR rowid < ?2)";
  if (query.roots_only) sql += " AND (parent_id = '' OR parent_id IS NULL)";
  if (query.archived == ArchivedFilter::kOnly) sql += " AND status = 'archived'";
  if (query.archived == ArchivedFilter::kExclude) {
    // A NULL status makes status != 'archived' NULL, not true, so NULL is tested for separately to
    // keep those rows.
    sql += " AND (status IS NULL OR status != 'archived')";
  }
  const std::string words = WordQuery(query.text);
  // Text with no word character, such as "%%", searches titles only: WordQuery gives "" and the
  // FTS branch is left out.
  if (!query.text.empty()) {
    sql += " AND (title LIKE ?4 ESCAPE '\\'";
    if (!words.empty()) {
      sql +=
          " OR id IN (SELECT session_id FROM messages WHERE rowid IN "
          "(SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?5))";
    }
    sql += ")";
  }
  // ?3 is the row limit, bound to `want` below.
  sql += " ORDER BY updated_at DESC, rowid DESC LIMIT ?3";

  auto conn = d_->Acquire();
  if (conn.err) return R::Fail(Wrap("list sessions", conn.err));
  auto st = conn.value->Prepare(sql);
  Error err = st.err;
  // One row more than the page says whether another page follows.
  const int64_t want = static_cast<int64_t>(query.limit) + 1;
  // Bound positionally as ?1 to ?5. Each branch binds exactly the parameters its SQL contains: the
  // pattern only with text, and the word query only when it has words.
  if (!err) {
    if (query.text.empty()) {
      err = st.value.Bind(after.updated_at, after.rowid, want);
    } else if (words.empty()) {
      err = st.value.Bind(after.updated_at, after.rowid, want, ContainsPattern(query.text));
    } else {
      err = st.value.Bind(after.updated_at, after.rowid, want, ContainsPattern(query.text), words);
    }
  }
  if (err) return R::Fail(Wrap("list sessions", err));
  SessionPage page;
  PagePosition last;
  for (;;) {
    auto row = st.value.Step();
    if (row.err) return R::Fail(Wrap("list sessions", row.err));
    if (!row.value) break;
    // Reaching this row means one row beyond `limit` exists, so the last kept row's position
    // becomes the next cursor. With limit 50, the 51st row sets it and is dropped.
    if (page.sessions.size() == query.limit) {
      page.next_cursor = CursorOf(last);
      break;
    }
    page.sessions.push_back(ReadSession(st.value));
    // Column 10 is the rowid that kSessionPageColumns adds after ReadSession's ten columns.
    last = {page.sessions.back().updated_at, st.value.Int64(10)};
  }
  return {std::move(page), {}};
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
  // For example, "/home/u/proj" gives the name "proj"; a path ending in '/' gives an empty name.
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // On a known path only last_used_at changes, and the freshly made id is dropped. That is why the
  // stored id is read back by path afterwards.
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
  // The upsert just succeeded, so a missing row is reported as kIO.
  if (!row.value) return R::Fail(Wrap("record workspace", Error(ErrorKind::kIO, "no row")));
  return {st.value.Text(0), {}};
}

Result<bool> SQLiteSessionStore::UpdateSession(const std::string& id, const std::string& title,
                                               const std::string& status) {
  // NULLIF turns an empty argument into NULL, so COALESCE keeps the old value. updated_at changes
  // even when both arguments are empty.
  auto r = d_->Exec(
      "UPDATE sessions SET title = COALESCE(NULLIF(?, ''), title), status = "
      "COALESCE(NULLIF(?, ''), status), updated_at = ? WHERE id = ?",
      title, status, util::NowMillis(), id);
  if (r.err) return Result<bool>::Fail(Wrap("update session", r.err));
  // An unknown id changes no row: the result is false, without an error.
  return {r.value > 0, {}};
}

Error SQLiteSessionStore::SetModel(const std::string& id, const ModelRef& model) {
  // The WHERE matches no row for an unknown id, and that is not an error.
  auto r = d_->Exec("UPDATE sessions SET model = ? WHERE id = ?", internal::EncodeModel(model), id);
  return r.err ? Wrap("set model", r.err) : Error();
}

Error SQLiteSessionStore::SetApproval(const std::string& id, const std::string& mode) {
  auto r = d_->Exec("UPDATE sessions SET approval = ? WHERE id = ?", mode, id);
  return r.err ? Wrap("set approval", r.err) : Error();
}

Error SQLiteSessionStore::Archive(const std::string& id) {
  // Setting updated_at moves the archived session to the top of the lists, which are ordered by
  // updated_at.
  auto r = d_->Exec("UPDATE sessions SET status = 'archived', updated_at = ? WHERE id = ?",
                    util::NowMillis(), id);
  return r.err ? Wrap("archive session", r.err) : Error();
}

Error SQLiteSessionStore::Delete(const std::string& id) {
  auto r = d_->Exec("DELETE FROM sessions WHERE id = ?", id);
  if (r.err) return Wrap("delete session", r.err);
  // Space is reclaimed only when a row was actually deleted. Its failure is logged and success is
  // still returned.
  if (r.value > 0) {
    if (Error err = d_->ReclaimFreeSpace()) util::Logf("[DB] {}", err.message);
  }
  return {};
}

}  // namespace zumi::session
