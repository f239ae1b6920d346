#include "cli/modes.h"

#include "cli/command_line.h"
#include "cli/line_reader.h"
#include "cli/menu.h"
#include "cli/prompt_run.h"
#include "server/server.h"
#include "util/libcurl.h"

namespace zumi::cli {

// Each mode here soon talks to a model provider or downloads the catalog, so
// the HTTP library loads while the database and the catalog are being opened.

int InteractiveMenu(const std::vector<std::string>& args) {
  util::PreloadLibcurl();
  LineReader reader;
  return interactiveMenu(args, reader);
}

int ExecutePrompt(const std::string& text, bool quiet) {
  util::PreloadLibcurl();
  return executePrompt(text, quiet);
}

int ExecutePromptJSON(const std::string& text) {
  util::PreloadLibcurl();
  return executePromptJSON(text);
}

int ServeWeb(const std::vector<std::string>& args) {
  util::PreloadLibcurl();
  server::ServeWeb(args, zumiHome());
}

}  // namespace zumi::cli
