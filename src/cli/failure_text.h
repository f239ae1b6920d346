// The terminal's words for a model call that failed: the line shown while a
// retry waits, and the one Spanish sentence that ends a run the provider
// failed, with what to do about it. One table, by the failure's reason
// (agent::FailureReason), so that every cause is worded in one place.
#pragma once

#include <string>
#include <string_view>

namespace zumi::cli {

// The provider a run talks to, as the sentences name it; either part may be
// empty when unknown.
struct ProviderPlace {
  std::string name;  // "OpenCode"
  std::string host;  // "api.example.com", "127.0.0.1:8080"
};

// The host (and port) of an address: "https://api.x.com/v1" gives
// "api.x.com"; "" when `address` has none.
std::string HostOf(std::string_view address);

// "⏳ límite de peticiones del proveedor; reintento en 2 s (1/3)" for a retry
// event's reason, status, delayMs, attempt and attempts (all strings, as the
// event carries them). An unknown reason reads as a failed attempt.
std::string RetryLine(std::string_view reason, std::string_view status, std::string_view delay_ms,
                      std::string_view attempt, std::string_view attempts);

// The sentence for a run that ended because the provider failed, by the
// error event's reason and status: the cause and what to do. "" when the
// reason has no sentence (the raw error is then all there is to show).
std::string FailureSentence(std::string_view reason, std::string_view status,
                            const ProviderPlace& provider);

}  // namespace zumi::cli
