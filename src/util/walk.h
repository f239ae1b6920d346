// The folder-tree walk of the search tools (glob, grep, code_rag): the root first, then every
// entry below it depth first, the entries of each folder in byte order of
// their names. Symbolic links are never followed into folders (a link is an
// entry of its own, so link loops are harmless); a root that is itself a link
// to a folder is walked. Entries that cannot be examined and folders that
// cannot be listed are skipped silently (the folder itself is still visited);
// a missing root yields nothing. No folder is skipped by name; paths are
// excluded by identity: zumi's own private folder, which no walk may enter
// whatever the root (its database would be opened and closed behind SQLite's
// back, dropping the process's locks on it), and in a sandboxed run the
// paths hidden from it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zumi::util {

enum class EntryType : uint8_t { kDir, kFile, kSymlink, kOther };

// An open folder, closed with the last reference. Lets a caller open an
// entry relative to its folder (openat) after the walk has moved on.
class DirHandle {
 public:
  explicit DirHandle(int fd) : fd_(fd) {}
  ~DirHandle();
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class TreeWalker {
 public:
  // Leaves out the folder `excluded` names (the same folder under any name:
  // compared by device and inode), with everything below it, and every link
  // that leads into it; a root inside it is the caller's to refuse. "" or a
  // folder that does not exist excludes nothing.
  TreeWalker(std::string root, const std::string& excluded);
  // The same for each of several paths, files as well as folders (a file is
  // left out under any of its names, and so is every link to it).
  TreeWalker(std::string root, const std::vector<std::string>& excluded);
  TreeWalker(const TreeWalker&) = delete;
  TreeWalker& operator=(const TreeWalker&) = delete;

  // Moves to the next entry; false when the walk is over.
  bool Next();

  // The current entry. Rel() is its path relative to the root ("" for the
  // root itself); Path() is the root and Rel() joined by "/" (usable for
  // opening, not cleaned); Name() its last element; Depth() the number of
  // elements of Rel().
  std::string_view Rel() const;
  std::string_view Name() const;
  const std::string& Path() const { return path_; }
  EntryType Type() const { return type_; }
  size_t Depth() const { return frames_.size(); }

  // The open folder holding the current entry, for openat with Name(); null
  // when there is none (the root, or a very deep folder): use Path() then.
  const std::shared_ptr<DirHandle>& Parent() const;

  // Do not descend into the current entry (meaningful for a folder).
  void SkipDir() { descend_ = false; }

 private:
  struct Child {
    uint32_t offset;  // into Frame::names
    uint32_t length;
    EntryType type;
    bool known;  // type came from the listing
  };
  struct Frame {
    std::shared_ptr<DirHandle> dir;
    std::string names;
    std::vector<Child> children;
    size_t next = 0;
    size_t path_len = 0;  // length of path_ up to and with the "/" after the folder
  };

  void Exclude(const std::string& path);
  void Descend();                  // reads the current folder's entries into a new frame
  bool LeadsIntoExcluded() const;  // the current entry

  std::string root_;
  std::string path_;
  size_t rel_start_ = 0;  // where Rel() begins inside path_
  size_t name_start_ = 0;
  EntryType type_ = EntryType::kOther;
  bool started_ = false;
  bool descend_ = false;  // the current entry is a folder to enter
  struct Excluded {
    dev_t dev;
    ino_t ino;
    bool dir;
    std::string real;  // its real location, with a final "/" for a folder
  };
  bool IsExcluded(const struct stat& st) const;
  std::vector<Excluded> excluded_;
  bool excludes_files_ = false;
  std::vector<Frame> frames_;
};

}  // namespace zumi::util
