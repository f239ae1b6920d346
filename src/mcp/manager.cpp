/*
 * Runs each configured MCP server on its own thread and offers that server's tools in a shared
 * tool registry. A Server's Run loop calls RunOnce, which builds a transport (HTTP when a URL is
 * set, otherwise stdio), initializes a Client, and lists and registers the tools. RunOnce lists
 * again whenever the server reports changed tools, until the session closes. Run then unregisters
 * the tools and restarts after a backoff. All servers change the registry under one shared mutex,
 * and tool handlers hold only a weak reference, so a call to a stopped server gets an error.
 */
#include "mcp/manager.h"

#include <fmt/format.h>

#include "mcp/http_transport.h"
#include "mcp/stdio_transport.h"
#include "mcp/tool_names.h"
#include "mcp/tool_result.h"
#include "util/log.h"

namespace zumi::mcp {

using util::Json;

// Matches NewTransport: a configured URL means HTTP, anything else stdio.
std::string TransportName(const ServerConfig& server) {
  return server.url.empty() ? "stdio" : "http";
}

const char* StateName(ServerState state) {
  switch (state) {
    case ServerState::kNotStarted:
      return "not started";
    case ServerState::kStarting:
      return "starting";
    case ServerState::kReady:
      return "ready";
    case ServerState::kRestarting:
      return "restarting";
    case ServerState::kStopped:
      return "stopped";
  }
  return "unknown";
}

// For example, {"type":"object"} passes, while {"type":"string"} or a "properties" that is an
// array does not.
bool UsableInputSchema(const Json& schema) {
  if (!schema.is_object()) return false;
  if (util::StringMember(schema, "type") != "object") return false;
  if (schema.contains("properties") && !schema["properties"].is_object()) return false;
  if (schema.contains("required") && !schema["required"].is_array()) return false;
  return true;
}

// One server and the thread that keeps it running.
class Manager::Server : public std::enable_shared_from_this<Manager::Server> {
 public:
  Server(ServerConfig config, const ManagerOptions& options, std::shared_ptr<std::mutex> names_mu)
      : config_(std::move(config)),
        options_(options),
        names_mu_(std::move(names_mu)),
        tag_("[MCP " + config_.name + "]") {}

  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = ServerState::kStarting;
    // The thread holds a shared_ptr, so the server lives until Run returns; shared_from_this
    // requires that a shared_ptr already owns the Server.
    thread_ = std::thread([self = shared_from_this()] { self->Run(); });
  }

  // Waits until the first attempt is over or `deadline`.
  void WaitFirstAttempt(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns early once Run has finished its first attempt, whether it succeeded or not, or when
    // Stop was called.
    cv_.wait_until(lock, deadline, [&] { return first_attempt_done_ || stopping_; });
  }

  void Stop() {
    std::shared_ptr<Client> client;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      client = client_;
      cv_.notify_all();
    }
    // Wakes the thread if it waits on the server.
    if (client) client->Close();
    // Run returns as soon as it sees stopping_, so the join ends; only after that is the state set
    // to kStopped.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    state_ = ServerState::kStopped;
  }

  ServerStatus Status() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {config_.name, TransportName(config_), state_, registered_.size(), last_error_};
  }

  // One call of the server's tool `remote`.
  Result<std::string> Call(const std::string& remote, const Json& args,
                           const tools::CallContext& call) {
    using R = Result<std::string>;
    std::shared_ptr<Client> client;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A client is handed out only in kReady. Copying the shared_ptr lets the call run outside
      // mu_ even if RunOnce drops client_ meanwhile.
      if (state_ == ServerState::kReady) client = client_;
      if (!client) {
        return R::Fail(
            Error(ErrorKind::kConnection, "MCP server '" + config_.name + "' is not available" +
                                              (last_error_.empty() ? "" : ": " + last_error_)));
      }
    }
    RequestOptions request;
    request.timeout = options_.call_timeout;
    request.stop = call.stop;
    if (call.progress) {
      // Converts the client's progress into the caller's report form.
      request.on_progress = [report = call.progress](const Progress& p) {
        report({p.progress, p.total, p.message});
      };
    }
    auto answer = client->CallTool(remote, args, request);
    if (answer.err) return R::Fail(answer.err);
    return ResultText(answer.value);
  }

 private:
  std::unique_ptr<Transport> NewTransport() {
    if (!config_.url.empty()) {
      return std::make_unique<HttpTransport>(HttpEndpoint{config_.url, config_.headers}, tag_);
    }
    // A stdio server runs in its configured cwd, or in the manager's work directory when none is
    // set.
    StdioCommand command{config_.command, config_.args, config_.env,
                         config_.cwd.empty() ? options_.work_dir : config_.cwd};
    return std::make_unique<StdioTransport>(std::move(command), tag_);
  }

  void Run() {
    size_t failures = 0;
    while (true) {
      const auto began = std::chrono::steady_clock::now();
      Error why = RunOnce();
      Unregister();
      std::unique_lock<std::mutex> lock(mu_);
      // A Stop during an attempt ends the loop without recording the error.
      if (stopping_) return;
      last_error_ = why.message;
      first_attempt_done_ = true;
      state_ = ServerState::kRestarting;
      cv_.notify_all();
      util::LogLine(tag_ + " " + why.message);
      // An attempt that lasted over a minute resets the backoff, so a server that ran for a while
      // restarts after the first wait.
      if (std::chrono::steady_clock::now() - began > std::chrono::minutes(1)) failures = 0;
      const auto& waits = options_.restart_waits;
      // The waits step through restart_waits and then stay on its last entry: with {1s, 5s, 30s},
      // failures 0 to 3 give 1s, 5s, 30s, 30s. With none configured the wait is always one second.
      const auto wait = waits.empty() ? std::chrono::milliseconds(1000)
                                      : waits[std::min(failures, waits.size() - 1)];
      ++failures;
      // wait_for returns true only when stopping_ became set, which ends Run during the backoff.
      if (cv_.wait_for(lock, wait, [&] { return stopping_; })) return;
      state_ = ServerState::kStarting;
    }
  }

  // One life of the server: start, initialize, offer its tools until it goes
  // away. Returns why it ended.
  Error RunOnce() {
    std::unique_ptr<Transport> transport = NewTransport();
    ClientOptions copts;
    copts.server_name = config_.name;
    copts.client_version = options_.client_version;
    copts.initialize_timeout = options_.initialize_timeout;
    copts.elicit = options_.elicit;
    // These run on the client's threads; they only set flags under mu_ and wake the wait below.
    copts.on_tools_changed = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      tools_changed_ = true;
      cv_.notify_all();
    };
    copts.on_closed = [this](const Error& why) {
      std::lock_guard<std::mutex> lock(mu_);
      gone_why_ = why;
      cv_.notify_all();
    };
    auto client = std::make_shared<Client>(std::move(transport), std::move(copts));
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked while client_ is set under the same lock, so a Stop either sees this client or
      // makes this attempt end here.
      if (stopping_) return Error("stopped");
      client_ = client;
      gone_why_ = Error();
    }
    // Clears client_ before closing, so Call stops picking up a client that is going away.
    auto end = [&](Error why) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        client_.reset();
      }
      client->Close();
      return why;
    };
    auto info = client->Initialize();
    if (info.err) return end(info.err);
    {
      std::lock_guard<std::mutex> lock(mu_);
      tools_changed_ = true;  // the first listing
    }
    while (true) {
      bool stop = false, relist = false;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // Each pass handles one relist; a closed client with no relist pending leaves the loop to
        // report why it ended.
        cv_.wait(lock, [&] { return stopping_ || tools_changed_ || client->closed(); });
        stop = stopping_;
        relist = tools_changed_;
        tools_changed_ = false;
      }
      if (stop) return end(Error("stopped"));
      if (!relist) break;
      auto listed = client->ListTools();
      if (listed.err) return end(listed.err);
      Register(listed.value);
      std::lock_guard<std::mutex> lock(mu_);
      state_ = ServerState::kReady;
      first_attempt_done_ = true;
      cv_.notify_all();
    }
    Error gone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Uses the reason the transport gave when it gave one, and a generic connection error
      // otherwise.
      gone = gone_why_ ? gone_why_ : Error(ErrorKind::kConnection, "the server went away");
    }
    return end(gone);
  }

  // Offers `listed` in place of the tools offered before.
  void Register(const std::vector<RemoteTool>& listed) {
    // Holding the shared names_mu_ throughout keeps two servers from choosing the same name at
    // once. The old names are removed before taken is built, so a relisted tool can keep its own
    // name.
    std::lock_guard<std::mutex> names(*names_mu_);
    std::set<std::string> previous;
    {
      std::lock_guard<std::mutex> lock(mu_);
      previous.swap(registered_);
    }
    for (const auto& name : previous) options_.registry->Unregister(name);
    std::set<std::string> taken;
    for (const auto& tool : options_.registry->GetAllTools()) taken.insert(tool.name);
    std::set<std::string> mine;
    for (const auto& remote : listed) {
      if (remote.name.empty()) {
        util::LogLine(tag_ + " skipped a tool without a name");
        continue;
      }
      if (!UsableInputSchema(remote.input_schema)) {
        util::LogLine(tag_ + " skipped tool '" + remote.name +
                      "': its input schema is not an object schema");
        continue;
      }
      tools::Tool tool;
      // taken grows with each tool, so two remote tools that map to the same model name come out
      // distinct.
      tool.name = UniqueToolName(ModelToolName(config_.name, remote.name), taken);
      taken.insert(tool.name);
      mine.insert(tool.name);
      tool.description = remote.description.empty() ? remote.name : remote.description;
      tool.parameters.raw = remote.input_schema;
      // A meta-member that some model APIs refuse; it says nothing about the call.
      tool.parameters.raw.erase("$schema");
      tool.read_only = remote.read_only;
      // A weak reference keeps registered handlers from holding a stopped server alive.
      std::weak_ptr<Server> self = weak_from_this();
      tool.handler = [self, name = remote.name](const Json& args, const tools::CallContext& call) {
        auto server = self.lock();
        if (!server) return Result<std::string>::Fail("the MCP server is stopped");
        return server->Call(name, args, call);
      };
      options_.registry->Register(std::move(tool));
    }
    std::lock_guard<std::mutex> lock(mu_);
    registered_ = std::move(mine);
  }

  void Unregister() {
    // Takes the shared registry lock first, in the same order as Register, then empties
    // registered_.
    std::lock_guard<std::mutex> names(*names_mu_);
    std::set<std::string> previous;
    {
      std::lock_guard<std::mutex> lock(mu_);
      previous.swap(registered_);
    }
    for (const auto& name : previous) options_.registry->Unregister(name);
  }

  const ServerConfig config_;
  const ManagerOptions options_;  // a copy: calls may hold the server past the manager
  std::shared_ptr<std::mutex> names_mu_;
  const std::string tag_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ServerState state_ = ServerState::kNotStarted;
  bool first_attempt_done_ = false;
  bool stopping_ = false;
  bool tools_changed_ = false;
  std::string last_error_;
  Error gone_why_;  // why the current session ended, as its transport said
  std::shared_ptr<Client> client_;
  std::set<std::string> registered_;  // names in the registry
  std::thread thread_;
};

Manager::Manager(std::vector<ServerConfig> servers, ManagerOptions options)
    : options_(std::move(options)) {
  for (auto& config : servers) {
    // All servers share the manager's names_mu_; each gets its own copy of options_.
    servers_.push_back(std::make_shared<Server>(std::move(config), options_, names_mu_));
  }
}

Manager::~Manager() { Stop(); }

void Manager::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  // Later calls do nothing, so each server thread starts once.
  if (started_) return;
  started_ = true;
  start_time_ = std::chrono::steady_clock::now();
  for (auto& server : servers_) server->Start();
}

// One deadline counted from the start time serves all servers, so the whole wait ends by bound
// after Start rather than bound per server.
void Manager::WaitStarted(std::chrono::milliseconds bound) {
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return;
    deadline = start_time_ + bound;
  }
  for (auto& server : servers_) server->WaitFirstAttempt(deadline);
}

std::vector<ServerStatus> Manager::Status() const {
  std::vector<ServerStatus> out;
  for (const auto& server : servers_) out.push_back(server->Status());
  return out;
}

void Manager::Stop() {
  // The servers stop one at a time, each thread joined before the next server is told to stop.
  for (auto& server : servers_) server->Stop();
}

}  // namespace zumi::mcp
