#include "cli/prompt_run.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "agent/agent.h"
#include "agent/startup.h"
#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "cli/model_choice.h"
#include "cli/printer.h"
#include "cli/run_outcome.h"
#include "governor/direct_call.h"
#include "util/duration.h"
#include "util/libcurl.h"
#include "util/log.h"

namespace zumi::cli {
namespace {

using Clock = std::chrono::steady_clock;

void WriteOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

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

// The model the command line asked for, checked against the catalog.
Result<session::ModelRef> ChosenModel(const config::Catalog& catalog,
                                      const PromptRunOptions& options) {
  if (options.model.empty() && options.provider.empty()) {
    return {session::ModelRef{kDirectModel, "", ""}, {}};
  }
  return ChooseModel(catalog, options.model, options.provider, kDirectModel);
}

// The provider named in JSON output: the specified one for the default
// choice, else the provider that serves the chosen model.
std::string ReportedProvider(const config::Catalog& catalog, const PromptRunOptions& options,
                             const session::ModelRef& model) {
  if (options.model.empty() && options.provider.empty()) return kReportedProvider;
  if (!model.provider_id.empty()) return model.provider_id;
  return catalog.ProviderOffering(model.id);
}

// The session the prompt goes to: a new one of the work folder, or with
// --continue the folder's most recent one.
Result<session::Session> TargetSession(agent::Startup& opened, const session::ModelRef& model,
                                       const PromptRunOptions& options) {
  session::SQLiteSessionStore& store = opened.store();
  auto workspace = store.WorkspaceForFolder(opened.RunEnvironment().work_dir);
  if (workspace.err) return Result<session::Session>::Fail(workspace.err);
  if (options.continue_session) {
    auto latest = store.LatestRoot(kDirectAgentName, workspace.value);
    if (latest.err.kind != ErrorKind::kNotFound) return latest;
  }
  return store.Create(kDirectAgentName, model, workspace.value);
}

// One run of the agent on the calling thread, with Ctrl+C (when watched)
// cancelling it through the run-state manager.
void RunAgent(agent::Startup& opened, const std::string& session_id, const session::ModelRef& model,
              const PromptRunOptions& options) {
  agent::Agent agent;
  agent.id = "zumi-cli";
  agent.name = "ZUMI CLI";
  session::RunStateManager& run_states = opened.run_states();
  if (options.interrupts) {
    options.interrupts->BeginRun(
        [&run_states, session_id] { run_states.RequestCancel(session_id); });
  }
  agent.Run(session_id, opened.store(), opened.bus(), opened.client(), opened.catalog(),
            opened.keys()->Snapshot(), model, opened.keys().get(), opened.RunEnvironment());
  if (options.interrupts) options.interrupts->EndRun();
}

// Everything the run needs, for the options' home folder.
Result<std::unique_ptr<agent::Startup>> OpenHome(const PromptRunOptions& options) {
  agent::StartupOptions o;
  o.home = options.home.empty() ? ZumiHome() : options.home;
  o.catalog_endpoint = options.catalog_endpoint;
  return agent::Startup::Open(std::move(o));
}

// The JSON output's object: the run's last answer (a continued session holds
// earlier ones, so only messages after `prompt_id`), or a direct call's output.
std::string JsonReport(agent::Startup& s, const std::string& session_id,
                       const std::string& prompt_id, const session::ModelRef& model,
                       const RunOutcome& outcome, const std::string& latency,
                       const PromptRunOptions& options) {
  std::string response;
  if (outcome.direct_call) {
    response = outcome.direct_output;
  } else {
    const auto messages = s.store().GetMessages(session_id).value;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (!prompt_id.empty() && it->id == prompt_id) break;
      if (it->role == "assistant" && !it->content.empty()) {
        response = it->content;
        break;
      }
    }
  }
  util::Json error = nullptr;
  if (outcome.Failed()) {
    error = outcome.error.empty() ? "run ended with status " + outcome.status : outcome.error;
  }
  util::Json result = {{"error", error},
                       {"latency", latency},
                       {"model", model.id},
                       {"provider", ReportedProvider(s.catalog(), options, model)},
                       {"response", response}};
  return util::EncodeJson(result) + "\n";
}

int ExitStatus(const RunOutcome& outcome) {
  if (outcome.Interrupted()) return kExitInterrupted;
  return outcome.Failed() ? kExitFailed : 0;
}

}  // namespace

std::string UsageSuffix(const RunUsage* usage) {
  if (usage == nullptr) return "";
  std::string out = " · " + GroupThousands(usage->Tokens()) + " tokens";
  if (usage->cost) {
    std::string cost = fmt::format("{:.4f}", *usage->cost);
    if (auto dot = cost.find('.'); dot != std::string::npos) cost[dot] = ',';
    out += " · " + cost + " US$";
  }
  return out;
}

int ExecutePrompt(const std::string& text, PromptOutput output, const PromptRunOptions& options) {
  // A direct call sends nothing; any other prompt loads libcurl while the
  // database and the catalog open.
  if (!governor::ParseDirectCall(text)) util::PreloadLibcurl();
  const auto start = Clock::now();
  const bool json = output == PromptOutput::kJson;
  // A run that cannot begin: JSON output answers with a failure object; plain
  // output ends the process when nothing could be opened or stored.
  auto refuse = [json](const std::string& message, bool fatal) {
    if (json) {
      WriteOut("{\"response\":null,\"error\":\"" + util::EscapeJsonString(message) + "\"}");
    } else if (fatal) {
      util::Fatal("  ❌ " + message);
    } else {
      util::LogLine("  ❌ " + message);
    }
    return kExitFailed;
  };

  auto opened = OpenHome(options);
  if (opened.err) return refuse(opened.err.message, true);
  agent::Startup& s = *opened.value;
  std::optional<CLIPrinter> printer;
  if (!json) printer.emplace(s.bus(), stdout, options.style);

  auto model = ChosenModel(s.catalog(), options);
  if (model.err) {
    if (printer) printer->Finish();
    return refuse(model.err.message, false);
  }
  auto session = TargetSession(s, model.value, options);
  if (session.err) return refuse("Error al crear sesión: " + session.err.message, true);
  const auto prompt = s.store().AddMessage(session.value.id, "user", text);
  if (prompt.err) return refuse("Error al guardar el mensaje: " + prompt.err.message, true);

  OutcomeRecorder recorder(s.bus());
  if (printer) {
    util::LogSink previous =
        util::SetLogSink([&printer](std::string_view line) { printer->Log(line); });
    RunAgent(s, session.value.id, model.value, options);
    util::SetLogSink(std::move(previous));
    printer->Finish();
  } else {
    RunAgent(s, session.value.id, model.value, options);
  }
  const RunOutcome outcome = recorder.Collect();

  if (json) {
    WriteOut(JsonReport(s, session.value.id, prompt.value.id, model.value, outcome,
                        Elapsed(start), options));
  } else if (output == PromptOutput::kPlain) {
    const std::string usage =
        options.style.terminal && outcome.usage ? UsageSuffix(&*outcome.usage) : "";
    WriteOut(fmt::format("\n  ✨ {}{}\n\n", Elapsed(start), usage));
  }
  return ExitStatus(outcome);
}

}  // namespace zumi::cli
