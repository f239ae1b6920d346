// One work folder's code index: its text files cut into chunks (chunker.h)
// and kept in an SQLite FTS5 table, searched with BM25 weighted towards file
// paths and the names a chunk defines. The table keeps no copy of the text:
// a hit's lines are read from the file when it is found.
//
// A refresh writes in short transactions, so that another connection to the
// same file (opened with Open too) can search what is indexed so far while
// it runs. It walks the tree only when the tree's shape may have changed: the
// folders seen by the last walk and their .gitignore files are checked by
// their modification times, and when none changed only the files that walk
// found are looked at again.
//
// Indexed: regular files (links are not followed) of at most kMaxFileBytes
// without a NUL byte in their first kBinaryProbeBytes, outside ".git" and
// outside what the tree's .gitignore files ignore.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace zumi::db {
class Connection;
}

namespace zumi::codesearch {

class Stemmer;
struct TreeShape;

inline constexpr int64_t kMaxFileBytes = 1 << 20;
inline constexpr size_t kBinaryProbeBytes = 8000;

struct CodeHit {
  std::string path;  // relative to the work folder
  int first_line = 0;
  int last_line = 0;
  std::string text;  // the lines, each ending in "\n" except perhaps the file's last
};

struct RefreshStats {
  size_t files = 0;      // files the index now covers
  size_t indexed = 0;    // files (re)read by this refresh
  size_t removed = 0;    // files dropped
  bool created = false;  // the index was empty before
};

// How far a running refresh has come, for the searches that run meanwhile.
// Written by the refresh, read by any thread.
class IndexProgress {
 public:
  // The files the refresh reads, relative to the root, in the order it
  // writes them; null until its walk is over.
  std::shared_ptr<const std::vector<std::string>> Pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }
  // Pending(), waiting for it until `deadline`; past that, the files to
  // read that the walk has found so far (none of them committed yet).
  std::shared_ptr<const std::vector<std::string>> WaitPending(
      std::chrono::steady_clock::time_point deadline) const;
  // How many of Pending() are in the index (committed) so far.
  size_t Committed() const { return committed_.load(); }
  // The share of the tree's files that the index covers now, 0 to 100; 0
  // until the walk is over.
  int Percent() const;

 private:
  friend class CodeIndex;
  void Found(const std::string& rel);
  void Start(std::vector<std::string> pending, size_t tree_files);
  mutable std::mutex mu_;
  mutable std::condition_variable listed_cv_;
  std::shared_ptr<const std::vector<std::string>> pending_;
  std::vector<std::string> found_;  // while walking
  std::atomic<size_t> committed_{0};
  std::atomic<size_t> tree_files_{0};
};

struct RefreshControl {
  unsigned threads = 0;                     // readers besides the writer (0: one)
  const std::atomic<bool>* stop = nullptr;  // when set, the refresh ends soon, kCancelled
  IndexProgress* progress = nullptr;        // may be null
  size_t batch_files = 2000;                // files per transaction, at most
  std::function<void()> after_commit;       // called after each transaction (tests)
};

class CodeIndex {
 public:
  // Opens the index of the folder `root` (an absolute path) stored at
  // `db_path`, creating it when missing; ":memory:" keeps it in memory. An
  // index of another format or folder is emptied. The folder `excluded`
  // (zumi's own, see util::TreeWalker) is never read.
  static Result<std::unique_ptr<CodeIndex>> Open(const std::string& db_path,
                                                 const std::string& root,
                                                 const std::string& excluded);
  ~CodeIndex();

  // Brings the index in line with the tree: files whose size or
  // modification time changed, new files and vanished files are re-read or
  // dropped; nothing else is read. The tree is walked when it was never
  // walked by this object or a folder or .gitignore file of the last walk
  // changed (see above); otherwise only the files found last time are looked
  // at. `control.threads` read, cut and tokenize files (stemmer.h) while the
  // calling thread writes, committing every quarter second or
  // `control.batch_files` files, whichever comes first. When
  // stopped, what was committed stays and the next refresh goes on from it.
  Result<RefreshStats> Refresh(const RefreshControl& control);

  // Times Refresh walked the tree.
  size_t walks() const { return walks_; }

  // The best chunks for `concepts` (groups of alternative terms, as
  // QueryConcepts gives them; any term may match), best first, at most
  // `per_file` from one file and `limit` in all. Ranked by chunk_rank.h,
  // scaled down for chunks made mostly of string literals.
  Result<std::vector<CodeHit>> Search(const std::vector<std::vector<std::string>>& concepts,
                                      size_t limit, size_t per_file = 3);

  // SQLite's primary result code of the last failure (SQLITE_CORRUPT,
  // SQLITE_NOTADB, SQLITE_FULL, ...), 0 when there was none.
  int last_failure() const { return last_failure_; }

 private:
  CodeIndex(std::unique_ptr<db::Connection> conn, std::string root, std::string excluded);
  Error Prepare();  // creates or checks the schema
  Error Failed(Error err);
  Error Rebuild();  // empties every table

  struct Known {
    int64_t id, size, mtime;
    bool seen;
  };
  // The files table as last read, kept while no other connection has
  // written (PRAGMA data_version): an unchanged tree then costs no read.
  Error LoadKnown();

  std::unique_ptr<db::Connection> conn_;
  std::unique_ptr<Stemmer> stemmer_;  // for questions; borrows from conn_
  std::string root_;
  std::string excluded_;
  int last_failure_ = 0;
  std::unordered_map<std::string, Known> known_;
  int64_t dead_ = 0, live_ = 0;
  int64_t known_version_ = -1;  // -1: known_ must be read
  // What the last walk saw, to tell whether the next refresh needs one;
  // null: it does.
  std::unique_ptr<TreeShape> shape_;
  // The last refresh found nothing to do: the index matched shape_'s files
  // with their recorded sizes and times.
  bool settled_ = false;
  size_t walks_ = 0;
};

}  // namespace zumi::codesearch
