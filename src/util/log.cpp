/*
 * Turns each message into one bounded, escaped line and routes it under a single mutex. A
 * diagnostic line goes first to the diagnostic sink when one is set, and then, unless that route
 * keeps it, to the log sink or else to standard error. Sinks are called with the mutex held, and
 * std::mutex is not recursive, so a sink must not log through LogLine.
 */
#include "util/log.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace zumi::util {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

struct Diagnostics {
  LogSink sink;
  bool also_shown = false;
};

Diagnostics& DiagnosticRoute() {
  static Diagnostics route;
  return route;
}

void WriteAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string SafeLogLine(std::string_view message) {
  std::string out;
  out.reserve(std::min(message.size(), kMaxLogLineBytes + 32));
  size_t cut_at = std::string::npos;  // where the kept part ends
  size_t total = 0;                   // escaped length of the whole message
  // Escaped pieces are appended whole until the first one that would pass kMaxLogLineBytes. From
  // then on nothing more is kept, not even a shorter later piece, but every piece still counts in
  // `total`. For 2050 plain bytes, 2048 are kept, cut_at is 2048 and the note says 2 bytes were
  // cut.
  auto keep = [&](std::string_view piece) {
    if (cut_at == std::string::npos && out.size() + piece.size() <= kMaxLogLineBytes) {
      out += piece;
    } else if (cut_at == std::string::npos) {
      cut_at = out.size();
    }
    total += piece.size();
  };
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < message.size();) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    if (c < 0x20 || c == 0x7f) {
      char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      if (c == '\n')
        keep("\\n");
      else if (c == '\r')
        keep("\\r");
      else if (c == '\t')
        keep("\\t");
      else
        keep(std::string_view(esc, 4));
      ++i;
      continue;
    }
    // A whole UTF-8 sequence at a time, so that a cut never splits one.
    size_t len = 1;
    // A lead byte takes up to three following continuation bytes with it. A stray continuation
    // byte, or a lead with no followers, is a piece of its own.
    if (c >= 0xc0) {
      while (i + len < message.size() && len < 4 &&
             (static_cast<unsigned char>(message[i + len]) & 0xc0) == 0x80) {
        ++len;
      }
    }
    keep(message.substr(i, len));
    i += len;
  }
  if (cut_at != std::string::npos) {
    out += " …[" + std::to_string(total - cut_at) + " bytes cut]";
  }
  return out;
}

// The line must open with '[' and have ']' at index 2 or later: "[DB] x" qualifies, "[]x" does
// not.
bool IsDiagnostic(std::string_view line) {
  if (line.size() < 3 || line[0] != '[') return false;
  const size_t close = line.find(']');
  return close != std::string_view::npos && close > 1;
}

void LogLine(std::string_view message) {
  const std::string safe = SafeLogLine(message);
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    const Diagnostics& diagnostics = DiagnosticRoute();
    if (diagnostics.sink && IsDiagnostic(safe)) {
      diagnostics.sink(safe);
      if (!diagnostics.also_shown) return;
    }
    if (Sink()) {
      Sink()(safe);
      return;
    }
  }
  // Standard error is written after the lock is released; WriteAll retries short writes and gives
  // up silently on an error.
  std::string line = safe;
  line += '\n';
  WriteAll(STDERR_FILENO, line);
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  LogSink prev = std::move(Sink());
  Sink() = std::move(sink);
  return prev;
}

LogSink SetDiagnosticSink(LogSink sink, bool also_shown) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Diagnostics& route = DiagnosticRoute();
  LogSink prev = std::move(route.sink);
  route.sink = std::move(sink);
  route.also_shown = also_shown;
  return prev;
}

}  // namespace zumi::util
