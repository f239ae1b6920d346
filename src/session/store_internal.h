// Helpers shared by the parts of SQLiteSessionStore.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session/message.h"
#include "session/model_ref.h"
#include "util/error.h"

namespace zumi::session::internal {

// The model's JSON text as sessions store it; '' for none.
std::string EncodeModel(const std::optional<ModelRef>& model);

// kNotFound: "session not found: <id>".
Error SessionNotFound(const std::string& id);

// The tool-call list's JSON text.
std::string EncodeToolCalls(const std::vector<StoredToolCall>& calls);

}  // namespace zumi::session::internal
