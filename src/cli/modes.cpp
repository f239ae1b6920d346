#include "cli/modes.h"

#include "cli/command_line.h"
#include "server/server.h"
#include "util/libcurl.h"

namespace zumi::cli {

int ServeWeb(const std::string& port) {
  // The server soon talks to a model provider or downloads the catalog, so the
  // HTTP library loads while the database and the catalog are being opened.
  util::PreloadLibcurl();
  server::ServeWeb(port.empty() ? server::kDefaultPort : port, ZumiHome());
}

}  // namespace zumi::cli
