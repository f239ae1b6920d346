// One-time link codes: how a browser tab gets the access token without the
// token ever standing on a command line, which every local user can read
// (/proc/<pid>/cmdline). The address the server hands to the browser opener
// carries a code instead; the page posts it to "/api/auth/code" (the one
// route under "/api/" besides "/api/health" that needs no token) and gets
// the token back, which it keeps in the tab's sessionStorage.
//
// A code is 32 lowercase hex digits (128 random bits), valid for a short
// time after it was issued and for a single exchange.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/access_token.h"
#include "server/http.h"

namespace zumi::server {

// Long enough for a browser to start cold on a busy machine, short enough
// that a link copied from a terminal soon stops working.
inline constexpr std::chrono::seconds kLinkCodeLifetime{30};

class LinkCodes {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` tells the time; tests pass a clock of their own.
  explicit LinkCodes(std::chrono::milliseconds lifetime = kLinkCodeLifetime,
                     Clock now = std::chrono::steady_clock::now);

  // A new code, valid for the lifetime from now.
  std::string Issue();

  // Whether `code` was issued, has not expired and was not redeemed before.
  // A code is spent by its first redemption, whatever its outcome later.
  bool Redeem(std::string_view code);

 private:
  // Drops the expired codes; mu_ held.
  void Prune(std::chrono::steady_clock::time_point now);

  const std::chrono::milliseconds lifetime_;
  const Clock now_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> live_;  // code, expiry
};

// POST "/api/auth/code" with the body {"code":"<code>"}, to the server on
// `server_port`: 200 {"token":"<access token>"} (not to be cached) when the
// client runs as this process's user (ClientIsThisUser) and `codes` redeems
// the code; 403 {"error":"invalid or expired code"} otherwise, also for a
// body without a code. Another user's attempt does not spend the code. 405
// for any other method.
void ExchangeLinkCode(LinkCodes& codes, const AccessToken& token, int server_port,
                      const Request& request, Response& response);

}  // namespace zumi::server
