// Compressing answers for clients that accept it ("Accept-Encoding: gzip").
// A page of sessions or messages is JSON that shrinks several times over, and
// for a browser on another machine the bytes on the wire are the wait.
#pragma once

#include <string>
#include <string_view>

#include "server/http.h"
#include "util/error.h"

namespace zumi::server {

// Bodies shorter than this go as they are: a frame of their own costs more
// than it saves.
inline constexpr size_t kMinGzipBytes = 1024;

// `data` in the gzip format (RFC 1952), at zlib's fastest level: the server
// compresses every answer it sends, so speed counts more than the last bytes.
Result<std::string> Gzip(std::string_view data);

// Compresses `response.body` in place when `request` accepts gzip, the body
// is at least kMinGzipBytes and not already encoded; sets
// "Content-Encoding: gzip". "Vary: Accept-Encoding" is set on every answer
// that could have been compressed, so that caches keep both forms apart. A
// failure to compress leaves the body as it was. (Whether the client accepts
// it: AcceptsGzip, web_page.h.)
void GzipIfAccepted(const Request& request, Response& response);

}  // namespace zumi::server
