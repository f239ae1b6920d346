// How the client reaches one MCP server: a child process's standard streams
// (stdio_transport.h) or Streamable HTTP (http_transport.h). A transport
// carries whole JSON-RPC messages both ways.
#pragma once

#include <functional>
#include <string>

#include "util/error.h"
#include "util/json.h"

namespace zumi::mcp {

class Transport {
 public:
  // Each message the server sends, on a thread of the transport's; the
  // handler must not block for long.
  using MessageHandler = std::function<void(util::Json message)>;
  // Called once when the server is gone (exited, closed its output, the
  // connection failed for good), with why; never after Close returned.
  using ClosedHandler = std::function<void(const Error& why)>;

  virtual ~Transport() = default;

  // Connects (starts the process); messages flow from then on.
  virtual Error Start(MessageHandler on_message, ClosedHandler on_closed) = 0;

  // Sends one message. May block while the server takes it.
  virtual Error Send(const util::Json& message) = 0;

  // The protocol version agreed in initialize, for transports that repeat
  // it on every exchange.
  virtual void SetProtocolVersion(const std::string& version) { (void)version; }

  // Ends the connection and frees everything; no handler runs after it
  // returns. Safe to call twice.
  virtual void Close() = 0;
};

}  // namespace zumi::mcp
