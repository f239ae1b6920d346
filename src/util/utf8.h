// UTF-8: validation for the JSON writer and readers, decoding with the usual
// rule for bad input for the tools (a byte that does not start a valid
// sequence counts as one character of its own, U+FFFD), encoding.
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

constexpr uint32_t kRuneError = 0xFFFD;

// Decodes the character at s[i] (i < s.size()); returns its length in bytes.
// Invalid input (overlong forms, surrogates, values above U+10FFFF, cut
// sequences) gives kRuneError and length 1.
inline size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  rune = kRuneError;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 1;
    rune = (static_cast<uint32_t>(b0 & 0x1F) << 6) | at(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 1;
    uint32_t r = (static_cast<uint32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 1;
    rune = r;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 1;
    uint32_t r = (static_cast<uint32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (r < 0x10000 || r > 0x10FFFF) return 1;
    rune = r;
    return 4;
  }
  return 1;
}

// DecodeRune's length alone.
inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  uint32_t r;
  return DecodeRune(s, i, r);
}

}  // namespace zumi::util
