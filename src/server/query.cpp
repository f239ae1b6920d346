/*
 * Finds one query parameter. QueryParam splits the query at each "&" and cuts each pair at its
 * first "=". It decodes the key with Decode and compares it to `name`, and on the first match it
 * returns the decoded value.
 */
#include "server/query.h"

namespace zumi::server {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // Two hex digits make one byte, high digit first: "%4a" gives 4*16+10 = 74.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> QueryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Keys are compared after decoding. Pairs with other keys are skipped, and so are empty pairs
    // from "&&" unless `name` is itself empty.
    if (Decode(pair.substr(0, eq)) != name) continue;
    // A pair with no "=" ("flag") gives an empty string rather than none, so a parameter that is
    // present but empty can be told from one that is absent.
    return eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace zumi::server
