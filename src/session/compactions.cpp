// The compaction records of SQLiteSessionStore.
#include "session/store.h"
#include "util/clock.h"

namespace zumi::session {

// The JOIN drops records whose kept message no longer exists, so an older record with a present
// message can be returned instead. Ties on created_at go to the higher rowid.
Result<std::optional<Compaction>> SQLiteSessionStore::LatestCompaction(
    const std::string& session_id) {
  using R = Result<std::optional<Compaction>>;
  auto conn = d_->Acquire();
  // Every failure is wrapped as "read compaction" and returns no value.
  if (conn.err) return R::Fail(Wrap("read compaction", conn.err));
  // A record whose first kept message is gone marks no known place.
  auto st = conn.value->Prepare(
      "SELECT c.id, c.kept_from_message_id, c.summary, c.message_count, c.created_at "
      "FROM compactions c JOIN messages m ON m.id = c.kept_from_message_id "
      "WHERE c.session_id = ? ORDER BY c.created_at DESC, c.rowid DESC LIMIT 1");
  if (st.err) return R::Fail(Wrap("read compaction", st.err));
  if (Error err = st.value.Bind(session_id)) return R::Fail(Wrap("read compaction", err));
  auto row = st.value.Step();
  if (row.err) return R::Fail(Wrap("read compaction", row.err));
  // No matching row is not an error: the result is an empty optional with no error.
  if (!row.value) return {std::nullopt, {}};
  Compaction c;
  c.id = st.value.Text(0);
  c.kept_from_message_id = st.value.Text(1);
  c.summary = st.value.Text(2);
  c.message_count = st.value.Int64(3);
  c.created_at = st.value.Int64(4);
  return {std::move(c), {}};
}

// The id gets the "cmp" prefix and the time is taken when the call is made. The record returned is
// the one built here, not read back from the table.
Result<Compaction> SQLiteSessionStore::AddCompaction(const std::string& session_id,
                                                     const std::string& kept_from_message_id,
                                                     const std::string& summary,
                                                     int64_t message_count) {
  Compaction c;
  c.id = db::NewID("cmp");
  c.kept_from_message_id = kept_from_message_id;
  c.summary = summary;
  c.message_count = message_count;
  c.created_at = util::NowMillis();
  auto inserted = d_->Exec(
      "INSERT INTO compactions (id, session_id, kept_from_message_id, summary, message_count, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?)",
      c.id, session_id, c.kept_from_message_id, c.summary, c.message_count, c.created_at);
  // On a failed insert only the wrapped error is returned, and no record.
  if (inserted.err) return Result<Compaction>::Fail(Wrap("store compaction", inserted.err));
  return {std::move(c), {}};
}

}  // namespace zumi::session
