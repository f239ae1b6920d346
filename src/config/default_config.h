// The default configuration document "default-providers.json", built into
// the program. Only its "modelVariants" member is used: as the default
// variants of the model listing. Its key slots, agents and skills are carried
// in the same format and never become the user's configuration.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_file.h"
#include "config/types.h"
#include "util/json.h"

namespace zumi::config {

inline constexpr std::string_view kDefaultProvidersName = "default-providers.json";

// The document's text: version 2, empty key slots, the model variants, the
// "git" skill and the eighteen agents, in two-space indented form.
const std::string& DefaultProvidersJSON();

// The document's "modelVariants" member (provider id → model id → variant
// name → settings); null if the document had no such object.
const util::Json& DefaultModelVariants();

// table[provider][model] as a variant map when both levels are objects;
// none otherwise.
std::optional<VariantMap> LookupVariants(const util::Json& table, const std::string& provider,
                                         const std::string& model);

// The variant source of the model listing: the configuration's variants for
// the pair when it has any (an empty table included), else those of
// `defaults`. `keys` may be null.
VariantSource ConfiguredOrDefaultVariants(std::shared_ptr<const Configuration> keys,
                                          util::Json defaults = DefaultModelVariants());

}  // namespace zumi::config
