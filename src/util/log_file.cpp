/*
 * Appends timestamped lines to one file and tracks its size in size_, so that Write can rotate to
 * "<path>.1" before a line would pass the limit. fd_ and size_ change only under mu_.
 */
#include "util/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "util/clock.h"
#include "util/file.h"

namespace zumi::util {
namespace {

int OpenForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

Result<std::unique_ptr<LogFile>> LogFile::Open(std::string path, size_t limit) {
  using R = Result<std::unique_ptr<LogFile>>;
  const size_t slash = path.rfind('/');
  // Only a path with a folder part gets MkdirAll; "log" and "/log" (slash at index 0) are opened
  // as they are.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(path.substr(0, slash), 0700)) return R::Fail(err);
  }
  const int fd = OpenForAppend(path);
  if (fd < 0) return R::Fail(PathError("open", path, errno));
  struct stat st {};
  const size_t size = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  return {std::unique_ptr<LogFile>(new LogFile(std::move(path), limit, fd, size)), {}};
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::RotateLocked() {
  // Another process may have rotated already: then this one only reopens.
  const std::string old = path_ + ".1";
  struct stat st {};
  // The rename happens only when the open file can be measured and holds at least the recorded
  // size_; the reopen of path_ follows either way.
  if (::fstat(fd_, &st) == 0 && static_cast<size_t>(st.st_size) >= size_) {
    std::rename(path_.c_str(), old.c_str());
  }
  const int fd = OpenForAppend(path_);
  // On failure fd_ and size_ stay as they were, so the next Write over the limit tries again.
  if (fd < 0) return;  // keep writing to the old file
  ::close(fd_);
  fd_ = fd;
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

void LogFile::Write(std::string_view line) {
  std::string text = LocalRFC3339(std::chrono::system_clock::now());
  text += ' ';
  text += line;
  text += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  // An empty file never rotates, so a line longer than the limit is still written. With limit 100
  // and size_ 90, a 20-byte line rotates first (110 > 100).
  if (size_ > 0 && size_ + text.size() > limit_) RotateLocked();
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  size_ += off;
}

}  // namespace zumi::util
