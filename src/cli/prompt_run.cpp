#include "cli/prompt_run.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "agent/agent.h"
#include "app/defaults.h"
#include "app/sessions.h"
#include "app/startup.h"
#include "cli/approval_prompt.h"
#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "cli/keys_subcommand.h"
#include "cli/printer.h"
#include "direct/direct_call.h"
#include "sandbox/support.h"
#include "util/duration.h"
#include "util/libcurl.h"
#include "util/log.h"

namespace zumi::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Writes and flushes `text` on standard output; false when that failed
// (the cause is in errno).
bool WriteOut(const std::string& text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written;
}

// Writing to a pipe whose reader has gone must come back as an error
// (EPIPE), so that the run is stopped and stored, not end the process with
// SIGPIPE. A handler that does nothing, rather than SIG_IGN, because exec
// resets it: the tools' child processes keep the default.
void ReportBrokenPipesAsErrors() {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// The one line on standard error for output that could not be written.
int OutputFailed(const Error& error) {
  util::LogLine("  ❌ " + error.message);
  return kExitFailed;
}

Error LastWriteError() {
  const int cause = errno != 0 ? errno : EIO;
  return Error(cause == ENOSPC ? ErrorKind::kNoSpace : ErrorKind::kIO,
               std::string("write standard output: ") + std::strerror(cause));
}

// The observer of a run whose output comes at its end (--json).
class SilentObserver : public agent::RunObserver {
 public:
  void OnEvent(const agent::RunEvent&) override {}
};

std::string Elapsed(Clock::time_point start) { return util::FormatDuration(Clock::now() - start); }

// "1234567" as "1.234.567".
std::string GroupThousands(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// The provider named in JSON output: the specified one for the default
// choice, else the provider that serves the chosen model.
std::string ReportedProvider(const config::Catalog& catalog, const PromptRunOptions& options,
                             const session::ModelRef& model) {
  if (options.model.empty() && options.provider.empty()) return app::kDefaultProvider;
  if (!model.provider_id.empty()) return model.provider_id;
  return catalog.ProviderOffering(model.id);
}

// The model as the closing line names it: "gpt-4o (openai)".
std::string ModelLabel(const config::Catalog& catalog, const session::ModelRef& model) {
  const std::string provider =
      model.provider_id.empty() ? catalog.ProviderOffering(model.id) : model.provider_id;
  return provider.empty() ? model.id : model.id + " (" + provider + ")";
}

// One run of the agent on the calling thread, with Ctrl+C (when watched)
// cancelling it through the run-state manager.
agent::RunResult RunAgent(app::Startup& opened, const std::string& session_id,
                          const session::ModelRef& model, agent::RunObserver& observer,
                          const PromptRunOptions& options, const app::RunApproval& approval) {
  if (options.interrupts) {
    options.interrupts->BeginRun([&opened, session_id] { app::CancelRun(opened, session_id); });
  }
  agent::RunResult result = app::RunPrompt(opened, session_id, model, observer, approval);
  if (options.interrupts) options.interrupts->EndRun();
  return result;
}

// The approval mode of a run: the command line's, else providers.json's,
// else ask where someone can answer and auto where nobody can. A mode the
// file misspells falls back to ask, the careful one.
config::ApprovalMode ChosenApproval(app::Startup& opened, const PromptRunOptions& options,
                                    bool answerable) {
  if (options.approval) return *options.approval;
  const std::string& configured = opened.keys()->approval();
  if (!configured.empty()) {
    if (auto mode = config::ParseApprovalMode(configured)) return *mode;
    util::LogLine("  ⚠ providers.json: modo de aprobación desconocido \"" + configured + "\" (" +
                  config::kApprovalModeNames + "); se usa ask");
    return config::ApprovalMode::kAsk;
  }
  return answerable ? config::ApprovalMode::kAsk : config::ApprovalMode::kAuto;
}

// Everything the run needs, for the options' home folder.
Result<std::unique_ptr<app::Startup>> OpenHome(const PromptRunOptions& options) {
  app::StartupOptions o;
  o.home = options.home.empty() ? ZumiHome() : options.home;
  o.catalog_endpoint = options.catalog_endpoint;
  return app::Startup::Open(std::move(o));
}

// The JSON output's object.
std::string JsonReport(const config::Catalog& catalog, const session::ModelRef& model,
                       const agent::RunResult& result, const std::string& latency,
                       const PromptRunOptions& options) {
  util::Json error = nullptr;
  if (result.error) {
    error = result.error.message;
  } else if (result.status != agent::RunStatus::kCompleted &&
             result.status != agent::RunStatus::kInterrupted) {
    error = std::string("run ended with status ") + agent::StatusName(result.status);
  }
  util::Json report = {{"error", error},
                       {"latency", latency},
                       {"model", model.id},
                       {"provider", ReportedProvider(catalog, options, model)},
                       {"response", result.text}};
  return util::EncodeJson(report) + "\n";
}

// The run did not reach its answer: an error ended it, or its direct call
// failed. An interrupted run is not failed.
int ExitStatus(const agent::RunResult& result) {
  if (result.status == agent::RunStatus::kInterrupted) return kExitInterrupted;
  if (result.status == agent::RunStatus::kCompleted && !result.error) return 0;
  return kExitFailed;
}

}  // namespace

int CompactLatestSession(const PromptRunOptions& options) {
  auto opened = OpenHome(options);
  if (opened.err) {
    util::LogLine("  ❌ " + opened.err.message);
    return kExitFailed;
  }
  app::Startup& s = *opened.value;
  auto workspace = s.store().WorkspaceForFolder(s.RunEnvironment().work_dir);
  auto latest = workspace.err ? Result<session::Session>::Fail(workspace.err)
                              : s.store().LatestRoot(app::kAgentId, workspace.value);
  if (latest.err.kind == ErrorKind::kNotFound) {
    WriteOut("  Nada que resumir\n");
    return 0;
  }
  if (latest.err) {
    util::LogLine("  ❌ " + latest.err.message);
    return kExitFailed;
  }
  session::ModelRef model{app::kDefaultModel, "", ""};
  if (!options.model.empty() || !options.provider.empty()) {
    auto chosen = app::CheckModel(s, session::ModelRef{options.model, options.provider, ""});
    if (chosen.err) {
      util::LogLine("  ❌ " + chosen.err.message);
      return kExitFailed;
    }
    model = chosen.value;
  } else if (latest.value.model && !latest.value.model->id.empty()) {
    model = *latest.value.model;
  }
  // The summary's event, as a run's would show.
  struct Shown : agent::RunObserver {
    void OnEvent(const agent::RunEvent& event) override { PrintCLIEvent(event, stdout); }
  } shown;
  const agent::CompactOutcome outcome =
      agent::CompactHistory(s.NewRunRequest(latest.value.id, model), shown);
  using Status = agent::CompactOutcome::Status;
  if (outcome.status == Status::kDone) {
    if (outcome.messages == 0) WriteOut("  Nada que resumir\n");
    return 0;
  }
  util::LogLine("  ❌ " + (outcome.status == Status::kBusy ? "La sesión está ocupada"
                                                          : outcome.error.message));
  return kExitFailed;
}

std::string UsageSuffix(const session::TokenUsage* usage) {
  if (usage == nullptr) return "";
  std::string out = " · " + GroupThousands(usage->input + usage->output) + " tokens";
  if (usage->cost) {
    std::string cost = fmt::format("{:.4f}", *usage->cost);
    if (auto dot = cost.find('.'); dot != std::string::npos) cost[dot] = ',';
    out += " · " + cost + " US$";
  }
  return out;
}

int ExecutePrompt(const std::string& text, PromptOutput output, const PromptRunOptions& options) {
  ReportBrokenPipesAsErrors();
  // A direct call sends nothing; any other prompt loads libcurl while the
  // database and the catalog open.
  if (!direct::ParseDirectCall(text)) util::PreloadLibcurl();
  const auto start = Clock::now();
  const bool json = output == PromptOutput::kJson;
  // A run that cannot begin: JSON output answers with a failure object,
  // plain output with a line on standard error.
  auto refuse = [json](const std::string& message) {
    if (json) {
      WriteOut("{\"response\":null,\"error\":\"" + util::EscapeJsonString(message) + "\"}");
    } else {
      util::LogLine("  ❌ " + message);
    }
    return kExitFailed;
  };

  auto opened = OpenHome(options);
  if (opened.err) return refuse(opened.err.message);
  app::Startup& s = *opened.value;

  auto model = app::CheckModel(s, session::ModelRef{options.model, options.provider, ""});
  if (model.err) return refuse(model.err.message);
  auto session = app::SessionForWorkFolder(s, model.value, options.continue_session);
  if (session.err) return refuse("Error al crear sesión: " + session.err.message);
  const std::string session_id = session.value.id;
  const auto prompt = app::SubmitPrompt(s, session_id, text);
  if (prompt.err) return refuse("Error al guardar el mensaje: " + prompt.err.message);

  // Someone can answer a question: a person at the terminal, not a pipe.
  const bool answerable = !json && options.style.terminal;
  const config::ApprovalMode approval = ChosenApproval(s, options, answerable);
  if (approval == config::ApprovalMode::kFull) util::LogLine(config::kFullApprovalWarning);

  if (json) {
    SilentObserver silent;
    const agent::RunResult result =
        RunAgent(s, session_id, model.value, silent, options, {approval, nullptr, nullptr});
    if (!WriteOut(JsonReport(s.catalog(), model.value, result, Elapsed(start), options))) {
      return OutputFailed(LastWriteError());
    }
    return ExitStatus(result);
  }

  // Output that cannot be written stops the run; what it produced so far is
  // stored as interrupted.
  CLIPrinter printer(stdout, options.style, stderr,
                     [&s, session_id] { app::CancelRun(s, session_id); });
  util::LogSink previous =
      util::SetLogSink([&printer](std::string_view line) { printer.Log(line); });
  // Without a kernel that confines commands, auto asks where someone can
  // answer (app::ApplyApproval); the terminal says so once.
  const sandbox::Support support = sandbox::Probe();
  if (approval != config::ApprovalMode::kFull && !support.Available()) {
    util::LogLine("  ⚠ " + support.Describe());
  }
  std::optional<TerminalApprover> approver;
  if (answerable && (approval == config::ApprovalMode::kAsk ||
                     (approval == config::ApprovalMode::kAuto && !support.Available()))) {
    approver.emplace(STDIN_FILENO, [&printer](std::string_view text) { printer.Write(text); });
  }
  const agent::RunResult result = RunAgent(s, session_id, model.value, printer, options,
                                           {approval, approver ? &*approver : nullptr, nullptr});
  util::SetLogSink(std::move(previous));
  printer.Finish();
  if (Error failed = printer.write_error()) return OutputFailed(failed);

  // On a terminal a key that is missing or refused is followed by where a
  // key goes, in the user's words.
  if (options.style.terminal) {
    if (const std::string hint = KeyHint(s, model.value, result); !hint.empty()) {
      if (!WriteOut(hint)) return OutputFailed(LastWriteError());
    }
  }
  if (output == PromptOutput::kPlain) {
    // On a terminal the closing line also says which model answered.
    std::string usage;
    if (options.style.terminal) {
      usage = " · " + ModelLabel(s.catalog(), model.value);
      if (result.usage) usage += UsageSuffix(&*result.usage);
    }
    if (!WriteOut(fmt::format("\n  ✨ {}{}\n\n", Elapsed(start), usage))) {
      return OutputFailed(LastWriteError());
    }
  }
  return ExitStatus(result);
}

}  // namespace zumi::cli
