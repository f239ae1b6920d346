/*
 * Fills a Response in place with one of the two answer forms. JSON answers of either JSON kind go
 * through one shared template; errors are plain text, and WriteFailure maps an Error's kind to a
 * status for them. DataOf wraps a value in the {"data": ...} envelope that the JSON writers then
 * send.
 */
#include "server/responses.h"

#include <utility>

namespace zumi::server {

namespace {

template <class J>
void WriteJSONValue(Response& response, const J& value) {
  response.status = 200;
  response.SetHeader("Content-Type", "application/json");
  // The status and body are overwritten, not appended to, so a handler that writes twice sends
  // only its last answer.
  response.body = util::EncodeJson(value);
  response.body += '\n';
}

}  // namespace

void WriteJSON(Response& response, const util::Json& value) { WriteJSONValue(response, value); }

void WriteJSON(Response& response, const util::OrderedJson& value) {
  WriteJSONValue(response, value);
}

void WriteJSONText(Response& response, std::string text) {
  response.status = 200;
  response.SetHeader("Content-Type", "application/json");
  response.body = std::move(text);
  response.body += '\n';
}

void WriteError(Response& response, int status, std::string_view message) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = std::string(message) + "\n";
}

void WriteFailure(Response& response, const Error& err) {
  // Only kNotFound and kNoSpace get their own status; every other kind falls to 500.
  const int status = err.kind == ErrorKind::kNotFound  ? 404
                     : err.kind == ErrorKind::kNoSpace ? 507
                                                       : 500;
  WriteError(response, status, err.message);
}

util::OrderedJson DataOf(util::OrderedJson value) {
  util::OrderedJson out = util::OrderedJson::object();
  out["data"] = std::move(value);
  return out;
}

}  // namespace zumi::server
