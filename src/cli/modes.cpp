#include "cli/modes.h"

#include "cli/command_line.h"
#include "server/server.h"
#include "util/libcurl.h"

namespace zumi::cli {

int ServeWeb(const std::vector<std::string>& args) {
  // The server soon talks to a model provider or downloads the catalog, so the
  // HTTP library loads while the database and the catalog are being opened.
  util::PreloadLibcurl();
  server::ServeWeb(args, ZumiHome());
}

}  // namespace zumi::cli
