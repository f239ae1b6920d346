#include "cli/modes.h"

#include "cli/line_reader.h"
#include "cli/menu.h"
#include "cli/prompt_run.h"
#include "util/log.h"

namespace zumi::cli {

int InteractiveMenu(const std::vector<std::string>& args) {
  LineReader reader;
  return interactiveMenu(args, reader);
}

int ExecutePrompt(const std::string& text, bool quiet) { return executePrompt(text, quiet); }

int ExecutePromptJSON(const std::string& text) { return executePromptJSON(text); }

int ServeWeb(const std::vector<std::string>&) {
  util::LogLine("zumi: the web server is not available in this build");
  return 2;
}

}  // namespace zumi::cli
