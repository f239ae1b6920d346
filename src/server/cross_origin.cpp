/*
 * Guards every request by its Host and Origin headers before it reaches the routes. AllowedOrigins
 * builds the list once from the page origin and the port. CrossOrigin wraps the next handler: it
 * runs AdmitHostAndOrigin, sets the Access-Control headers, and answers OPTIONS itself.
 */
#include "server/cross_origin.h"

#include <algorithm>

#include "server/responses.h"
#include "util/strings.h"

namespace zumi::server {

std::string OriginOf(std::string_view page_address) {
  size_t scheme_end = page_address.find("://");
  if (scheme_end == std::string_view::npos) return util::ToLowerAscii(page_address);
  size_t end = page_address.find_first_of("/?#", scheme_end + 3);
  return util::ToLowerAscii(page_address.substr(0, end));
}

bool IsLoopbackHost(std::string_view host) {
  const std::string lower = util::ToLowerAscii(host);
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (lower.compare(0, name.size(), name) != 0) continue;
    std::string_view rest = std::string_view(lower).substr(name.size());
    if (rest.empty()) return true;
    // A bare colon, or a name followed by anything other than a colon, is not a match:
    // "localhost:" and "localhost.example" both fall through to false.
    if (rest[0] != ':' || rest.size() == 1) continue;
    bool digits = true;
    for (char c : rest.substr(1)) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  return false;
}

std::vector<std::string> AllowedOrigins(const std::string& page_origin, int port) {
  std::vector<std::string> origins{page_origin};
  for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
    std::string own = std::string("http://") + host + ":" + std::to_string(port);
    if (own != page_origin) origins.push_back(std::move(own));
  }
  return origins;
}

bool AdmitHostAndOrigin(const std::vector<std::string>& allowed_origins, const Request& request,
                        Response& response) {
  if (!IsLoopbackHost(request.Header("Host"))) {
    WriteError(response, 403, "host not allowed");
    return false;
  }
  const std::string origin = request.Header("Origin");
  // The match is exact and case-sensitive. A request with no Origin header passes, since only a
  // non-empty origin is checked.
  const bool allowed =
      std::find(allowed_origins.begin(), allowed_origins.end(), origin) != allowed_origins.end();
  if (!origin.empty() && !allowed) {
    WriteError(response, 403, "origin not allowed");
    return false;
  }
  return true;
}

Handler CrossOrigin(std::vector<std::string> allowed_origins, Handler next) {
  return [allowed_origins = std::move(allowed_origins), next = std::move(next)](
             const Request& request, Response& response, Stream& stream) {
    if (!AdmitHostAndOrigin(allowed_origins, request, response)) return;
    const std::string origin = request.Header("Origin");
    // Only an origin already found in the list is echoed back. A request without one gets the
    // first entry, the page's origin.
    response.SetHeader("Access-Control-Allow-Origin",
                       origin.empty() ? allowed_origins.front() : origin);
    response.SetHeader("Access-Control-Allow-Methods", kAllowMethods);
    response.SetHeader("Access-Control-Allow-Headers", kAllowHeaders);
    // A preflight ends here with 204 and never reaches `next`.
    if (request.method == "OPTIONS") {
      response.status = 204;
      return;
    }
    next(request, response, stream);
  };
}

}  // namespace zumi::server
