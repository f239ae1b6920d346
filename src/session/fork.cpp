// Fork: a child session holding copies of the source's messages.
#include "session/store.h"
#include "session/store_internal.h"
#include "util/clock.h"
#include "util/log.h"

namespace zumi::session {

namespace {

// `messages` cut after the one with id `through` and the tool results that
// follow it; none when no message has that id.
std::optional<std::vector<Message>> CutThrough(std::vector<Message> messages,
                                               const std::string& through) {
  size_t end = 0;
  while (end < messages.size() && messages[end].id != through) ++end;
  if (end == messages.size()) return std::nullopt;
  ++end;
  while (end < messages.size() && messages[end].role == "tool") ++end;
  messages.resize(end);
  return messages;
}

}  // namespace

std::optional<Session> SQLiteSessionStore::Fork(const std::string& source_id) {
  return ForkWith(source_id, std::nullopt);
}

std::optional<Session> SQLiteSessionStore::Fork(const std::string& source_id,
                                                const std::string& through_message_id) {
  // A missing source has no messages, so no message of that id either.
  auto messages = CutThrough(GetMessages(source_id), through_message_id);
  if (!messages) return std::nullopt;
  return ForkWith(source_id, std::move(messages));
}

std::optional<Session> SQLiteSessionStore::ForkWith(
    const std::string& source_id, std::optional<std::vector<Message>> chosen_messages) {
  std::optional<Session> source = Get(source_id);
  if (!source) return std::nullopt;

  Session fork;
  fork.created_at = fork.updated_at = util::NowMillis();
  fork.id = db::NewID("ses");
  fork.title = source->title + " (fork)";
  fork.agent = source->agent;
  fork.model = source->model;
  fork.status = kStatusActive;
  fork.parent_id = source_id;
  fork.workspace_id = source->workspace_id;

  auto row = d_->Exec(
      "INSERT INTO sessions (id, parent_id, workspace_id, title, agent, model, status, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'active', ?, ?)",
      fork.id, source_id, fork.workspace_id, fork.title, fork.agent,
      internal::EncodeModel(fork.model), fork.created_at, fork.updated_at);
  if (row.err) {
    util::Logf("[DB] Fork session: {}", row.err.message);
    return std::nullopt;
  }

  // Read before the copy starts: messages added meanwhile may be left out.
  const std::vector<Message> messages =
      chosen_messages ? std::move(*chosen_messages) : GetMessages(source_id);

  // On any failure below the copy is rolled back as a whole; the new session
  // row stays, empty.
  auto tx = d_->Begin();
  if (tx.err) {
    util::Logf("[DB] Fork begin tx: {}", tx.err.message);
    return std::nullopt;
  }
  for (const auto& m : messages) {
    // The list's text is "null" when the message has no tool calls.
    const std::string calls_text =
        m.tool_calls.empty() ? "null" : internal::EncodeToolCalls(m.tool_calls);
    if (Error err = tx.value.conn().Run(
            "INSERT INTO messages (id, session_id, role, content, tool_call_id, tool_calls, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            db::NewID("msg"), fork.id, m.role, m.content, m.tool_call_id, calls_text,
            m.created_at)) {
      util::Logf("[DB] Fork copy message: {}", err.message);
      tx.value.Rollback();
      return std::nullopt;
    }
  }
  if (Error err = tx.value.Commit()) {
    util::Logf("[DB] Fork commit tx: {}", err.message);
    return std::nullopt;
  }
  return fork;
}

}  // namespace zumi::session
