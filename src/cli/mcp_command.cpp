/*
 * Runs the three verbs of "zumi mcp" against providers.json in the home folder. "list" starts
 * every configured server through an mcp::Manager on a throwaway tool registry, waits for them,
 * prints one status line per server and stops them. "add" and "rm" edit the file through config
 * helpers. RunMcpCommand checks the word count and the command/--url options for each verb, and
 * falls back to the usage text before anything is written. Failures print a marked message on
 * standard error and return 1; usage errors return kExitUsage.
 */
#include "cli/mcp_command.h"

#include <fmt/format.h>

#include <iostream>

#include "config/config_file.h"
#include "mcp/manager.h"
#include "tools/registry.h"
#include "tools/workspace.h"
#include "util/file.h"
#include "util/settings.h"

namespace zumi::cli {
namespace {

constexpr const char* kUsage =
    "uso: zumi mcp list | zumi mcp add NOMBRE -- COMANDO ARGS… | "
    "zumi mcp add NOMBRE --url URL | zumi mcp rm NOMBRE";

int Usage(const std::string& why) {
  std::cerr << why << "\n" << kUsage << "\n" << std::flush;
  return kExitUsage;
}

int Failed(const std::string& message) {
  std::cerr << "  ❌ " << message << "\n" << std::flush;
  return 1;
}

// Starts every configured server, waits for each to be ready or to fail
// once, and shows how they stand.
int List(const std::string& home) {
  auto loaded = config::LoadConfiguration(home + "/providers.json");
  // A missing file is not a failure: it counts below as having no servers. Any other load error is
  // reported.
  if (loaded.err && loaded.err.kind != ErrorKind::kNotFound) return Failed(loaded.err.message);
  // An error that gets this far is kNotFound, so loaded.value is only read after a successful
  // load.
  if (loaded.err || loaded.value->mcp_servers().empty()) {
    std::cout << "  No hay servidores MCP configurados\n" << std::flush;
    return 0;
  }
  std::vector<mcp::ServerConfig> servers;
  for (const auto& [name, e] : loaded.value->mcp_servers()) {
    // Copies each configured entry into the manager's own server config, with the map key as the
    // server's name.
    servers.push_back({name, e.command, e.args, e.env, e.cwd, e.url, e.headers});
  }
  tools::Registry registry;
  mcp::ManagerOptions options;
  options.registry = &registry;
  options.client_version = std::string(settings::kVersion);
  options.work_dir = tools::DetermineWorkDir();
  options.initialize_timeout = std::chrono::milliseconds(settings::kMcpInitializeTimeoutMs);
  mcp::Manager manager(std::move(servers), std::move(options));
  manager.Start();
  // The wait allows 5000 ms beyond the per-server initialize timeout, so a server that times out
  // still has time to report its failure before the status is read.
  manager.WaitStarted(std::chrono::milliseconds(settings::kMcpInitializeTimeoutMs + 5000));
  for (const auto& s : manager.Status()) {
    std::string line = fmt::format("  {}  {}  {}  {} herramientas", s.name, s.transport,
                                   mcp::StateName(s.state), s.tool_count);
    if (!s.last_error.empty()) line += "  " + s.last_error;
    std::cout << line << "\n";
  }
  std::cout << std::flush;
  // Ends the servers started above before the command returns.
  manager.Stop();
  return 0;
}

}  // namespace

int RunMcpCommand(const std::string& home, const CommandLine& cl) {
  const std::vector<std::string>& w = cl.mcp_words;
  const std::string verb = w.empty() ? "" : w[0];
  const std::string path = home + "/providers.json";
  // "list" takes no further word and accepts neither a command after -- nor a --url.
  if (verb == "list" && w.size() == 1 && cl.mcp_command.empty() && cl.url.empty()) {
    return List(home);
  }
  if (verb == "add" && w.size() == 2) {
    config::MCPServerConfig server;
    server.name = w[1];
    // Exactly one of URL and command must be given: equal emptiness means both or neither.
    if (cl.url.empty() == cl.mcp_command.empty()) {
      return Usage("zumi mcp add necesita un comando después de -- o una --url, no ambos");
    }
    if (!cl.url.empty()) {
      server.url = cl.url;
    } else {
      // The first word after -- is the program and the rest are its arguments; mcp_command is
      // non-empty here because of the check above.
      server.command = cl.mcp_command[0];
      server.args.assign(cl.mcp_command.begin() + 1, cl.mcp_command.end());
    }
    // Creates the home folder, owner-only, so that saving can create providers.json on a first
    // run.
    util::MkdirAll(home, 0700);
    if (Error err = config::SaveMCPServer(path, server)) return Failed(err.message);
    std::cout << "  ✅ Servidor MCP " << server.name << " añadido\n" << std::flush;
    return 0;
  }
  if (verb == "rm" && w.size() == 2 && cl.mcp_command.empty() && cl.url.empty()) {
    if (Error err = config::RemoveMCPServer(path, w[1])) {
      // A name that is not in the file gets a message naming it instead of the helper's own text.
      if (err.kind == ErrorKind::kNotFound) return Failed("No hay un servidor MCP llamado " + w[1]);
      return Failed(err.message);
    }
    std::cout << "  ✅ Servidor MCP " << w[1] << " eliminado\n" << std::flush;
    return 0;
  }
  // Any other pattern, including extra words or stray options, ends in the usage text.
  return Usage(verb.empty() ? "zumi mcp necesita una orden" : "orden de zumi mcp no válida");
}

}  // namespace zumi::cli
