/*
 * Checks an API key with a GET on the API base, with trailing slashes trimmed and "/models"
 * appended (".../v1/" becomes ".../v1/models"). It then sorts the outcome by status into verified,
 * rejected or unreachable.
 */
#include "config/key_check.h"

#include "config/http_get.h"

namespace zumi::config {

KeyCheck CheckKey(const std::string& api_base, const std::string& key,
                  std::chrono::milliseconds timeout) {
  std::string url = api_base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/models";
  auto got = detail::HttpGet(url, timeout, {"Authorization: Bearer " + key});
  KeyCheck out;
  out.status = static_cast<int>(got.status);
  // A transport failure forces status 0, whatever got.status held.
  if (got.transport) {
    out.result = "unreachable";
    out.status = 0;
    out.message = got.transport.message;
  } else if (got.status >= 200 && got.status < 300) {
    out.result = "verified";
    out.message = "the provider accepted the key";
  } else if (got.status == 401 || got.status == 403) {
    out.result = "rejected";
    out.message = "the provider refused the key (HTTP " + std::to_string(got.status) + ")";
  } else {
    out.result = "unreachable";
    out.message = "the provider answered HTTP " + std::to_string(got.status);
  }
  return out;
}

}  // namespace zumi::config
