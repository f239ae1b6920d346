// Reading the members of the session records' JSON objects: unknown members
// are ignored, a missing or null member leaves the field as it is, a member
// of the wrong kind is an error naming it.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/json.h"

namespace zumi::session::internal {

Error RequireObject(const util::Json& value, const char* what);
Error ReadString(const util::Json& obj, const char* key, std::string& out);
Error ReadInt64(const util::Json& obj, const char* key, int64_t& out);
Error ReadBool(const util::Json& obj, const char* key, bool& out);

}  // namespace zumi::session::internal
