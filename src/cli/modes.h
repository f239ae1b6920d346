// The local web server mode, reached from the command line and from the menu.
// The other modes live beside their code: InteractiveMenu (cli/menu.h) and
// ExecutePrompt (cli/prompt_run.h).
#pragma once

#include <string>

namespace zumi::cli {

// The local web server on `port` ("": the server's default). Returns only
// when it cannot start or serving fails, with "  ❌ <cause>" on standard
// error: the exit status 1.
int ServeWeb(const std::string& port);

}  // namespace zumi::cli
