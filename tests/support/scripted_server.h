// A scripted HTTP/1.1 server on 127.0.0.1 for tests: it records every request
// and answers from a queue of replies written by the test. It stands in for a
// chat-completions provider (or any HTTP peer) over real loopback sockets.
//
//   ScriptedServer server;
//   server.Enqueue(SseScript().Text("Hola").Finish("stop").Done().Reply());
//   ... point the client at server.BaseUrl() ...
//   EXPECT_EQ(server.Requests()[0].path, "/chat/completions");
//
// Replies are chosen per request in this order: the queue of the request's
// path (EnqueueFor), the general queue (Enqueue), the responder
// (SetResponder), the default reply (SetDefaultReply; built in: status 500
// with the body "scripted server: no reply queued").
//
// Connections are kept alive between requests unless a reply closes them;
// each connection has its own thread. The destructor stops everything at once:
// silent replies, delays and open connections end, every thread is joined.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zumi::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;  // "POST"
  std::string target;  // as sent: "/v1/chat/completions?x=1"
  std::string path;    // the target without its query: "/v1/chat/completions"
  Headers headers;     // in the order received, names as sent
  std::string body;    // decoded when it came chunked
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, …

  // The first value of header `name` (any letter case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A piece of a streamed body, written after waiting `delay`.
struct Piece {
  std::string data;
  std::chrono::milliseconds delay{0};
};

struct ScriptedReply {
  int status = 200;
  Headers headers;  // extra headers; Content-Length / Transfer-Encoding are added
  std::string body;
  // Streamed reply: when non-empty, the body is sent as these pieces instead of
  // `body`, each as one chunk of a chunked body (empty pieces are skipped).
  std::vector<Piece> pieces;
  // Streamed without chunked framing: the end of the body is the close of the
  // connection.
  bool close_delimited = false;
  // Closes the connection abruptly after this many pieces (no end of body).
  std::optional<size_t> cut_after;
  // Never answers: holds the connection until the client closes it or the
  // server stops.
  bool silent = false;
  // Closes the connection after a complete reply.
  bool close_connection = false;

  // Everything at once, with Content-Length.
  static ScriptedReply Whole(int status, std::string body,
                             std::string content_type = "application/json");
  // A streamed body ("text/event-stream" unless `content_type` says otherwise).
  static ScriptedReply Stream(std::vector<Piece> pieces, int status = 200,
                              std::string content_type = "text/event-stream");
  static ScriptedReply Silent();

  ScriptedReply& WithHeader(std::string name, std::string value);
  ScriptedReply& CutAfter(size_t pieces_sent);
};

// Builds a chat-completions event stream, one piece per call (so every event
// is its own chunk on the wire). Payloads look like a provider's:
// data: {"choices":[{"index":0,"delta":{…},"finish_reason":…}]}\n\n
class SseScript {
 public:
  SseScript& Text(std::string_view fragment);       // delta "content"
  SseScript& Reasoning(std::string_view fragment);  // delta "reasoning_content"
  // A whole call split into `pieces` deltas of its arguments (at UTF-8
  // boundaries). The first delta carries index, id, type and name.
  SseScript& ToolCall(int index, std::string_view id, std::string_view name,
                      std::string_view arguments, int pieces = 1);
  // One tool-call delta; empty members are left out, and so is "index" when
  // `index` is empty.
  SseScript& ToolCallDelta(std::optional<int> index, std::string_view id, std::string_view name,
                           std::string_view arguments);
  SseScript& Finish(std::string_view reason);  // empty delta, "finish_reason": reason
  SseScript& Usage(int prompt_tokens, int completion_tokens);  // "choices": [] and "usage"
  SseScript& Data(std::string_view payload);                   // "data: <payload>\n\n"
  SseScript& Raw(std::string_view bytes);                      // exactly these bytes as one piece
  SseScript& Done();                                           // "data: [DONE]\n\n"
  // Waits this long before the next piece.
  SseScript& Delay(std::chrono::milliseconds delay);

  const std::vector<Piece>& pieces() const { return pieces_; }
  std::string Body() const;  // all pieces joined
  ScriptedReply Reply(int status = 200) const;

 private:
  SseScript& Add(std::string data);
  std::vector<Piece> pieces_;
  std::chrono::milliseconds next_delay_{0};
};

// A complete reply of text fragments: text events, finish "stop", "[DONE]".
ScriptedReply ChatTextReply(const std::vector<std::string>& fragments);
// A complete reply with one tool call: its deltas, finish "tool_calls", "[DONE]".
ScriptedReply ChatToolCallReply(std::string_view id, std::string_view name,
                                std::string_view arguments);

class ScriptedServer {
 public:
  // Computes a reply for a request when no queued reply matches; nothing
  // falls through to the default reply.
  using Responder = std::function<std::optional<ScriptedReply>(const RecordedRequest&)>;

  // Listens on 127.0.0.1 at a port the system picks. Aborts the test
  // process when no socket can be opened.
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const;
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

  void Enqueue(ScriptedReply reply);
  void EnqueueFor(std::string path, ScriptedReply reply);
  void SetResponder(Responder responder);
  void SetDefaultReply(ScriptedReply reply);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `n` requests have been received.
  bool WaitForRequests(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  int ConnectionCount() const;      // accepted so far
  int OpenConnectionCount() const;  // not yet closed by either side
  // Waits until at most `n` connections are open (the client hung up).
  bool WaitForOpenConnectionsAtMost(
      int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Stops serving and closes every connection; the destructor calls it.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zumi::testing
