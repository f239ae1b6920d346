// A JSON string written out in pieces, for texts too long to hold twice: a
// model's answer of tens of megabytes goes to standard output as it is
// encoded.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace zumi::util {

// Hands the JSON string literal for `s`, quotes included, to `write` in
// pieces, each the encoding of about `piece` bytes of `s` cut between
// characters: together the text AppendJsonString (json.h) makes. Stops at
// the first write that returns false, and returns false.
bool WriteJsonString(std::string_view s, size_t piece,
                     const std::function<bool(std::string_view)>& write);

}  // namespace zumi::util
