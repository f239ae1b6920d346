// An MCP server over Streamable HTTP: every message the client sends is a
// POST to the server's one URL; the server answers with JSON, with an event
// stream (server-sent events) carrying its messages, or with 202 for what
// needs no answer. After initialize the client also holds a GET event stream
// open for messages the server starts on its own.
//
// The session id the server hands out in initialize ("Mcp-Session-Id") and
// the agreed protocol version ("MCP-Protocol-Version") go with every later
// exchange. A stream that ends before its request was answered is resumed
// with a GET carrying "Last-Event-ID", after the wait the server asked for
// in its "retry" field (one second when it named none). Close ends the
// session with a DELETE.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcp/transport.h"

namespace zumi::mcp {

struct HttpEndpoint {
  std::string url;
  std::map<std::string, std::string> headers;  // sent with every exchange
};

class HttpTransport : public Transport {
 public:
  HttpTransport(HttpEndpoint endpoint, std::string log_tag);
  ~HttpTransport() override;

  Error Start(MessageHandler on_message, ClosedHandler on_closed) override;
  // Notifications and responses are posted before it returns; a request is
  // posted on a thread of its own, its answer arriving through the handler.
  Error Send(const util::Json& message) override;
  void SetProtocolVersion(const std::string& version) override;
  void Close() override;

  // One event stream being read: what resuming it needs.
  struct Stream {
    std::string buffer;     // bytes not yet split into lines
    std::string data;       // the data lines of the event being read
    std::string last_id;    // the id of the last event with one
    long retry_ms = -1;     // the last "retry" the server sent
    bool answered = false;  // the request it was opened for got its response
  };

 private:
  // One HTTP exchange (`method` "POST" with `body`, or "GET"), messages
  // delivered as they arrive; `request_id` names the request whose answer
  // it carries (null: none). With `take_session_id` the answer's session id
  // becomes the session's. Returns the HTTP status (0 when none arrived).
  long Exchange(const std::string& method, const std::string& body,
                const std::string& last_event_id, Stream& stream, Error& error,
                const util::Json& request_id, bool take_session_id);
  void Post(util::Json message);
  void Listen();  // the GET stream, on its own thread
  void Deliver(const util::Json& message, Stream& stream, const util::Json& request_id);
  void Fail(const Error& why);
  // Waits `ms` unless Close comes first; whether to go on.
  bool Pause(long ms);

  HttpEndpoint endpoint_;
  std::string log_tag_;
  MessageHandler on_message_;
  ClosedHandler on_closed_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string session_id_;
  std::string protocol_version_;
  bool listening_ = false;
  std::atomic<bool> closing_{false};
  bool failed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zumi::mcp
