// The local web server mode, reached from the command line and from the menu.
// The other modes live beside their code: InteractiveMenu (cli/menu.h) and
// ExecutePrompt (cli/prompt_run.h).
#pragma once

#include <string>

namespace zumi::cli {

class InterruptWatch;

// The local web server on `port` ("": the server's default). Returns only
// when it cannot start or serving fails, with "  ❌ <cause>" on standard
// error: the exit status 1.
int ServeWeb(const std::string& port);

// The server started from the menu on a terminal: it serves until Ctrl+C,
// then stops and returns 0, for the menu to show itself again. When it
// cannot start, its error is shown ("  ❌ <cause>") and 1 returned.
int ServeWebUntilInterrupted(const std::string& port, InterruptWatch& interrupts);

}  // namespace zumi::cli
