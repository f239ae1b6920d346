// The API keys as the faces manage them: which providers have one and where
// it comes from, storing one in providers.json and forgetting it. A stored
// key wins over the environment variables the catalog names
// (config/provider_key.h).
#pragma once

#include <string>
#include <vector>

#include "app/startup.h"
#include "config/provider_key.h"
#include "util/error.h"

namespace zumi::app {

struct ProviderKeyRow {
  std::string provider;  // the provider's id
  std::string name;      // its catalog name; "" for a provider the catalog lacks
  config::ProviderKey key;
};

// The path of the keys file: home/providers.json.
std::string KeysFilePath(const Startup& app);

// The key `provider` runs with, and where it comes from.
config::ProviderKey KeyOf(Startup& app, const std::string& provider);

// Every provider that has a key, stored or in the environment, by provider
// id. A stored key of a provider the catalog does not know is listed too.
std::vector<ProviderKeyRow> ProvidersWithKeys(Startup& app);

// Stores `key` for `provider` and saves providers.json (0600; the file's
// other members stay as they are). The key stays in memory for this process
// even when the save fails; the error says why ("writing …", or "parsing …"
// for a file that is not valid JSON, which is left untouched).
Error StoreKey(Startup& app, const std::string& provider, const std::string& key);

// Forgets the stored key of `provider` and saves providers.json: kNotFound
// when none is stored (nothing is written then).
Error ForgetKey(Startup& app, const std::string& provider);

}  // namespace zumi::app
