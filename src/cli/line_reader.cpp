/*
 * Reads lines from a file descriptor through a growing buffer. ReadLine looks for a line feed in
 * what is already buffered and calls Fill for more bytes only when none is there. Once it answers
 * false it sets ended_, so every later call answers false at once.
 */
#include "cli/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zumi::cli {

bool LineReader::Fill() {
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    // A read interrupted by a signal is retried; any other error, like a read of zero bytes, marks
    // the end of the input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

bool LineReader::ReadLine(std::string_view prompt, std::string& line) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  return ReadLine(line);
}

bool LineReader::ReadLine(std::string& line) {
  if (ended_) return false;
  size_t scanned = 0;
  while (true) {
    size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      // nl + 1 counts the line feed: with kMaxLine 65536, a feed at index 65535 is kept, while one
      // at 65536 ends the input.
      if (nl + 1 > kMaxLine) break;
      line.assign(buffer_, 0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // The next search starts where this one stopped, so buffered bytes are not scanned twice.
    scanned = buffer_.size();
    if (buffer_.size() >= kMaxLine) break;
    if (eof_ || !Fill()) {
      // A last line without a line feed still counts.
      if (buffer_.empty()) break;
      line.swap(buffer_);
      buffer_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ended_ = true;
      return true;
    }
  }
  ended_ = true;
  return false;
}

}  // namespace zumi::cli
