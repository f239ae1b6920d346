// "/clave" in a conversation: stores an API key, typed hidden, for the
// conversation's provider (or the one named), so that the next message
// already runs with it.
#pragma once

#include <ostream>
#include <string_view>

#include "app/startup.h"
#include "session/model_ref.h"

namespace zumi::cli {

// "/clave [PROVIDER]" with `arguments` (the text after the command): the
// provider named, else the one that runs `current`. Reads the key from
// `input_fd` (hidden on a terminal) and stores it in providers.json and in
// `app`'s keys; the outcome or the problem on `out`. An unknown provider is
// answered with close names. Returns whether a key was stored.
bool KeySlashCommand(std::string_view arguments, app::Startup& app,
                     const session::ModelRef& current, int input_fd, std::ostream& out);

}  // namespace zumi::cli
