// A small blocking HTTP/1.1 client over a raw loopback socket, so that tests
// control every byte they send (Host, Origin, unclean paths, odd methods) and
// see every byte that comes back (the event stream's first byte included).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/strings.h"

namespace zumi::server::http_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  int status = 0;
  HeaderList headers;
  std::string body;

  // The first value of `name` (any letter case); "" when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (util::ToLowerAscii(k) == util::ToLowerAscii(name)) return v;
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (util::ToLowerAscii(k) == util::ToLowerAscii(name)) return true;
    }
    return false;
  }
};

// One client connection. Reads give up after `timeout` so that a server
// fault fails the test instead of hanging it. A `receive_buffer` (bytes)
// shrinks the socket's receive buffer before connecting: a client that does
// not read then holds back the server's writes sooner.
class Connection {
 public:
  explicit Connection(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Appends what arrives within `wait` to the buffer; false on end of stream
  // or error (what came before is kept).
  bool ReadSome(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_by_peer_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Reads until `done(buffer)` holds, the peer closes or `timeout` passes.
  template <class Pred>
  bool ReadUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(buffer_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!ReadSome(std::min(left, std::chrono::milliseconds(200)))) return done(buffer_);
    }
    return true;
  }

  // Reads one whole response: body by Content-Length, none for 1xx, 204, 304
  // and HEAD, else up to the peer's close. Consumes it from the buffer.
  std::optional<HttpResult> ReadResponse(bool head_request = false) {
    if (!ReadUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; })) {
      return std::nullopt;
    }
    const size_t head_end = buffer_.find("\r\n\r\n");
    HttpResult r;
    const auto lines = util::Split(std::string_view(buffer_).substr(0, head_end), "\r\n");
    if (lines.empty() || lines[0].size() < 12) return std::nullopt;
    r.status = std::stoi(lines[0].substr(9, 3));
    std::optional<size_t> length;
    for (size_t i = 1; i < lines.size(); ++i) {
      const size_t colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      std::string name = lines[i].substr(0, colon);
      std::string value(util::TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
      if (util::ToLowerAscii(name) == "content-length") length = std::stoul(value);
      r.headers.emplace_back(std::move(name), std::move(value));
    }
    const size_t body_start = head_end + 4;
    if (head_request || r.status == 204 || r.status == 304 || r.status < 200) length = 0;
    if (length) {
      if (!ReadUntil([&](const std::string& b) { return b.size() >= body_start + *length; })) {
        return std::nullopt;
      }
      r.body = buffer_.substr(body_start, *length);
      buffer_.erase(0, body_start + *length);
    } else {
      ReadUntil([](const std::string&) { return false; });
      r.body = buffer_.substr(body_start);
      buffer_.clear();
    }
    return r;
  }

  // True when the peer closed the connection within `timeout`.
  bool WaitClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    ReadUntil([this](const std::string&) { return closed_by_peer_; }, timeout);
    return closed_by_peer_;
  }

  std::string& buffer() { return buffer_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_by_peer_ = false;
  std::string buffer_;
};

// The access tokens of the servers under test, by port: requests to a port
// with a token carry it, as a script of the same user would.
class Tokens {
 public:
  static void Set(int port, std::string token) {
    std::lock_guard<std::mutex> lock(mu());
    map()[port] = std::move(token);
  }
  static std::string Get(int port) {
    std::lock_guard<std::mutex> lock(mu());
    auto it = map().find(port);
    return it == map().end() ? std::string() : it->second;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::map<int, std::string>& map() {
    static std::map<int, std::string> m;
    return m;
  }
};

// The bytes of a request. Host is "127.0.0.1:<port>" unless `headers` name
// one; "Authorization: Bearer <the port's token>" is added when the port has
// a token and `headers` name no Authorization (in both, an empty value leaves
// the header out); Content-Length follows the body.
inline std::string RequestText(int port, std::string_view method, std::string_view target,
                               std::string_view body = "", const HeaderList& headers = {}) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool host_given = false, authorization_given = false;
  for (const auto& [k, v] : headers) {
    const std::string name = util::ToLowerAscii(k);
    host_given |= name == "host";
    authorization_given |= name == "authorization";
    if (v.empty() && (name == "host" || name == "authorization")) continue;
    out += k + ": " + v + "\r\n";
  }
  if (!host_given) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (const std::string token = Tokens::Get(port); !authorization_given && !token.empty()) {
    out += "Authorization: Bearer " + token + "\r\n";
  }
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

// One request on a connection of its own.
inline HttpResult Call(int port, std::string_view method, std::string_view target,
                       std::string_view body = "", const HeaderList& headers = {}) {
  Connection c(port);
  if (!c.connected() || !c.Send(RequestText(port, method, target, body, headers))) return {};
  auto r = c.ReadResponse(method == "HEAD");
  return r ? *r : HttpResult{};
}

}  // namespace zumi::server::http_test
