/*
 * Reads typed members of a JSON object into a caller's fields. A missing or null member returns an
 * empty Error and leaves the field untouched, so defaults set by the caller survive. A member of
 * the wrong kind yields an error such as "\"id\" must be a string".
 */
#include "session/json_fields.h"

namespace zumi::session::internal {
namespace {

// The member `key`, or null when missing or null.
const util::Json* Member(const util::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error WrongKind(const char* key, const char* want) {
  return Error(std::string("\"") + key + "\" must be " + want);
}

}  // namespace

Error RequireObject(const util::Json& value, const char* what) {
  if (value.is_object()) return {};
  return Error(std::string(what) + " must be an object");
}

Error ReadString(const util::Json& obj, const char* key, std::string& out) {
  const util::Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return WrongKind(key, "a string");
  out = v->get_ref<const std::string&>();
  return {};
}

Error ReadInt64(const util::Json& obj, const char* key, int64_t& out) {
  const util::Json* v = Member(obj, key);
  if (v == nullptr) return {};
  // Unsigned values above INT64_MAX are refused rather than wrapped. Floating values, even 1.0,
  // are refused too because they are not integers.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    out = v->get<int64_t>();
    return {};
  }
  return WrongKind(key, "an integer");
}

Error ReadBool(const util::Json& obj, const char* key, bool& out) {
  const util::Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return WrongKind(key, "a boolean");
  out = v->get<bool>();
  return {};
}

}  // namespace zumi::session::internal
