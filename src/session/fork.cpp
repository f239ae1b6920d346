// Fork: a child session holding copies of the source's messages.
#include "session/store.h"
#include "session/store_internal.h"
#include "util/clock.h"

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

Result<Session> SQLiteSessionStore::Fork(const std::string& source_id) {
  return ForkWith(source_id, std::nullopt);
}

Result<Session> SQLiteSessionStore::Fork(const std::string& source_id,
                                         const std::string& through_message_id) {
  auto messages = GetMessages(source_id);
  if (messages.err) return Result<Session>::Fail(Wrap("fork session", messages.err));
  // A missing source has no messages, so no message of that id either.
  auto chosen = CutThrough(std::move(messages.value), through_message_id);
  if (!chosen) {
    return Result<Session>::Fail(
        Error(ErrorKind::kNotFound, "message not found: " + through_message_id));
  }
  return ForkWith(source_id, std::move(chosen));
}

Result<Session> SQLiteSessionStore::ForkWith(const std::string& source_id,
                                             std::optional<std::vector<Message>> chosen_messages) {
  using R = Result<Session>;
  auto source = Get(source_id);
  if (source.err) return source;

  Session fork;
  fork.created_at = fork.updated_at = util::NowMillis();
  fork.id = db::NewID("ses");
  fork.title = source.value.title + " (fork)";
  fork.agent = source.value.agent;
  fork.model = source.value.model;
  fork.status = kStatusActive;
  fork.parent_id = source_id;
  fork.workspace_id = source.value.workspace_id;

  // Read before the copy starts: messages added meanwhile may be left out.
  std::vector<Message> messages;
  if (chosen_messages) {
    messages = std::move(*chosen_messages);
  } else {
    auto all = GetMessages(source_id);
    if (all.err) return R::Fail(Wrap("fork session", all.err));
    messages = std::move(all.value);
  }

  // The session and its copy are one transaction: on any failure nothing of
  // the fork is left.
  auto tx = d_->Begin();
  if (tx.err) return R::Fail(Wrap("fork session", tx.err));
  Error err = tx.value.conn().Run(
      "INSERT INTO sessions (id, parent_id, workspace_id, title, agent, model, status, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'active', ?, ?)",
      fork.id, source_id, fork.workspace_id, fork.title, fork.agent,
      internal::EncodeModel(fork.model), fork.created_at, fork.updated_at);
  for (size_t i = 0; !err && i < messages.size(); ++i) {
    const Message& m = messages[i];
    // The list's text is "null" when the message has no tool calls.
    const std::string calls_text =
        m.tool_calls.empty() ? "null" : internal::EncodeToolCalls(m.tool_calls);
    err = tx.value.conn().Run(
        "INSERT INTO messages (id, session_id, role, content, tool_call_id, tool_calls, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        db::NewID("msg"), fork.id, m.role, m.content, m.tool_call_id, calls_text, m.created_at);
  }
  if (!err) err = tx.value.Commit();  // rolls back on failure
  if (err) return R::Fail(Wrap("fork session", err));  // the transaction rolls back as it ends
  return {std::move(fork), {}};
}

}  // namespace zumi::session
