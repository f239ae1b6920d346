// The two answer forms every handler uses.
#pragma once

#include <string>
#include <string_view>

#include "server/http.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::server {

// Status 200, "Content-Type: application/json", the value in the system's
// JSON form and one line break. Generic objects come out with sorted
// members, records in their declared order.
void WriteJSON(Response& response, const util::Json& value);
void WriteJSON(Response& response, const util::OrderedJson& value);

// The same for a text already in that form (without the line break), for
// answers written straight from their records.
void WriteJSONText(Response& response, std::string text);

// `status`, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", `message` and one line break.
void WriteError(Response& response, int status, std::string_view message);

// The answer to a failed operation, by the error's kind: 404 for a thing
// that does not exist, 507 (Insufficient Storage) for a full disk, 500 for
// anything else; the body is the error's text.
void WriteFailure(Response& response, const Error& err);

// {"data": value}, with the record order of `value` kept.
util::OrderedJson DataOf(util::OrderedJson value);

}  // namespace zumi::server
