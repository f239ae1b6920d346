/*
 * Converts a tool's parameter description between the typed ToolSchema and its JSON form. ToJson
 * writes either the raw schema or the typed members. SchemaFromJson reads type, properties and
 * required, checking each member's kind; it never fills raw. Both directions share one shape: a
 * type, a properties object and an optional required list.
 */
#include "schema/tool_schema.h"

namespace zumi::schema {
namespace {

// A null value counts as absent and leaves `out` untouched. Items are appended rather than
// replacing what is there. On a non-string item the error is returned, but any earlier items stay
// pushed.
Error ReadStringList(const util::Json& value, const char* key, std::vector<std::string>& out) {
  if (value.is_null()) return {};
  if (!value.is_array()) return Error(std::string("\"") + key + "\" must be a list of strings");
  for (const auto& item : value) {
    if (!item.is_string()) return Error(std::string("\"") + key + "\" must be a list of strings");
    out.push_back(item.get<std::string>());
  }
  return {};
}

// A missing or null key leaves `out` as it was, so the caller's starting value is what a missing
// key reads as.
Error ReadString(const util::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Error(std::string("\"") + key + "\" must be a string");
  out = it->get<std::string>();
  return {};
}

}  // namespace

util::OrderedJson ToJson(const ToolProperty& property) {
  util::OrderedJson out = util::OrderedJson::object();
  out["type"] = property.type;
  if (!property.description.empty()) out["description"] = property.description;
  if (!property.enum_values.empty()) out["enum"] = property.enum_values;
  return out;
}

util::OrderedJson ToJson(const ToolSchema& schema) {
  // Whenever raw holds an object, the typed members are ignored entirely.
  if (schema.raw.is_object()) return util::OrderedJson(schema.raw);
  util::OrderedJson out = util::OrderedJson::object();
  out["type"] = schema.type;
  util::OrderedJson props = util::OrderedJson::object();
  // properties is a std::map, so properties are written sorted by name, whatever order they were
  // read in.
  for (const auto& [name, prop] : schema.properties) props[name] = ToJson(prop);
  out["properties"] = std::move(props);
  if (!schema.required.empty()) out["required"] = schema.required;
  return out;
}

Result<ToolSchema> SchemaFromJson(const util::Json& value) {
  ToolSchema schema;
  // The default "object" is cleared, so a schema without "type" reads back with an empty type
  // rather than "object".
  schema.type.clear();
  // A null schema is not an error: it gives a schema with an empty type and no properties.
  if (value.is_null()) return {schema, {}};
  if (!value.is_object()) return Result<ToolSchema>::Fail("tool schema must be an object");
  if (Error err = ReadString(value, "type", schema.type)) return Result<ToolSchema>::Fail(err);
  if (auto it = value.find("properties"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return Result<ToolSchema>::Fail("\"properties\" must be an object");
    for (auto p = it->begin(); p != it->end(); ++p) {
      ToolProperty prop;
      // A null property value is kept as a property whose type, description and enum are all
      // empty.
      if (!p.value().is_null()) {
        if (!p.value().is_object()) {
          return Result<ToolSchema>::Fail("property \"" + p.key() + "\" must be an object");
        }
        if (Error err = ReadString(p.value(), "type", prop.type))
          return Result<ToolSchema>::Fail(err);
        if (Error err = ReadString(p.value(), "description", prop.description)) {
          return Result<ToolSchema>::Fail(err);
        }
        if (auto e = p.value().find("enum"); e != p.value().end()) {
          if (Error err = ReadStringList(*e, "enum", prop.enum_values))
            return Result<ToolSchema>::Fail(err);
        }
      }
      schema.properties[p.key()] = std::move(prop);
    }
  }
  // A null "required" passes through ReadStringList as absent and leaves the list empty.
  if (auto it = value.find("required"); it != value.end()) {
    if (Error err = ReadStringList(*it, "required", schema.required))
      return Result<ToolSchema>::Fail(err);
  }
  return {schema, {}};
}

}  // namespace zumi::schema
