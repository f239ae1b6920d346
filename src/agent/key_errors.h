// The errors of a run whose provider lacks a key or refuses the one it got.
// Both name the provider, the environment variable the catalog names for its
// key and the command that stores one, so that the user knows where the key
// goes without reading any documentation.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace zumi::agent {

// "Provider 'localp' needs an API key: set LOCALP_API_KEY or run: zumi keys
// set localp" (`variables`: the catalog's "env" of the provider).
Error MissingKeyError(const std::string& provider, const std::vector<std::string>& variables);

// Whether `error` is the provider refusing the key: HTTP 401 or 403.
bool IsKeyRefusal(const Error& error);

// "Provider 'localp' refused the API key: set LOCALP_API_KEY or run: zumi
// keys set localp (API error 401: …)"; the kind and status of `cause` are
// kept.
Error KeyRefusedError(const std::string& provider, const std::vector<std::string>& variables,
                      const Error& cause);

}  // namespace zumi::agent
