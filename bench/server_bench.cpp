// Request round trips of the web server over loopback, one kept-alive
// connection, against cpp-httplib's server answering the same bytes as the
// reference, in the same process and run.
//
// With "--serve-reference PORT" the binary only runs that reference server
// (64 worker threads, so that 64 connections are served at once, like ours)
// until it is killed; bench/server/run.sh points wrk at it.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "server/server.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kHealthBody = "{\"product\":\"zumi-cli\",\"status\":\"ok\"}\n";

std::unique_ptr<httplib::Server> ReferenceServer() {
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server->set_tcp_nodelay(true);  // as ours; without it small answers wait for delayed ACKs
  server->set_keep_alive_max_count(1 << 30);  // as ours: no limit per connection
  server->Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kHealthBody, "application/json");
  });
  return server;
}

// A blocking keep-alive client that sends one request and reads one
// Content-Length response at a time.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }

  // The body's size, or -1 on failure.
  long RoundTrip(const std::string& request) {
    if (!ok_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return -1;
    buffer_.clear();
    size_t head_end = std::string::npos, length = 0;
    char chunk[65536];
    while (true) {
      if (head_end == std::string::npos) {
        head_end = buffer_.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const char* cl = strcasestr(buffer_.c_str(), "content-length:");
          if (cl == nullptr) return -1;
          length = std::strtoul(cl + 15, nullptr, 10);
        }
      }
      if (head_end != std::string::npos && buffer_.size() >= head_end + 4 + length) {
        return static_cast<long>(length);
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return -1;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

// One zumi server for the whole binary, over a temporary home.
struct ZumiServer {
  ZumiServer() {
    dir.WriteFile(
        "home/cache/catalog.json",
        R"({"opencode":{"id":"opencode","name":"OpenCode","api":"http://127.0.0.1:1/v1","env":[],"models":{}}})");
    zumi::server::ServerOptions o;
    o.home = dir.Join("home");
    o.port = "0";
    o.catalog_endpoint = "http://127.0.0.1:1";
    server = std::make_unique<zumi::server::Server>(o);
    if (zumi::Error err = server->Start()) std::abort();
  }
  zumi::testing::TempDir dir;
  std::unique_ptr<zumi::server::Server> server;
};

ZumiServer& Zumi() {
  static auto* s = new ZumiServer();
  return *s;
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

void BM_HealthZumi(benchmark::State& state) {
  Client client(Zumi().server->port());
  const std::string req = Get("/api/health");
  for (auto _ : state) {
    if (client.RoundTrip(req) < 0) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthZumi)->UseRealTime();

void BM_HealthReference(benchmark::State& state) {
  auto server = ReferenceServer();
  const int port = server->bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::yield();
  {
    Client client(port);
    const std::string req = Get("/api/health");
    for (auto _ : state) {
      if (client.RoundTrip(req) < 0) state.SkipWithError("round trip failed");
    }
  }
  server->stop();
  serving.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthReference)->UseRealTime();

// GET "/api/session" with `range(0)` stored sessions.
void BM_SessionList(benchmark::State& state) {
  static int created = 0;
  auto& store = Zumi().server->store();
  for (; created < state.range(0); ++created) {
    store.Create("zumi-cli", zumi::session::ModelRef{"deepseek-v4-flash-free", "", ""}, "");
  }
  Client client(Zumi().server->port());
  const std::string req = Get("/api/session");
  long bytes = 0;
  for (auto _ : state) {
    bytes = client.RoundTrip(req);
    if (bytes < 0) state.SkipWithError("round trip failed");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["sessions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SessionList)->Arg(10)->Arg(1000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve-reference") {
    auto server = ReferenceServer();
    return server->listen("127.0.0.1", std::stoi(argv[2])) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
