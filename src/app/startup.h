// Where every run of the program starts: one Startup opens, for one home
// folder, everything an agent run needs, and closes it in reverse order. Both
// front ends (the terminal's one-shot runs and menu in cli/, the web server
// in server/) open one and hand its parts to Agent::Run.
//
//   StartupOptions options;
//   options.home = "/home/ana/.zumi";
//   auto opened = Startup::Open(std::move(options));
//   if (opened.err) ...                      // the database could not be opened
//   Startup& s = *opened.value;
//   agent::RunResult result = agent.Run(s.NewRunRequest(id, model), observer);
//
// What Open opens, in this order (Close undoes it backwards):
//   1. the home folder itself (created when missing),
//   2. the database home/data/zumi.db and the session store over it,
//   3. the event bus on which web clients follow runs,
//   4. the model catalog, cached in home/cache (loaded, then refreshed in the
//      background),
//   5. the configuration with the API keys, home/providers.json,
//   6. the tool workspace (the process's current directory), the code search
//      with its indexes in home/data/code_index, and the tool registry with
//      the built-in tools,
//   7. the run-state manager that keeps one run per session,
//   8. the MCP servers of providers.json (not started: the first run
//      starts them, or StartToolServers earlier).
// The model client is made on first use: it initialises the TLS library,
// which an idle server does not need.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/agent.h"
#include "config/catalog.h"
#include "config/config_file.h"
#include "config/provider_key.h"
#include "db/database.h"
#include "llm/client.h"
#include "llm/openai_client.h"
#include "mcp/manager.h"
#include "codesearch/code_search.h"
#include "sandbox/policy.h"
#include "session/run_state.h"
#include "session/store.h"
#include "bus/event_bus.h"
#include "tools/registry.h"
#include "tools/workspace.h"
#include "util/error.h"
#include "util/settings.h"

namespace zumi::app {

struct StartupOptions {
  std::string home;  // the program's home folder; required
  std::string catalog_endpoint = std::string(settings::kCatalogEndpoint);
  llm::ClientSettings client_settings;
  // When home/providers.json does not load, the empty configuration of
  // home/_empty_keys.json is used. With this set, a providers.json that is
  // missing is also created from it, and any problem is logged as
  // "  ⚠ No se pudo crear providers.json: <cause>" (the web server does so).
  bool create_missing_config = false;
  std::string work_dir;  // the tools' work directory; "": tools::DetermineWorkDir()
  // Where the keys that providers.json lacks are looked up, by the variable
  // names of the catalog's "env" (config/provider_key.h).
  config::Environment environment = config::ProcessEnvironment();
  // Timings of the runs; its registry, work directory and run-state manager,
  // when left empty, are the ones opened here.
  agent::RunEnvironment run_environment;
  // MCP servers: the time-outs of a tools/call and of initialize, and how
  // long a run waits for servers that are still starting.
  std::chrono::milliseconds mcp_call_timeout{settings::kMcpCallTimeoutMs};
  std::chrono::milliseconds mcp_initialize_timeout{settings::kMcpInitializeTimeoutMs};
  std::chrono::milliseconds mcp_start_wait{settings::kMcpStartWaitMs};
};

class Startup {
 public:
  // Opens everything listed above. The only failure is the database's, whose
  // error is returned as the database reported it; nothing stays open then.
  static Result<std::unique_ptr<Startup>> Open(StartupOptions options);

  ~Startup();  // Close()
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  // Closes the database; the other parts go with the object, in reverse order
  // of opening. Runs must have ended. Safe to call twice.
  void Close();

  const std::string& home() const { return options_.home; }
  db::Database& database() { return *database_; }
  session::SQLiteSessionStore& store() { return *store_; }
  bus::EventBus& bus() { return bus_; }
  config::Catalog& catalog() { return *catalog_; }
  // Shared with the handlers that change keys while runs read them.
  const std::shared_ptr<config::Configuration>& keys() { return keys_; }
  // Whether home/providers.json loaded; why not when it did not. A file that
  // exists but does not decode is reported once, when it is opened, as a
  // warning log line that says where the fault is, and what could be read of
  // it is used (config::SalvageConfigFile).
  bool config_loaded() const { return !config_error_; }
  const Error& config_error() const { return config_error_; }
  // The ones runs use: the options' when given, else those opened here.
  tools::Registry& registry() { return *run_environment_.registry; }
  session::RunStateManager& run_states() { return *run_environment_.run_states; }
  codesearch::CodeSearch& code_search() { return *code_search_; }
  // Made on first use, thread-safely.
  llm::Client& client();
  // Where keys missing from providers.json are looked up.
  const config::Environment& environment() const { return options_.environment; }

  // The options' run environment with the parts opened here filled in.
  const agent::RunEnvironment& RunEnvironment() const { return run_environment_; }

  // Starts the configured MCP servers in the background, once; a one-shot
  // run calls it early so that they start while the rest gets ready.
  void StartToolServers();
  mcp::Manager& tool_servers() { return *mcp_; }
  // Who answers the servers' questions (elicitation/create) from now on;
  // empty: nobody, they are declined (the default).
  void SetElicitor(mcp::Elicitor elicit);

  // A run of `session_id` on `model` with the parts opened here and the keys
  // as they are now (RunKeys). Starts the MCP servers and waits
  // for those still starting, at most options.mcp_start_wait after they
  // began. The model's calls run confined by
  // SandboxPolicy().
  agent::RunRequest NewRunRequest(const std::string& session_id, const session::ModelRef& model);

  // `stored` with the key of the provider that serves `model` taken from the
  // environment when `stored` has none for it (config::FindProviderKey).
  config::KeyMap RunKeys(config::KeyMap stored, const session::ModelRef& model) const;

  // The default sandbox of this work folder and home with the configured
  // settings (sandbox::DefaultPolicy).
  sandbox::Policy SandboxPolicy() const;

 private:
  explicit Startup(StartupOptions options);

  StartupOptions options_;
  // Members in the order of opening: destruction undoes it backwards.
  std::shared_ptr<db::Database> database_;
  std::unique_ptr<session::SQLiteSessionStore> store_;
  bus::EventBus bus_;
  std::shared_ptr<config::Catalog> catalog_;
  std::shared_ptr<config::Configuration> keys_;
  Error config_error_;
  std::unique_ptr<tools::Workspace> workspace_;
  std::unique_ptr<codesearch::CodeSearch> code_search_;
  tools::Registry registry_;
  session::RunStateManager run_states_;
  agent::RunEnvironment run_environment_;
  std::mutex elicit_mu_;
  mcp::Elicitor elicit_;  // guarded by elicit_mu_
  std::unique_ptr<mcp::Manager> mcp_;
  std::once_flag client_once_;
  std::unique_ptr<llm::Client> client_;
};

}  // namespace zumi::app
