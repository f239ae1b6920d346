// The duration notation of the closing line and of "latency".
#pragma once

#include <chrono>
#include <string>

namespace zumi::util {

// Rounds to whole milliseconds (half a millisecond rounds up), then writes
// "0s", "850ms", "2s", "1.5s", "1m0s", "1m1.25s" or "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds elapsed);

}  // namespace zumi::util
