// Code search over work folders: each folder's index (code_index.h) lives in
// a database file of its own in one index folder, is brought up to date by
// every search, and is rebuilt when damaged. When it cannot be written (a
// read-only home, a full disk) the answer comes from an index built in memory
// for that one search.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rag/code_index.h"

namespace zumi::rag {

struct CodeAnswer {
  std::vector<CodeHit> hits;  // best first
  std::string note;           // "" or a sentence about the index for the reader
};

class CodeSearch {
 public:
  // `index_dir` holds the index files (created when missing); "" keeps no
  // files: every search scans in memory. No walk enters the folder
  // `excluded` (zumi's own: its database, keys and token), whatever the
  // work folder.
  CodeSearch(std::string index_dir, std::string excluded);

  // Brings the index of `work_dir` up to date and returns its best chunks
  // for `query` (plain words in English or Spanish, or identifiers), at most
  // `limit`. A query of only common words finds nothing. Searches of one
  // folder run one at a time; different folders run in parallel. The index
  // stays open for the next search.
  CodeAnswer Search(const std::string& work_dir, const std::string& query, size_t limit);

  // The index file of `work_dir` (already absolute and clean).
  std::string IndexPath(const std::string& work_dir) const;

 private:
  CodeAnswer SearchInMemory(const std::string& root,
                            const std::vector<std::vector<std::string>>& terms, size_t limit,
                            const std::string& why);

  // A work folder's index, kept open between searches while its file
  // stays the same.
  struct Folder {
    std::mutex mu;
    std::unique_ptr<CodeIndex> index;  // under mu
    uint64_t device = 0, inode = 0;    // of the open index file
  };

  const std::string index_dir_;
  const std::string excluded_;
  const unsigned readers_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Folder>> folders_;  // under mu_
};

}  // namespace zumi::rag
