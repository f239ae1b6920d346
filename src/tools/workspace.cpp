#include "tools/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "util/file.h"
#include "util/path.h"
#include "util/strings.h"

namespace zumi::tools {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup

std::string CurrentDir() {
  std::string buf(PATH_MAX, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.c_str());
}

std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  for (auto& e : util::Split(path, "/")) {
    if (!e.empty() && e != ".") out.push_back(std::move(e));
  }
  return out;
}

std::string Parent(const std::string& resolved) {
  size_t slash = resolved.rfind('/');
  return slash == std::string::npos ? "" : resolved.substr(0, slash);
}

}  // namespace

std::string DetermineWorkDir() {
  if (std::string cwd = CurrentDir(); !cwd.empty()) return cwd;
  if (std::string home = util::UserHomeDir(); !home.empty()) return home;
  return ".";
}

Result<std::string> ResolveLinks(const std::string& clean_abs_path) {
  if (clean_abs_path.find('\0') != std::string::npos) {
    return Result<std::string>::Fail(util::PathError("resolve", clean_abs_path, EINVAL));
  }
  // The common case, a path that exists, in one call.
  if (char* real = ::realpath(clean_abs_path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return {std::move(out), {}};
  }
  if (errno != ENOENT && errno != ENOTDIR) {
    return Result<std::string>::Fail(util::PathError("resolve", clean_abs_path, errno));
  }

  // Walk element by element; `pending` is a stack (next element last).
  std::vector<std::string> pending = Elements(clean_abs_path);
  std::reverse(pending.begin(), pending.end());
  std::string resolved;  // "" stands for the root
  int links = 0;
  while (!pending.empty()) {
    std::string elem = std::move(pending.back());
    pending.pop_back();
    if (elem == "..") {
      resolved = Parent(resolved);
      continue;
    }
    std::string next = resolved + "/" + elem;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        return Result<std::string>::Fail(util::PathError("resolve", next, errno));
      }
      // Nothing below a missing element exists, unless a ".." further on
      // climbs back out of it: then clean the rest lexically and go on.
      std::vector<std::string> rest{elem};
      bool climbs = false;
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        climbs = climbs || *it == "..";
        rest.push_back(*it);
      }
      if (climbs) {
        std::vector<std::string> cleaned = Elements(util::CleanPath(util::Join(rest, "/")));
        if (cleaned.empty() || cleaned.front() != elem) {
          // The missing element was climbed out of; resolve what remains.
          pending.assign(cleaned.rbegin(), cleaned.rend());
          continue;
        }
        rest = std::move(cleaned);  // ".." can only lead a clean path, so none is left
      }
      return {resolved + "/" + util::Join(rest, "/"), {}};
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks)
        return Result<std::string>::Fail(util::PathError("resolve", next, ELOOP));
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return Result<std::string>::Fail(util::PathError("resolve", next, errno));
      target.resize(static_cast<size_t>(n));
      if (util::IsAbsPath(target)) resolved.clear();
      std::vector<std::string> elems = Elements(target);
      for (auto it = elems.rbegin(); it != elems.rend(); ++it) pending.push_back(std::move(*it));
      continue;
    }
    resolved = std::move(next);
  }
  return {resolved.empty() ? "/" : resolved, {}};
}

namespace {

// `work_dir` cleaned, "/tmp", and `home` cleaned when it is known and differs
// from both.
std::vector<std::string> AllowedList(const std::string& work_dir, const std::string& home) {
  std::vector<std::string> list;
  list.push_back(util::CleanPath(work_dir));
  list.push_back("/tmp");
  if (!home.empty()) {
    std::string clean_home = util::CleanPath(home);
    if (clean_home != list[0] && clean_home != list[1]) list.push_back(std::move(clean_home));
  }
  return list;
}

}  // namespace

Workspace::Workspace(std::string work_dir, std::string home)
    : work_dir_(std::move(work_dir)),
      home_(std::move(home)),
      allowed_prefixes_(AllowedList(work_dir_, home_)) {}

std::string Workspace::PrivateDir() const {
  return home_.empty() ? std::string() : util::CleanPath(home_ + "/.zumi");
}

namespace {

bool SameOrBelow(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

std::string Resolved(const std::string& clean_abs_path) {
  auto resolved = ResolveLinks(clean_abs_path);
  return resolved ? resolved.value : clean_abs_path;
}

}  // namespace

bool Workspace::IsPrivate(const std::string& path) const {
  const std::string folder = PrivateDir();
  if (folder.empty() || !util::IsAbsPath(path)) return false;
  const std::string clean = util::CleanPath(path);
  // Both as written and as really located: a link to the folder, or the
  // folder itself being a link, must not open a way in.
  if (SameOrBelow(clean, folder)) return true;
  return SameOrBelow(Resolved(clean), Resolved(folder));
}

Result<std::string> Workspace::SafePath(const std::string& path) const {
  if (util::TrimSpace(path).empty()) return Result<std::string>::Fail("path is empty");
  std::string cleaned =
      util::IsAbsPath(path) ? util::CleanPath(path) : util::JoinPath(WorkDir(), path);
  std::string candidate = cleaned;
  // A relative work directory (".") gives a relative path; resolve it from here.
  if (!util::IsAbsPath(candidate)) {
    if (std::string cwd = CurrentDir(); !cwd.empty()) candidate = util::JoinPath(cwd, candidate);
  }
  if (util::IsAbsPath(candidate)) {
    if (auto resolved = ResolveLinks(candidate); resolved) {
      candidate = std::move(resolved.value);
    } else {
      candidate = cleaned;
    }
  }
  const std::string with_sep = candidate + "/";
  if (IsPrivate(candidate)) {
    return Result<std::string>::Fail("path '" + path + "' is outside allowed directories");
  }
  for (const std::string& entry : AllowedPrefixes()) {
    std::string abs = entry;
    if (!util::IsAbsPath(abs)) {
      std::string cwd = CurrentDir();
      if (cwd.empty()) continue;
      abs = util::JoinPath(cwd, abs);
    }
    if (candidate == abs || with_sep.compare(0, abs.size() + 1, abs + "/") == 0) {
      // A file with a second name may be the same file as one outside the
      // allowed folders (a key, a shell's start-up file), which no check of
      // this name can see.
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
        return Result<std::string>::Fail("path '" + path + "' has " +
                                         std::to_string(st.st_nlink) +
                                         " hard links; a file with other names is refused");
      }
      return {candidate, {}};
    }
  }
  return Result<std::string>::Fail("path '" + path + "' is outside allowed directories");
}

}  // namespace zumi::tools
