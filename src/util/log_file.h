// A log file that keeps to a size: each line is appended with its local
// time; when the next line would take the file past its limit, the file
// becomes "<path>.1" (replacing the older one) and a new one starts. So at
// most about twice the limit is ever kept.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zumi::util {

inline constexpr size_t kLogFileLimit = 5 << 20;

class LogFile {
 public:
  // Opens `path` for appending (0600), creating its folder (0700) and the
  // file when missing.
  static Result<std::unique_ptr<LogFile>> Open(std::string path, size_t limit = kLogFileLimit);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends "<RFC 3339 time> <line>\n" in one write, rotating first when
  // needed. Thread-safe. A failed write is dropped: logging never stops the
  // program.
  void Write(std::string_view line);

  const std::string& path() const { return path_; }

 private:
  LogFile(std::string path, size_t limit, int fd, size_t size)
      : path_(std::move(path)), limit_(limit), fd_(fd), size_(size) {}
  void RotateLocked();

  const std::string path_;
  const size_t limit_;
  std::mutex mu_;  // guards fd_ and size_
  int fd_;
  size_t size_;
};

}  // namespace zumi::util
