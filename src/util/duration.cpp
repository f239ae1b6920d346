/*
 * Writes an elapsed time compactly: rounded to whole milliseconds, as milliseconds below one
 * second, otherwise as hours, minutes and seconds with a trimmed fraction.
 */
#include "util/duration.h"

#include <cstdint>
#include <string>

namespace zumi::util {

std::string FormatDuration(std::chrono::nanoseconds elapsed) {
  int64_t ns = elapsed.count();
  const bool negative = ns < 0;
  if (negative) ns = -ns;
  // Adding 500,000 ns before dividing rounds half up: 1,500,000 ns becomes 2ms.
  int64_t ms = (ns + 500'000) / 1'000'000;
  // Under half a millisecond, negative values included, gives "0s" with no sign.
  if (ms == 0) return "0s";
  std::string out = negative ? "-" : "";
  if (ms < 1000) return out + std::to_string(ms) + "ms";
  const int64_t hours = ms / 3'600'000;
  const int64_t minutes = (ms / 60'000) % 60;
  const int64_t seconds = (ms / 1000) % 60;
  const int64_t millis = ms % 1000;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (millis > 0) {
    // 1000 + 50 gives "1050", and dropping its first digit keeps the zero padding: "050", trimmed
    // to ".05".
    std::string frac = std::to_string(1000 + millis).substr(1);  // three digits
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "s";
}

}  // namespace zumi::util
