// Routes requests by path. A pattern ending in "/" matches every path below
// it ("/api/agent/" matches "/api/agent/abc"); any other pattern matches only
// exactly. When several patterns match, the longest wins.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http.h"

namespace zumi::server {

class Router {
 public:
  // Later registrations of the same pattern replace earlier ones.
  void Handle(std::string pattern, Handler handler);

  // The handler for `path`, or null when no pattern matches.
  const Handler* Match(std::string_view path) const;

  // A path that is not in clean form gets 301 with "Location" set to the
  // cleaned path (the query kept); a path no pattern matches gets 404
  // "404 page not found"; anything else goes to its handler.
  void Serve(const Request& request, Response& response, Stream& stream) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;  // longest pattern first
};

// The clean form of a request path: a leading "/", repeated slashes
// collapsed, "." and ".." elements resolved, a trailing "/" kept.
std::string CleanRequestPath(std::string_view path);

// `path` with every byte that may not stand in a URL path percent-encoded.
std::string EscapePath(std::string_view path);

}  // namespace zumi::server
