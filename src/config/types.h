// Small types shared by the configuration, the catalog and the listing.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "util/json.h"

namespace zumi::config {

// Provider id → API key. An empty key is a slot without a key.
using KeyMap = std::map<std::string, std::string>;

// Variant name → the variant's settings, normally an object such as
// {"temperature": 0.7} or {"reasoningEffort": "high"}.
using VariantMap = std::map<std::string, util::Json>;

// Given (provider id, model id), the variants a caller knows for the model,
// or none. An empty map is an answer too: the model has no variants.
using VariantSource =
    std::function<std::optional<VariantMap>(const std::string& provider, const std::string& model)>;

}  // namespace zumi::config
