// "/modelo" in a conversation: the models of the conversation's provider, and
// switching to another model for the rest of the conversation.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.h"
#include "session/model_ref.h"

namespace zumi::cli {

// "/modelo" with `arguments` (the text after the command). Without a name:
// lists the models of `current`'s provider in the catalog's order, the
// current one marked "●". With a name: `current` becomes that model, looked
// up on the current provider first, then as "provider/model", then on any
// provider that offers it; the switch is told on `out` (with a warning when
// the new provider needs a key and has none). An unknown name changes
// nothing and is answered with close names. Returns whether `current`
// changed.
bool ModelSlashCommand(std::string_view arguments, app::Startup& app, session::ModelRef& current,
                       std::ostream& out);

// What Tab offers after "/modelo ": the model ids starting with `prefix`,
// those of `current`'s provider first (catalog order), then every other
// provider's (sorted, each once).
std::vector<std::string> ModelCompletions(const config::Catalog& catalog,
                                          const session::ModelRef& current,
                                          std::string_view prefix);

}  // namespace zumi::cli
