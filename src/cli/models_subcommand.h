// "zumi models [PROVIDER]": the catalog's models with their context window
// and prices, as a table per provider or as JSON.
#pragma once

#include <ostream>
#include <string>

#include "config/catalog.h"

namespace zumi::cli {

// Lists the models of `provider` ("": every provider, by id) in the
// catalog's order. Plain: a header line per provider ("  openai · OpenAI"),
// then per model its id, name, context window in tokens and prices in US$
// per million tokens (input / output; "—" when the catalog gives none), the
// provider's default model marked. JSON: one array of objects {"provider",
// "id", "name", "context", "input_cost", "output_cost", "tool_call",
// "default"} and a line break; "context" 0 and costs null when unknown.
// An unknown provider: the refusal with close names on `err`, kExitUsage.
int ListModels(const config::Catalog& catalog, const std::string& provider, bool json,
               std::ostream& out, std::ostream& err);

}  // namespace zumi::cli
