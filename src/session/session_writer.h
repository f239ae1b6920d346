// A session record written straight as JSON text, without building the tree
// of ToJson (session.h): the list of sessions is the page's most frequent
// request, and the tree's allocations were most of its cost.
#pragma once

#include <string>

#include "session/session.h"

namespace zumi::session {

// Appends util::EncodeJson(ToJson(session)) to `out`.
void AppendJson(std::string& out, const Session& session);

}  // namespace zumi::session
