// Idle HTTP connections kept for reuse across calls and threads. Internal to
// the client.
//
// libcurl keeps a connection in the cache of the handle that used it, and its
// connection cache must not be shared between concurrent threads. So the pool
// keeps whole transports (a multi handle with its one cached connection, and
// its easy handle): a call takes one, preferring one that last talked to the
// same origin, and gives it back when its exchange is over.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace zumi::llm {

struct Transport {
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;  // "scheme://host:port" of the last exchange
  std::chrono::steady_clock::time_point idle_since;
};

class ConnectionPool {
 public:
  ConnectionPool(int max_idle, std::chrono::milliseconds idle_timeout);

  // The most recently used idle transport of `origin`, or a fresh one (null
  // when libcurl cannot allocate one). Transports idle for longer than the
  // idle time-out are closed first.
  std::unique_ptr<Transport> Take(const std::string& origin);

  // Keeps `t` (its easy handle removed from its multi handle) for reuse; the
  // oldest idle transport is closed when more than max_idle would be kept.
  void Put(std::unique_ptr<Transport> t);

 private:
  const size_t max_idle_;
  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Transport>> idle_;  // oldest first
};

}  // namespace zumi::llm
