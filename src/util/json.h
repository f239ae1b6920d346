// The system's JSON conventions.
//
// Generic objects and maps are `Json` (members kept sorted by byte order);
// records are built as `OrderedJson` in their declared field order, leaving out
// empty optional members. Every JSON text the system writes goes through
// EncodeJson: compact or with two-space indentation, "<", ">" and "&" inside
// strings written as \u003c, \u003e, \u0026, invalid UTF-8 written as \ufffd.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zumi::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact encoding (no spaces, no line breaks).
std::string EncodeJson(const Json& value);
std::string EncodeJson(const OrderedJson& value);

// Two-space indentation, no final line break: the form of saved files.
std::string EncodeJsonIndented(const Json& value);
std::string EncodeJsonIndented(const OrderedJson& value);

// The body of a JSON string literal for `s`, without the surrounding quotes.
std::string EscapeJsonString(std::string_view s);

// Appends the JSON string literal for `s`, quotes included, to `out`.
void AppendJsonString(std::string& out, std::string_view s);

// Appends the encoding of `value` to `out` (compact form).
void AppendJson(std::string& out, const Json& value);

// Parses one JSON document. The error text is the parser's message without
// the library's bracketed prefix.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// The string member `key` of `object`; "" when `object` is not an object or
// the member is missing or not a string.
std::string StringMember(const Json& object, std::string_view key);

// A number written the way the JSON writer writes it: integers as integers,
// other values in the shortest form that reads back to the same double,
// exponent form below 1e-6 and from 1e21 on.
std::string FormatJsonNumber(double value);

}  // namespace zumi::util
