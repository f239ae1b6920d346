/*
 * Serves the page files compiled into the program, choosing between gzip and raw bytes and
 * answering conditional requests by entity tag. ServeWebPage finds the asset by exact path, checks
 * the method, picks the encoding, sets the security and caching headers, then answers 304 or puts
 * the chosen bytes in the body.
 */
#include "server/web_page.h"

#include "server/responses.h"
#include "util/strings.h"

namespace zumi::server {
namespace {

void SetSecurityHeaders(Response& response) {
  response.SetHeader("Content-Security-Policy", kPageSecurityPolicy);
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.SetHeader("X-Frame-Options", "DENY");
  response.SetHeader("Referrer-Policy", "no-referrer");
  response.SetHeader("Cross-Origin-Opener-Policy", "same-origin");
}

std::string_view Trim(std::string_view s) { return util::TrimSpace(s); }

}  // namespace

// Linear scan comparing whole paths exactly, so "/index.html" or a trailing slash finds nothing.
const WebAsset* FindWebAsset(std::string_view path) {
  for (const WebAsset& asset : EmbeddedWebAssets()) {
    if (path == asset.path) return &asset;
  }
  return nullptr;
}

// The first entry naming gzip or "*" decides, and later entries are not read. "br, gzip;q=0"
// refuses, "gzip;q=0.5" accepts, and "gzip;level=1" accepts because its parameters do not start
// with "q=".
bool AcceptsGzip(std::string_view accept_encoding) {
  for (std::string_view part : util::Split(accept_encoding, ",")) {
    const size_t semi = part.find(';');
    const std::string coding = util::ToLowerAscii(Trim(part.substr(0, semi)));
    if (coding != "gzip" && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string params(Trim(part.substr(semi + 1)));
    params = util::ToLowerAscii(params);
    if (params.rfind("q=", 0) != 0) return true;
    const std::string q(Trim(std::string_view(params).substr(2)));
    // q=0, q=0.0, q=0.000 refuse; anything else accepts.
    return q.find_first_not_of("0.") != std::string::npos;
  }
  return false;
}

// "W/" is dropped from both sides before comparing, so W/"abc-gz" matches "abc-gz". Empty entries
// never match.
bool EtagMatches(std::string_view if_none_match, std::string_view etag) {
  auto opaque = [](std::string_view t) {
    t = Trim(t);
    if (t.rfind("W/", 0) == 0) t.remove_prefix(2);
    return t;
  };
  for (std::string_view part : util::Split(if_none_match, ",")) {
    std::string_view t = Trim(part);
    if (t == "*" || (!t.empty() && opaque(t) == opaque(etag))) return true;
  }
  return false;
}

void ServeWebPage(const Request& request, Response& response) {
  const WebAsset* asset = FindWebAsset(request.path);
  if (!asset) {
    WriteError(response, 404, "404 page not found");
    return;
  }
  // The path is checked first, so a POST to an unknown path gets 404, not 405.
  if (request.method != "GET" && request.method != "HEAD") {
    WriteError(response, 405, "method not allowed");
    response.SetHeader("Allow", "GET, HEAD");
    return;
  }
  const bool gzip = AcceptsGzip(request.Header("Accept-Encoding"));
  // The two forms are different representations, so they get different tags.
  const std::string etag = std::string("\"") + asset->tag + (gzip ? "-gz\"" : "\"");
  response.status = 200;
  // Cleared before any return, so a 304 goes out with no body.
  response.body.clear();
  SetSecurityHeaders(response);
  response.SetHeader("ETag", etag);
  // "no-cache" makes the browser revalidate with If-None-Match each time, which is what turns
  // repeat loads into 304s.
  response.SetHeader("Cache-Control", "no-cache");
  response.SetHeader("Vary", "Accept-Encoding");
  // The headers above are set first, so a 304 still carries the ETag, Vary and security headers;
  // Content-Type is only set on a 200.
  if (request.HasHeader("If-None-Match") && EtagMatches(request.Header("If-None-Match"), etag)) {
    response.status = 304;
    return;
  }
  response.SetHeader("Content-Type", asset->content_type);
  if (gzip) {
    response.SetHeader("Content-Encoding", "gzip");
    response.body = asset->Gzip();
  } else {
    response.body = asset->Raw();
  }
}

}  // namespace zumi::server
