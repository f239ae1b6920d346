/*
 * Builds the run's two key errors, each naming the provider and config::KeyAdvice's text for its
 * variables; a refusal is any HTTP-status error whose code is 401 or 403.
 */
#include "agent/key_errors.h"

#include "config/provider_key.h"

namespace zumi::agent {

Error MissingKeyError(const std::string& provider, const std::vector<std::string>& variables) {
  return Error("Provider '" + provider +
               "' needs an API key: " + config::KeyAdvice(provider, variables));
}

bool IsKeyRefusal(const Error& error) {
  return error.kind == ErrorKind::kHttpStatus && (error.code == 401 || error.code == 403);
}

Error KeyRefusedError(const std::string& provider, const std::vector<std::string>& variables,
                      const Error& cause) {
  // Copying the cause keeps its kind and code, so IsKeyRefusal still holds on the result.
  Error out = cause;
  out.message = "Provider '" + provider +
                "' refused the API key: " + config::KeyAdvice(provider, variables) + " (" +
                cause.message + ")";
  return out;
}

}  // namespace zumi::agent
