/*
 * Wraps POSIX file calls for whole-file reads and writes, folder creation and the home directory,
 * and turns each errno into an Error whose kind follows the cause. An atomic replacement writes a
 * hidden temporary file beside the target, syncs it, renames it over the target and then syncs the
 * folder. RemoveStaleReplacements finds what that scheme leaves behind by the same name prefix.
 * The read and write loops retry on EINTR.
 */
#include "util/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "util/id.h"
#include "util/path.h"

namespace zumi::util {
namespace {

// Between the name of the file being replaced and the random part of its
// temporary file's name.
constexpr std::string_view kTempInfix = ".tmp-";

// Loops because write may accept fewer bytes than asked; each short write advances the offset and
// sends the rest. Errors name `path`, which for a replacement is the temporary file.
Error WriteAllTo(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // The assignment to a string uses the strerror_r form that returns the text itself, and copies
  // that text before buf goes away.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(const std::string& op, const std::string& path, int err) {
  // ENOENT and ENOTDIR map to kNotFound, and ENOSPC and EDQUOT to kNoSpace, so callers can tell
  // these apart without reading the text.
  const ErrorKind kind = err == ENOENT || err == ENOTDIR   ? ErrorKind::kNotFound
                         : err == ENOSPC || err == EDQUOT ? ErrorKind::kNoSpace
                                                          : ErrorKind::kIO;
  return Error(kind, op + " " + path + ": " + ErrnoText(err));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result<std::string>::Fail(PathError("open", path, errno));
  std::string out;
  struct stat st {};
  // The fstat size only reserves room; reading goes on until read returns 0, so a size of 0 or a
  // stale size still yields the whole file.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, because close may overwrite it.
      int err = errno;
      ::close(fd);
      return Result<std::string>::Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

Error WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  Error err = WriteAllTo(fd, data, path);
  // A close failure is reported only when the write succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && !err) err = PathError("close", path, errno);
  return err;
}

namespace {

// `keep_mode`: an existing file's permissions carry over; otherwise the file
// gets `mode` (less the umask for a new file, exactly for an existing one).
Error ReplaceFile(const std::string& path, const std::string& data, mode_t mode, bool keep_mode) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // Named "<dir>/.<name>.tmp-" plus 12 hex digits; keeping it in the same folder keeps the rename
  // within one filesystem.
  const std::string tmp =
      DirName(path) + "/." + BaseName(path) + std::string(kTempInfix) + RandomHex(6);
  // Created owner-only, so that the contents are never readable by others,
  // even for a moment; widened below when asked.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  (exists || !keep_mode) ? 0600 : mode);
  if (fd < 0) return PathError("open", tmp, errno);
  Error err = WriteAllTo(fd, data, tmp);
  // With keep_mode, an existing file's permission bits, or 0 for a new file, which already got
  // `mode` at open; without keep_mode, `mode` itself. Zero skips fchmod. Example: an existing 0644
  // file is created 0600 and then widened to 0644.
  const mode_t wanted = keep_mode ? (exists ? st.st_mode & 07777 : 0) : mode;
  if (!err && wanted != 0 && ::fchmod(fd, wanted) != 0) err = PathError("chmod", tmp, errno);
  // The data is synced before the rename, so the name never points at contents that are not yet on
  // disk.
  if (!err && ::fsync(fd) != 0) err = PathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = PathError("rename", path, errno);
  // On any failure the temporary file is removed and the target is left as it was.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename is durable once the folder is synced.
  const std::string dir = DirName(path);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already happened here, so a later error leaves the new contents in place but
  // not known to be durable.
  if (dir_fd < 0) return PathError("open", dir, errno);
  if (::fsync(dir_fd) != 0) err = PathError("sync", dir, errno);
  ::close(dir_fd);
  return err;
}

}  // namespace

Error WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  return ReplaceFile(path, data, mode, /*keep_mode=*/true);
}

Error WritePrivateFileAtomic(const std::string& path, const std::string& data) {
  return ReplaceFile(path, data, 0600, /*keep_mode=*/false);
}

void RemoveStaleReplacements(const std::string& path, std::chrono::seconds min_age) {
  const std::string dir = DirName(path);
  const std::string prefix = "." + BaseName(path) + std::string(kTempInfix);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // A file whose modification time is before now minus min_age is stale: with min_age 3600, a file
  // changed ten minutes ago is kept.
  const time_t newest = ::time(nullptr) - static_cast<time_t>(min_age.count());
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).substr(0, prefix.size()) != prefix) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW together with the S_ISREG test means that a symlink or folder with a
    // matching name is never removed.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_mtime < newest) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // An existing path ends the recursion. A path that exists but is not a folder fails with the
  // ENOTDIR text.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  // Recursion stops at "/", at "." (the top of a relative path), and where DirName returns its own
  // input.
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // EEXIST for a folder that appeared in the meantime, for example one made by another process,
    // counts as success.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err);
  }
  return {};
}

std::string UserHomeDir() {
  // A HOME that is set but empty falls through to the user database.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it gives no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir) {
    return result->pw_dir;
  }
  return "";
}

}  // namespace zumi::util
