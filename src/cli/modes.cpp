#include "cli/modes.h"

#include "cli/command_line.h"
#include "cli/line_reader.h"
#include "cli/menu.h"
#include "cli/prompt_run.h"
#include "server/server.h"

namespace zumi::cli {

int InteractiveMenu(const std::vector<std::string>& args) {
  LineReader reader;
  return interactiveMenu(args, reader);
}

int ExecutePrompt(const std::string& text, bool quiet) { return executePrompt(text, quiet); }

int ExecutePromptJSON(const std::string& text) { return executePromptJSON(text); }

int ServeWeb(const std::vector<std::string>& args) { server::ServeWeb(args, zumiHome()); }

}  // namespace zumi::cli
