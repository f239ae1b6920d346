/*
 * Answers the terminal's session questions straight from the SQLite store. It lists the work
 * folder's root sessions with their first user message and message count, looks up one session,
 * and totals one session's usage.
 */
#include "app/folder_sessions.h"

namespace zumi::app {

Result<std::vector<SessionOverview>> RecentSessionsOfFolder(Startup& app, size_t limit) {
  using R = Result<std::vector<SessionOverview>>;
  session::SQLiteSessionStore& store = app.store();
  auto workspace = store.WorkspaceForFolder(app.RunEnvironment().work_dir);
  if (workspace.err) return R::Fail(workspace.err);
  auto roots = store.ListRoots("");
  if (roots.err) return R::Fail(roots.err);
  std::vector<SessionOverview> out;
  for (const session::Session& s : roots.value) {
    // The limit is checked before filtering, so a limit of 0 returns an empty list. Every listed
    // session loads all its messages, and any store error fails the whole list.
    if (out.size() == limit) break;
    if (s.workspace_id != workspace.value) continue;
    auto messages = store.GetMessages(s.id);
    if (messages.err) return R::Fail(messages.err);
    SessionOverview overview{s, "", messages.value.size()};
    for (const session::Message& m : messages.value) {
      if (m.role == "user") {
        overview.first_message = m.content;
        break;
      }
    }
    out.push_back(std::move(overview));
  }
  return {std::move(out), {}};
}

Result<session::Session> FindSession(Startup& app, const std::string& id) {
  auto found = app.store().Get(id);
  // Only a missing session is given the Spanish message; other errors pass through unchanged.
  if (found.err.kind == ErrorKind::kNotFound) {
    return Result<session::Session>::Fail(Error(ErrorKind::kNotFound, "no existe la sesión " + id));
  }
  return found;
}

Result<session::TokenUsage> SessionUsage(Startup& app, const std::string& session_id) {
  auto messages = app.store().GetMessages(session_id);
  if (messages.err) return Result<session::TokenUsage>::Fail(messages.err);
  session::TokenUsage total;
  for (const session::Message& m : messages.value) {
    if (!m.token_usage) continue;
    const session::TokenUsage& u = *m.token_usage;
    total.input += u.input;
    total.output += u.output;
    total.reasoning += u.reasoning;
    total.cache_read_input += u.cache_read_input;
    total.cache_write_input += u.cache_write_input;
    // Unlike AddUsage, a message without a cost is skipped: costs of 0.01, none and 0.02 total
    // 0.03. The cost stays absent only when no message had one.
    if (u.cost) total.cost = total.cost.value_or(0) + *u.cost;
  }
  return {total, {}};
}

}  // namespace zumi::app
