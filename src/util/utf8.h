// UTF-8 helpers shared by the JSON writer and the JSON readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zumi::util {

// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0
// when the bytes there do not form one: overlong forms, surrogates, values
// above U+10FFFF and sequences cut short by the end of `s` are invalid.
size_t ValidUtf8Length(std::string_view s, size_t i);

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF).
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace zumi::util
