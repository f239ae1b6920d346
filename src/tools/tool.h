// The description of a tool as the model sees it, and its handler.
#pragma once

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "sandbox/policy.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::tools {

// One parameter of a tool.
struct ToolProperty {
  std::string type;                      // "string", "number", "boolean", …
  std::string description;               // "description", left out when empty
  std::vector<std::string> enum_values;  // "enum", left out when empty
};

// The parameter description of a tool: {"type", "properties", "required"}.
struct ToolSchema {
  std::string type = "object";
  std::map<std::string, ToolProperty> properties;  // always written, {} when none
  std::vector<std::string> required;               // left out when empty
};

// What one call brings from the run that makes it, besides its arguments.
struct CallContext {
  // Requested when the run is interrupted. A handler whose work may take long
  // (a command) ends it at once and fails with ErrorKind::kCancelled; a
  // default token is never requested.
  std::stop_token stop;
  // What the call may touch: bash and skill commands run confined by it, the
  // file and search tools follow it too. Null: unconfined (a direct call the
  // user typed). Owned by the run; outlives the call.
  const sandbox::Policy* sandbox = nullptr;
};

// Runs one call. `args` is the decoded argument object, or null when the call
// carried none. A failure is an error value; handlers never print. A command
// that ran and ended with a non-zero status fails with ErrorKind::kExitStatus
// (its output and status in the message), so that callers can tell it from a
// tool that could not do its work.
using ToolHandler =
    std::function<Result<std::string>(const util::Json& args, const CallContext& call)>;

struct Tool {
  std::string name;
  std::string description;
  ToolSchema parameters;
  ToolHandler handler;  // not serialised
};

util::OrderedJson ToJson(const ToolProperty& property);
util::OrderedJson ToJson(const ToolSchema& schema);

// Reads a schema written in the form above. Members of the wrong kind are an
// error; missing members stay empty.
Result<ToolSchema> SchemaFromJson(const util::Json& value);

}  // namespace zumi::tools
