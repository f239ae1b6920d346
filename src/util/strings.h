// Small string helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zumi::util {

// Removes white space at both ends: ASCII spaces, tabs, line breaks, vertical
// tab and form feed, and the Unicode spaces (U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// Splits at every occurrence of `sep`; empty pieces are kept ("a//b" gives
// "a", "", "b"; "" gives one empty piece).
std::vector<std::string> Split(std::string_view s, std::string_view sep);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// ASCII letters lowered; other bytes unchanged.
std::string ToLowerAscii(std::string_view s);

}  // namespace zumi::util
