// Process log: every line is the bare message on standard error, without date
// or source (diagnostic lines may go to a log file instead, see
// SetDiagnosticSink). Area tags ("[DB]", "[WARN]", "[ERROR]", "[FATAL]", "[Catalog]",
// "[Plugin]") are part of the message.
//
// Messages often carry text a model or a client chose (a tool name, an
// error body), so every line is made safe first: control characters are
// escaped (one message is one line, and no terminal sequence gets through)
// and a line is cut at kMaxLogLineBytes with a note of how much was cut.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace zumi::util {

inline constexpr size_t kMaxLogLineBytes = 2048;

// `message` as it is logged: control characters (and DEL) escaped as "\n",
// "\r", "\t" or "\xHH"; when the result is longer than kMaxLogLineBytes,
// its first kMaxLogLineBytes bytes (never splitting a UTF-8 character) and
// " …[N bytes cut]", N counting the escaped bytes left out.
std::string SafeLogLine(std::string_view message);

// Writes SafeLogLine(`message`) and a line break to standard error in one
// write.
void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Redirects log lines to `sink` (tests observe them this way); an empty sink
// restores standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink SetLogSink(LogSink sink);

// A diagnostic line starts with an area tag ("[Catalog] …", "[WARN] …"):
// the program's own notes, not words for the user.
bool IsDiagnostic(std::string_view line);

// Sends diagnostic lines to `sink` (a log file) as well; unless `also_shown`,
// only there. An empty sink restores the default: they go where every line
// goes. Returns the previous sink.
LogSink SetDiagnosticSink(LogSink sink, bool also_shown = false);

}  // namespace zumi::util
