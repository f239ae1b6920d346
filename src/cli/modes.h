// The modes that the command line dispatches to. Each returns the exit status;
// a fatal failure ends the process from inside.
#pragma once

#include <string>
#include <vector>

namespace zumi::cli {

// The terminal menu; `args` are the program's words (a later choice of the web
// server reads "--port" from them).
int InteractiveMenu(const std::vector<std::string>& args);

// The local web server; never returns on success.
int ServeWeb(const std::vector<std::string>& args);

// One-shot runs of a prompt: live plain output, or one JSON object.
int ExecutePrompt(const std::string& text, bool quiet);
int ExecutePromptJSON(const std::string& text);

}  // namespace zumi::cli
