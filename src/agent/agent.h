// The agent engine's entry point: Run drives one stored session from the
// user's latest message to a final answer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/tool_calls.h"
#include "config/catalog.h"
#include "config/config_file.h"
#include "llm/client.h"
#include "memory/system.h"
#include "session/model_ref.h"
#include "session/run_state.h"
#include "session/store.h"
#include "sse/event_bus.h"
#include "tools/registry.h"

namespace zumi::agent {

// What a run works with beyond its arguments: the shared tool registry and
// run-state manager (both required; Startup (agent/startup.h) supplies its own) and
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
  std::shared_ptr<MetricsSink> metrics;    // not serialised
  std::shared_ptr<memory::System> memory;  // not serialised

  // Runs the session `session_id` to its end on the calling thread. Every
  // outcome reaches the outside as stored messages and events on `bus`; the
  // run never fails towards its caller. `api_keys` is a snapshot of the
  // configured keys; `keys` (may be null) only supplies skill tools.
  void Run(const std::string& session_id, session::Store& store, sse::EventBus& bus,
           llm::Client& client, const config::Catalog& catalog, const config::KeyMap& api_keys,
           const session::ModelRef& model, const config::ProviderKeys* keys,
           const RunEnvironment& env = RunEnvironment()) const;
};

util::OrderedJson ToJson(const Agent& agent);

// The provider, key and API base a model runs on, or the message that ends
// the run: "Provider '<id>' not found in catalog.", "Provider '<id>' needs an
// API key." or "Provider '<id>' has no API URL." (the key test comes first).
struct ResolvedProvider {
  std::string provider_id;
  std::string api_base;
  std::string api_key;
};
Result<ResolvedProvider> ResolveProvider(const config::Catalog& catalog,
                                         const config::KeyMap& api_keys,
                                         const session::ModelRef& model);

// The sampling temperature of a variant: minimal 0.1, low 0.3, medium 0.5,
// high 0.7, max 0.9 (exact, case-sensitive); none for anything else.
std::optional<double> TemperatureForVariant(const std::string& variant);

}  // namespace zumi::agent
