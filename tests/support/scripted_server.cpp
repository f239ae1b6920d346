/*
 * Serves scripted HTTP/1.1 replies on loopback and builds chat-completions event streams to serve.
 * SseScript turns each call into a Piece that holds the data and the delay gathered before it, and
 * Reply wraps those pieces into a ScriptedReply. The constructor binds a listening socket and
 * starts an acceptor thread. Each accepted connection gets a worker running Serve, which repeats
 * ReadRequest, Choose and Answer until one of them ends the connection. Queues, the request log
 * and connection counts share one mutex and a condition variable; Stop writes to a pipe every poll
 * watches, shuts open sockets and joins every thread.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "util/json.h"
#include "util/strings.h"

namespace zumi::testing {
namespace {

// Limit on buffered bytes while looking for the end of the head, a chunk-size line or a trailer
// line; past it the connection is dropped.
constexpr size_t kMaxHead = 1 << 20;

// Header names match in any ASCII letter case, so "content-length" finds "Content-Length".
bool SameName(std::string_view a, std::string_view b) {
  return util::ToLowerAscii(a) == util::ToLowerAscii(b);
}

// Reason phrase for the status line; codes not listed get the word "Status".
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Chunk-size lines need bare lowercase hex, e.g. 26 gives "1a".
std::string Hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// Answer uses this so a Content-Length the test scripted is not sent twice.
bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return SameName(h.first, name); });
}

}  // namespace

// Returns the first match in received order; an absent header and an empty value both give "", so
// use HasHeader to tell them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return testing::HasHeader(headers, name);
}

// Content-Type is added only when non-empty, so passing "" sends no Content-Type at all.
ScriptedReply ScriptedReply::Whole(int status, std::string body, std::string content_type) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

ScriptedReply ScriptedReply::Stream(std::vector<Piece> pieces, int status,
                                    std::string content_type) {
  ScriptedReply r;
  r.status = status;
  r.pieces = std::move(pieces);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// The other fields stay at their defaults; Answer checks silent first, so they would be ignored
// anyway.
ScriptedReply ScriptedReply::Silent() {
  ScriptedReply r;
  r.silent = true;
  return r;
}

ScriptedReply& ScriptedReply::WithHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// CutAfter(0) still sets the optional, so Answer sends only the head and then closes.
ScriptedReply& ScriptedReply::CutAfter(size_t pieces_sent) {
  cut_after = pieces_sent;
  return *this;
}

// ---- SseScript ----

namespace {

// Builds one chunk, e.g. a content delta "Hi" gives choices
// [{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]; a null finish_reason pointer
// becomes JSON null.
std::string Event(const util::OrderedJson& delta, const char* finish_reason) {
  util::OrderedJson choice = util::OrderedJson::object();
  choice["index"] = 0;
  choice["delta"] = delta;
  choice["finish_reason"] = finish_reason ? util::OrderedJson(finish_reason) : nullptr;
  util::OrderedJson chunk = util::OrderedJson::object();
  chunk["id"] = "chatcmpl-scripted";
  chunk["object"] = "chat.completion.chunk";
  chunk["choices"] = util::OrderedJson::array({choice});
  return util::EncodeJson(chunk);
}

// Splits `s` into at most `n` pieces of about equal size, never inside a
// UTF-8 sequence.
std::vector<std::string_view> SplitUtf8(std::string_view s, int n) {
  std::vector<std::string_view> out;
  if (n < 1) n = 1;
  // Ceiling division: "abcdefg" with n=3 gives step 3 and the pieces "abc", "def", "g".
  const size_t step = (s.size() + n - 1) / n;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = std::min(s.size(), pos + std::max<size_t>(step, 1));
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    // Before this, the end moves past continuation bytes (10xxxxxx) so no character is split; "éé"
    // (4 bytes) with n=4 gives only 2 pieces.
    out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  // Empty input still yields one empty piece, so ToolCall emits a delta carrying the id and name.
  if (out.empty()) out.push_back("");
  return out;
}

}  // namespace

// The delay gathered by Delay goes to this piece only and then resets, so
// Delay(10).Delay(5).Text(…) waits 15 ms before that piece.
SseScript& SseScript::Add(std::string data) {
  pieces_.push_back({std::move(data), next_delay_});
  next_delay_ = std::chrono::milliseconds(0);
  return *this;
}

SseScript& SseScript::Text(std::string_view fragment) {
  util::OrderedJson delta = util::OrderedJson::object();
  delta["content"] = std::string(fragment);
  return Data(Event(delta, nullptr));
}

SseScript& SseScript::Reasoning(std::string_view fragment) {
  util::OrderedJson delta = util::OrderedJson::object();
  delta["reasoning_content"] = std::string(fragment);
  return Data(Event(delta, nullptr));
}

// Only the first delta carries id, type and name; later deltas carry the index and their part of
// the arguments.
SseScript& SseScript::ToolCall(int index, std::string_view id, std::string_view name,
                               std::string_view arguments, int pieces) {
  bool first = true;
  for (std::string_view part : SplitUtf8(arguments, pieces)) {
    util::OrderedJson call = util::OrderedJson::object();
    call["index"] = index;
    util::OrderedJson fn = util::OrderedJson::object();
    if (first) {
      call["id"] = std::string(id);
      call["type"] = "function";
      fn["name"] = std::string(name);
    }
    fn["arguments"] = std::string(part);
    call["function"] = std::move(fn);
    util::OrderedJson delta = util::OrderedJson::object();
    delta["tool_calls"] = util::OrderedJson::array({call});
    Data(Event(delta, nullptr));
    first = false;
  }
  return *this;
}

// "type" appears only alongside an id, and "function" is left out when both name and arguments are
// empty.
SseScript& SseScript::ToolCallDelta(std::optional<int> index, std::string_view id,
                                    std::string_view name, std::string_view arguments) {
  util::OrderedJson call = util::OrderedJson::object();
  if (index) call["index"] = *index;
  if (!id.empty()) {
    call["id"] = std::string(id);
    call["type"] = "function";
  }
  util::OrderedJson fn = util::OrderedJson::object();
  if (!name.empty()) fn["name"] = std::string(name);
  if (!arguments.empty()) fn["arguments"] = std::string(arguments);
  if (!fn.empty()) call["function"] = std::move(fn);
  util::OrderedJson delta = util::OrderedJson::object();
  delta["tool_calls"] = util::OrderedJson::array({call});
  return Data(Event(delta, nullptr));
}

SseScript& SseScript::Finish(std::string_view reason) {
  // The string keeps the reason alive while Event reads c_str(); an empty reason gives "" rather
  // than null, because the pointer is non-null.
  const std::string r(reason);
  return Data(Event(util::OrderedJson::object(), r.c_str()));
}

SseScript& SseScript::Usage(int prompt_tokens, int completion_tokens) {
  util::OrderedJson usage = util::OrderedJson::object();
  usage["prompt_tokens"] = prompt_tokens;
  usage["completion_tokens"] = completion_tokens;
  // E.g. 10 prompt and 5 completion tokens give a total of 15.
  usage["total_tokens"] = prompt_tokens + completion_tokens;
  util::OrderedJson chunk = util::OrderedJson::object();
  chunk["id"] = "chatcmpl-scripted";
  chunk["object"] = "chat.completion.chunk";
  chunk["choices"] = util::OrderedJson::array();
  chunk["usage"] = std::move(usage);
  return Data(util::EncodeJson(chunk));
}

SseScript& SseScript::Data(std::string_view payload) {
  return Add("data: " + std::string(payload) + "\n\n");
}

SseScript& SseScript::Raw(std::string_view bytes) { return Add(std::string(bytes)); }

SseScript& SseScript::Done() { return Data("[DONE]"); }

SseScript& SseScript::Delay(std::chrono::milliseconds delay) {
  next_delay_ += delay;
  return *this;
}

std::string SseScript::Body() const {
  std::string out;
  for (const auto& p : pieces_) out += p.data;
  return out;
}

// Copies the pieces, so the script can be reused or extended afterwards.
ScriptedReply SseScript::Reply(int status) const { return ScriptedReply::Stream(pieces_, status); }

ScriptedReply ChatTextReply(const std::vector<std::string>& fragments) {
  SseScript s;
  for (const auto& f : fragments) s.Text(f);
  // Even with no fragments, the reply still has the finish event and "[DONE]".
  return s.Finish("stop").Done().Reply();
}

ScriptedReply ChatToolCallReply(std::string_view id, std::string_view name,
                                std::string_view arguments) {
  // The arguments always go out as up to two deltas, to exercise reassembly on the client.
  return SseScript().ToolCall(0, id, name, arguments, 2).Finish("tool_calls").Done().Reply();
}

// ---- ScriptedServer ----

struct ScriptedServer::Impl {
  int listen_fd = -1;
  int wake_read = -1;  // readable once the server stops; never drained
  int wake_write = -1;
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::deque<ScriptedReply> general;
  // Keyed by the request path without its query, matched exactly.
  std::map<std::string, std::deque<ScriptedReply>> by_path;
  Responder responder;
  ScriptedReply default_reply =
      ScriptedReply::Whole(500, "scripted server: no reply queued", "text/plain");
  std::vector<RecordedRequest> requests;
  // Source of connection numbers (1, 2, …); never decremented, unlike open.
  int accepted = 0;
  int open = 0;
  // Lets Stop shut down sockets whose workers are blocked in send.
  std::set<int> open_fds;
  std::thread acceptor;
  // One thread per connection ever accepted; joined only by Stop.
  std::vector<std::thread> workers;

  void AcceptLoop();
  void Serve(int fd, int connection);
  bool WaitReadable(int fd);
  bool Recv(int fd, std::string& buf);
  bool SendAll(int fd, std::string_view data);
  bool Sleep(int fd, std::chrono::milliseconds d);
  bool ReadRequest(int fd, std::string& buf, RecordedRequest& req, bool& keep_alive);
  bool ReadChunkedBody(int fd, std::string& buf, std::string& body);
  ScriptedReply Choose(RecordedRequest req);
  bool Answer(int fd, const ScriptedReply& reply, bool keep_alive);
  bool HoldSilently(int fd);
};

// Blocks without a time-out. The wake pipe is never drained, so after Stop every later call
// returns false at once.
bool ScriptedServer::Impl::WaitReadable(int fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    const int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0) return false;
    return true;
  }
}

// Appends one read of up to 64 KiB. Returns false on stop, on an error, or when the peer closes
// (recv returns 0).
bool ScriptedServer::Impl::Recv(int fd, std::string& buf) {
  if (!WaitReadable(fd)) return false;
  char tmp[64 * 1024];
  ssize_t n;
  do {
    n = recv(fd, tmp, sizeof tmp, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

bool ScriptedServer::Impl::SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (stopping) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns true only when the whole delay passes without a stop or a hang-up.
bool ScriptedServer::Impl::Sleep(int fd, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    // Rounding up keeps a remainder under 1 ms, e.g. 0.4 ms, as a 1 ms wait; truncating would give
    // 0 and end the delay early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return !stopping;
    // Watches for the client hanging up too, so that a test waiting for the
    // connection to close does not wait for the delay to run out.
    pollfd fds[2] = {{wake_read, POLLIN, 0}, {fd, POLLRDHUP, 0}};
    const int r = poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // Any event (wake pipe, hang-up or poll error) ends both the delay and the connection.
    if (r != 0) return false;
  }
}

// Decodes "size\r\ndata\r\n" chunks into body; e.g. "5\r\nhello\r\n0\r\n\r\n" appends "hello" and
// leaves whatever follows in buf.
bool ScriptedServer::Impl::ReadChunkedBody(int fd, std::string& buf, std::string& body) {
  for (;;) {
    size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !Recv(fd, buf)) return false;
    }
    // strtoul stops at ';', so chunk extensions are ignored; an unparsable size reads as 0 and is
    // taken as the last chunk.
    const size_t size = std::strtoul(buf.substr(0, eol).c_str(), nullptr, 16);
    buf.erase(0, eol + 2);
    if (size == 0) {
      // Trailer lines up to an empty line.
      for (;;) {
        while ((eol = buf.find("\r\n")) == std::string::npos) {
          if (buf.size() > kMaxHead || !Recv(fd, buf)) return false;
        }
        buf.erase(0, eol + 2);
        // An empty line (eol 0) ends the trailers; trailer lines are discarded.
        if (eol == 0) return true;
      }
    }
    // Waits for the data and the two bytes after it, which are then erased without being checked.
    while (buf.size() < size + 2) {
      if (!Recv(fd, buf)) return false;
    }
    body.append(buf, 0, size);
    buf.erase(0, size + 2);
  }
}

// buf carries over between calls, so bytes already read for a pipelined next request are kept.
bool ScriptedServer::Impl::ReadRequest(int fd, std::string& buf, RecordedRequest& req,
                                       bool& keep_alive) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !Recv(fd, buf)) return false;
  }
  const std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);

  const std::vector<std::string> lines = util::Split(head, "\r\n");
  const std::vector<std::string> first = util::Split(lines[0], " ");
  // The request line must split on single spaces into exactly three parts, or the connection is
  // dropped.
  if (first.size() != 3) return false;
  req.method = first[0];
  req.target = first[1];
  req.path = req.target.substr(0, req.target.find('?'));
  // HTTP/1.1 defaults to keep-alive; any other version closes unless the client sends Connection:
  // keep-alive.
  keep_alive = first[2] == "HTTP/1.1";
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    // Header lines without a colon are skipped.
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(
        lines[i].substr(0, colon),
        std::string(util::TrimSpace(std::string_view(lines[i]).substr(colon + 1))));
  }
  const std::string connection = util::ToLowerAscii(req.Header("Connection"));
  if (connection == "close") keep_alive = false;
  if (connection == "keep-alive") keep_alive = true;

  // The interim 100 goes out before the body is read, because such a client waits for it before
  // sending the body.
  if (util::ToLowerAscii(req.Header("Expect")) == "100-continue") {
    if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  // Chunked framing takes precedence over Content-Length.
  if (util::ToLowerAscii(req.Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
    return ReadChunkedBody(fd, buf, req.body);
  }
  // A missing or unparsable Content-Length reads as 0, giving an empty body.
  const size_t length = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
  while (buf.size() < length) {
    if (!Recv(fd, buf)) return false;
  }
  req.body = buf.substr(0, length);
  buf.erase(0, length);
  return true;
}

// Logs the request before choosing, so WaitForRequests also sees requests that get silent or
// failing replies.
ScriptedReply ScriptedServer::Impl::Choose(RecordedRequest req) {
  Responder responder_copy;
  {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(req);
    changed.notify_all();
    if (auto it = by_path.find(req.path); it != by_path.end() && !it->second.empty()) {
      ScriptedReply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    if (!general.empty()) {
      ScriptedReply r = std::move(general.front());
      general.pop_front();
      return r;
    }
    // The responder is copied and called outside the lock, because calling Enqueue or another
    // locking method while holding the non-recursive mu would deadlock.
    responder_copy = responder;
  }
  if (responder_copy) {
    if (std::optional<ScriptedReply> r = responder_copy(req)) return std::move(*r);
  }
  // The default reply is read under the lock because SetDefaultReply may replace it concurrently;
  // it is returned as a copy.
  std::lock_guard<std::mutex> lock(mu);
  return default_reply;
}

// Discards input until the client closes or the server stops; always false, so Serve then closes
// the connection.
bool ScriptedServer::Impl::HoldSilently(int fd) {
  std::string ignored;
  while (Recv(fd, ignored)) ignored.clear();
  return false;
}

// Returns true only when the connection may carry another request.
bool ScriptedServer::Impl::Answer(int fd, const ScriptedReply& reply, bool keep_alive) {
  if (reply.silent) return HoldSilently(fd);
  // A reply with cut_after or close_delimited is streamed even when it has no pieces.
  const bool streamed = !reply.pieces.empty() || reply.close_delimited || reply.cut_after;
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  bool close_after = reply.close_connection || !keep_alive;
  if (!streamed) {
    if (!HasHeader(reply.headers, "Content-Length")) {
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    if (close_after) head += "Connection: close\r\n";
    if (!SendAll(fd, head + "\r\n" + reply.body)) return false;
    // The return decides whether Serve keeps reading on this connection.
    return !close_after;
  }
  // No length and no chunking: the client finds the end of the body only when the socket closes.
  if (reply.close_delimited) {
    head += "Connection: close\r\n";
    close_after = true;
  } else {
    head += "Transfer-Encoding: chunked\r\n";
    if (close_after) head += "Connection: close\r\n";
  }
  if (!SendAll(fd, head + "\r\n")) return false;
  for (size_t i = 0; i < reply.pieces.size(); ++i) {
    // E.g. cut_after 2 with four pieces sends pieces 0 and 1, then closes with no final chunk and
    // skips the later delays.
    if (reply.cut_after && i >= *reply.cut_after) return false;
    const Piece& piece = reply.pieces[i];
    if (piece.delay.count() > 0 && !Sleep(fd, piece.delay)) return false;
    // A zero-size chunk would end the body, so empty pieces are skipped; their delay has already
    // been waited.
    if (piece.data.empty()) continue;
    const std::string framed =
        reply.close_delimited ? piece.data : Hex(piece.data.size()) + "\r\n" + piece.data + "\r\n";
    if (!SendAll(fd, framed)) return false;
  }
  // Both kinds end by closing, even when cut_after is at least the number of pieces.
  if (reply.cut_after || reply.close_delimited) return false;
  if (!SendAll(fd, "0\r\n\r\n")) return false;
  return !close_after;
}

void ScriptedServer::Impl::Serve(int fd, int connection) {
  std::string buf;
  for (;;) {
    RecordedRequest req;
    bool keep_alive = true;
    if (!ReadRequest(fd, buf, req, keep_alive)) break;
    req.connection = connection;
    const ScriptedReply reply = Choose(std::move(req));
    if (!Answer(fd, reply, keep_alive)) break;
  }
  // fd is erased and closed under mu, so Stop's shutdown sweep never touches an fd number that has
  // been closed and reused.
  std::lock_guard<std::mutex> lock(mu);
  open_fds.erase(fd);
  close(fd);
  --open;
  changed.notify_all();
}

void ScriptedServer::Impl::AcceptLoop() {
  while (!stopping) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    const int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0) return;
    // Accept failures are ignored and the loop polls again.
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    // Without Nagle's algorithm, small SSE chunks leave at once instead of being coalesced, so
    // delays between pieces show on the client side.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu);
    // Checked again under mu so no connection is counted or served once Stop has begun.
    if (stopping) {
      close(fd);
      return;
    }
    const int connection = ++accepted;
    ++open;
    open_fds.insert(fd);
    // The worker uses this Impl; Stop joins it before the Impl can go away.
    workers.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

ScriptedServer::ScriptedServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  int pipe_fds[2];
  // The wake pipe exists before the acceptor starts, because AcceptLoop polls it.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    std::perror("scripted server: pipe");
    std::abort();
  }
  s.wake_read = pipe_fds[0];
  s.wake_write = pipe_fds[1];
  s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname reads it back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (s.listen_fd < 0 || bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s.listen_fd, 128) != 0 ||
      getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("scripted server: listen");
    std::abort();
  }
  s.port = ntohs(addr.sin_port);
  // Captures the Impl by reference; it lives on the heap behind impl_, so its address stays fixed.
  s.acceptor = std::thread([&s] { s.AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() { Stop(); }

void ScriptedServer::Stop() {
  Impl& s = *impl_;
  // A second call, such as the destructor after an explicit Stop, returns at once.
  if (s.stopping.exchange(true)) return;
  const char byte = 'x';
  // One byte keeps the pipe readable from now on, waking every current and future poll on it.
  while (write(s.wake_write, &byte, 1) < 0 && errno == EINTR) {
  }
  {
    // Unblocks a send into a full socket buffer; polls see the pipe.
    std::lock_guard<std::mutex> lock(s.mu);
    for (int fd : s.open_fds) shutdown(fd, SHUT_RDWR);
  }
  // The acceptor is joined before the swap, so no worker can be added after it.
  if (s.acceptor.joinable()) s.acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    workers.swap(s.workers);
  }
  for (auto& t : workers) t.join();
  // These fds are closed only after every thread that polls them has ended.
  close(s.listen_fd);
  close(s.wake_read);
  close(s.wake_write);
}

int ScriptedServer::port() const { return impl_->port; }

std::string ScriptedServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void ScriptedServer::Enqueue(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->general.push_back(std::move(reply));
}

// Matched exactly against the request path, the part before any '?'.
void ScriptedServer::EnqueueFor(std::string path, ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->by_path[std::move(path)].push_back(std::move(reply));
}

void ScriptedServer::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->responder = std::move(responder);
}

void ScriptedServer::SetDefaultReply(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->default_reply = std::move(reply);
}

// Returns a copy, so the caller's view does not change as new requests arrive.
std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

size_t ScriptedServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
}

bool ScriptedServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Choose notifies on every request; returns false if fewer than n have arrived when the time-out
  // ends.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

int ScriptedServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->accepted;
}

int ScriptedServer::OpenConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->open;
}

bool ScriptedServer::WaitForOpenConnectionsAtMost(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Serve notifies each time a connection closes.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->open <= n; });
}

}  // namespace zumi::testing
