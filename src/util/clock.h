// Time conventions: stored times are signed 64-bit Unix milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zumi::util {

// Milliseconds since 1970-01-01T00:00:00Z, fractions dropped.
int64_t NowMillis();

// Local date and time in RFC 3339 form with whole seconds and the zone offset,
// "Z" when the local zone is UTC: 2025-06-01T14:03:59-05:00.
std::string LocalRFC3339(std::chrono::system_clock::time_point t);

// Local "YYYY-MM-DD HH:MM" (24-hour clock).
std::string LocalDateMinute(std::chrono::system_clock::time_point t);

}  // namespace zumi::util
