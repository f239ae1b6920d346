#include "server/access_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "server/router.h"
#include "util/file.h"
#include "util/id.h"
#include "util/json.h"
#include "util/strings.h"

namespace zumi::server {

std::string TokenPathIn(const std::string& home) {
  return home + "/" + std::string(kTokenFileName);
}

std::string NewAccessToken() { return util::RandomHex(32); }

std::string KeptOrNewAccessToken(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return NewAccessToken();
  struct stat st {};
  char buf[80];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0) {
    n = ::read(fd, buf, sizeof buf);
  }
  ::close(fd);
  if (n < 0) return NewAccessToken();
  std::string_view text(buf, static_cast<size_t>(n));
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return NewAccessToken();
  }
  return std::string(text);
}

Error WriteTokenFile(const std::string& path, const std::string& token) {
  return util::WritePrivateFileAtomic(path, token + "\n");
}

bool SameToken(std::string_view expected, std::string_view given) {
  // Every byte of `expected` is compared, whatever differs first.
  unsigned char diff = expected.size() == given.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(expected[i]) ^ g);
  }
  return !expected.empty() && diff == 0;
}

bool NeedsToken(std::string_view path) {
  const std::string clean = CleanRequestPath(path);
  if (clean == "/api/health") return false;
  return clean == "/api" || clean.rfind("/api/", 0) == 0;
}

namespace {

// The value of cookie `name` in one "Cookie" header; none when absent.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
  for (std::string_view rest = header; !rest.empty();) {
    const size_t semi = rest.find(';');
    std::string_view pair = util::TrimSpace(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || util::TrimSpace(pair.substr(0, eq)) != name) continue;
    std::string_view value = util::TrimSpace(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

bool CarriesToken(const Request& request, std::string_view token) {
  bool ok = false;
  for (const auto& [name, value] : request.headers) {
    const std::string lower = util::ToLowerAscii(name);
    if (lower == "authorization") {
      std::string_view v = util::TrimSpace(value);
      if (v.size() > 7 && util::ToLowerAscii(v.substr(0, 7)) == "bearer ") {
        ok |= SameToken(token, util::TrimSpace(v.substr(7)));
      }
    } else if (lower == "cookie") {
      if (auto v = CookieValue(value, kTokenCookie)) ok |= SameToken(token, *v);
    }
  }
  return ok;
}

void WriteUnauthorized(Response& response) {
  response.status = 401;
  response.SetHeader("Content-Type", "application/json");
  response.SetHeader("WWW-Authenticate", "Bearer");
  response.body = util::EncodeJson(util::Json{{"error", "missing or invalid access token"}}) + "\n";
}

bool RedirectTokenLink(const Request& request, std::string_view token, Response& response) {
  if (request.method != "GET" || request.path != "/" || request.query.empty()) return false;
  bool valid = false;
  std::string kept;
  for (std::string_view part : util::Split(request.query, "&")) {
    if (part.rfind("token=", 0) == 0) {
      valid |= SameToken(token, part.substr(6));
      continue;
    }
    if (part.empty()) continue;
    if (!kept.empty()) kept += '&';
    kept += part;
  }
  if (!valid) return false;
  response.status = 303;
  response.SetHeader("Set-Cookie", std::string(kTokenCookie) + "=" + std::string(token) +
                                       "; HttpOnly; SameSite=Strict; Path=/");
  response.SetHeader("Location", kept.empty() ? std::string("/") : "/?" + kept);
  response.SetHeader("Cache-Control", "no-store");
  response.body.clear();
  return true;
}

}  // namespace zumi::server
