// The wrapper every request passes before routing: the loopback host check,
// the origin check, the cross-origin headers and the answer to OPTIONS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace zumi::server {

inline constexpr const char* kAllowMethods = "GET, POST, PATCH, DELETE, OPTIONS";
inline constexpr const char* kAllowHeaders = "Content-Type, Authorization";

// Scheme, host and port of a page address, lower-cased:
// "http://localhost:9090/app?x" gives "http://localhost:9090".
std::string OriginOf(std::string_view page_address);

// Whether a "Host" header value names the loopback interface: localhost,
// 127.0.0.1 or [::1] (any letter case), alone or with a numeric port.
bool IsLoopbackHost(std::string_view host);

// The origins let in for a server on `port` whose front-end page has the
// origin `page_origin`: that one first, then the server's own origin under
// each loopback name ("http://localhost:P", "http://127.0.0.1:P",
// "http://[::1]:P"), since the server serves the page itself.
std::vector<std::string> AllowedOrigins(const std::string& page_origin, int port);

// The checks on a request's head: a "Host" that is not a loopback name gets
// 403 (a page that rebinds its own host name to 127.0.0.1 would otherwise
// reach the API); a non-empty "Origin" that is none of `allowed_origins`
// gets 403. Returns false after filling `response` with the refusal.
bool AdmitHostAndOrigin(const std::vector<std::string>& allowed_origins, const Request& request,
                        Response& response);

// In this order: AdmitHostAndOrigin; then the three Access-Control-Allow-*
// headers are set (the origin allowed is the request's own when it sent one,
// else the first of `allowed_origins`), OPTIONS is answered 204 on any path,
// and everything else goes to `next`. The headers are therefore on every
// answer that passed the checks, errors and 404s included.
Handler CrossOrigin(std::vector<std::string> allowed_origins, Handler next);

}  // namespace zumi::server
