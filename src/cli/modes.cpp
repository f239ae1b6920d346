#include "cli/modes.h"

#include <cstdio>

#include "cli/command_line.h"
#include "server/server.h"
#include "util/libcurl.h"
#include "util/log.h"

namespace zumi::cli {

int ServeWeb(const std::string& port) {
  // The server soon talks to a model provider or downloads the catalog, so the
  // HTTP library loads while the database and the catalog are being opened.
  util::PreloadLibcurl();
  const Error err = server::ServeWeb(port.empty() ? server::kDefaultPort : port, ZumiHome());
  std::fflush(stdout);
  util::LogLine("  ❌ " + err.message);
  return 1;
}

}  // namespace zumi::cli
