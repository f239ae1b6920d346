// The wrapper every request passes before routing: the loopback host check,
// the origin check, the cross-origin headers and the answer to OPTIONS.
#pragma once

#include <string>
#include <string_view>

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

// The checks on a request's head: a "Host" that is not a loopback name gets
// 403 (a page that rebinds its own host name to 127.0.0.1 would otherwise
// reach the API); a non-empty "Origin" other than `allowed_origin` gets 403.
// Returns false after filling `response` with the refusal.
bool AdmitHostAndOrigin(const std::string& allowed_origin, const Request& request,
                        Response& response);

// In this order: AdmitHostAndOrigin; then the three
// Access-Control-Allow-* headers are set, OPTIONS is answered 204 on any
// path, and everything else goes to `next`. The headers are therefore on
// every answer that passed the checks, errors and 404s included.
Handler CrossOrigin(std::string allowed_origin, Handler next);

}  // namespace zumi::server
