// The per-server access token: only someone who can read the user's own
// files may use the API. `zumi serve` makes a fresh token at start and
// writes it to `<home>/server.token` (mode 0600), reusing the token that file
// already holds when it is still private, so that a browser tab keeps working
// across a restart of the server; every "/api/" request but
// "/api/health" must present it, as "Authorization: Bearer <token>" or as
// the cookie "zumi_token=<token>" that a browser receives from the address
// the server opens (see RedirectTokenLink).
#pragma once

#include <string>
#include <string_view>

#include "server/http.h"
#include "util/error.h"

namespace zumi::server {

inline constexpr std::string_view kTokenFileName = "server.token";
inline constexpr std::string_view kTokenCookie = "zumi_token";

// Where the server with the home folder `home` keeps its token:
// home/server.token.
std::string TokenPathIn(const std::string& home);

// 32 random bytes (256 bits) as 64 lowercase hex digits.
std::string NewAccessToken();

// The token kept in `path` when that file is a regular file of this user,
// not a link, readable by nobody else, and holds a token of NewAccessToken's
// form; otherwise a new token. A file that others could read may have leaked,
// so its token is never reused.
std::string KeptOrNewAccessToken(const std::string& path);

// Writes `token` to `path`, readable and writable by its owner only.
Error WriteTokenFile(const std::string& path, const std::string& token);

// Whether `given` equals `expected`; the time taken depends only on the
// length of `expected`, not on where the two differ.
bool SameToken(std::string_view expected, std::string_view given);

// Whether `path` (as requested, not yet cleaned) needs the token: every path
// whose clean form is under "/api/" except "/api/health".
bool NeedsToken(std::string_view path);

// Whether `request` carries `token` in its "Authorization: Bearer" header or
// a "zumi_token" cookie.
bool CarriesToken(const Request& request, std::string_view token);

// The answer to a request without a valid token: 401, a JSON error body and
// "WWW-Authenticate: Bearer".
void WriteUnauthorized(Response& response);

// A GET of "/" whose query holds "token=<token>" is answered 303 with the
// cookie set (HttpOnly, SameSite=Strict, Path=/) and "Location" the same
// address without the token parameter, the other parameters kept in order.
// Returns whether it answered; any other request is left alone.
bool RedirectTokenLink(const Request& request, std::string_view token, Response& response);

}  // namespace zumi::server
