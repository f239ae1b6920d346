// The local web server: start-up, the route table behind the cross-origin
// wrapper, and the mode `zumi serve` that runs it until the process ends.
//
//   ServerOptions options;
//   options.home = home;
//   options.port = "0";                  // tests: a free port
//   Server server(std::move(options));
//   if (Error err = server.Start()) ...  // the front end shows "  ❌ " + err.message
//   ... http://127.0.0.1:<server.port()>/api/health ...
//   server.Stop();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "app/startup.h"
#include "llm/openai_client.h"
#include "server/access_token.h"
#include "server/http.h"
#include "server/link_codes.h"
#include "session/store.h"
#include "bus/event_bus.h"
#include "util/error.h"
#include "util/settings.h"

namespace zumi::server {

inline constexpr const char* kDefaultPort = "9090";

// The command that opens an address in the user's browser.
#if defined(__APPLE__)
inline constexpr const char* kDefaultBrowserCommand = "open";
#else
inline constexpr const char* kDefaultBrowserCommand = "xdg-open";
#endif

struct ServerOptions {
  std::string home;                 // the program's home folder; required
  std::string port = kDefaultPort;  // "0": a free port, see Server::port()
  std::string frontend_page;        // "": settings::FrontendPageAddress(<port listened on>)
  std::string catalog_endpoint = std::string(settings::kCatalogEndpoint);
  llm::ClientSettings client_settings;
  agent::RunEnvironment run_environment;  // tests shorten the timings
  HttpLimits http_limits;                 // tests shrink them
  // How long an idle event stream waits before its ": ping" comment.
  std::chrono::milliseconds event_ping_interval{15000};
  // How often the token file is checked while serving (TokenWatch).
  std::chrono::milliseconds token_check_interval{2000};
  // Build the work directory's code index in the background from the start
  // (`zumi serve`), rather than from the first code search.
  bool index_work_dir = false;
  // Called once if serving fails after start; the default logs
  // "  ❌ Server error: <cause>".
  std::function<void(const Error&)> on_serve_error;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens everything a run needs with app::Startup (creating
  // home/providers.json when it is missing; "  ⚠ No se pudo crear
  // providers.json: <cause>" is logged when it exists but cannot be loaded, or
  // cannot be created), installs the routes and listens on 127.0.0.1, then
  // takes its access token from home/server.token, creating the file when
  // there is none (AccessToken::Sync), and keeps the two in step while
  // serving (TokenWatch). A failure to write the file is logged ("  ⚠ No se
  // pudo escribir el token: <cause>"): the page still gets the token through
  // a one-time link. The error is "Error DB: <cause>" or "Puerto <port> en
  // uso: <cause>", with the cause's kind; the front end shows it after
  // "  ❌ ".
  Error Start();

  // The port listened on (the chosen one when the options asked for "0").
  int port() const;
  // The front-end page address and its origin, the first origin let in; the
  // server's own origin under each loopback name is let in too.
  const std::string& frontend_page() const { return frontend_page_; }
  const std::string& allowed_origin() const { return allowed_origin_; }
  // Every origin let in (AllowedOrigins in server/cross_origin.h).
  const std::vector<std::string>& allowed_origins() const { return allowed_origins_; }
  // An address to send a browser to: the page, "?backend=http://localhost:",
  // the port, "&code=" and a new one-time link code (server/link_codes.h).
  // Never the access token: the address goes on the opener's command line.
  std::string IssueBrowserLink();

  // The token every "/api/" request but "/api/health" and the code exchange
  // must carry: the one in the token file.
  std::string access_token() const { return token_.Current(); }
  // Where it is kept: home/server.token.
  const std::string& TokenPath() const { return token_.path(); }

  // For tests: the shared bus and store (valid after Start).
  bus::EventBus& bus();
  session::SQLiteSessionStore& store();

  // Stops serving, ends the open event streams, stops and joins the prompt
  // runs and closes the database. The process never needs it; tests do.
  void Stop();

 private:
  struct State;
  // The checks on a request's head: host, origin, then the access token.
  bool Admit(const Request& head, Response& response);

  ServerOptions options_;
  std::unique_ptr<app::Startup> opened_;    // everything a run needs; outlives state_
  Handler wrapped_;                         // the cross-origin wrapper around the router
  std::string frontend_page_;
  std::string allowed_origin_;
  std::vector<std::string> allowed_origins_;
  AccessToken token_;
  LinkCodes link_codes_;
  std::unique_ptr<State> state_;
};

// The start-up banner for `port`, saying where local scripts find the
// access token (`token_path`).
std::string Banner(const std::string& port, const std::string& token_path);

// Starts `command` with `link` as its only argument, without a shell and
// without waiting; the child is reaped in the background. Error:
// "exec: \"<command>\": <cause>".
Error OpenBrowser(const std::string& command, const std::string& link);

// The mode `zumi serve`: the banner, Start, "  Abriendo: <link>" and the
// browser with a one-time link (a failure prints two lines and the server
// runs on), then serves until serving fails. Returns only with an error:
// Start's, or "Server error: <cause>"; the front end shows it after "  ❌ "
// and ends the process.
Error ServeWeb(const std::string& port, const std::string& home);

// The same until `wait` returns (the menu's server ends on Ctrl+C); the
// server is then stopped. A failure to start is returned, not fatal.
Error ServeWebUntil(const std::string& port, const std::string& home,
                    const std::function<void()>& wait);

}  // namespace zumi::server
