/*
 * Carries out the header's session operations through one Startup, using its store, catalog and
 * run-state manager. A face first gets a session from SessionForWorkFolder or CreateSession, and
 * may set its model with SetSessionModel. SubmitPrompt then stores the user's message. RunPrompt
 * builds a request from the Startup, sets its approval and sandbox with ApplyApproval, and runs
 * SessionAgent on it.
 */
#include "app/sessions.h"

#include "app/defaults.h"
#include "app/model_choice.h"
#include "util/strings.h"

namespace zumi::app {

agent::Agent SessionAgent() {
  agent::Agent agent;
  agent.id = kAgentId;
  agent.name = kAgentName;
  return agent;
}

Result<session::Session> CreateSession(Startup& app, const session::ModelRef& model,
                                       const std::string& workspace_id) {
  return app.store().Create(kAgentId, model, workspace_id);
}

Result<session::Session> SessionForWorkFolder(Startup& app, const session::ModelRef& model,
                                              bool continue_last) {
  session::SQLiteSessionStore& store = app.store();
  auto workspace = store.WorkspaceForFolder(app.RunEnvironment().work_dir);
  if (workspace.err) return Result<session::Session>::Fail(workspace.err);
  if (continue_last) {
    auto latest = store.LatestRoot(kAgentId, workspace.value);
    // Any answer other than kNotFound is returned as is: a found root session, or any other store
    // error. Only "no root session in this workspace" goes on to create a new one.
    if (latest.err.kind != ErrorKind::kNotFound) return latest;
  }
  return CreateSession(app, model, workspace.value);
}

Result<session::ModelRef> CheckModel(Startup& app, const session::ModelRef& wanted) {
  // The default model is served by a built-in provider: nothing to check.
  if (wanted.id.empty() && wanted.provider_id.empty()) {
    // This returns before the catalog is consulted. When only the provider is named, ChooseModel
    // picks that provider's default instead.
    return {session::ModelRef{kDefaultModel, "", wanted.variant}, {}};
  }
  auto chosen = ChooseModel(app.catalog(), wanted.id, wanted.provider_id, kDefaultModel);
  if (chosen.err) return chosen;
  // The caller's variant replaces whatever variant ChooseModel's reference carries.
  chosen.value.variant = wanted.variant;
  return chosen;
}

Error SetSessionModel(Startup& app, const std::string& session_id, const session::ModelRef& model) {
  auto checked = CheckModel(app, model);
  // Only the kind changes, so the text with its close names reaches the face unchanged.
  if (checked.err) return Error(ErrorKind::kInvalidArgument, checked.err.message);
  return app.store().SetModel(session_id, checked.value);
}

session::ModelRef ModelOf(const session::Session& session) {
  // A stored model with an empty id counts as no model.
  if (session.model && !session.model->id.empty()) return *session.model;
  return session::ModelRef{kDefaultModel, "", ""};
}

Result<std::string> PromptText(std::string_view text) {
  std::string trimmed(util::TrimSpace(text));
  if (trimmed.empty()) {
    return Result<std::string>::Fail(Error(ErrorKind::kInvalidArgument, "prompt is required"));
  }
  return {std::move(trimmed), {}};
}

Result<session::Session> SubmitPrompt(Startup& app, const std::string& session_id,
                                      std::string_view text) {
  using R = Result<session::Session>;
  auto prompt = PromptText(text);
  if (prompt.err) return R::Fail(prompt.err);
  // A prompt for a missing session could never run.
  auto found = app.store().Get(session_id);
  // Only kNotFound gets this message; other lookup errors are returned as Get gave them. The
  // message is added only after the lookup succeeds, and the session returned is the one read
  // before the message was added.
  if (found.err.kind == ErrorKind::kNotFound) {
    return R::Fail(Error(ErrorKind::kNotFound, "session not found"));
  }
  if (found.err) return found;
  if (auto added = app.store().AddMessage(session_id, "user", prompt.value); added.err) {
    return R::Fail(added.err);
  }
  return found;
}

void ApplyApproval(agent::RunRequest& request, const RunApproval& approval,
                   const sandbox::Support& support) {
  request.approval = approval.mode;
  request.approver = approval.approver;
  request.grants = approval.grants;
  if (approval.mode == config::ApprovalMode::kFull) {
    request.sandbox.reset();
    return;
  }
  // The switch to kAsk and unconfined commands happens only when all three conditions hold. With
  // no approver, or no sandbox on the request, the request keeps the mode set above.
  if (!support.Available() && request.sandbox && approval.approver != nullptr) {
    request.approval = config::ApprovalMode::kAsk;
    request.sandbox->commands_unconfined = true;
  }
}

agent::RunResult RunPrompt(Startup& app, const std::string& session_id,
                           const session::ModelRef& model, agent::RunObserver& observer,
                           const RunApproval& approval) {
  agent::RunRequest request = app.NewRunRequest(session_id, model);
  // The sandbox is probed again for every run.
  ApplyApproval(request, approval, sandbox::Probe());
  return SessionAgent().Run(request, observer);
}

void CancelRun(Startup& app, const std::string& session_id) {
  app.run_states().RequestCancel(session_id);
}

}  // namespace zumi::app
