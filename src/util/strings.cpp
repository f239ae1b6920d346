/*
 * Trims Unicode white space by decoding UTF-8 from each end, and splits, joins and lowers ASCII.
 * The lenient decoder here is used only to spot the listed spaces.
 */
#include "util/strings.h"

#include <cstdint>

namespace zumi::util {
namespace {

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the code point starting at s[i]; returns its length (0 if invalid).
size_t DecodeAt(std::string_view s, size_t i, uint32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  // The lead byte gives the length, and the mask keeps its payload bits. For C2 A0, n is 2, the
  // mask is 0x1F, and r starts at 0x02 and ends as (0x02 << 6) | 0x20 = 0xA0, a no-break space.
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  r = b0 & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  return n;
}

// Length of the white-space code point that ends at s[end-1], or 0.
size_t SpaceEndingAt(std::string_view s, size_t end) {
  // Every listed space encodes in at most three bytes, so trying lengths 1 to 3 backwards finds
  // any of them. A length counts only when decoding from that point uses exactly those bytes.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    uint32_t r;
    if (DecodeAt(s, end - n, r) == n && IsUnicodeSpace(r)) return n;
  }
  return 0;
}

}  // namespace

// The result is a view into `s`, valid only while the storage of `s` is.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t r;
    size_t n = DecodeAt(s, start, r);
    if (n == 0 || !IsUnicodeSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t n = SpaceEndingAt(s, end);
    if (n == 0 || end - n < start) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    // An empty separator would match at every position, so it yields the whole input as one piece.
    if (next == std::string_view::npos || sep.empty()) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of 0x80 and above are left untouched, so UTF-8 text stays valid.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zumi::util
