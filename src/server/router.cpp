/*
 * Keeps the route table sorted longest pattern first, so the first pattern Match finds that fits
 * is the most specific one. Serve redirects paths that are not in clean form before any matching,
 * building the Location from CleanRequestPath and EscapePath.
 */
#include "server/router.h"

#include <algorithm>

#include "server/responses.h"
#include "util/path.h"

namespace zumi::server {

void Router::Handle(std::string pattern, Handler handler) {
  for (auto& route : routes_) {
    if (route.first == pattern) {
      route.second = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(std::move(pattern), std::move(handler));
  // stable_sort keeps registration order among patterns of equal length. A replaced pattern keeps
  // its place in the table, so that path needs no re-sort.
  std::stable_sort(routes_.begin(), routes_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

const Handler* Router::Match(std::string_view path) const {
  for (const auto& [pattern, handler] : routes_) {
    const bool subtree = !pattern.empty() && pattern.back() == '/';
    // A subtree pattern is a prefix test: "/api/agent/" matches "/api/agent/x" and "/api/agent/"
    // itself, but not "/api/agent".
    if (subtree ? path.substr(0, pattern.size()) == pattern : path == pattern) return &handler;
  }
  return nullptr;
}

void Router::Serve(const Request& request, Response& response, Stream& stream) const {
  const std::string clean = CleanRequestPath(request.path);
  if (clean != request.path) {
    std::string location = EscapePath(clean);
    if (!request.query.empty()) location += "?" + request.query;
    WriteError(response, 301, "moved permanently");
    response.SetHeader("Location", std::move(location));
    return;
  }
  if (const Handler* handler = Match(request.path)) {
    (*handler)(request, response, stream);
    return;
  }
  WriteError(response, 404, "404 page not found");
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = util::CleanPath(rooted);
  // The input's trailing "/" is put back after cleaning, except on the root, which is already "/".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Each escaped byte becomes two uppercase hex digits, high nibble first: a space (32) gives
      // "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace zumi::server
