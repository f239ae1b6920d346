/*
 * Keeps the one-time link codes in a mutex-guarded vector of code and expiry pairs, and exchanges
 * a code for the access token over HTTP. Issue and Redeem each read the clock before taking the
 * lock and prune expired entries first, so the vector holds only the codes issued within one
 * lifetime that are not yet spent.
 */
#include "server/link_codes.h"

#include <algorithm>

#include "server/client_user.h"
#include "server/responses.h"
#include "util/id.h"
#include "util/json.h"
#include "util/json_reader.h"

namespace zumi::server {

LinkCodes::LinkCodes(std::chrono::milliseconds lifetime, Clock now)
    : lifetime_(lifetime), now_(std::move(now)) {}

std::string LinkCodes::Issue() {
  std::string code = util::RandomHex(16);
  const auto now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  Prune(now);
  // With a 30 s lifetime, a code issued at t lives until t+30 s; Prune drops it at exactly that
  // instant, since it removes entries whose expiry is at or before now.
  live_.emplace_back(code, now + lifetime_);
  return code;
}

bool LinkCodes::Redeem(std::string_view code) {
  const auto now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  Prune(now);
  // Every live code is compared in full, so that the time taken tells
  // nothing about how close a guess came.
  auto found = live_.end();
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (SameToken(it->first, code)) found = it;
  }
  if (found == live_.end()) return false;
  // Erasing the match is what makes a code single-use: a second Redeem of the same code finds
  // nothing and returns false.
  live_.erase(found);
  return true;
}

void LinkCodes::Prune(std::chrono::steady_clock::time_point now) {
  live_.erase(std::remove_if(live_.begin(), live_.end(),
                             [now](const auto& entry) { return entry.second <= now; }),
              live_.end());
}

void ExchangeLinkCode(LinkCodes& codes, const AccessToken& token, int server_port,
                      const Request& request, Response& response) {
  if (request.method != "POST") return WriteError(response, 405, "method not allowed");
  std::string code;
  auto parsed = util::ReadJsonDocument(request.body, {.strict_utf8 = true});
  if (!parsed.err && parsed.value.is_object()) {
    auto member = parsed.value.find("code");
    if (member != parsed.value.end() && member->is_string()) code = member->get<std::string>();
  }
  // The || chain short-circuits, so an empty code or a client of another user never reaches
  // Redeem; only the last test can spend the code.
  if (code.empty() || !ClientIsThisUser(request.client_ip, request.client_port, server_port) ||
      !codes.Redeem(code)) {
    WriteJSON(response, util::Json{{"error", "invalid or expired code"}});
    response.status = 403;
    return;
  }
  WriteJSON(response, util::Json{{"token", token.Current()}});
  response.SetHeader("Cache-Control", "no-store");
}

}  // namespace zumi::server
