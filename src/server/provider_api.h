// The routes with which the browser sets up providers and models, and the
// fixed answers of the agent, skill and workspace routes:
//   "/api/providers"        providers with their (masked) keys and key states
//   "/api/provider/apikey"  POST stores a key, DELETE empties it; both save
//                           providers.json
//   "/api/provider/apikey/test"  POST asks the provider whether it takes a key
//   "/api/model"            every listed model, flattened and sorted
//   "/api/agent/list", "/api/agent", "/api/agent/", "/api/agent/zumi/skill",
//   "/api/skill", "/api/workspace", "/api/workspace/list",
//   "/api/workspace/add", "/api/workspace/"
#pragma once

#include <string>
#include <string_view>

#include "server/router.h"
#include "server/services.h"
#include "util/json.h"

namespace zumi::server {

// A stored key as the provider list shows it (config::MaskKey): the list
// never shows a key in the clear.
std::string MaskKey(std::string_view key);

// The "/api/model" list: every model of `listing` (provider id → {"models":
// model key → model}) as one object with "providerId" set and "id" filled in
// from its key when missing or empty; sorted by "providerId", then "id".
// Members that are not objects are skipped.
util::Json FlattenModels(const util::Json& listing);

void InstallProviderRoutes(Router& router, Services& services);

}  // namespace zumi::server
