/*
 * Converts the session records to JSON and back. The ToJson overloads write members in a fixed
 * order, leave optional ones out at their empty value, and nest by calling one another. The
 * FromJson readers mirror them with the shared field readers and return on the first member of the
 * wrong kind, so a failed decode returns only the error.
 */
#include "session/message.h"

#include "session/json_fields.h"

namespace zumi::session {

using internal::ReadBool;
using internal::ReadInt64;
using internal::ReadString;

util::OrderedJson ToJson(const StoredToolCall& call) {
  util::OrderedJson fn = util::OrderedJson::object();
  fn["name"] = call.function.name;
  // Written as the stored string, not parsed into an object.
  fn["arguments"] = call.function.arguments;
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = call.id;
  out["type"] = call.type;
  out["function"] = std::move(fn);
  // An empty state is left out, so older calls without one stay without it.
  if (!call.state.empty()) out["state"] = call.state;
  return out;
}

util::OrderedJson ToJson(const std::vector<StoredToolCall>& calls) {
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& c : calls) out.push_back(ToJson(c));
  return out;
}

util::OrderedJson ToJson(const TokenUsage& usage) {
  util::OrderedJson out = util::OrderedJson::object();
  // input and output are always written, even when 0; the other counts only when non-zero.
  out["input"] = usage.input;
  out["output"] = usage.output;
  if (usage.reasoning != 0) out["reasoning"] = usage.reasoning;
  if (usage.cache_read_input != 0) out["cacheReadInput"] = usage.cache_read_input;
  if (usage.cache_write_input != 0) out["cacheWriteInput"] = usage.cache_write_input;
  // cost is written whenever it is present, including 0.0, so a known zero price stays apart from
  // an unknown one.
  if (usage.cost) out["cost"] = *usage.cost;
  return out;
}

util::OrderedJson ToJson(const ProviderMetadata& meta) {
  util::OrderedJson out = util::OrderedJson::object();
  if (!meta.provider_id.empty()) out["providerId"] = meta.provider_id;
  if (!meta.model_id.empty()) out["modelId"] = meta.model_id;
  if (meta.latency_ms != 0) out["latencyMs"] = meta.latency_ms;
  return out;
}

util::OrderedJson ToJson(const ErrorRecord& error) {
  util::OrderedJson out = util::OrderedJson::object();
  out["kind"] = error.kind;
  // Written as null for 0 and never left out; the reader treats null as missing, so it decodes
  // back to 0.
  out["status"] = error.status != 0 ? util::OrderedJson(error.status) : util::OrderedJson(nullptr);
  out["message"] = error.message;
  out["provider"] = error.provider;
  return out;
}

util::OrderedJson ToJson(const Message& m) {
  util::OrderedJson out = util::OrderedJson::object();
  if (!m.id.empty()) out["id"] = m.id;
  out["role"] = m.role;
  out["content"] = m.content;
  if (!m.reasoning.empty()) out["reasoning"] = m.reasoning;
  if (!m.tool_call_id.empty()) out["toolCallId"] = m.tool_call_id;
  if (!m.tool_calls.empty()) out["toolCalls"] = ToJson(m.tool_calls);
  if (m.interrupted) out["interrupted"] = true;
  // createdAt is always written, even 0; the optional records follow only when present.
  out["createdAt"] = m.created_at;
  if (m.token_usage) out["tokenUsage"] = ToJson(*m.token_usage);
  if (m.provider_meta) out["providerMeta"] = ToJson(*m.provider_meta);
  if (m.latency_ms != 0) out["latencyMs"] = m.latency_ms;
  if (m.error) out["error"] = ToJson(*m.error);
  return out;
}

Result<StoredToolCall> ToolCallFromJson(const util::Json& value) {
  using R = Result<StoredToolCall>;
  if (Error err = internal::RequireObject(value, "tool call")) return R::Fail(err);
  StoredToolCall c;
  if (Error err = ReadString(value, "id", c.id)) return R::Fail(err);
  if (Error err = ReadString(value, "type", c.type)) return R::Fail(err);
  // A missing or null "function" leaves the name and arguments empty; any other non-object fails
  // with "\"function\" must be an object".
  if (auto fn = value.find("function"); fn != value.end() && !fn->is_null()) {
    if (Error err = internal::RequireObject(*fn, "\"function\"")) return R::Fail(err);
    if (Error err = ReadString(*fn, "name", c.function.name)) return R::Fail(err);
    if (Error err = ReadString(*fn, "arguments", c.function.arguments)) return R::Fail(err);
  }
  if (Error err = ReadString(value, "state", c.state)) return R::Fail(err);
  return {std::move(c), {}};
}

Result<std::vector<StoredToolCall>> ToolCallsFromJson(const util::Json& value) {
  using R = Result<std::vector<StoredToolCall>>;
  // A null value is an empty list with no error.
  if (value.is_null()) return {};
  // The whole list fails on the first bad item, and no partial list is returned.
  if (!value.is_array()) return R::Fail("tool calls must be a list");
  std::vector<StoredToolCall> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto c = ToolCallFromJson(item);
    if (c.err) return R::Fail(c.err);
    out.push_back(std::move(c.value));
  }
  return {std::move(out), {}};
}

Result<TokenUsage> TokenUsageFromJson(const util::Json& value) {
  using R = Result<TokenUsage>;
  if (Error err = internal::RequireObject(value, "token usage")) return R::Fail(err);
  TokenUsage u;
  if (Error err = ReadInt64(value, "input", u.input)) return R::Fail(err);
  if (Error err = ReadInt64(value, "output", u.output)) return R::Fail(err);
  if (Error err = ReadInt64(value, "reasoning", u.reasoning)) return R::Fail(err);
  if (Error err = ReadInt64(value, "cacheReadInput", u.cache_read_input)) return R::Fail(err);
  if (Error err = ReadInt64(value, "cacheWriteInput", u.cache_write_input)) return R::Fail(err);
  // Any number is accepted, integer or floating, and read as a double.
  if (auto cost = value.find("cost"); cost != value.end() && !cost->is_null()) {
    if (!cost->is_number()) return R::Fail("token usage: cost is not a number");
    u.cost = cost->get<double>();
  }
  return {u, {}};
}

Result<ProviderMetadata> ProviderMetadataFromJson(const util::Json& value) {
  using R = Result<ProviderMetadata>;
  if (Error err = internal::RequireObject(value, "provider metadata")) return R::Fail(err);
  ProviderMetadata p;
  if (Error err = ReadString(value, "providerId", p.provider_id)) return R::Fail(err);
  if (Error err = ReadString(value, "modelId", p.model_id)) return R::Fail(err);
  if (Error err = ReadInt64(value, "latencyMs", p.latency_ms)) return R::Fail(err);
  return {std::move(p), {}};
}

Result<ErrorRecord> ErrorRecordFromJson(const util::Json& value) {
  using R = Result<ErrorRecord>;
  if (Error err = internal::RequireObject(value, "error record")) return R::Fail(err);
  ErrorRecord e;
  if (Error err = ReadString(value, "kind", e.kind)) return R::Fail(err);
  // Read through a wider int64 so that a non-integer fails with the shared message before the
  // value is narrowed to int.
  int64_t status = 0;
  if (Error err = ReadInt64(value, "status", status)) return R::Fail(err);
  e.status = static_cast<int>(status);
  if (Error err = ReadString(value, "message", e.message)) return R::Fail(err);
  if (Error err = ReadString(value, "provider", e.provider)) return R::Fail(err);
  return {std::move(e), {}};
}

Result<Message> MessageFromJson(const util::Json& value) {
  using R = Result<Message>;
  if (Error err = internal::RequireObject(value, "message")) return R::Fail(err);
  Message m;
  if (Error err = ReadString(value, "id", m.id)) return R::Fail(err);
  if (Error err = ReadString(value, "role", m.role)) return R::Fail(err);
  if (Error err = ReadString(value, "content", m.content)) return R::Fail(err);
  if (Error err = ReadString(value, "reasoning", m.reasoning)) return R::Fail(err);
  if (Error err = ReadString(value, "toolCallId", m.tool_call_id)) return R::Fail(err);
  // A present null reaches ToolCallsFromJson, which returns no calls, so null and missing decode
  // the same.
  if (auto it = value.find("toolCalls"); it != value.end()) {
    auto calls = ToolCallsFromJson(*it);
    if (calls.err) return R::Fail(calls.err);
    m.tool_calls = std::move(calls.value);
  }
  if (Error err = ReadBool(value, "interrupted", m.interrupted)) return R::Fail(err);
  if (Error err = ReadInt64(value, "createdAt", m.created_at)) return R::Fail(err);
  // A null "tokenUsage" is skipped and leaves token_usage empty; any other value must be a valid
  // object or the message fails.
  if (auto it = value.find("tokenUsage"); it != value.end() && !it->is_null()) {
    auto u = TokenUsageFromJson(*it);
    if (u.err) return R::Fail(u.err);
    m.token_usage = u.value;
  }
  if (auto it = value.find("providerMeta"); it != value.end() && !it->is_null()) {
    auto p = ProviderMetadataFromJson(*it);
    if (p.err) return R::Fail(p.err);
    m.provider_meta = std::move(p.value);
  }
  if (Error err = ReadInt64(value, "latencyMs", m.latency_ms)) return R::Fail(err);
  // The error record is read last; if it is malformed, the whole message fails even when every
  // other member was valid.
  if (auto it = value.find("error"); it != value.end() && !it->is_null()) {
    auto e = ErrorRecordFromJson(*it);
    if (e.err) return R::Fail(e.err);
    m.error = std::move(e.value);
  }
  return {std::move(m), {}};
}

}  // namespace zumi::session
