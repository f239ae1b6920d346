// Reading the arguments of a tool call by the conventions every built-in
// handler shares. `args` is the decoded argument object; anything other than
// an object (null when the call carried no arguments) has no members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/json.h"

namespace zumi::tools {

// A required string argument: "missing required argument '<key>'" when absent,
// "argument '<key>' must be a string, got <kind>" for any other kind, null
// included; <kind> is "float64" for every number, "bool", "string",
// "map[string]interface {}", "[]interface {}" or "<nil>". The empty string is
// a value.
Result<std::string> GetStringArg(const util::Json& args, const std::string& key);

// An optional string argument: the value when it is a non-empty string;
// nullopt when absent, empty or of any other kind (never an error).
std::optional<std::string> OptionalStringArg(const util::Json& args, const std::string& key);

// A numeric argument: integers unchanged, other numbers truncated toward zero
// (saturated to the int64 range); nullopt for absence and any other kind, a
// numeric string such as "10" included.
std::optional<int64_t> NumberArg(const util::Json& args, const std::string& key);

// True only for the JSON boolean true.
bool BoolArg(const util::Json& args, const std::string& key);

}  // namespace zumi::tools
