// Whether a provider accepts an API key, asked with one cheap request: GET
// <api>/models with "Authorization: Bearer <key>". No model runs, nothing is
// billed.
#pragma once

#include <chrono>
#include <string>

namespace zumi::config {

struct KeyCheck {
  // "verified" (2xx), "rejected" (401 or 403), "unreachable" (no answer, or
  // any other status: the key may be good, the check could not tell).
  std::string result;
  int status = 0;  // the answer's status; 0 when none came
  std::string message;
};

inline constexpr std::chrono::milliseconds kKeyCheckTimeout{10000};

// Asks the provider whose chat-completions API is at `api_base`.
KeyCheck CheckKey(const std::string& api_base, const std::string& key,
                  std::chrono::milliseconds timeout = kKeyCheckTimeout);

}  // namespace zumi::config
