// The stored texts are read with the one JSON reader (util/json_reader.h) in
// its strict form, straight into the records, without a generic document.
#include "session/stored_json.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/json_reader.h"

namespace zumi::session::internal {
namespace {

using util::JsonReader;
using Kind = JsonReader::Kind;

// Every decoder below reads through this strict reader.
JsonReader StrictReader(std::string_view text) { return JsonReader(text, {.strict_utf8 = true}); }

// Member values of the records: null leaves the field as it is.
bool StringField(JsonReader& r, std::string& out) {
  // A null is consumed and the field keeps its value; any kind other than a string fails through
  // ReadString.
  if (r.Peek() == Kind::kNull) return r.ReadNull();
  return r.ReadString(out);
}

bool RealField(JsonReader& r, std::optional<double>& out) {
  if (r.Peek() == Kind::kNull) return r.ReadNull();
  std::string_view text;
  bool integral = false;
  if (!r.ReadNumber(text, integral)) return false;
  // strtod reads the number's text whether it is whole or fractional; the `integral` flag is not
  // used here.
  out = std::strtod(std::string(text).c_str(), nullptr);
  return true;
}

bool IntField(JsonReader& r, int64_t& out) {
  if (r.Peek() == Kind::kNull) return r.ReadNull();
  std::string_view text;
  bool integral = false;
  int64_t v = 0;
  // A number that ParseInt64 rejects fails the whole record; it is never stored in part.
  if (!r.ReadNumber(text, integral) || !JsonReader::ParseInt64(text, v)) return false;
  out = v;
  return true;
}

// An object; `member(key)` reads each member's value.
template <class Member>
bool Object(JsonReader& r, Member&& member) {
  if (!r.BeginObject()) return false;
  JsonReader::Seq seq;
  std::string key;
  while (r.NextKey(seq, key)) {
    // Reading stops at the first member whose value fails; r.ok() also reports an error NextKey
    // met.
    if (!member(key)) return false;
  }
  return r.ok();
}

bool ToolCall(JsonReader& r, StoredToolCall& call) {
  return Object(r, [&](const std::string& key) {
    if (key == "id") return StringField(r, call.id);
    if (key == "type") return StringField(r, call.type);
    if (key == "state") return StringField(r, call.state);
    if (key != "function") return r.Skip();
    // A null or absent "function" leaves name and arguments empty; members with other keys are
    // skipped.
    if (r.Peek() == Kind::kNull) return r.ReadNull();
    return Object(r, [&](const std::string& k) {
      if (k == "name") return StringField(r, call.function.name);
      if (k == "arguments") return StringField(r, call.function.arguments);
      return r.Skip();
    });
  });
}

// A flat record object, or null (`present` false).
template <class Member>
bool FlatRecord(JsonReader& r, bool& present, Member&& member) {
  present = false;
  // ExpectEnd requires the text to end after the value, so a valid object followed by more text
  // fails.
  if (r.Peek() == Kind::kNull) return r.ReadNull() && r.ExpectEnd();
  if (!Object(r, member)) return false;
  present = true;
  return r.ExpectEnd();
}

}  // namespace

bool DecodeToolCallsText(std::string_view text, std::vector<StoredToolCall>& out) {
  // `out` is cleared at the start and again on any failure, so a caller never sees a partial list.
  // "null" gives an empty list and true.
  out.clear();
  JsonReader r = StrictReader(text);
  bool ok;
  if (r.Peek() == Kind::kNull) {
    ok = r.ReadNull();
  } else {
    ok = r.BeginArray();
    JsonReader::Seq seq;
    while (ok && r.NextElement(seq)) {
      // An element that is not an object fails the whole list.
      ok = r.Peek() == Kind::kObject && ToolCall(r, out.emplace_back());
    }
    ok = ok && r.ok();
  }
  if (ok && r.ExpectEnd()) return true;
  out.clear();
  return false;
}

bool DecodeTokenUsageText(std::string_view text, std::optional<TokenUsage>& out) {
  // The record fills the local `u` and is copied to `out` only when the text held an object and
  // all of it was read. A failure, or "null", leaves `out` empty.
  out.reset();
  TokenUsage u;
  JsonReader r = StrictReader(text);
  bool present = false;
  const bool ok = FlatRecord(r, present, [&](const std::string& key) {
    if (key == "input") return IntField(r, u.input);
    if (key == "output") return IntField(r, u.output);
    if (key == "reasoning") return IntField(r, u.reasoning);
    if (key == "cacheReadInput") return IntField(r, u.cache_read_input);
    if (key == "cacheWriteInput") return IntField(r, u.cache_write_input);
    if (key == "cost") return RealField(r, u.cost);
    return r.Skip();
  });
  if (ok && present) out = u;
  return ok;
}

bool DecodeProviderMetaText(std::string_view text, std::optional<ProviderMetadata>& out) {
  // This works like DecodeTokenUsageText: `p` reaches `out` only after a complete read of an
  // object.
  out.reset();
  ProviderMetadata p;
  JsonReader r = StrictReader(text);
  bool present = false;
  const bool ok = FlatRecord(r, present, [&](const std::string& key) {
    if (key == "providerId") return StringField(r, p.provider_id);
    if (key == "modelId") return StringField(r, p.model_id);
    if (key == "latencyMs") return IntField(r, p.latency_ms);
    return r.Skip();
  });
  if (ok && present) out = std::move(p);
  return ok;
}

bool DecodeModelRefText(std::string_view text, std::optional<ModelRef>& out) {
  // ReadSession uses this for a session's model column. The keys are the ones EncodeModel writes:
  // id, providerId and variant.
  out.reset();
  ModelRef m;
  JsonReader r = StrictReader(text);
  bool present = false;
  const bool ok = FlatRecord(r, present, [&](const std::string& key) {
    if (key == "id") return StringField(r, m.id);
    if (key == "providerId") return StringField(r, m.provider_id);
    if (key == "variant") return StringField(r, m.variant);
    return r.Skip();
  });
  if (ok && present) out = std::move(m);
  return ok;
}

}  // namespace zumi::session::internal
