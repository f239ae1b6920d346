// The local web server mode, reached from the command line and from the menu.
// The other modes live beside their code: InteractiveMenu (cli/menu.h) and
// ExecutePrompt (cli/prompt_run.h).
#pragma once

#include <string>
#include <vector>

namespace zumi::cli {

// The local web server; never returns on success.
int ServeWeb(const std::vector<std::string>& args);

}  // namespace zumi::cli
