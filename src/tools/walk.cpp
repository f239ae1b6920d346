/*
 * Walks a directory tree depth first: the root, then each entry followed by everything below it,
 * with siblings in byte-wise name order. Rel and Name are views into the shared buffer path_,
 * which every Next trims and extends, so they last only until the next call. frames_ holds one
 * listed directory per level, and a directory is read on the Next after the one that reported it.
 */
#include "tools/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace zumi::tools {
namespace {

EntryType FromMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kDir;
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// False only for DT_UNKNOWN, which some file systems give for every entry; `out` is then left
// unset and Next asks lstat for the type.
bool FromDirentType(unsigned char d_type, EntryType& out) {
  switch (d_type) {
    case DT_DIR:
      out = EntryType::kDir;
      return true;
    case DT_REG:
      out = EntryType::kFile;
      return true;
    case DT_LNK:
      out = EntryType::kSymlink;
      return true;
    case DT_UNKNOWN:
      return false;
    default:
      out = EntryType::kOther;
      return true;
  }
}

}  // namespace

TreeWalker::TreeWalker(std::string root) : root_(std::move(root)) {}

TreeWalker::~TreeWalker() = default;

std::string_view TreeWalker::Rel() const {
  if (frames_.empty()) return {};
  return std::string_view(path_).substr(rel_start_);
}

std::string_view TreeWalker::Name() const { return std::string_view(path_).substr(name_start_); }

void TreeWalker::Descend() {
  Frame frame;
  const bool is_root = frames_.empty();
  // Not through a link below the root, should one have replaced the folder.
  int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW));
  // Root "src" becomes "src/" with rel_start_ 4, so its child "x" later reads Rel "x"; a root of
  // "/" gains no second slash.
  if (path_.empty() || path_.back() != '/') path_ += '/';
  frame.path_len = path_.size();
  if (is_root) rel_start_ = path_.size();
  // A directory that cannot be opened still gets a frame, with no children, so the walk simply
  // goes on past it.
  if (fd >= 0) {
    if (DIR* dir = ::fdopendir(fd)) {
      while (struct dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        Child c{};
        c.offset = static_cast<uint32_t>(frame.names.size());
        c.length = static_cast<uint32_t>(std::char_traits<char>::length(n));
        c.known = FromDirentType(e->d_type, c.type);
        frame.names.append(n, c.length);
        frame.children.push_back(c);
      }
      ::closedir(dir);
    } else {
      ::close(fd);
    }
  }
  const std::string& names = frame.names;
  std::sort(frame.children.begin(), frame.children.end(), [&names](const Child& a, const Child& b) {
    return std::string_view(names.data() + a.offset, a.length) <
           std::string_view(names.data() + b.offset, b.length);
  });
  frames_.push_back(std::move(frame));
}

bool TreeWalker::Next() {
  if (!started_) {
    started_ = true;
    struct stat st {};
    // The root is taken through a link: it is where the caller asked to look.
    if (::stat(root_.c_str(), &st) != 0) return false;
    path_ = root_;
    rel_start_ = path_.size();
    // The root's name is its last element.
    const size_t slash = path_.rfind('/');
    // Root "a/b" is named "b"; "b", or "a/b/" with nothing after its last slash, is named in full.
    name_start_ = slash == std::string::npos || slash + 1 == path_.size() ? 0 : slash + 1;
    type_ = FromMode(st.st_mode);
    descend_ = type_ == EntryType::kDir;
    return true;
  }
  if (descend_) {
    descend_ = false;
    Descend();
  }
  while (!frames_.empty()) {
    Frame& f = frames_.back();
    if (f.next >= f.children.size()) {
      frames_.pop_back();
      continue;
    }
    Child& c = f.children[f.next++];
    // path_len includes the trailing "/", so this drops the previous sibling's name and keeps the
    // parent's path.
    path_.resize(f.path_len);
    name_start_ = path_.size();
    path_.append(f.names, c.offset, c.length);
    if (!c.known) {
      struct stat st {};
      // lstat does not follow links, so a link to a directory is reported as kSymlink and is never
      // descended into.
      if (::lstat(path_.c_str(), &st) != 0) continue;  // vanished or unreadable
      c.type = FromMode(st.st_mode);
    }
    type_ = c.type;
    descend_ = type_ == EntryType::kDir;
    return true;
  }
  return false;
}

}  // namespace zumi::tools
