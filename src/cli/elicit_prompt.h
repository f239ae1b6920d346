// An MCP server's question (elicitation/create) put to the person at the
// terminal: the server's message, whether to answer, then each field of the
// form with its default; an empty line takes the default.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "mcp/client.h"

namespace zumi::cli {

// Asks through `write` and reads lines from the descriptor `in`. The end of
// the input declines.
mcp::ElicitAnswer AskAtTerminal(const mcp::ElicitRequest& request, int in,
                                const std::function<void(std::string_view)>& write);

}  // namespace zumi::cli
