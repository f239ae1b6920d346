// JSON-RPC 2.0 messages as MCP uses them: requests, notifications and
// responses, one JSON object each.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/json.h"

namespace zumi::mcp {

// Standard error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

enum class MessageKind {
  kRequest,       // "method" and "id": the peer waits for a response
  kNotification,  // "method" without "id"
  kResponse,      // "id" with "result" or "error"
  kInvalid,       // anything else
};

MessageKind KindOf(const util::Json& message);

util::Json MakeRequest(int64_t id, const std::string& method, util::Json params);
util::Json MakeNotification(const std::string& method, util::Json params);
util::Json MakeResult(const util::Json& id, util::Json result);
util::Json MakeErrorResponse(const util::Json& id, int code, const std::string& message);

// The error of a response's "error" member: "<message> (code <code>)".
Error ResponseError(const util::Json& error);

}  // namespace zumi::mcp
