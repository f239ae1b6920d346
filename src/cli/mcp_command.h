// "zumi mcp": the MCP servers of providers.json, seen and managed from the
// command line.
//
//   zumi mcp list                        each server: transport, state, tools, last error
//   zumi mcp add NAME -- COMMAND ARGS…   a server zumi starts
//   zumi mcp add NAME --url URL          a server reached over HTTP
//   zumi mcp rm NAME
#pragma once

#include <string>

#include "cli/command_line.h"

namespace zumi::cli {

// Runs the mcp subcommand of `cl` for the home folder `home`; returns the
// exit status (kExitUsage for words it does not take).
int RunMcpCommand(const std::string& home, const CommandLine& cl);

}  // namespace zumi::cli
