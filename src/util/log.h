// Process log: every line is the bare message on standard error, without date
// or source. Area tags ("[DB]", "[WARN]", "[ERROR]", "[FATAL]", "[Catalog]",
// "[Plugin]") are part of the message.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace zumi::util {

// Writes `message` and a line break to standard error in one write.
void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line and ends the process with status 1. The front ends' fatal
// lines start with "  ❌ ".
[[noreturn]] void Fatal(std::string_view message);

// Redirects log lines to `sink` (tests observe them this way); an empty sink
// restores standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink SetLogSink(LogSink sink);

}  // namespace zumi::util
