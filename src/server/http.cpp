// The only translation unit that includes the wire library (Boost.Beast): it
// parses requests and writes responses over plain blocking sockets.
#include "server/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "util/file.h"
#include "util/log.h"
#include "util/strings.h"

namespace zumi::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

// ---- Records ----

namespace {

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return &v;
  }
  return nullptr;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  return v ? *v : std::string();
}

bool Request::HasHeader(std::string_view name) const {
  return FindHeader(headers, name) != nullptr;
}

void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  return v ? *v : std::string();
}

std::string ResponseHead(const Response& response) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
  out += SV(http::obsolete_reason(static_cast<http::status>(response.status)));
  out += "\r\n";
  for (const auto& [k, v] : response.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

// ---- Sockets ----

namespace {

// A blocking socket as the synchronous stream that the parser and serializer
// read from and write to. Writes never raise SIGPIPE.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  // Reads that have not begun by `deadline` fail with timed_out. A single
  // read waits at most the socket's receive time-out (SO_RCVTIMEO, set once
  // per connection) and fails with timed_out after it, deadline or not: so a
  // silent client is dropped once it passes, and one that trickles bytes at
  // its next read after the deadline, without a poll per read.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  void ClearReadDeadline() { deadline_.reset(); }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        ec = net::error::timed_out;
        return 0;
      }
      ssize_t n;
      do {
        n = ::recv(fd_, b.data(), b.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          ec = net::error::timed_out;
        } else {
          ec.assign(errno, boost::system::system_category());
        }
        return 0;
      }
      if (n == 0) ec = net::error::eof;
      return static_cast<size_t>(n);
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    constexpr size_t kMaxIov = 16;
    iovec iov[kMaxIov];
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < kMaxIov; ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    return static_cast<size_t>(n);
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  bool WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // After answering a request whose body was left unread: stop sending, then
  // read and drop what the client still sends, for a second at most. Closing
  // with unread bytes would reset the connection, and a reset can destroy the
  // answer in the client's buffers before the client reads it.
  void DrainBeforeClose() {
    ::shutdown(fd_, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char sink[16384];
    for (size_t dropped = 0; dropped < (64u << 20);) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false on a malformed escape.
bool DecodePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Splits a request target into its path and query. Absolute-form targets
// ("http://host/p") lose their scheme and authority.
void SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    size_t start = target.find("://") + 3;
    size_t slash = target.find_first_of("/?", start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (!target.empty() && target[0] == '?') {
      path = "/";
      query = target.substr(1);
      return;
    }
  }
  size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// A short plain-text answer written by the transport itself, before any
// handler saw the request; the connection closes after it.
void WritePlain(FdStream& stream, int status, std::string_view message, Headers extra = {}) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"Connection", "close"},
               {"Content-Length", std::to_string(message.size() + 1)}};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  stream.WriteAll(ResponseHead(r) + std::string(message) + "\n");
}

// The bytes that request bodies hold at once, across connections.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}

  // Takes `bytes` from the budget; false (nothing taken) when they do not fit.
  bool TryTake(size_t bytes) {
    size_t used = used_.load();
    do {
      if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void Give(size_t bytes) { used_.fetch_sub(bytes); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// One thread that notices, for every watched connection, when its client
// hangs up, so that idle streaming handlers can sleep instead of polling.
class HangUpWatcher {
 public:
  HangUpWatcher() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // ids start at 1
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  }
  ~HangUpWatcher() {
    Stop();
    ::close(epoll_fd_);
    ::close(wake_fd_);
  }

  // Calls `on_hang_up` once when `fd`'s peer hangs up, or at FireAll.
  uint64_t Add(int fd, std::function<void()> on_hang_up) {
    std::unique_lock<std::mutex> lock(mu_);
    if (fired_all_) {
      lock.unlock();
      on_hang_up();
      return 0;
    }
    if (!thread_.joinable()) thread_ = std::thread(&HangUpWatcher::Loop, this);
    const uint64_t id = next_id_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      lock.unlock();
      on_hang_up();  // cannot watch it: treat as gone rather than hang forever
      return 0;
    }
    watches_.emplace(id, Watch{fd, std::move(on_hang_up)});
    return id;
  }

  // After this returns the watch's callback is not running and never runs.
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    watches_.erase(it);
  }

  // Calls every callback now, and any later Add's at once: the server stops.
  void FireAll() {
    std::lock_guard<std::mutex> lock(mu_);
    fired_all_ = true;
    for (auto& [id, w] : watches_) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, w.fd, nullptr);
      w.on_hang_up();
    }
    watches_.clear();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Watch {
    int fd;
    std::function<void()> on_hang_up;
  };

  void Loop() {
    epoll_event events[64];
    while (true) {
      const int n = ::epoll_wait(epoll_fd_, events, 64, -1);
      if (n < 0 && errno != EINTR) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      for (int i = 0; i < n; ++i) {
        auto it = watches_.find(events[i].data.u64);
        if (it == watches_.end()) continue;
        if (!HungUp(it->second.fd, events[i].events)) continue;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        // Called under the lock, so that Remove waits for it to finish.
        it->second.on_hang_up();
        watches_.erase(it);
      }
    }
  }

  // Reads and discards what the client sent; true when it has hung up.
  static bool HungUp(int fd, uint32_t events) {
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) return true;
    char scratch[4096];
    while (true) {
      const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (got == 0) return true;
      if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
  }

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::mutex mu_;  // guards everything below; held while callbacks run
  std::unordered_map<uint64_t, Watch> watches_;
  uint64_t next_id_ = 1;
  bool fired_all_ = false;
  bool stopping_ = false;
};

// Answers a request that could not be read, when the client is still there
// to hear it; a client that went away (or a socket error) gets nothing.
void AnswerReadError(FdStream& stream, const beast::error_code& ec) {
  if (!IsHttpError(ec) || ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return;
  }
  if (ec == http::error::header_limit) {
    WritePlain(stream, 431, "request header fields too large");
  } else if (ec == http::error::body_limit) {
    // Also raised while reading the header, from a Content-Length too large.
    WritePlain(stream, 413, "request body too large");
  } else {
    WritePlain(stream, 400, "bad request");
  }
}

}  // namespace

// ---- Server ----

struct HttpServer::Impl {
  struct Connection {
    std::thread thread;
    int fd = -1;  // -1 once the connection's thread closed it
  };

  // The exchange's view of its connection.
  class ConnectionStream : public Stream {
   public:
    ConnectionStream(FdStream& stream, HangUpWatcher& watcher)
        : stream_(stream), watcher_(watcher) {}
    void TakeOver() override { taken_ = true; }
    bool Write(std::string_view bytes) override { return stream_.WriteAll(bytes); }
    std::unique_ptr<HangUpWatch> WatchHangUp(std::function<void()> on_hang_up) override {
      struct Watch : HangUpWatch {
        Watch(HangUpWatcher& w, uint64_t id) : watcher(w), id(id) {}
        ~Watch() override { watcher.Remove(id); }
        HangUpWatcher& watcher;
        uint64_t id;
      };
      return std::make_unique<Watch>(watcher_, watcher_.Add(stream_.fd(), std::move(on_hang_up)));
    }
    // The descriptor stays open until the connection's thread ends, which is
    // after the handler returned: shutting it down here is safe.
    void Shutdown() override { ::shutdown(stream_.fd(), SHUT_RDWR); }
    bool taken() const { return taken_; }

   private:
    FdStream& stream_;
    HangUpWatcher& watcher_;
    bool taken_ = false;
  };

  Impl(Handler h, Admission a, HttpLimits l)
      : handler(std::move(h)),
        admission(std::move(a)),
        limits(l),
        budget(l.max_body_bytes_in_flight) {}

  void AcceptLoop(std::function<void(const Error&)> on_error);
  void ServeConnection(uint64_t id, int fd);
  // The client's end of a connection.
  struct Peer {
    std::string ip;
    int port = 0;
  };
  // One request on `stream` from `client`; false when the connection must
  // close.
  bool ServeOne(FdStream& stream, beast::flat_buffer& buffer, const Peer& client);
  void JoinFinished();

  Handler handler;
  Admission admission;
  std::function<void()> exchange_done;
  const HttpLimits limits;
  BodyBudget budget;
  HangUpWatcher watcher;
  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards everything below
  std::map<uint64_t, Connection> connections;
  std::vector<uint64_t> finished;
  uint64_t next_id = 0;
  bool serving = false;
  bool stopped = false;
};

void HttpServer::Impl::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (uint64_t id : finished) {
      auto it = connections.find(id);
      if (it == connections.end()) continue;
      done.push_back(std::move(it->second.thread));
      connections.erase(it);
    }
    finished.clear();
  }
  for (auto& t : done) t.join();
}

void HttpServer::Impl::AcceptLoop(std::function<void(const Error&)> on_error) {
  auto backoff = std::chrono::milliseconds(5);
  while (true) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      if (stopping.load()) return;
      if (code == EINTR || code == ECONNABORTED || code == EPROTO) continue;
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        // Wait for descriptors to free up rather than give up serving.
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      if (on_error) {
        on_error(
            Error("accept tcp 127.0.0.1:" + std::to_string(port) + ": " + util::ErrnoText(code)));
      }
      return;
    }
    backoff = std::chrono::milliseconds(5);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (limits.header_timeout.count() > 0) {
      // Bounds each read; ServeOne bounds the whole head (FdStream).
      const auto ms = limits.header_timeout.count();
      timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    JoinFinished();
    std::unique_lock<std::mutex> lock(mu);
    if (stopping.load()) {
      ::close(fd);
      return;
    }
    const uint64_t id = next_id++;
    Connection& c = connections[id];
    c.fd = fd;
    try {
      c.thread = std::thread(&Impl::ServeConnection, this, id, fd);
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): drop this client, keep
      // serving the others.
      connections.erase(id);
      ::close(fd);
      lock.unlock();
      std::this_thread::sleep_for(backoff);
    }
  }
}

void HttpServer::Impl::ServeConnection(uint64_t id, int fd) {
  {
    FdStream stream(fd);
    beast::flat_buffer buffer;
    Peer client;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET) {
      char ip[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
      client.ip = ip;
      client.port = ntohs(addr.sin_port);
    }
    while (!stopping.load() && ServeOne(stream, buffer, client)) {
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  // Closed under the lock so that Stop never shuts down a reused descriptor.
  ::close(fd);
  auto it = connections.find(id);
  if (it == connections.end()) return;  // Stop took the thread already
  it->second.fd = -1;
  finished.push_back(id);
}

namespace {

// The head of a request as handlers see it; false when its path does not
// decode.
bool RequestFromHead(const http::request_parser<http::string_body>& parser, Request& req) {
  const auto& msg = parser.get();
  req.method = std::string(SV(msg.method_string()));
  req.target = std::string(SV(msg.target()));
  std::string_view path, query;
  SplitTarget(req.target, path, query);
  if (!DecodePath(path, req.path)) return false;
  req.query = std::string(query);
  req.headers.reserve(8);
  for (const auto& field : msg) {
    req.headers.emplace_back(std::string(SV(field.name_string())), std::string(SV(field.value())));
  }
  return true;
}

// Writes `resp` as the answer to a request of `version`; false when the
// connection must close afterwards.
bool WriteResponse(FdStream& stream, Response& resp, unsigned version, bool keep_alive,
                   bool head_only) {
  http::response<http::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(resp.status));
  for (auto& [k, v] : resp.headers) out.insert(k, v);
  const bool bodiless = resp.status < 200 || resp.status == 204 || resp.status == 304;
  if (bodiless) {
    // No body and no length: the status says so.
  } else if (head_only) {
    out.content_length(resp.body.size());
  } else {
    out.body() = std::move(resp.body);
    out.prepare_payload();
  }
  out.keep_alive(keep_alive);
  beast::error_code ec;
  http::write(stream, out, ec);
  return !ec && keep_alive;
}

}  // namespace

bool HttpServer::Impl::ServeOne(FdStream& stream, beast::flat_buffer& buffer, const Peer& client) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(1u << 20);
  // Decided below, once the head is known (a none here would refuse all).
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  // Also the wait for the next request on a kept-alive connection.
  stream.SetReadDeadline(std::chrono::steady_clock::now() + limits.header_timeout);
  http::read_header(stream, buffer, parser, ec);
  stream.ClearReadDeadline();
  if (ec) {
    AnswerReadError(stream, ec);
    return false;
  }
  const auto& head = parser.get();
  if (head.count(http::field::host) > 1) {
    // Which one a check read and which one a later reader trusts must never
    // differ.
    WritePlain(stream, 400, "duplicate Host header");
    stream.DrainBeforeClose();
    return false;
  }
  Request req;
  if (!RequestFromHead(parser, req)) {
    WritePlain(stream, 400, "invalid URL escape");
    return false;
  }
  req.client_ip = client.ip;
  req.client_port = client.port;
  const bool keep_alive = head.keep_alive();
  const bool head_only = head.method() == http::verb::head;
  const unsigned version = head.version();
  const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;

  if (admission) {
    Response refusal;
    if (!admission(req, refusal)) {
      // An announced body is left unread, so the connection cannot go on.
      const bool go_on =
          WriteResponse(stream, refusal, version, keep_alive && !has_body, head_only);
      if (has_body) stream.DrainBeforeClose();
      return go_on;
    }
  }

  const uint64_t announced = parser.content_length().value_or(0);
  if (announced > limits.max_body_bytes) {
    WritePlain(stream, 413, "request body too large");
    stream.DrainBeforeClose();
    return false;
  }
  const size_t reserved = parser.chunked() ? limits.max_body_bytes : static_cast<size_t>(announced);
  if (reserved > 0 && !budget.TryTake(reserved)) {
    WritePlain(stream, 503, "server busy, retry later", {{"Retry-After", "1"}});
    stream.DrainBeforeClose();
    return false;
  }
  struct GiveBack {
    BodyBudget& budget;
    size_t bytes;
    void Now() {
      if (bytes > 0) budget.Give(bytes);
      bytes = 0;
    }
    ~GiveBack() { Now(); }
  } give_back{budget, reserved};

  parser.body_limit(limits.max_body_bytes);
  if (SameName(SV(head[http::field::expect]), "100-continue") && !parser.is_done()) {
    if (!stream.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  http::read(stream, buffer, parser, ec);
  if (ec) {
    AnswerReadError(stream, ec);
    return false;
  }
  req.body = std::move(parser.get().body());

  // Declared before the answer, so that it runs once the answer is written
  // and freed.
  struct Done {
    const std::function<void()>& hook;
    ~Done() {
      if (hook) hook();
    }
  } done{exchange_done};
  Response resp;
  ConnectionStream exchange(stream, watcher);
  bool go_on = false;
  try {
    handler(req, resp, exchange);
    std::string().swap(req.body);  // freed before the answer is written
    // and its room given back, so a client that has the answer finds it.
    give_back.Now();
    if (!exchange.taken()) go_on = WriteResponse(stream, resp, version, keep_alive, head_only);
  } catch (const std::exception& e) {
    // One failed request must not end the process: answer it, if nothing
    // was written yet, and drop the connection.
    util::LogLine(std::string("[ERROR] http handler for ") + req.method + " " + req.path + ": " +
                  e.what());
    if (!exchange.taken()) WritePlain(stream, 500, "internal server error");
  }
  return go_on;
}

HttpServer::HttpServer(Handler handler, Admission admission, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(admission), limits)) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::OnExchangeDone(std::function<void()> done) {
  impl_->exchange_done = std::move(done);
}

Error HttpServer::Listen(const std::string& port) {
  const std::string where = "listen tcp 127.0.0.1:" + port + ": ";
  unsigned long value = 0;
  bool valid = !port.empty() && port.size() <= 5;
  for (char c : port) valid = valid && c >= '0' && c <= '9';
  if (valid) value = std::stoul(port);
  if (!valid || value > 65535) return Error(ErrorKind::kInvalidArgument, where + "invalid port");

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(where + "socket: " + util::ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(value));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int code = errno;
    ::close(fd);
    return Error(where + "bind: " + util::ErrnoText(code));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int code = errno;
    ::close(fd);
    return Error(where + "listen: " + util::ErrnoText(code));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  return {};
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::Serve(std::function<void(const Error&)> on_error) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->serving || impl_->stopped || impl_->listen_fd < 0) return;
  impl_->serving = true;
  impl_->acceptor = std::thread(&Impl::AcceptLoop, impl_.get(), std::move(on_error));
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    s.stopping = true;
    // shutdown wakes a thread blocked in accept or recv; close alone does not.
    if (s.listen_fd >= 0) ::shutdown(s.listen_fd, SHUT_RDWR);
    for (auto& [id, c] : s.connections) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  s.watcher.FireAll();
  if (s.acceptor.joinable()) s.acceptor.join();
  if (s.listen_fd >= 0) ::close(s.listen_fd);
  s.listen_fd = -1;
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& [id, c] : s.connections) all.push_back(std::move(c.thread));
    s.connections.clear();
    s.finished.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
  s.watcher.Stop();
}

}  // namespace zumi::server
