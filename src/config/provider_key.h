// Where a provider's API key comes from: the key stored in providers.json,
// else the first of the environment variables that the catalog names for the
// provider ("env": ["LOCALP_API_KEY"]). A stored key wins, so that a key set
// on purpose is not overridden by one left in a shell profile.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/types.h"

namespace zumi::config {

// The value of the environment variable `name`; "" when unset or empty.
using Environment = std::function<std::string(const std::string& name)>;

// The process's own environment.
Environment ProcessEnvironment();

enum class KeySource {
  kNone,         // no key anywhere
  kStored,       // providers.json
  kEnvironment,  // an environment variable
};

struct ProviderKey {
  std::string key;  // "" with kNone
  KeySource source = KeySource::kNone;
  // kEnvironment: the variable that holds the key.
  std::string variable;
  // The named variables that hold a key, the one in use included: with a
  // stored key they are the ones it overrides.
  std::vector<std::string> set_variables;
};

// The key of `provider` from `stored` (an empty slot counts as none) or from
// the first of `variables` that `env` gives a value.
ProviderKey FindProviderKey(const std::string& provider, const std::vector<std::string>& variables,
                            const KeyMap& stored, const Environment& env);

// A key as lists show it: its first three and last four characters around
// "…" ("sk-…c3d4"); "…" alone for a key of 8 characters or fewer, so that a
// short key is not half shown; "" for no key.
std::string MaskKey(std::string_view key);

// The variable to tell the user about for `provider`: the first one the
// catalog names, else "" (the catalog names none).
std::string KeyVariable(const std::vector<std::string>& variables);

// The command that stores a key for `provider`: "zumi keys set <provider>".
std::string KeySetCommand(const std::string& provider);

// How to give `provider` a key, for English error texts: "set LOCALP_API_KEY
// or run: zumi keys set localp" ("run: zumi keys set localp" when the catalog
// names no variable).
std::string KeyAdvice(const std::string& provider, const std::vector<std::string>& variables);

}  // namespace zumi::config
