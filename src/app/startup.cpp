/*
 * Builds and holds the parts a run needs for one home folder. Open creates them, with only the
 * database able to fail. LoadKeys picks a working configuration even from a missing or broken
 * providers.json. The run environment is then filled from the parts made here. NewRunRequest later
 * reads these shared parts, together with keys taken at request time, for each run.
 */
#include "app/startup.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/file.h"
#include "util/log.h"

namespace zumi::app {
namespace {

// home/providers.json, else the empty configuration (see StartupOptions).
struct LoadedKeys {
  std::shared_ptr<config::Configuration> keys;
  Error error;  // why providers.json was not used
};

// The order is: clear stale temporary copies, then try to load. A file that exists but fails to
// load is salvaged from its raw text. A missing file, or one that cannot be read, falls back to
// the empty keys. In each fallback case the load error is kept, so config_loaded() reports false.
LoadedKeys LoadKeys(const std::string& home, bool create_missing) {
  const std::string path = home + "/providers.json";
  // A save killed mid-write leaves its temporary copy, keys and all.
  util::RemoveStaleReplacements(path, std::chrono::seconds(60));
  auto loaded = config::LoadConfiguration(path);
  if (!loaded.err) return {loaded.value, {}};
  struct stat st;
  // The file counts as missing only when stat fails with ENOENT. Any other stat failure is treated
  // as an existing file and takes the salvage path.
  const bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  // A file the user wrote and the program cannot use is never passed over in
  // silence: the run goes on with what could be read of it, and says so.
  if (!missing) {
    util::LogLine("  ⚠ providers.json tiene un error; se usa lo que se pudo leer: " +
                  loaded.err.message);
    if (auto text = util::ReadFile(path); !text.err) {
      return {std::make_shared<config::Configuration>(config::SalvageConfigFile(text.value)),
              loaded.err};
    }
  }
  LoadedKeys out{config::NewEmptyKeys(home), loaded.err};
  // Even the empty configuration file could not be written and read back:
  // the run still needs a configuration, and an empty one in memory serves.
  if (!out.keys) out.keys = std::make_shared<config::Configuration>();
  // Only a file that did not exist is written. A file that exists but failed to decode is never
  // overwritten here.
  if (create_missing && missing) {
    if (Error problem = out.keys->SaveToFile(path)) {
      util::LogLine("  ⚠ No se pudo crear providers.json: " + problem.message);
    }
  }
  return out;
}

}  // namespace

Startup::Startup(StartupOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<Startup>> Startup::Open(StartupOptions options) {
  using R = Result<std::unique_ptr<Startup>>;
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<Startup> s(new Startup(std::move(options)));
  const std::string& home = s->options_.home;
  // Private: it holds the keys and the conversations. A failure shows up when
  // the database opens.
  util::MkdirAll(home, 0700);

  auto opened = db::NewDatabase(home + "/data/zumi.db");
  // Returning here destroys s. Its destructor calls Close with mcp_ and database_ still null,
  // which the checks in Close allow.
  if (opened.err) return R::Fail(opened.err);
  s->database_ = opened.value;
  s->store_ = std::make_unique<session::SQLiteSessionStore>(s->database_);
  s->catalog_ = config::StartCatalog(home + "/cache", s->options_.catalog_endpoint);
  LoadedKeys keys = LoadKeys(home, s->options_.create_missing_config);
  s->keys_ = std::move(keys.keys);
  s->config_error_ = std::move(keys.error);

  const std::string work_dir =
      s->options_.work_dir.empty() ? tools::DetermineWorkDir() : s->options_.work_dir;
  s->workspace_ = std::make_unique<tools::Workspace>(work_dir, util::UserHomeDir());
  s->code_search_ = std::make_unique<codesearch::CodeSearch>(home + "/data/code_index", home);
  tools::RegisterBuiltinTools(s->registry_, *s->workspace_, *s->code_search_);

  s->run_environment_ = s->options_.run_environment;
  agent::RunEnvironment& env = s->run_environment_;
  // Only fields the options left empty are filled. The pointers into s stay valid because the
  // Startup lives on the heap and cannot be copied.
  if (!env.registry) env.registry = &s->registry_;
  if (env.work_dir.empty()) env.work_dir = s->workspace_->WorkDir();
  if (!env.run_states) env.run_states = &s->run_states_;

  std::vector<mcp::ServerConfig> servers;
  for (const auto& [name, entry] : s->keys_->mcp_servers()) {
    servers.push_back(
        {name, entry.command, entry.args, entry.env, entry.cwd, entry.url, entry.headers});
  }
  mcp::ManagerOptions mcp_options;
  mcp_options.registry = env.registry;
  mcp_options.client_version = std::string(settings::kVersion);
  mcp_options.work_dir = env.work_dir;
  mcp_options.call_timeout = s->options_.mcp_call_timeout;
  mcp_options.initialize_timeout = s->options_.mcp_initialize_timeout;
  Startup* self = s.get();
  // Only the raw self pointer is captured, so the manager must not outlive the Startup. The
  // elicitor is copied under the lock and called outside it. This lets SetElicitor replace it
  // during a long answer without blocking. With no elicitor set, the answer is a
  // default-constructed ElicitAnswer.
  mcp_options.elicit = [self](const mcp::ElicitRequest& request) {
    mcp::Elicitor elicit;
    {
      std::lock_guard<std::mutex> lock(self->elicit_mu_);
      elicit = self->elicit_;
    }
    return elicit ? elicit(request) : mcp::ElicitAnswer{};
  };
  s->mcp_ = std::make_unique<mcp::Manager>(std::move(servers), std::move(mcp_options));
  return {std::move(s), {}};
}

Startup::~Startup() { Close(); }

void Startup::Close() {
  // Each part is checked before use, because a Startup whose database failed to open still reaches
  // this.
  if (mcp_) mcp_->Stop();
  if (database_) database_->Close();
}

void Startup::StartToolServers() { mcp_->Start(); }

void Startup::SetElicitor(mcp::Elicitor elicit) {
  std::lock_guard<std::mutex> lock(elicit_mu_);
  elicit_ = std::move(elicit);
}

agent::RunRequest Startup::NewRunRequest(const std::string& session_id,
                                         const session::ModelRef& model) {
  mcp_->Start();
  // Every request calls Start and then waits, but at most mcp_start_wait, for servers that are
  // still starting.
  mcp_->WaitStarted(options_.mcp_start_wait);
  agent::RunRequest request;
  request.session_id = session_id;
  request.model = model;
  request.api_keys = RunKeys(keys_->Snapshot(), model);
  request.config = keys_.get();
  request.store = store_.get();
  request.client = &client();
  request.catalog = catalog_.get();
  request.env = run_environment_;
  request.sandbox = SandboxPolicy();
  return request;
}

config::KeyMap Startup::RunKeys(config::KeyMap stored, const session::ModelRef& model) const {
  const std::string provider_id =
      model.provider_id.empty() ? catalog_->ProviderOffering(model.id) : model.provider_id;
  auto provider = catalog_->FindProvider(provider_id);
  if (!provider) return stored;
  const config::ProviderKey key =
      config::FindProviderKey(provider_id, provider->env, stored, options_.environment);
  if (key.source == config::KeySource::kEnvironment) stored[provider_id] = key.key;
  return stored;
}

sandbox::Policy Startup::SandboxPolicy() const {
  return sandbox::DefaultPolicy(workspace_->WorkDir(), util::UserHomeDir(), options_.home,
                                keys_->sandbox_settings());
}

llm::Client& Startup::client() {
  // The client is built at most once, even when several threads ask for it at the same time.
  std::call_once(client_once_, [this] {
    client_ = std::make_unique<llm::OpenAILLMClient>(options_.client_settings);
  });
  return *client_;
}

}  // namespace zumi::app
