/*
 * Reads the system clock and writes times as text in the local zone, from the broken-down fields
 * that localtime_r fills.
 */
#include "util/clock.h"

#include <fmt/format.h>

#include <ctime>

namespace zumi::util {
namespace {

// localtime_r fills a caller-owned tm, so concurrent calls do not share the static buffer that
// localtime uses.
std::tm LocalTm(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string LocalRFC3339(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTm(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // tm_gmtoff is seconds east of UTC: -18000 gives "-05:00" and 19800 gives "+05:30"; a zero
  // offset is written "Z".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string LocalDateMinute(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

}  // namespace zumi::util
