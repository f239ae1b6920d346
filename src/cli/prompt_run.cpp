#include "cli/prompt_run.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "agent/agent.h"
#include "app/defaults.h"
#include "app/folder_sessions.h"
#include "app/sessions.h"
#include "app/startup.h"
#include "cli/approval_prompt.h"
#include "cli/command_line.h"
#include "cli/elicit_prompt.h"
#include "cli/failure_text.h"
#include "cli/interrupt.h"
#include "cli/keys_subcommand.h"
#include "cli/printer.h"
#include "direct/direct_call.h"
#include "sandbox/support.h"
#include "util/duration.h"
#include "util/json.h"
#include "util/json_pieces.h"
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
// choice, else the provider that serves the chosen model (a continued
// session's own model included).
std::string ReportedProvider(const config::Catalog& catalog, const PromptRunOptions& options,
                             const session::ModelRef& model) {
  if (options.model.empty() && options.provider.empty() && model.id == app::kDefaultModel &&
      model.provider_id.empty()) {
    return app::kDefaultProvider;
  }
  if (!model.provider_id.empty()) return model.provider_id;
  return catalog.ProviderOffering(model.id);
}

// The provider as a failure's sentence names it: its catalog name and the
// host of its address.
ProviderPlace ProviderOf(const config::Catalog& catalog, const std::string& id) {
  ProviderPlace place{id, ""};
  if (auto provider = catalog.FindProvider(id)) {
    if (!provider->name.empty()) place.name = provider->name;
    place.host = HostOf(provider->api);
  }
  return place;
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

// The answer is encoded and written in pieces of this many bytes.
constexpr size_t kAnswerPiece = 1 << 20;

// Writes the JSON output's object and a line break, members in the sorted
// order of a JSON object: "error", "latency", "model", "provider",
// "response". The answer comes last and is encoded piece by piece, so that
// a long one is not held again as a tree and as its text. False when
// standard output could not be written (the cause is in errno).
bool WriteJsonReport(const config::Catalog& catalog, const session::ModelRef& model,
                     const agent::RunResult& result, const std::string& latency,
                     const PromptRunOptions& options) {
  std::string head = "{\"error\":";
  if (result.error) {
    util::AppendJsonString(head, result.error.message);
  } else if (result.status != agent::RunStatus::kCompleted &&
             result.status != agent::RunStatus::kInterrupted) {
    util::AppendJsonString(
        head, std::string("run ended with status ") + agent::StatusName(result.status));
  } else {
    head += "null";
  }
  head += ",\"latency\":";
  util::AppendJsonString(head, latency);
  head += ",\"model\":";
  util::AppendJsonString(head, model.id);
  head += ",\"provider\":";
  util::AppendJsonString(head, ReportedProvider(catalog, options, model));
  head += ",\"response\":";
  errno = 0;
  auto put = [](std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  };
  const bool written =
      put(head) && util::WriteJsonString(result.text, kAnswerPiece, put) && put("}\n");
  return std::fflush(stdout) == 0 && written;
}

// The run did not reach its answer: an error ended it, or its direct call
// failed. An interrupted run is not failed.
int ExitStatus(const agent::RunResult& result) {
  if (result.status == agent::RunStatus::kInterrupted) return kExitInterrupted;
  if (result.status == agent::RunStatus::kCompleted && !result.error) return 0;
  return kExitFailed;
}

}  // namespace

int CompactSession(app::Startup& app, const std::string& session_id,
                   const session::ModelRef& model) {
  // The summary's event, as a run's would show.
  struct Shown : agent::RunObserver {
    void OnEvent(const agent::RunEvent& event) override { PrintCLIEvent(event, stdout); }
  } shown;
  const agent::CompactOutcome outcome =
      agent::CompactHistory(app.NewRunRequest(session_id, model), shown);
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

namespace {

// The plain run of `text` on the open session, timed from `start`.
int RunPlain(app::Startup& s, const std::string& session_id, const session::ModelRef& model,
             const std::string& text, PromptOutput output, const PromptRunOptions& options,
             Clock::time_point start) {
  const auto prompt = app::SubmitPrompt(s, session_id, text);
  if (prompt.err) {
    util::LogLine("  ❌ Error al guardar el mensaje: " + prompt.err.message);
    return kExitFailed;
  }
  // Someone can answer a question: a person at the terminal, not a pipe.
  const bool answerable = options.style.terminal;
  const config::ApprovalMode approval = ChosenApproval(s, options, answerable);
  if (approval == config::ApprovalMode::kFull) util::LogLine(config::kFullApprovalWarning);

  // Output that cannot be written stops the run; what it produced so far is
  // stored as interrupted.
  CLIPrinter printer(stdout, options.style, stderr,
                     [&s, session_id] { app::CancelRun(s, session_id); });
  printer.SetProvider(ProviderOf(s.catalog(), ReportedProvider(s.catalog(), options, model)));
  printer.SetRecall(options.recall);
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
  // A server's questions go to the person at the terminal; elsewhere they
  // are declined.
  if (answerable) {
    s.SetElicitor([&printer](const mcp::ElicitRequest& request) {
      return AskAtTerminal(request, STDIN_FILENO,
                           [&printer](std::string_view text) { printer.Write(text); });
    });
  }
  const agent::RunResult result = RunAgent(s, session_id, model, printer, options,
                                           {approval, approver ? &*approver : nullptr, nullptr});
  s.SetElicitor(nullptr);
  util::SetLogSink(std::move(previous));
  printer.Finish();
  if (Error failed = printer.write_error()) return OutputFailed(failed);

  // On a terminal a key that is missing or refused is followed by where a
  // key goes, in the user's words.
  if (options.style.terminal) {
    if (const std::string hint = KeyHint(s, model, result); !hint.empty()) {
      if (!WriteOut(hint)) return OutputFailed(LastWriteError());
    }
  }
  if (output == PromptOutput::kPlain) {
    // On a terminal the closing line also says which model answered.
    std::string usage;
    if (options.style.terminal) {
      usage = " · " + ModelLabel(s.catalog(), model);
      if (result.usage) usage += UsageSuffix(&*result.usage);
    }
    if (!WriteOut(fmt::format("\n  ✨ {}{}\n\n", Elapsed(start), usage))) {
      return OutputFailed(LastWriteError());
    }
  }
  return ExitStatus(result);
}

}  // namespace

Result<std::unique_ptr<app::Startup>> OpenHome(const PromptRunOptions& options) {
  app::StartupOptions o;
  o.home = options.home.empty() ? ZumiHome() : options.home;
  o.catalog_endpoint = options.catalog_endpoint;
  return app::Startup::Open(std::move(o));
}

int RunPromptOnSession(app::Startup& app, const std::string& session_id,
                       const session::ModelRef& model, const std::string& text, PromptOutput output,
                       const PromptRunOptions& options) {
  ReportBrokenPipesAsErrors();
  return RunPlain(app, session_id, model, text, output, options, Clock::now());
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
  // The MCP servers start while the session and the prompt are stored.
  if (!direct::ParseDirectCall(text)) s.StartToolServers();

  auto model = app::CheckModel(s, session::ModelRef{options.model, options.provider, ""});
  if (model.err) return refuse(model.err.message);
  auto session = options.session_id.empty()
                     ? app::SessionForWorkFolder(s, model.value, options.continue_session)
                     : app::FindSession(s, options.session_id);
  if (session.err.kind == ErrorKind::kNotFound) return refuse(session.err.message);
  if (session.err) return refuse("Error al crear sesión: " + session.err.message);
  const std::string session_id = session.value.id;
  // A session taken up again keeps its model unless the command line chose.
  if (options.model.empty() && options.provider.empty()) model.value = app::ModelOf(session.value);
  if (!json) return RunPlain(s, session_id, model.value, text, output, options, start);

  const auto prompt = app::SubmitPrompt(s, session_id, text);
  if (prompt.err) return refuse("Error al guardar el mensaje: " + prompt.err.message);
  const config::ApprovalMode approval = ChosenApproval(s, options, /*answerable=*/false);
  if (approval == config::ApprovalMode::kFull) util::LogLine(config::kFullApprovalWarning);
  SilentObserver silent;
  const agent::RunResult result =
      RunAgent(s, session_id, model.value, silent, options, {approval, nullptr, nullptr});
  if (!WriteJsonReport(s.catalog(), model.value, result, Elapsed(start), options)) {
    return OutputFailed(LastWriteError());
  }
  return ExitStatus(result);
}

}  // namespace zumi::cli
