// Modes whose engines have not landed yet say so and fail; none pretends to work.
#include "cli/modes.h"
#include "util/log.h"

namespace zumi::cli {
namespace {
int NotYet(const char* mode) {
  util::Logf("zumi: {} is not available in this build", mode);
  return 2;
}
}  // namespace

int InteractiveMenu(const std::vector<std::string>&) { return NotYet("the interactive menu"); }
int ServeWeb(const std::vector<std::string>&) { return NotYet("the web server"); }
int ExecutePrompt(const std::string&, bool) { return NotYet("the direct prompt run"); }
int ExecutePromptJSON(const std::string&) { return NotYet("the direct prompt run"); }

}  // namespace zumi::cli
