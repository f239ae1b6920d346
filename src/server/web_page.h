// Serves the browser page and its assets from the files compiled into the
// program: "/" is the page, "/assets/…" its scripts and styles.
#pragma once

#include <string_view>

#include "server/http.h"
#include "server/web_assets.h"

namespace zumi::server {

// The policy sent with every page answer: scripts, styles, images, fonts
// and connections only from the server itself, nothing inline, no plug-ins,
// no framing.
inline constexpr const char* kPageSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; worker-src 'self'; manifest-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'";

// The embedded asset at `path`, or null.
const WebAsset* FindWebAsset(std::string_view path);

// Whether an "Accept-Encoding" value accepts gzip (a q of 0 refuses it).
bool AcceptsGzip(std::string_view accept_encoding);

// Whether an "If-None-Match" value names `etag` (or is "*"); weak tags
// compare by their opaque part.
bool EtagMatches(std::string_view if_none_match, std::string_view etag);

// GET or HEAD of a page path: 200 with the asset (gzip when accepted),
// 304 when the entity tag matches, 404 "404 page not found" for a path that
// names no asset, 405 for any other method. Every answer carries the
// security headers.
void ServeWebPage(const Request& request, Response& response);

}  // namespace zumi::server
