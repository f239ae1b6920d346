// One-shot runs of a prompt: open everything a run needs (app::Startup),
// create or continue a session, store the prompt, run the agent engine to its
// end and show the result live (plain) or as one JSON object.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/startup.h"
#include "cli/details.h"
#include "cli/terminal.h"
#include "config/approval.h"
#include "session/message.h"
#include "util/error.h"
#include "util/settings.h"

namespace zumi::cli {

// Exit statuses of a one-shot run.
inline constexpr int kExitFailed = 1;         // the run ended in an error
inline constexpr int kExitInterrupted = 130;  // the user interrupted it

class InterruptWatch;

// Where a run finds its files and its outside services, and what the command
// line chose. Defaults are the program's: the home folder of ZumiHome(), the
// public catalog endpoint, the default model, a new session, plain output.
struct PromptRunOptions {
  std::string home;  // "": ZumiHome()
  std::string catalog_endpoint = std::string(settings::kCatalogEndpoint);
  std::string model;     // "--model": "" is the default model
  std::string provider;  // "--provider": "" lets the catalog choose
  // "--continue": the prompt goes to the most recent root session of the
  // work folder instead of a new one.
  bool continue_session = false;
  // "--session ID": the prompt goes to that session (kNotFound when there is
  // none); wins over continue_session.
  std::string session_id;
  TerminalStyle style;  // the live printer's form (plain output only)
  // Ctrl+C on a terminal: the run registers itself here so that an
  // interruption cancels it. Null: signals keep their default effect.
  InterruptWatch* interrupts = nullptr;
  // "--approval": none takes providers.json's "approval", else ask on an
  // interactive terminal and auto for piped output and --json.
  std::optional<config::ApprovalMode> approval;
  // Where a terminal run leaves its last tool's output and its reasoning
  // for "/detalles" and "/razonamiento"; null keeps nothing.
  RunRecall* recall = nullptr;
};

// How a one-shot run shows itself.
enum class PromptOutput {
  // Live, through the printer, and then the line "\n  ✨ <elapsed>\n\n" (on a
  // terminal with the model and its provider, and the run's tokens and cost
  // when known).
  kPlain,
  kPlainQuiet,  // live, without the closing line
  // One object {"error","latency","model","provider","response"} and a line
  // break; "error" holds the error text of a failed run. The failure objects
  // {"response":null,"error":…} of a run that could not begin have no line
  // break.
  kJson,
};

// Runs `text` once. In the approval mode ask, the calls that change things
// ask on the terminal (cli/approval_prompt.h); with nobody to answer (piped,
// --json) they are refused with agent::kNobodyToAsk. In full a warning line
// (config::kFullApprovalWarning) goes to standard error first. Returns 0, or
// kExitFailed when the database could not be opened, the session could not
// be created or found or the prompt stored (plain output: one line on standard error
// with the cause), the run ended in an error, an unknown model or provider
// was asked for, a direct call failed, or standard output could not
// be written (the run is then stopped, what it produced stored, and the cause
// given in one line on standard error); kExitInterrupted when interrupted.
// Writing to a closed pipe never ends the process (SIGPIPE is caught).
int ExecutePrompt(const std::string& text, PromptOutput output,
                  const PromptRunOptions& options = {});

// Everything a run needs (app::Startup) for the options' home folder.
Result<std::unique_ptr<app::Startup>> OpenHome(const PromptRunOptions& options);

// Runs `text` as the next message of the open session `session_id` on
// `model`, live (kPlain or kPlainQuiet): what ExecutePrompt does once it has
// its session, for the conversation that keeps one open. Same statuses.
int RunPromptOnSession(app::Startup& app, const std::string& session_id,
                       const session::ModelRef& model, const std::string& text, PromptOutput output,
                       const PromptRunOptions& options);

// "/compactar": `model` summarises the session's history now. Prints
// "  📚 Historial resumido: N mensajes", "  Nada que resumir" or the reason it
// could not. Returns 0, or kExitFailed.
int CompactSession(app::Startup& app, const std::string& session_id,
                   const session::ModelRef& model);

// The closing line's usage part on a terminal: " · 1.234 tokens · 0,0012 US$"
// (input and output tokens; the cost only when known); "" without usage.
std::string UsageSuffix(const session::TokenUsage* usage);

}  // namespace zumi::cli
