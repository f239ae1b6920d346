// UTF-8 decoding with the usual rule for bad input: a byte that does not start
// a valid sequence (overlong forms, surrogates and values above U+10FFFF are
// invalid) counts as one character of its own, U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zumi::tools {

constexpr uint32_t kRuneError = 0xFFFD;

// Decodes the character at s[i] (i < s.size()); returns its length in bytes.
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

inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  uint32_t r;
  return DecodeRune(s, i, r);
}

}  // namespace zumi::tools
