// The HTTP/1.1 transport of the web server: a listener on 127.0.0.1, one
// thread per connection with a keep-alive loop, and the request and response
// records that handlers see.
//
// A request is taken in two steps: its head (within a time limit), which an
// admission check may refuse before a byte of the body is read, then its
// body, bounded in size and, across all connections, in the bytes held at
// once. Once the head is in no further time-outs apply: an event stream may
// stay open for as long as its client wants.
//
// Handlers never see the wire library; a handler that streams takes the
// connection over (Stream::TakeOver) and writes the bytes itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace zumi::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent, case kept: "GET"
  std::string target;  // as sent: "/api/session?x=1"
  std::string path;    // the target's path, percent-decoded: "/api/session"
  std::string query;   // after the "?", without it; "" when none
  Headers headers;     // in the order received
  std::string body;    // de-chunked
  // The client's end of the connection, as the server sees it.
  std::string client_ip;  // "127.0.0.1"
  int client_port = 0;

  // The first value of header `name` (any letter case); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces every header `name` (any letter case) by one with `value`.
  void SetHeader(std::string_view name, std::string value);
  std::string Header(std::string_view name) const;
};

// The status line and headers of `response`, ending with the empty line.
// Nothing is added: a body that follows is delimited by the connection's
// close unless the headers say otherwise.
std::string ResponseHead(const Response& response);

// The connection under one exchange, for a handler that answers with a body
// of its own making.
class Stream {
 public:
  virtual ~Stream() = default;

  // From now on the server writes nothing for this exchange (`response` is
  // ignored) and closes the connection when the handler returns.
  virtual void TakeOver() = 0;

  // Writes all of `bytes` at once; false when the client is gone.
  virtual bool Write(std::string_view bytes) = 0;

  // Calls `on_hang_up` once, on another thread, when the client hangs up or
  // the server stops, unless the returned watch is destroyed first (after
  // which it is never called). Meanwhile bytes the client sends are
  // discarded. For a handler that sleeps on something other than the socket.
  class HangUpWatch {
   public:
    virtual ~HangUpWatch() = default;
  };
  virtual std::unique_ptr<HangUpWatch> WatchHangUp(std::function<void()> on_hang_up) = 0;

  // Shuts the connection down; callable from any thread while the handler
  // runs. A Write blocked on a client that does not read fails at once.
  virtual void Shutdown() = 0;
};

// Fills `response` for `request`; runs on the connection's thread.
using Handler = std::function<void(const Request& request, Response& response, Stream& stream)>;

// Decides on a request from its head alone (`head.body` is empty), before
// any of its body is read. To refuse, fill `response` and return false: it
// is sent and the connection closes unless no body was announced.
using Admission = std::function<bool(const Request& head, Response& response)>;

struct HttpLimits {
  // A larger body is refused with 413 without being read.
  size_t max_body_bytes = 8u << 20;
  // The bytes that bodies being read (and handled) may hold at once, all
  // connections together. A body that would exceed it is refused with 503
  // and "Retry-After" without being read; a chunked body counts as
  // max_body_bytes.
  size_t max_body_bytes_in_flight = 256u << 20;
  // A request whose head is not complete this long after the server began
  // waiting for it is dropped: the connection closes without an answer (a
  // client that trickles bytes, at its first read after this time). A body
  // whose client sends nothing for this long is dropped too. A handler that
  // took the connection over is not bound by it.
  std::chrono::milliseconds header_timeout{30000};
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, Admission admission = nullptr, HttpLimits limits = {});
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on 127.0.0.1:`port` ("0" lets the system choose).
  // Error: "listen tcp 127.0.0.1:<port>: <cause>", for an invalid port too.
  Error Listen(const std::string& port);

  // The port listened on; 0 before Listen.
  int port() const;

  // Calls `done` on the connection's thread after every request that reached
  // the handler, once its answer is written (or could not be) and freed, or
  // once a handler that took the connection over has returned. Set before
  // Serve.
  void OnExchangeDone(std::function<void()> done);

  // Accepts connections on a thread of its own, each served on a thread of
  // its own. Passing failures to accept (a full descriptor table) are waited
  // out; any other ends serving and is passed to `on_error` once.
  void Serve(std::function<void(const Error&)> on_error);

  // Closes the listener and every connection (streaming handlers see a
  // hang-up) and joins every thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zumi::server
