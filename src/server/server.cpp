#include "server/server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "config/catalog.h"
#include "config/default_config.h"
#include "server/access_token.h"
#include "server/cross_origin.h"
#include "server/gzip.h"
#include "server/http.h"
#include "server/idle_trim.h"
#include "server/prompt_runs.h"
#include "server/provider_api.h"
#include "server/responses.h"
#include "server/router.h"
#include "server/services.h"
#include "server/session_api.h"
#include "server/web_page.h"
#include "util/file.h"
#include "util/log.h"

extern char** environ;

namespace zumi::server {
namespace {

void WriteOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// How long the server must go without a request before freed memory is given
// back: long enough to skip the gaps inside a burst.
constexpr std::chrono::milliseconds kQuietBeforeTrim{500};

// Idle database connections kept once the server is quiet again.
constexpr size_t kIdleConnectionsKept = 4;

struct Server::State {
  explicit State(app::Startup& opened)
      : trimmer(kQuietBeforeTrim, [&opened] { opened.database().CloseIdle(kIdleConnectionsKept); }),
        services(opened) {}
  IdleTrimmer trimmer;
  Services services;
  std::unique_ptr<PromptRuns> runs;
  Router router;
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<TokenWatch> token_watch;
};

Server::Server(ServerOptions options)
    : options_(std::move(options)), token_(TokenPathIn(options_.home)) {}

Server::~Server() { Stop(); }

Error Server::Start() {
  if (state_) return Error("server already started");
  app::StartupOptions startup_options;
  startup_options.home = options_.home;
  startup_options.catalog_endpoint = options_.catalog_endpoint;
  startup_options.client_settings = options_.client_settings;
  startup_options.create_missing_config = true;
  startup_options.run_environment = options_.run_environment;
  auto opened = app::Startup::Open(std::move(startup_options));
  if (opened.err) return Wrap("Error DB", opened.err);
  opened_ = std::move(opened.value);
  state_ = std::make_unique<State>(*opened_);
  Services& s = state_->services;
  s.default_variants = config::DefaultModelVariants();
  s.event_ping_interval = options_.event_ping_interval;

  state_->runs = std::make_unique<PromptRuns>(s);
  Router& router = state_->router;
  router.Handle("/api/health", [](const Request&, Response& resp, Stream&) {
    WriteJSON(resp, util::Json{{"product", "zumi-cli"}, {"status", "ok"}});
  });
  router.Handle("/api/auth/code", [this](const Request& req, Response& resp, Stream&) {
    ExchangeLinkCode(link_codes_, token_, port(), req, resp);
  });
  InstallSessionRoutes(router, s, *state_->runs);
  InstallProviderRoutes(router, s);
  // Every path outside the API: the page, its assets, or 404.
  router.Handle("/", [](const Request& req, Response& resp, Stream&) { ServeWebPage(req, resp); });

  // The allowed origin depends on the port actually listened on, so the
  // wrapper reads it when requests come, after Listen set it.
  state_->http = std::make_unique<HttpServer>(
      [this](const Request& req, Response& resp, Stream& stream) {
        wrapped_(req, resp, stream);
        GzipIfAccepted(req, resp);
      },
      [this](const Request& head, Response& resp) { return Admit(head, resp); },
      options_.http_limits);
  // Counted from the end of each answer: a burst is over once its slowest
  // answer is out, not once its last request came in.
  state_->http->OnExchangeDone([this] { state_->trimmer.Touch(); });
  if (Error err = state_->http->Listen(options_.port)) {
    state_.reset();
    opened_.reset();
    return Wrap("Puerto " + options_.port + " en uso", err);
  }
  frontend_page_ = options_.frontend_page.empty()
                       ? settings::FrontendPageAddress(std::to_string(port()))
                       : options_.frontend_page;
  allowed_origin_ = OriginOf(frontend_page_);
  allowed_origins_ = AllowedOrigins(allowed_origin_, port());
  wrapped_ = CrossOrigin(allowed_origins_, [this](const Request& req, Response& resp, Stream& st) {
    state_->router.Serve(req, resp, st);
  });
  // Only once this server owns the port: a second server that fails to
  // listen leaves the first one's token file alone.
  if (Error err = token_.Sync()) LogTokenFileError(err);
  state_->token_watch = std::make_unique<TokenWatch>(token_, options_.token_check_interval);
  if (options_.index_work_dir) {
    opened_->code_search().StartIndexing(opened_->RunEnvironment().work_dir);
  }

  auto on_error = options_.on_serve_error;
  if (!on_error) {
    on_error = [](const Error& err) { util::LogLine("  ❌ Server error: " + err.message); };
  }
  state_->http->Serve(std::move(on_error));
  return {};
}

int Server::port() const { return state_ && state_->http ? state_->http->port() : 0; }

std::string Server::IssueBrowserLink() {
  return frontend_page_ + "?backend=http://localhost:" + std::to_string(port()) +
         "&code=" + link_codes_.Issue();
}

bool Server::Admit(const Request& head, Response& response) {
  if (!AdmitHostAndOrigin(allowed_origins_, head, response)) return false;
  // A preflight carries no credentials; it is answered without routing.
  if (head.method == "OPTIONS" || !NeedsToken(head.path)) return true;
  if (token_.Admits(head)) return true;
  // The file may have changed since the last look (deleted, or given a new
  // token by its owner): a request with the file's token is never refused
  // for want of a check. Failures are the watch's to log.
  token_.Sync();
  if (token_.Admits(head)) return true;
  WriteUnauthorized(response);
  return false;
}

bus::EventBus& Server::bus() { return opened_->bus(); }

session::SQLiteSessionStore& Server::store() { return opened_->store(); }

void Server::Stop() {
  if (!state_) return;
  state_->token_watch.reset();
  state_->http->Stop();
  state_->runs->StopAll();
  state_.reset();
  opened_.reset();  // closes the database
  wrapped_ = nullptr;
}

std::string Banner(const std::string& port, const std::string& token_path) {
  return "\n  🌐 ZUMI Web UI\n  Servidor en http://localhost:" + port +
         "\n  Scripts locales: cabecera \"Authorization: Bearer <token>\", token en " + token_path +
         "\n  Presiona Ctrl+C para detener\n\n";
}

Error OpenBrowser(const std::string& command, const std::string& link) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Like a program started without a terminal of its own: nothing to read,
  // and its chatter does not reach the server's output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string cmd = command, arg = link;
  char* argv[] = {cmd.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, cmd.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error("exec: \"" + command + "\": " + util::ErrnoText(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

namespace {

// A server holds a descriptor per client, and the usual soft limit (1,024)
// is soon reached by clients that connect and stay; the hard limit is what
// the user allowed.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Serving fails on the server's accepting thread; the serving thread learns
// it here.
struct ServeFailure {
  std::mutex mu;
  std::condition_variable happened;
  Error error;
};

// Starts the server and announces it, then serves until `wait` returns.
// Start's error, or the first serving failure.
Error Serve(const std::string& port, const std::string& home, ServeFailure& failure,
            const std::function<void()>& wait) {
  WriteOut(Banner(port, TokenPathIn(home)));
  BoundMallocArenas();
  RaiseDescriptorLimit();
  ServerOptions options;
  options.home = home;
  options.port = port;
  options.index_work_dir = true;
  options.on_serve_error = [&failure](const Error& err) {
    std::lock_guard<std::mutex> lock(failure.mu);
    if (!failure.error) failure.error = Wrap("Server error", err);
    failure.happened.notify_all();
  };
  Server server(std::move(options));
  if (Error err = server.Start()) return err;
  const std::string link = server.IssueBrowserLink();
  WriteOut("  Abriendo: " + link + "\n");
  if (Error err = OpenBrowser(kDefaultBrowserCommand, link)) {
    WriteOut("  ⚠ No se pudo abrir el navegador: " + err.message + "\n");
    WriteOut("  Abrí manualmente: " + link + "\n");
  }
  wait();
  std::lock_guard<std::mutex> lock(failure.mu);
  return failure.error;  // the server stops as it goes out of scope
}

}  // namespace

Error ServeWeb(const std::string& port, const std::string& home) {
  ServeFailure failure;
  return Serve(port, home, failure, [&failure] {
    std::unique_lock<std::mutex> lock(failure.mu);
    failure.happened.wait(lock, [&failure] { return static_cast<bool>(failure.error); });
  });
}

Error ServeWebUntil(const std::string& port, const std::string& home,
                    const std::function<void()>& wait) {
  ServeFailure failure;
  return Serve(port, home, failure, wait);
}

}  // namespace zumi::server
