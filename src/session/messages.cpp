// The message half of SQLiteSessionStore.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <tuple>
#include <utility>

#include "session/store.h"
#include "session/store_internal.h"
#include "session/stored_json.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"

namespace zumi::session {
namespace {

constexpr const char* kUpdateSessionTime = "UPDATE sessions SET updated_at = ? WHERE id = ?";

struct AddedColumn {
  const char* name;
  const char* sql;
};
constexpr AddedColumn kAddedColumns[] = {
    {"token_usage", "ALTER TABLE messages ADD COLUMN token_usage TEXT"},
    {"provider_meta", "ALTER TABLE messages ADD COLUMN provider_meta TEXT"},
    {"latency_ms", "ALTER TABLE messages ADD COLUMN latency_ms INTEGER"},
    {"error", "ALTER TABLE messages ADD COLUMN error TEXT"},
};

// Sets `state` on the first entry `tool_call_id` of the assistant message's
// tool-call list and rewrites the list. Any failure leaves the list as it is.
void RecordToolCallState(db::Connection& conn, const std::string& session_id,
                         const std::string& assistant_message_id, const std::string& tool_call_id,
                         const ToolCallState& state) {
  if (assistant_message_id.empty()) return;  // direct calls: no assistant message
  std::string text;
  {
    auto st = conn.Prepare(
        "SELECT COALESCE(tool_calls, '') FROM messages WHERE id = ? AND session_id = ? AND "
        "role = 'assistant'");
    if (st.err || st.value.Bind(assistant_message_id, session_id)) return;
    auto row = st.value.Step();
    if (row.err || !row.value) return;
    text = st.value.Text(0);
  }
  // The text null decodes as an empty list, whose rewrite would be null again.
  std::vector<StoredToolCall> calls;
  if (text.empty() || text == "null" || !internal::DecodeToolCallsText(text, calls)) return;
  for (auto& call : calls) {
    if (call.id == tool_call_id) {
      call.state = state;
      break;
    }
  }
  conn.Run("UPDATE messages SET tool_calls = ? WHERE id = ? AND session_id = ?",
           internal::EncodeToolCalls(calls), assistant_message_id, session_id);
}

constexpr const char* kMessageColumns =
    "SELECT id, COALESCE(role,''), COALESCE(content,''), COALESCE(reasoning,''), "
    "COALESCE(tool_call_id,''), COALESCE(tool_calls,''), created_at, "
    "COALESCE(token_usage,''), COALESCE(provider_meta,''), COALESCE(latency_ms,0), "
    "COALESCE(interrupted,0), COALESCE(error,'') FROM messages";

// A row of kMessageColumns. Texts that do not decode leave their field
// empty; NULL, '' and null too.
Message ReadMessage(const db::Statement& r) {
  Message m;
  m.id = r.Text(0);
  m.role = r.Text(1);
  m.content = r.Text(2);
  m.reasoning = r.Text(3);
  m.tool_call_id = r.Text(4);
  if (std::string text = r.Text(5); !text.empty())
    internal::DecodeToolCallsText(text, m.tool_calls);
  m.created_at = r.Int64(6);
  if (std::string text = r.Text(7); !text.empty()) {
    internal::DecodeTokenUsageText(text, m.token_usage);
  }
  if (std::string text = r.Text(8); !text.empty()) {
    internal::DecodeProviderMetaText(text, m.provider_meta);
  }
  m.latency_ms = r.Int64(9);
  m.interrupted = r.Int64(10) != 0;
  if (std::string text = r.Text(11); !text.empty()) {
    // A record that does not decode leaves the message a plain one.
    auto parsed = util::ParseJson(text);
    if (!parsed.err) {
      auto record = ErrorRecordFromJson(parsed.value);
      if (!record.err) m.error = std::move(record.value);
    }
  }
  return m;
}

// What the column check logs when it cannot even reach the database.
void LogCheckFailures(const Error& err) {
  for (const auto& c : kAddedColumns) util::Logf("[DB] check column {}: {}", c.name, err.message);
}

}  // namespace

std::string internal::EncodeToolCalls(const std::vector<StoredToolCall>& calls) {
  return util::EncodeJson(ToJson(calls));
}

void SQLiteSessionStore::EnsureSchema() {
  auto conn = d_->Acquire();
  if (conn.err) {
    LogCheckFailures(conn.err);
    return;
  }
  EnsureSchema(*conn.value);
}

void SQLiteSessionStore::EnsureSchema(db::Connection& conn) {
  // One read of the column list answers the three checks: it runs at every
  // read and metadata write, so it is kept to a single statement.
  auto names = db::ColumnNames(conn, "messages");
  if (names.err) {
    LogCheckFailures(names.err);
    return;
  }
  auto has = [&](const char* column) {
    return std::find(names.value.begin(), names.value.end(), column) != names.value.end();
  };
  for (const auto& c : kAddedColumns) {
    if (has(c.name)) continue;
    if (Error err = conn.Exec(c.sql)) {
      // Another connection may have added it since the check (two first reads
      // at once): that is no failure.
      auto again = db::ColumnExists(conn, "messages", c.name);
      if (again.err || !again.value) {
        util::Logf("[DB] migrate messages.{}: {}", c.name, err.message);
      }
    }
  }
}

void SQLiteSessionStore::CutJournalAfter(const Message& m) {
  // Best effort: a journal left long is cut by a later checkpoint.
  if (m.content.size() + m.reasoning.size() >= kLargeMessageBytes) (void)d_->TruncateJournal();
}

Result<Message> SQLiteSessionStore::AddMessage(const std::string& session_id,
                                               const std::string& role,
                                               const std::string& content) {
  Message m;
  m.created_at = util::NowMillis();
  m.id = db::NewID("msg");
  m.role = role;
  m.content = content;

  // The message and the session's time are one commit: nothing reads between
  // them, and each durable commit costs a sync of the journal.
  auto tx = d_->Begin();
  Error err = tx.err;
  if (!err) {
    err = tx.value.conn().Run(
        "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?, ?, ?, ?, ?)",
        m.id, session_id, role, content, m.created_at);
  }
  if (!err) {
    tx.value.conn().Run(kUpdateSessionTime, m.created_at, session_id);  // best effort
    err = tx.value.Commit();
  }
  if (err) return Result<Message>::Fail(Wrap("store message", err));
  CutJournalAfter(m);
  return {std::move(m), {}};
}

Result<Message> SQLiteSessionStore::AddMessageWithMetadata(const std::string& session_id,
                                                           const NewMessage& message) {
  return AddMessageWithInterrupted(session_id, message, false);
}

Result<Message> SQLiteSessionStore::AddInterruptedMessage(const std::string& session_id,
                                                          const NewMessage& message) {
  NewMessage reply = message;
  reply.role = "assistant";
  return AddMessageWithInterrupted(session_id, reply, true);
}

namespace {

// Inserts one row of messages. Its ten texts (id to error, in the
// columns' order) are bound where they are, without the copy of each that a
// bind through db::Statement makes: a model's reply may be tens of
// megabytes, and SQLite builds a record of the row besides.
Error InsertMessageRow(db::Connection& conn, const std::array<const std::string*, 10>& texts,
                       int64_t latency_ms, bool interrupted, int64_t created_at) {
  static constexpr char kInsert[] =
      "INSERT INTO messages (id, session_id, role, content, reasoning, tool_call_id, "
      "tool_calls, token_usage, provider_meta, error, latency_ms, interrupted, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), kInsert, sizeof kInsert, &stmt, nullptr) != SQLITE_OK) {
    return conn.LastError();
  }
  int rc = SQLITE_OK;
  int index = 0;
  for (const std::string* text : texts) {
    // Zero-terminated, as a std::string is: SQLite then hands the text on
    // (to the word index's trigger) without a terminated copy of its own.
    if (rc == SQLITE_OK) {
      rc = sqlite3_bind_text64(stmt, ++index, text->c_str(), text->size(), SQLITE_STATIC,
                               SQLITE_UTF8_ZT);
    }
  }
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, ++index, latency_ms);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, ++index, interrupted ? 1 : 0);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, ++index, created_at);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  Error err = rc == SQLITE_DONE ? Error() : conn.LastError();
  sqlite3_finalize(stmt);
  return err;
}

}  // namespace

Result<Message> SQLiteSessionStore::AddMessageWithInterrupted(const std::string& session_id,
                                                              const NewMessage& message,
                                                              bool interrupted) {
  // One transaction from the column check to the session's time: a single
  // commit, and no other writer between the check and the insert.
  auto tx = d_->Begin();
  if (tx.err) return Result<Message>::Fail(Wrap("store message", tx.err));
  db::Connection& conn = tx.value.conn();
  EnsureSchema(conn);

  Message m;
  m.created_at = util::NowMillis();
  m.id = db::NewID("msg");
  m.interrupted = interrupted;
  m.token_usage = message.token_usage;
  m.provider_meta = message.provider_meta;
  m.latency_ms = message.latency_ms;
  m.error = message.error;

  // The encoder cannot fail on these records (invalid UTF-8 is written as
  // U+FFFD), so no "[WARN] marshal …" line can arise here.
  const std::string calls_text =
      message.tool_calls.empty() ? "" : internal::EncodeToolCalls(message.tool_calls);
  const std::string usage_text = m.token_usage ? util::EncodeJson(ToJson(*m.token_usage)) : "";
  const std::string meta_text = m.provider_meta ? util::EncodeJson(ToJson(*m.provider_meta)) : "";
  const std::string error_text = m.error ? util::EncodeJson(ToJson(*m.error)) : "";

  Error err =
      InsertMessageRow(conn,
                       {&m.id, &session_id, &message.role, &message.content, &message.reasoning,
                        &message.tool_call_id, &calls_text, &usage_text, &meta_text,
                        &error_text},
                       m.latency_ms, interrupted, m.created_at);
  if (!err) {
    conn.Run(kUpdateSessionTime, m.created_at, session_id);  // best effort
    err = tx.value.Commit();
  }
  if (err) return Result<Message>::Fail(Wrap("store message", err));
  // The texts are copied once SQLite's own record of the row is gone: a long
  // reply is then held by the caller and the record returned, not by a third.
  m.role = message.role;
  m.content = message.content;
  m.reasoning = message.reasoning;
  m.tool_call_id = message.tool_call_id;
  m.tool_calls = message.tool_calls;
  CutJournalAfter(m);
  return {std::move(m), {}};
}

Result<Message> SQLiteSessionStore::AddToolResultWithState(const std::string& session_id,
                                                           const NewToolResult& result) {
  const std::string& tool_call_id = result.tool_call_id;
  std::lock_guard<std::mutex> lock(mu_);
  Message m;
  m.created_at = util::NowMillis();
  m.role = "tool";
  m.tool_call_id = tool_call_id;
  m.content = fmt::format("[Tool {} ({})]\n{}", result.tool_name, tool_call_id, result.result);
  if (m.content.size() > kMaxToolResultBytes) {
    // Counted in bytes: a cut inside a multi-byte character keeps its start.
    m.content.resize(kMaxToolResultBytes);
    m.content += kTruncatedMarker;
  }

  using R = Result<Message>;
  auto tx = d_->Begin();
  if (tx.err) return R::Fail(Wrap("store tool result", tx.err));
  db::Connection& conn = tx.value.conn();
  m.id = db::NewID("msg");
  if (Error err = conn.Run(
          "INSERT INTO messages (id, session_id, role, content, tool_call_id, created_at) VALUES "
          "(?, ?, ?, ?, ?, ?)",
          m.id, session_id, m.role, m.content, tool_call_id, m.created_at)) {
    tx.value.Rollback();
    return R::Fail(Wrap("store tool result", err));
  }
  RecordToolCallState(conn, session_id, result.assistant_message_id, tool_call_id, result.state);
  conn.Run(kUpdateSessionTime, m.created_at, session_id);  // best effort
  if (Error err = tx.value.Commit()) {                     // rolls back on failure
    return R::Fail(Wrap("store tool result", err));
  }
  return {std::move(m), {}};
}

Result<std::vector<Message>> SQLiteSessionStore::GetMessages(const std::string& session_id) {
  auto conn = d_->Acquire();
  if (conn.err) return Result<std::vector<Message>>::Fail(Wrap("read messages", conn.err));
  EnsureSchema(*conn.value);
  return GetMessages(*conn.value, session_id);
}

namespace {

// The messages of the session ?1, as kMessageColumns.
const std::string kSessionMessages = std::string(kMessageColumns) + " WHERE session_id = ?";

// Messages from the message ?2 of the session ?1 on: rowid breaks ties
// between messages of the same millisecond (storing order).
constexpr const char* kFromMessage =
    " AND (created_at, rowid) >= (SELECT created_at, rowid FROM messages WHERE id = ?)";

// A read of one session's messages: `sql` bound to the session id, the id of
// the message the rows start from (when not empty) and the limit.
struct MessageQuery {
  std::string sql{};
  std::string session_id{};
  std::string from_id{};
  int64_t limit = -1;  // -1: no limit
};

// Runs `query`; `take` gets each row until it says stop.
template <class Take>
Error QueryMessages(db::Connection& conn, const MessageQuery& query, Take take) {
  auto st = conn.Prepare(query.sql);
  if (st.err) return st.err;
  Error err = query.from_id.empty() ? st.value.Bind(query.session_id, query.limit)
                                    : st.value.Bind(query.session_id, query.from_id, query.limit);
  if (err) return err;
  for (;;) {
    auto row = st.value.Step();
    if (row.err) return row.err;
    if (!row.value || !take(st.value)) return {};
  }
}

}  // namespace

Result<std::vector<Message>> SQLiteSessionStore::GetMessages(db::Connection& conn,
                                                             const std::string& session_id) {
  using R = Result<std::vector<Message>>;
  std::vector<Message> out;
  Error err =
      QueryMessages(conn,
                    {.sql = kSessionMessages + " ORDER BY created_at ASC, rowid ASC LIMIT ?",
                     .session_id = session_id},
                    [&](const db::Statement& r) {
                      out.push_back(ReadMessage(r));
                      return true;
                    });
  if (err) return R::Fail(Wrap("read messages", err));
  return {std::move(out), {}};
}

Result<RecentMessages> SQLiteSessionStore::GetRecentMessages(const std::string& session_id,
                                                             const std::string& from_id,
                                                             int64_t limit,
                                                             const MessageCost& cost) {
  using R = Result<RecentMessages>;
  auto conn = d_->Acquire();
  if (conn.err) return R::Fail(Wrap("read messages", conn.err));
  EnsureSchema(*conn.value);
  const std::string from = from_id.empty() ? "" : kFromMessage;
  RecentMessages out;
  int64_t total = 0;
  Error err = QueryMessages(
      *conn.value,
      {.sql = kSessionMessages + from + " ORDER BY created_at DESC, rowid DESC LIMIT ?",
       .session_id = session_id,
       .from_id = from_id},
      [&](const db::Statement& r) {
        out.messages.push_back(ReadMessage(r));
        total += cost(out.messages.back());
        return total <= limit;
      });
  if (!err && total > limit) {
    // What is left is only counted: the index answers without the rows.
    auto st = conn.value->Prepare("SELECT COUNT(*) FROM messages WHERE session_id = ?" + from);
    err = st.err;
    if (!err) {
      err = from_id.empty() ? st.value.Bind(session_id) : st.value.Bind(session_id, from_id);
    }
    if (!err) {
      auto row = st.value.Step();
      err = row.err;
      if (!err && row.value) {
        out.older = st.value.Int64(0) - static_cast<int64_t>(out.messages.size());
      }
    }
  }
  if (err) return R::Fail(Wrap("read messages", err));
  std::reverse(out.messages.begin(), out.messages.end());
  return {std::move(out), {}};
}

Result<std::vector<Message>> SQLiteSessionStore::GetOldestMessages(const std::string& session_id,
                                                                   const std::string& from_id,
                                                                   size_t limit) {
  using R = Result<std::vector<Message>>;
  auto conn = d_->Acquire();
  if (conn.err) return R::Fail(Wrap("read messages", conn.err));
  EnsureSchema(*conn.value);
  const std::string from = from_id.empty() ? "" : kFromMessage;
  std::vector<Message> out;
  Error err =
      QueryMessages(*conn.value,
                    {.sql = kSessionMessages + from + " ORDER BY created_at ASC, rowid ASC LIMIT ?",
                     .session_id = session_id,
                     .from_id = from_id,
                     .limit = static_cast<int64_t>(limit)},
                    [&](const db::Statement& r) {
                      out.push_back(ReadMessage(r));
                      return true;
                    });
  if (err) return R::Fail(Wrap("read messages", err));
  return {std::move(out), {}};
}

namespace {

// The place (created_at, rowid) of the message `id` of the session, in the
// messages' order; kInvalidArgument when the session has no such message.
Result<std::pair<int64_t, int64_t>> MessagePlace(db::Connection& conn,
                                                 const std::string& session_id,
                                                 const std::string& id) {
  using R = Result<std::pair<int64_t, int64_t>>;
  auto st = conn.Prepare("SELECT created_at, rowid FROM messages WHERE id = ? AND session_id = ?");
  if (st.err) return R::Fail(Wrap("read messages", st.err));
  if (Error err = st.value.Bind(id, session_id)) return R::Fail(Wrap("read messages", err));
  auto row = st.value.Step();
  if (row.err) return R::Fail(Wrap("read messages", row.err));
  if (!row.value) {
    return R::Fail(Error(ErrorKind::kInvalidArgument,
                         "invalid cursor: no message " + id + " in this session"));
  }
  return {{st.value.Int64(0), st.value.Int64(1)}, {}};
}

// The rows of `st` (bound for limit + 1 rows) as a page of `limit`
// messages; the extra row, when there is one, makes the last message of the
// page the cursor of the next.
Result<MessagePage> ReadPage(db::Statement& st, size_t limit) {
  MessagePage page;
  for (;;) {
    auto row = st.Step();
    if (row.err) return Result<MessagePage>::Fail(Wrap("read messages", row.err));
    if (!row.value) break;
    if (page.messages.size() == limit) {
      page.next_cursor = page.messages.back().id;
      break;
    }
    page.messages.push_back(ReadMessage(st));
  }
  return {std::move(page), {}};
}

}  // namespace

Result<MessagePage> SQLiteSessionStore::GetMessagePage(const std::string& session_id, size_t limit,
                                                       const std::string& before_id) {
  using R = Result<MessagePage>;
  auto conn = d_->Acquire();
  if (conn.err) return R::Fail(Wrap("read messages", conn.err));
  EnsureSchema(*conn.value);
  // The page ends just before the message `before_id`, in the messages'
  // order (created_at, then rowid).
  int64_t before_time = std::numeric_limits<int64_t>::max();
  int64_t before_row = std::numeric_limits<int64_t>::max();
  if (!before_id.empty()) {
    auto place = MessagePlace(*conn.value, session_id, before_id);
    if (place.err) return R::Fail(place.err);
    std::tie(before_time, before_row) = place.value;
  }
  auto st = conn.value->Prepare(
      std::string(kMessageColumns) +
      " WHERE session_id = ?1 AND created_at <= ?2 AND (created_at < ?2 OR rowid < ?3)"
      " ORDER BY created_at DESC, rowid DESC LIMIT ?4");
  if (st.err) return R::Fail(Wrap("read messages", st.err));
  // One row more than the page says whether older messages remain.
  if (Error err =
          st.value.Bind(session_id, before_time, before_row, static_cast<int64_t>(limit) + 1)) {
    return R::Fail(Wrap("read messages", err));
  }
  auto page = ReadPage(st.value, limit);
  if (page.err) return page;
  std::reverse(page.value.messages.begin(), page.value.messages.end());
  return page;
}

Result<MessagePage> SQLiteSessionStore::GetMessagesAfter(const std::string& session_id,
                                                         size_t limit,
                                                         const std::string& after_id) {
  using R = Result<MessagePage>;
  auto conn = d_->Acquire();
  if (conn.err) return R::Fail(Wrap("read messages", conn.err));
  EnsureSchema(*conn.value);
  auto place = MessagePlace(*conn.value, session_id, after_id);
  if (place.err) return R::Fail(place.err);
  auto st = conn.value->Prepare(
      std::string(kMessageColumns) +
      " WHERE session_id = ?1 AND created_at >= ?2 AND (created_at > ?2 OR rowid > ?3)"
      " ORDER BY created_at, rowid LIMIT ?4");
  if (st.err) return R::Fail(Wrap("read messages", st.err));
  // One row more than the page says whether newer messages remain.
  if (Error err = st.value.Bind(session_id, place.value.first, place.value.second,
                                static_cast<int64_t>(limit) + 1)) {
    return R::Fail(Wrap("read messages", err));
  }
  return ReadPage(st.value, limit);
}

}  // namespace zumi::session
