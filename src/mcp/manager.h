// The MCP servers of one front end: each configured server is started on a
// thread of its own, initialized, and its tools registered in the tool
// registry as "mcp__<server>__<tool>" (tool_names.h) for as long as it runs.
// A server that goes away has its tools removed and is started again after a
// growing wait; one that changes its tools is listed again.
//
//   Manager servers(configs, options);
//   servers.Start();                           // returns at once
//   servers.WaitStarted(std::chrono::seconds(5));
//   ... runs see the servers' tools in the registry ...
//   servers.Stop();                            // or the destructor
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcp/client.h"
#include "tools/registry.h"

namespace zumi::mcp {

// One configured server: a command (stdio) or a URL (Streamable HTTP).
struct ServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;  // "": ManagerOptions::work_dir
  std::string url;
  std::map<std::string, std::string> headers;
};

// "stdio" or "http".
std::string TransportName(const ServerConfig& server);

struct ManagerOptions {
  tools::Registry* registry = nullptr;  // required; outlives the manager
  std::string client_version;           // sent in initialize
  std::string work_dir;                 // where stdio servers run unless their cwd says
  std::chrono::milliseconds initialize_timeout{10000};
  std::chrono::milliseconds call_timeout{60000};  // of one tools/call
  // Waits before each new start of a server that went away or failed; the
  // last repeats. Counting starts again once a server has run for a minute.
  std::vector<std::chrono::milliseconds> restart_waits{
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
      std::chrono::seconds(15), std::chrono::seconds(60)};
  Elicitor elicit;  // absent: servers' questions are declined
};

enum class ServerState { kNotStarted, kStarting, kReady, kRestarting, kStopped };
const char* StateName(ServerState state);  // "not started", "starting", "ready", …

struct ServerStatus {
  std::string name;
  std::string transport;  // TransportName
  ServerState state = ServerState::kNotStarted;
  size_t tool_count = 0;   // tools offered now
  std::string last_error;  // why it last failed or went away; "" when never
};

class Manager {
 public:
  Manager(std::vector<ServerConfig> servers, ManagerOptions options);
  ~Manager();  // Stop()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts every server in the background; later calls do nothing.
  void Start();

  // Waits until every server has been ready or failed once, or `bound` has
  // passed since Start (not since this call).
  void WaitStarted(std::chrono::milliseconds bound);

  std::vector<ServerStatus> Status() const;

  // Removes every server's tools and ends the servers (stdio_transport.h
  // says how). Safe to call twice.
  void Stop();

  class Server;

 private:
  ManagerOptions options_;
  std::vector<std::shared_ptr<Server>> servers_;
  std::mutex mu_;
  bool started_ = false;
  std::chrono::steady_clock::time_point start_time_;
  std::shared_ptr<std::mutex> names_mu_ = std::make_shared<std::mutex>();
};

// Whether `schema` can be offered to a model as a tool's parameters: an
// object schema ({"type": "object", …}) whose "properties", when present,
// is an object.
bool UsableInputSchema(const util::Json& schema);

}  // namespace zumi::mcp
