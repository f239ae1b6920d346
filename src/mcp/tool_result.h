// A tools/call result as the text the model reads.
#pragma once

#include <string>

#include "util/error.h"
#include "util/json.h"

namespace zumi::mcp {

// The result text of a tool, cut at kMaxResultBytes like the built-in tools'.
inline constexpr size_t kMaxResultBytes = 50000;

// Text content joined with line breaks; an image or audio item as
// "[image: image/png, 1234 bytes]" (the data is not passed on); an embedded
// resource as "[resource: <uri>]" and its text (or its type and size for a
// binary one); a resource link as "[resource link: <uri>]"; without content,
// the structured content as JSON. A result with "isError" true is an error
// with that text. Longer than kMaxResultBytes: cut with
// "\n...(truncated at 50000 chars)".
Result<std::string> ResultText(const util::Json& result);

// The decoded size of base64 `data`.
size_t Base64Size(const std::string& data);

}  // namespace zumi::mcp
