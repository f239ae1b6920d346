/*
 * Encodes nlohmann JSON values with a writer of its own, so that string escaping and number form
 * are set here, and wraps the library parser in Result. Encode switches on the value type and
 * recurses through EncodeObject and EncodeArray, carrying indent and depth; an indent below zero
 * gives the compact form. Strings go through AppendJsonString, which copies plain runs in one step
 * and escapes the rest byte by byte or one UTF-8 sequence at a time.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "util/utf8.h"

namespace zumi::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

void AppendString(std::string& out, std::string_view s) { AppendJsonString(out, s); }

// True for the bytes that a JSON string cannot carry as they are, or that the
// writer escapes: controls, '"', '\\', '<', '>', '&', and every non-ASCII byte
// (checked for validity one sequence at a time).
constexpr bool NeedsCare(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

template <class J>
void Encode(const J& v, std::string& out, int indent, int depth);

// With indent 2 at depth 2, this writes a line break followed by 4 spaces.
void Newline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

template <class J>
void EncodeObject(const J& v, std::string& out, int indent, int depth) {
  // Empty containers stay on one line as {} even when indenting, so no blank inner line appears.
  if (v.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  // Members come out in the container's own order: sorted keys for Json, insertion order for
  // OrderedJson.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ',';
    first = false;
    Newline(out, indent, depth + 1);
    AppendString(out, it.key());
    out += indent < 0 ? ":" : ": ";
    Encode(it.value(), out, indent, depth + 1);
  }
  Newline(out, indent, depth);
  out += '}';
}

template <class J>
void EncodeArray(const J& v, std::string& out, int indent, int depth) {
  if (v.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& e : v) {
    if (!first) out += ',';
    first = false;
    Newline(out, indent, depth + 1);
    Encode(e, out, indent, depth + 1);
  }
  Newline(out, indent, depth);
  out += ']';
}

template <class J>
void Encode(const J& v, std::string& out, int indent, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value has no JSON form and is written as null, as binary is below.
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      // Floats go through FormatJsonNumber, so a NaN or an infinity comes out as null.
      out += FormatJsonNumber(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::object:
      EncodeObject(v, out, indent, depth);
      return;
    case nlohmann::json::value_t::array:
      EncodeArray(v, out, indent, depth);
      return;
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
  }
}

std::string CleanParseMessage(const std::exception& e) {
  std::string msg = e.what();
  // The library's messages begin with a bracketed exception name followed by a space; everything
  // up to and including "] " is dropped.
  if (!msg.empty() && msg[0] == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg = msg.substr(close + 2);
  }
  return msg;
}

template <class J>
Result<J> Parse(std::string_view text) {
  try {
    // The library reports parse errors by throwing; they become a failed Result here, so no
    // exception leaves this function.
    return {J::parse(text.begin(), text.end()), {}};
  } catch (const std::exception& e) {
    return Result<J>::Fail(CleanParseMessage(e));
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  // Reserves room for the unescaped size plus the two quotes; escapes may still make the string
  // grow.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need nothing in one step.
    size_t run = i;
    while (run < s.size() && !NeedsCare(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendEscape(out, c);  // other controls and < > &
      }
      ++i;
      continue;
    }
    const size_t n = ValidUtf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals; write them escaped.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // Masking the third byte with 0xFE matches both E2 80 A8 (U+2028) and E2 80 A9 (U+2029); its
      // low bit picks the code point, so A9 gives 0x2029.
      AppendEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      // Every other valid multi-byte sequence is copied as raw UTF-8, not escaped.
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

std::string EscapeJsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  // AppendJsonString always writes one opening and one closing quote, so removing the last and
  // first characters leaves the body.
  out.pop_back();  // the quotes
  out.erase(out.begin());
  return out;
}

void AppendJson(std::string& out, const Json& value) { Encode(value, out, -1, 0); }

std::string FormatJsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const double abs = std::fabs(value);
  // Zero stays in fixed form. to_chars without a precision writes the shortest text that reads
  // back exactly: 0.1 stays 0.1, and 3.0 becomes 3.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, value,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exponent) {
    // Two-digit exponents lose their leading zero: 1e-07 becomes 1e-7.
    const size_t n = out.size();
    // scientific to_chars writes at least two exponent digits, so in 1e-07 the characters 'e', '-'
    // and '0' are fourth-, third- and second-last. Positive exponents are left as written.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

std::string EncodeJson(const Json& value) {
  std::string out;
  Encode(value, out, -1, 0);
  return out;
}

std::string EncodeJson(const OrderedJson& value) {
  std::string out;
  Encode(value, out, -1, 0);
  return out;
}

std::string EncodeJsonIndented(const Json& value) {
  std::string out;
  Encode(value, out, 2, 0);
  return out;
}

std::string EncodeJsonIndented(const OrderedJson& value) {
  std::string out;
  Encode(value, out, 2, 0);
  return out;
}

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }

Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }

// A missing key, a non-string member and a non-object all give "", the same as an empty string
// value.
std::string StringMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace zumi::util
