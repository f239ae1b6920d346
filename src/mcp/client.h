// The client side of one MCP session over a transport: initialize, requests
// with time-outs and cancellation, progress, and the server's own requests
// (ping, elicitation/create; anything else is answered "method not found").
//
//   Client client(std::make_unique<StdioTransport>(...), options);
//   auto info = client.Initialize();
//   auto tools = client.ListTools();
//   auto result = client.CallTool("echo", {{"message", "hi"}}, call);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "mcp/transport.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::mcp {

// The protocol versions this client speaks, newest first; the first is the
// one it asks for. 2025-03-26 differs from 2025-06-18 in nothing this client
// uses, and servers still answer with it.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

// What the server said about itself in initialize.
struct ServerInfo {
  std::string protocol_version;
  std::string name;
  std::string version;
  std::string instructions;
};

// One tool as tools/list gives it.
struct RemoteTool {
  std::string name;
  std::string description;
  util::Json input_schema;  // as the server sent it
  bool read_only = false;   // annotations.readOnlyHint
};

// A server's question for the person (elicitation/create in form mode).
struct ElicitRequest {
  std::string server;   // the server's configured name
  std::string message;  // what the server asks
  util::Json schema;    // requestedSchema: an object of flat, primitive properties
};

// The person's answer: "accept" with `content`, "decline" or "cancel".
struct ElicitAnswer {
  std::string action = "decline";
  util::Json content = util::Json::object();
};

// Asks the person; may block for as long as they take. Absent: every
// question is declined (nobody to ask).
using Elicitor = std::function<ElicitAnswer(const ElicitRequest& request)>;

// One progress notification of a request in flight.
struct Progress {
  double progress = 0;
  std::optional<double> total;
  std::string message;
};

struct ClientOptions {
  std::string server_name;  // the configured name, for log lines and questions
  std::string client_version;
  std::chrono::milliseconds initialize_timeout{10000};
  std::chrono::milliseconds list_timeout{30000};
  Elicitor elicit;
  // The server's tools changed (notifications/tools/list_changed). Called on
  // the transport's thread: it must not block.
  std::function<void()> on_tools_changed;
  // The session ended: the server is gone. Called once, on the transport's
  // thread; not called for Close.
  std::function<void(const Error& why)> on_closed;
};

// What a request waits for besides its response.
struct RequestOptions {
  std::chrono::milliseconds timeout{60000};
  std::stop_token stop;                              // requested: the request is cancelled at once
  std::function<void(const Progress&)> on_progress;  // asks for progress when set
};

class Client {
 public:
  Client(std::unique_ptr<Transport> transport, ClientOptions options);
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the transport, sends initialize, checks the version the server
  // chose and sends notifications/initialized. A server that does not answer
  // within options.initialize_timeout fails with ErrorKind::kTimeout.
  Result<ServerInfo> Initialize();

  // Every page of tools/list.
  Result<std::vector<RemoteTool>> ListTools();

  // tools/call: the result object as the server gave it (isError included).
  Result<util::Json> CallTool(const std::string& name, const util::Json& arguments,
                              const RequestOptions& options);

  // One request and its result. On time-out (ErrorKind::kTimeout) or stop
  // (ErrorKind::kCancelled) the server is told with notifications/cancelled.
  Result<util::Json> Request(const std::string& method, util::Json params,
                             const RequestOptions& options);
  Error Notify(const std::string& method, util::Json params);

  // Whether the session ended (the server went away, or Close).
  bool closed() const;

  // Ends the session: requests in flight fail, the transport closes.
  void Close();

 private:
  struct Pending {
    bool done = false;
    util::Json result;
    Error error;
    std::function<void(const Progress&)> on_progress;
  };

  void OnMessage(util::Json message);
  void OnClosed(const Error& why);
  void AnswerRequest(util::Json request);

  std::unique_ptr<Transport> transport_;
  ClientOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_id_ = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
  Error close_reason_;
  bool started_ = false;
  std::vector<std::thread> answering_;  // threads answering the server's requests
};

// `content` with every property of the elicitation `schema` that it lacks
// and that has a "default" filled in with that default.
util::Json ApplyDefaults(const util::Json& schema, util::Json content);

}  // namespace zumi::mcp
