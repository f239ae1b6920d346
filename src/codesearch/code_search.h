// Code search over work folders: each folder's index (code_index.h) lives in
// a database file of its own in one index folder and is brought up to date in
// the background, by a refresh that the first search starts (or
// StartIndexing, which the web server calls when it starts). A search waits a
// short while for a running refresh; past that it answers from what is
// indexed so far plus a literal search of the files not yet indexed
// (literal_search.h), and says how far the index is. Within a short window
// after a refresh the tree is taken as unchanged; after it, the next search
// starts a refresh, which walks the tree only when its shape changed.
//
// A damaged index is deleted and built again. When the index cannot be
// written (a read-only home, a full disk) the answer comes from an index
// built in memory for that one search.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "codesearch/code_index.h"

namespace zumi::codesearch {

struct CodeAnswer {
  std::vector<CodeHit> hits;  // best first
  std::string note;           // "" or a sentence about the index for the reader
};

struct CodeSearchOptions {
  // How long a search waits for a running refresh before it answers from
  // what is indexed so far.
  std::chrono::milliseconds wait{1000};
  // How long a search may take in all: the literal search of the files not
  // yet indexed stops then.
  std::chrono::milliseconds budget{1800};
  // How long after a refresh ends the tree is taken as unchanged.
  std::chrono::milliseconds fresh_for{2000};
  // Files a refresh writes per transaction, at most.
  size_t batch_files = 2000;
  // Called by a refresh after each of its transactions, with the flag that
  // tells it to stop (tests: a hook that waits must also wait for that).
  std::function<void(const std::atomic<bool>& stopping)> after_commit;
};

// What a folder's index has done, for tests and benchmarks.
struct IndexStatus {
  bool indexing = false;  // a refresh is running
  int percent = 0;        // of the tree's files covered, while indexing
  size_t refreshes = 0;   // finished
  size_t walks = 0;       // tree walks of those refreshes
};

class CodeSearch {
 public:
  // `index_dir` holds the index files (created when missing); "" keeps no
  // files: every search scans in memory. No walk enters the folder
  // `excluded` (zumi's own: its database, keys and token), whatever the
  // work folder.
  CodeSearch(std::string index_dir, std::string excluded, CodeSearchOptions options = {});
  // Stops the running refreshes (what they committed stays) and waits for
  // them: no thread outlives the object.
  ~CodeSearch();
  CodeSearch(const CodeSearch&) = delete;
  CodeSearch& operator=(const CodeSearch&) = delete;

  // Starts bringing the index of `work_dir` up to date in the background,
  // unless it is being or was just brought up to date.
  void StartIndexing(const std::string& work_dir);

  // The best chunks of `work_dir` for `query` (plain words in English or
  // Spanish, or identifiers), at most `limit`, within about the options'
  // budget. A query of only common words finds nothing. An answer from an
  // unfinished index carries the note "índice <n> % — resultados parciales".
  // Searches of one folder run one at a time; different folders run in
  // parallel.
  CodeAnswer Search(const std::string& work_dir, const std::string& query, size_t limit);

  IndexStatus Status(const std::string& work_dir);

  // The index file of `work_dir` (already absolute and clean).
  std::string IndexPath(const std::string& work_dir) const;

 private:
  struct Folder;

  CodeAnswer SearchInMemory(const std::string& root,
                            const std::vector<std::vector<std::string>>& terms, size_t limit,
                            const std::string& why);
  std::shared_ptr<Folder> FolderOf(const std::string& root);
  // Opens the folder's two connections to its index file (one written by
  // the refresh, one read by searches) unless open; "" or why not. Called
  // with the folder's lock held and no refresh running.
  std::string OpenIndex(Folder& folder, const std::string& root, bool& rebuilt);
  // Starts a refresh unless one runs or the last one is fresh. Called with
  // the folder's lock held.
  void StartRefresh(const std::shared_ptr<Folder>& folder);

  const std::string index_dir_;
  const std::string excluded_;
  const CodeSearchOptions options_;
  const unsigned readers_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Folder>> folders_;  // under mu_
};

}  // namespace zumi::codesearch
