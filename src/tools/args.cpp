/*
 * Reads named members of a tool call's argument object with fixed fallbacks. Find returns null
 * both for a missing member and for a non-object, and each reader turns that into an error,
 * nullopt or false. Error messages name the kind from KindName, which reports every number as
 * "float64".
 */
#include "tools/args.h"

#include <cmath>
#include <limits>

namespace zumi::tools {
namespace {

const util::Json* Find(const util::Json& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The kind of an argument value as the argument errors name it.
const char* KindName(const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::number_integer:
    case util::Json::value_t::number_unsigned:
    case util::Json::value_t::number_float:
      return "float64";
    case util::Json::value_t::boolean:
      return "bool";
    case util::Json::value_t::string:
      return "string";
    case util::Json::value_t::object:
      return "map[string]interface {}";
    case util::Json::value_t::array:
      return "[]interface {}";
    default:
      return "<nil>";
  }
}

}  // namespace

Result<std::string> GetStringArg(const util::Json& args, const std::string& key) {
  const util::Json* v = Find(args, key);
  if (v == nullptr) return Result<std::string>::Fail("missing required argument '" + key + "'");
  if (!v->is_string()) {
    return Result<std::string>::Fail("argument '" + key + "' must be a string, got " +
                                     KindName(*v));
  }
  return {v->get<std::string>(), {}};
}

std::optional<std::string> OptionalStringArg(const util::Json& args, const std::string& key) {
  const util::Json* v = Find(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string s = v->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<int64_t> NumberArg(const util::Json& args, const std::string& key) {
  const util::Json* v = Find(args, key);
  if (v == nullptr) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  switch (v->type()) {
    case util::Json::value_t::number_integer:
      return v->get<int64_t>();
    case util::Json::value_t::number_unsigned: {
      uint64_t u = v->get<uint64_t>();
      // Unsigned values above the int64 maximum saturate: 18446744073709551615 gives
      // 9223372036854775807.
      return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
    }
    case util::Json::value_t::number_float: {
      // Truncation is toward zero: 2.9 gives 2 and -2.9 gives -2. An infinity stays infinite and
      // saturates below.
      double d = std::trunc(v->get<double>());
      // A NaN gives 0 rather than nullopt.
      if (std::isnan(d)) return 0;
      // 2^63 is exactly representable; anything at or beyond it saturates.
      if (d >= 9223372036854775808.0) return kMax;
      // -2^63 itself is representable and converts exactly, so only values below it saturate to
      // kMin.
      if (d < -9223372036854775808.0) return kMin;
      return static_cast<int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

bool BoolArg(const util::Json& args, const std::string& key) {
  const util::Json* v = Find(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace zumi::tools
