// One work folder's code index: its text files cut into chunks (chunker.h)
// and kept in an SQLite FTS5 table, searched with BM25 weighted towards file
// paths and the names a chunk defines. The table keeps no copy of the text:
// a hit's lines are read from the file, which the refresh that precedes every
// search has just found unchanged.
//
// Indexed: regular files (links are not followed) of at most kMaxFileBytes
// without a NUL byte in their first kBinaryProbeBytes, outside ".git" and
// outside what the tree's .gitignore files ignore.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace zumi::db {
class Connection;
}

namespace zumi::rag {

class Stemmer;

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

  // Walks the tree and brings the index in line with it: files whose size or
  // modification time changed, new files and vanished files are re-read or
  // dropped; nothing else is read. `threads` read, cut and tokenize files
  // (stemmer.h) while the calling thread writes (0: one).
  Result<RefreshStats> Refresh(unsigned threads = 0);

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
};

}  // namespace zumi::rag
