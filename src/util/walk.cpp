/*
 * Walks a tree depth first with a stack of frames, one per entered folder, each holding its child
 * names in one string and sorted offsets into it. A single path_ buffer is cut back to the frame's
 * length and extended by each child's name, so Path(), Rel() and Name() all read it and change on
 * every Next. A folder's entries are read only on the call after the folder is yielded, which
 * gives SkipDir its chance. Excluded paths are matched by device and inode, and link targets by
 * real path.
 */
#include "util/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zumi::util {
namespace {

// Folders deeper than this are opened by path, so that a deep tree never
// holds more than this many descriptors.
constexpr size_t kMaxOpenDepth = 32;

EntryType FromMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kDir;
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// DT_UNKNOWN leaves the type open (false), and Next then asks lstat or fstatat for it.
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

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

TreeWalker::TreeWalker(std::string root, const std::string& excluded) : root_(std::move(root)) {
  Exclude(excluded);
}

TreeWalker::TreeWalker(std::string root, const std::vector<std::string>& excluded)
    : root_(std::move(root)) {
  for (const auto& path : excluded) Exclude(path);
}

std::string_view TreeWalker::Rel() const {
  if (frames_.empty()) return {};
  return std::string_view(path_).substr(rel_start_);
}

std::string_view TreeWalker::Name() const { return std::string_view(path_).substr(name_start_); }

const std::shared_ptr<DirHandle>& TreeWalker::Parent() const {
  static const std::shared_ptr<DirHandle> kNone;
  return frames_.empty() ? kNone : frames_.back().dir;
}

void TreeWalker::Descend() {
  Frame frame;
  int fd;
  if (frames_.empty()) {
    fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // the root: through a link
  } else if (const auto& parent = frames_.back().dir) {
    // Relative to the open parent, and never through a link that replaced
    // the folder since it was listed.
    fd = ::openat(parent->fd(), path_.c_str() + name_start_,
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  // A root given as "a/" already ends in a slash and gets no second one. path_len then marks where
  // each child's name begins, and for the first frame so does rel_start_.
  if (path_.empty() || path_.back() != '/') path_ += '/';
  frame.path_len = path_.size();
  if (frames_.empty()) rel_start_ = path_.size();
  // A folder that cannot be opened still gets an empty frame, which Next pops at once.
  if (fd >= 0) {
    // getdents64 fills the buffer with variable-length records, each found at the previous offset
    // plus its d_reclen. The alignment lets them be read as dirent64.
    alignas(8) char buf[32768];
    while (true) {
      ssize_t n = ::getdents64(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<struct dirent64*>(buf + off);
        off += e->d_reclen;
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        Child c{};
        c.offset = static_cast<uint32_t>(frame.names.size());
        c.length = static_cast<uint32_t>(std::strlen(name));
        c.known = FromDirentType(e->d_type, c.type);
        frame.names.append(name, c.length);
        frame.children.push_back(c);
      }
    }
    // Only the first kMaxOpenDepth frames keep their descriptor. Deeper folders get a null dir, so
    // their children are examined by full path.
    if (frames_.size() < kMaxOpenDepth) {
      frame.dir = std::make_shared<DirHandle>(fd);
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

void TreeWalker::Exclude(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  const bool dir = S_ISDIR(st.st_mode);
  if (!dir && !S_ISREG(st.st_mode)) return;
  Excluded e{st.st_dev, st.st_ino, dir, ""};
  // realpath follows links. The trailing "/" for a folder keeps a prefix match from catching a
  // sibling: excluding "/p/ab" must not exclude "/p/abc".
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    e.real = std::string(real) + (dir ? "/" : "");
    std::free(real);
  }
  excludes_files_ = excludes_files_ || !dir;
  excluded_.push_back(std::move(e));
}

bool TreeWalker::IsExcluded(const struct stat& st) const {
  for (const auto& e : excluded_) {
    if (st.st_dev == e.dev && st.st_ino == e.ino) return true;
  }
  return false;
}

bool TreeWalker::LeadsIntoExcluded() const {
  // Folders, and files when some file is excluded, are compared by identity without following a
  // link. Entries that are neither folders, files nor links are never excluded.
  if (type_ == EntryType::kDir || (type_ == EntryType::kFile && excludes_files_)) {
    struct stat st {};
    const auto& parent = Parent();
    const int r =
        parent ? ::fstatat(parent->fd(), path_.c_str() + name_start_, &st, AT_SYMLINK_NOFOLLOW)
               : ::lstat(path_.c_str(), &st);
    return r == 0 && IsExcluded(st);
  }
  if (type_ != EntryType::kSymlink) return false;
  char* real = ::realpath(path_.c_str(), nullptr);
  if (real == nullptr) return false;  // dangling: leads nowhere
  const std::string target(real);
  std::free(real);
  for (const auto& e : excluded_) {
    if (e.real.empty()) continue;
    // A link matches a folder when its target plus "/" starts with that folder's real path, so
    // "/p/priv" and "/p/priv/x" both match "/p/priv/". A file needs an equal path.
    if (e.dir ? (target + "/").compare(0, e.real.size(), e.real) == 0 : target == e.real) {
      return true;
    }
  }
  return false;
}

bool TreeWalker::Next() {
  if (!started_) {
    started_ = true;
    struct stat st {};
    // The root is taken through a link: it is where the caller asked to look.
    // A NUL byte would cut the name short and name another folder.
    if (root_.find('\0') != std::string::npos || ::stat(root_.c_str(), &st) != 0) return false;
    // An excluded root yields nothing at all.
    if (IsExcluded(st)) return false;
    path_ = root_;
    rel_start_ = path_.size();
    // The root's name is its last element.
    const size_t slash = path_.rfind('/');
    // For "a/b" the name starts at 2; for "a/b/" or "a" it is the whole of path_.
    name_start_ = slash == std::string::npos || slash + 1 == path_.size() ? 0 : slash + 1;
    // stat follows a link, so a root that links to a folder counts as a folder and is entered.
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
    // Cutting back to path_len drops the previous sibling's name before this one is added.
    path_.resize(f.path_len);
    name_start_ = path_.size();
    path_.append(f.names, c.offset, c.length);
    if (!c.known) {
      struct stat st {};
      int r = f.dir ? ::fstatat(f.dir->fd(), path_.c_str() + name_start_, &st, AT_SYMLINK_NOFOLLOW)
                    : ::lstat(path_.c_str(), &st);
      if (r != 0) continue;  // vanished or unreadable
      c.type = FromMode(st.st_mode);
    }
    type_ = c.type;
    // Excluded entries are neither yielded nor descended into.
    if (!excluded_.empty() && LeadsIntoExcluded()) continue;
    descend_ = type_ == EntryType::kDir;
    return true;
  }
  return false;
}

}  // namespace zumi::util
