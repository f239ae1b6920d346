// The agent engine's entry point: Run drives one stored session from the
// user's latest message to a final answer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/approval.h"
#include "agent/run_observer.h"
#include "agent/tool_calls.h"
#include "config/catalog.h"
#include "config/config_file.h"
#include "llm/client.h"
#include "sandbox/policy.h"
#include "session/model_ref.h"
#include "session/run_state.h"
#include "session/store.h"
#include "tools/registry.h"

namespace zumi::agent {

// What a run works with beyond its arguments: the shared tool registry and
// run-state manager (both required; Startup (app/startup.h) supplies its own) and
// the timings (the defaults are the production ones; tests shorten them).
struct RunEnvironment {
  tools::Registry* registry = nullptr;             // the built-in tools; required
  std::string work_dir;                            // named in the system prompt
  session::RunStateManager* run_states = nullptr;  // required
  std::vector<std::chrono::milliseconds> retry_waits{
      std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(5)};
  std::chrono::milliseconds error_pause{50};        // between an error and the end of the answer
  std::chrono::milliseconds warning_after{300000};  // "session_5min_warning"
};

// One run: which session, on which model, with what.
struct RunRequest {
  std::string session_id;  // the session to run; its latest user message is the prompt
  session::ModelRef model;
  config::KeyMap api_keys;                       // a snapshot of the configured keys
  const config::Configuration* config = nullptr;  // supplies skill tools only; may be null
  session::Store* store = nullptr;               // required
  llm::Client* client = nullptr;                 // required
  const config::Catalog* catalog = nullptr;      // required
  RunEnvironment env;
  // What the model's tool calls may touch (tools::CallContext::sandbox);
  // nullopt: unconfined. Direct calls typed by the user always run unconfined.
  std::optional<sandbox::Policy> sandbox;
  // What runs unasked. In kAsk the calls that change things (agent/approval.h)
  // wait for `approver`'s answer, or are refused when it is null; kAuto and
  // kFull ask nothing. Direct calls, which the user typed, never ask.
  config::ApprovalMode approval = config::ApprovalMode::kAuto;
  Approver* approver = nullptr;
  SessionGrants* grants = nullptr;  // null: "session" answers last for this run only
};

inline constexpr int kDefaultMaxTurns = 20;
inline constexpr int64_t kContextReserve = 20000;  // tokens kept free for the reply

// The definition of the agent a run works for.
struct Agent {
  std::string id;                   // "id"
  std::string name;                 // "name"
  std::string system_prompt;        // "systemPrompt", left out when empty; "" selects the default
  std::string model;                // "model"; not consulted by runs
  int max_turns = 0;                // "maxTurns"; below 1 means 20
  std::vector<std::string> tools;   // "tools", left out when empty; empty offers every tool
  std::vector<std::string> skills;  // "skills", left out when empty
  bool can_delegate = false;        // "canDelegate", left out when false

  // Drives the request's session from its latest user message to an answer,
  // on the calling thread. `observer` sees every event of this run, in order,
  // none dropped: when it is slow the run waits for it. What the run produced
  // is stored as it goes; the result says how it ended. A session that does
  // not exist: no event, status failed with a kNotFound error.
  RunResult Run(const RunRequest& request, RunObserver& observer) const;
};

util::OrderedJson ToJson(const Agent& agent);

// What an on-demand compaction did.
struct CompactOutcome {
  enum class Status {
    kDone,      // summarised and stored, or nothing to summarise (messages 0)
    kBusy,      // a run holds the session
    kNotFound,  // no such session
    kFailed,    // error says why; nothing stored
  };
  Status status = Status::kDone;
  int64_t messages = 0;  // how many messages the new summary took in
  Error error;
};

// Has the request's model summarise the session's history now: everything
// before its latest user message since the last summary. The session is
// claimed like a run, so a busy session is refused, and RequestCancel stops
// the model's summary (kFailed). A new summary is
// reported to `observer` as "session_history_compacted".
CompactOutcome CompactHistory(const RunRequest& request, RunObserver& observer);

// The provider, key and API base a model runs on, or the message that ends
// the run: "Provider '<id>' not found in catalog.", "Provider '<id>' needs an
// API key." or "Provider '<id>' has no API URL." (the key test comes first).
struct ResolvedProvider {
  std::string provider_id;
  std::string api_base;
  std::string api_key;
  std::vector<std::string> key_variables;  // the catalog's "env" of the provider
};
Result<ResolvedProvider> ResolveProvider(const config::Catalog& catalog,
                                         const config::KeyMap& api_keys,
                                         const session::ModelRef& model);

// The sampling temperature of a variant: minimal 0.1, low 0.3, medium 0.5,
// high 0.7, max 0.9 (exact, case-sensitive); none for anything else.
std::optional<double> TemperatureForVariant(const std::string& variant);

}  // namespace zumi::agent
