// What both faces do with sessions and runs, through what one Startup opened:
// create a session, continue the last one of a folder, choose its model,
// submit a prompt, run it, cancel it. The terminal and the web server call
// these instead of reaching into the store, so that both follow one rule.
#pragma once

#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/approval.h"
#include "agent/run_observer.h"
#include "app/startup.h"
#include "config/approval.h"
#include "sandbox/support.h"
#include "session/model_ref.h"
#include "session/session.h"
#include "util/error.h"

namespace zumi::app {

// The agent that runs every session (kAgentId, kAgentName).
agent::Agent SessionAgent();

// A new session of the agent on `model`, in the workspace `workspace_id`
// ("": none).
Result<session::Session> CreateSession(Startup& app, const session::ModelRef& model,
                                       const std::string& workspace_id = "");

// The session for a prompt typed in the work folder of the run environment:
// a new one there, or with `continue_last` the folder's most recent root
// session when it has one.
Result<session::Session> SessionForWorkFolder(Startup& app, const session::ModelRef& model,
                                              bool continue_last);

// The model that a face asked for, checked against the catalog: the error
// (kNotFound) names it and lists close names (see ChooseModel). An empty id
// is the default model; the variant is kept.
Result<session::ModelRef> CheckModel(Startup& app, const session::ModelRef& wanted);

// Checks `model` (CheckModel; a model it refuses is kInvalidArgument, with
// the same text) and makes it the model of the session's later runs.
Error SetSessionModel(Startup& app, const std::string& session_id, const session::ModelRef& model);

// The model that runs of `session` use: its own, else the default model.
session::ModelRef ModelOf(const session::Session& session);

// A prompt as runs receive it: trimmed of white space at both ends; empty
// after trimming is kInvalidArgument "prompt is required". Whether it is a
// direct tool call ("!" and a tool's name) is decided by the run, on this
// same text.
Result<std::string> PromptText(std::string_view text);

// Stores `text` (PromptText's rule) as the user's next message of the
// session. kNotFound "session not found" when there is no such session;
// returns the session the prompt went to.
Result<session::Session> SubmitPrompt(Startup& app, const std::string& session_id,
                                      std::string_view text);

// How a run asks before the calls that change things, and who answers.
struct RunApproval {
  config::ApprovalMode mode = config::ApprovalMode::kAuto;
  agent::Approver* approver = nullptr;     // null: nobody can answer
  agent::SessionGrants* grants = nullptr;  // null: "session" answers last for the run
};

// Gives `request` its approval mode and its confinement. full: no questions
// and no sandbox. auto and ask: the model's commands and file tools follow
// the sandbox. Where the kernel cannot confine a command (`support`), auto
// becomes ask when someone can answer (the commands the user approves then
// run unconfined); with nobody to answer they are refused, never run
// unconfined unasked.
void ApplyApproval(agent::RunRequest& request, const RunApproval& approval,
                   const sandbox::Support& support);

// Runs the session's latest prompt on `model` on the calling thread (see
// agent::Agent::Run), with ApplyApproval(`approval`, sandbox::Probe()).
agent::RunResult RunPrompt(Startup& app, const std::string& session_id,
                           const session::ModelRef& model, agent::RunObserver& observer,
                           const RunApproval& approval);

// Asks the session's run, if any, to stop; it ends as interrupted.
void CancelRun(Startup& app, const std::string& session_id);

}  // namespace zumi::app
