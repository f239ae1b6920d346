// The parameter description of a tool as the model sees it, and its JSON
// form. Depends on util alone, so that the model client and the
// configuration can describe tools without linking the tools themselves.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace zumi::schema {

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
  // A full JSON Schema from elsewhere (an MCP server's tool): when it is an
  // object it is written as it is, in place of the members above.
  util::Json raw;
};

util::OrderedJson ToJson(const ToolProperty& property);
util::OrderedJson ToJson(const ToolSchema& schema);

// Reads a schema written in the form above. Members of the wrong kind are an
// error; missing members stay empty.
Result<ToolSchema> SchemaFromJson(const util::Json& value);

}  // namespace zumi::schema
