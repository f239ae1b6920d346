#include "util/log.h"

#include <unistd.h>

#include <cstdlib>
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

void WriteAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

void LogLine(std::string_view message) {
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (Sink()) {
      Sink()(message);
      return;
    }
  }
  std::string line(message);
  line += '\n';
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  std::fflush(stdout);
  LogLine(message);
  std::_Exit(1);
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  LogSink prev = std::move(Sink());
  Sink() = std::move(sink);
  return prev;
}

}  // namespace zumi::util
