/*
 * Makes random hex strings from getrandom, looping until every requested byte is filled, and
 * builds prefixed identifiers from them.
 */
#include "util/id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace zumi::util {

std::string RandomHex(size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<uint8_t> buf(bytes);
  size_t got = 0;
  while (got < bytes) {
    // getrandom may return fewer bytes than asked, so the loop continues from `got`; EINTR is
    // retried.
    ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source: identifiers cannot be made safely
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  out.reserve(bytes * 2);
  for (uint8_t b : buf) {
    // High nibble first: byte 0x3c becomes "3c".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string NewID(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  id += RandomHex(12);
  return id;
}

}  // namespace zumi::util
