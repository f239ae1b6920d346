// A reference to one model, as sessions store it and runs receive it.
#pragma once

#include <string>

#include "util/error.h"
#include "util/json.h"

namespace zumi::session {

struct ModelRef {
  std::string id;           // "id": the model id
  std::string provider_id;  // "providerId": empty means any provider of the catalog offering it
  std::string variant;      // "variant", left out when empty: "high", …

  bool operator==(const ModelRef&) const = default;
};

// {"id", "providerId"[, "variant"]}.
util::OrderedJson ToJson(const ModelRef& model);

// Reads the form above. Unknown members are ignored, missing or null ones
// stay empty; a member of the wrong kind, or a value that is not an object,
// is an error.
Result<ModelRef> ModelRefFromJson(const util::Json& value);

}  // namespace zumi::session
