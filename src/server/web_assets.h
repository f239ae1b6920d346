// The browser page's files, compiled into the program at build time
// (cmake/embed_web_assets.cmake writes the definition from web/ and the
// Markdown, sanitiser and highlighter libraries).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zumi::server {

struct WebAsset {
  const char* path;          // the address path: "/" or "/assets/app.js"
  const char* content_type;  // "text/javascript; charset=utf-8"
  const char* tag;           // hex digest of the bytes, for the entity tag
  const unsigned char* raw;
  size_t raw_size;
  const unsigned char* gzip;  // the same bytes, gzip-compressed
  size_t gzip_size;

  std::string_view Raw() const { return {reinterpret_cast<const char*>(raw), raw_size}; }
  std::string_view Gzip() const { return {reinterpret_cast<const char*>(gzip), gzip_size}; }
};

// Every embedded file, in no particular order.
std::span<const WebAsset> EmbeddedWebAssets();

}  // namespace zumi::server
