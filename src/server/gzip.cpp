/*
 * Compresses response bodies with zlib in gzip format. GzipIfAccepted decides whether a body
 * qualifies and calls Gzip, which deflates it in a single call.
 */
#include "server/gzip.h"

#include <zlib.h>

#include "server/web_page.h"

namespace zumi::server {

Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 16 + 15: the gzip wrapper around a full window.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Result<std::string>::Fail(Error("gzip: cannot start"));
  }
  // deflateBound sizes the buffer for the worst case, so one Z_FINISH call is expected to finish.
  // If it does not, rc is not Z_STREAM_END and the call fails.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Result<std::string>::Fail(Error("gzip: output did not fit"));
  return {std::move(out), {}};
}

void GzipIfAccepted(const Request& request, Response& response) {
  if (response.body.size() < kMinGzipBytes || !response.Header("Content-Encoding").empty()) return;
  // Larger than an unsigned int cannot be handed to deflate in one call.
  if (response.body.size() > (1u << 31)) return;
  // Vary is set before the client's Accept-Encoding is checked. An uncompressed answer therefore
  // carries it too, as does one whose compression later fails.
  response.SetHeader("Vary", "Accept-Encoding");
  if (!AcceptsGzip(request.Header("Accept-Encoding"))) return;
  auto packed = Gzip(response.body);
  if (packed.err) return;
  response.body = std::move(packed.value);
  response.SetHeader("Content-Encoding", "gzip");
}

}  // namespace zumi::server
