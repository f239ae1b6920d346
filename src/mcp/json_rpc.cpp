/*
 * Builds and classifies JSON-RPC 2.0 messages: the Make functions assemble each kind of object,
 * and KindOf tells the kinds apart by which members are present.
 */
#include "mcp/json_rpc.h"

namespace zumi::mcp {

using util::Json;

MessageKind KindOf(const Json& message) {
  if (!message.is_object()) return MessageKind::kInvalid;
  // A null id counts as no id, so a message with a method and "id": null is a notification.
  const bool has_id = message.contains("id") && !message["id"].is_null();
  if (message.contains("method") && message["method"].is_string()) {
    return has_id ? MessageKind::kRequest : MessageKind::kNotification;
  }
  if (has_id && (message.contains("result") || message.contains("error"))) {
    return MessageKind::kResponse;
  }
  return MessageKind::kInvalid;
}

Json MakeRequest(int64_t id, const std::string& method, Json params) {
  Json out = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Null params are left out rather than sent as null.
  if (!params.is_null()) out["params"] = std::move(params);
  return out;
}

Json MakeNotification(const std::string& method, Json params) {
  Json out = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) out["params"] = std::move(params);
  return out;
}

Json MakeResult(const Json& id, Json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json MakeErrorResponse(const Json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Error ResponseError(const Json& error) {
  std::string message = util::StringMember(error, "message");
  if (message.empty()) message = "error without a message";
  // The code is appended only when it is an integer: {"code": -32601, "message": "no"} gives "no
  // (code -32601)".
  if (error.is_object() && error.contains("code") && error["code"].is_number_integer()) {
    return Error(message + " (code " + std::to_string(error["code"].get<int64_t>()) + ")");
  }
  return Error(message);
}

}  // namespace zumi::mcp
