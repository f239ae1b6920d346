/*
 * Answers code searches over work folders from an index database that is kept per folder and
 * reused between calls. Search first resolves the work folder to an absolute root. It finds or
 * creates that root's Folder entry under mu_, then holds the folder's own mutex for the rest of
 * the call. It opens or reuses the index file named by a hash of the root, refreshes it and runs
 * the query. A damaged file is deleted and rebuilt once; every other failure, or having no index
 * folder, falls back to SearchInMemory, which builds a throwaway index for that one call.
 */
#include "rag/code_search.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "rag/words.h"
#include "util/file.h"
#include "util/path.h"

namespace zumi::rag {
namespace {

// A stable name for a folder's index file: FNV-1a of its path, in hex.
std::string FolderKey(const std::string& path) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  // "%016llx" always writes 16 zero-padded hex digits, so buf holds them plus the terminator; a
  // hash of 0xab gives "00000000000000ab".
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Only these two codes make Search delete the file and rebuild; any other failure code leads to
// the in-memory fallback instead.
bool Damaged(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

void RemoveIndexFiles(const std::string& path) {
  // The "" suffix removes the database itself; unlink results are ignored, so side files that do
  // not exist are simply skipped.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    ::unlink((path + suffix).c_str());
  }
}

// Plural(1, "file", "files") gives "1 file"; Plural(0, ...) gives "0 files".
std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

CodeSearch::CodeSearch(std::string index_dir, std::string excluded)
    : index_dir_(std::move(index_dir)),
      excluded_(std::move(excluded)),
      readers_(std::clamp(std::thread::hardware_concurrency(), 2u, 4u) - 1) {}

std::string CodeSearch::IndexPath(const std::string& work_dir) const {
  // The key depends only on the path text, so the same folder spelled two ways gets two files;
  // Search always passes its resolved root.
  return util::JoinPath(index_dir_, "code-" + FolderKey(work_dir) + ".db");
}

CodeAnswer CodeSearch::SearchInMemory(const std::string& root,
                                      const std::vector<std::vector<std::string>>& terms,
                                      size_t limit, const std::string& why) {
  CodeAnswer answer;
  // Set before any step runs, so a successful scan keeps this note, and each failure below
  // replaces it with the error.
  answer.note = "The code index could not be written (" + why +
                "); these results come from a scan in memory.";
  auto index = CodeIndex::Open(":memory:", root, excluded_);
  if (index.err) {
    answer.note = "The code could not be searched: " + index.err.message;
    return answer;
  }
  auto refreshed = index.value->Refresh(readers_);
  if (refreshed.err) {
    answer.note = "The code could not be searched: " + refreshed.err.message;
    return answer;
  }
  auto hits = index.value->Search(terms, limit);
  if (hits.err) {
    answer.note = "The code could not be searched: " + hits.err.message;
    return answer;
  }
  answer.hits = std::move(hits.value);
  return answer;
}

CodeAnswer CodeSearch::Search(const std::string& work_dir, const std::string& query, size_t limit) {
  const std::vector<std::vector<std::string>> terms = QueryConcepts(query);
  // A query without concepts returns an empty answer before touching the disk or the folders map.
  if (terms.empty()) return {};
  std::string root;
  // realpath resolves links when the folder exists; otherwise the path is only cleaned, and a
  // relative path is joined to the current folder, or to "/" when getcwd fails.
  if (char* real = ::realpath(work_dir.c_str(), nullptr)) {
    root = real;
    ::free(real);
  } else if (util::IsAbsPath(work_dir)) {
    root = util::CleanPath(work_dir);
  } else {
    char cwd[4096];
    root = util::CleanPath(util::JoinPath(::getcwd(cwd, sizeof cwd) ? cwd : "/", work_dir));
  }

  std::shared_ptr<Folder> folder;
  {
    // This lock covers only the lookup; the shared_ptr keeps the Folder alive after it is
    // released, and entries are never removed here.
    std::lock_guard lock(mu_);
    auto& slot = folders_[root];
    if (!slot) slot = std::make_shared<Folder>();
    folder = slot;
  }
  std::lock_guard folder_guard(folder->mu);

  if (index_dir_.empty()) return SearchInMemory(root, terms, limit, "no index folder");
  if (Error err = util::MkdirAll(index_dir_, 0700)) {
    folder->index.reset();
    return SearchInMemory(root, terms, limit, err.message);
  }
  const std::string path = IndexPath(root);
  // A damaged file is deleted and built again, once.
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // The device and inode recorded at open time tell whether the file at path is still the one
    // this index has open.
    if (folder->index && (!exists || static_cast<uint64_t>(st.st_dev) != folder->device ||
                          static_cast<uint64_t>(st.st_ino) != folder->inode)) {
      folder->index.reset();  // deleted or replaced meanwhile
    }
    Error err;
    int code = 0;
    if (!folder->index) {
      auto opened = CodeIndex::Open(path, root, excluded_);
      err = opened.err;
      // When Open yields no object, SQLITE_CANTOPEN stands in as the code; it is not a damage
      // code, so no file gets deleted.
      code = opened.value ? opened.value->last_failure() : SQLITE_CANTOPEN;
      if (!err) {
        folder->index = std::move(opened.value);
        if (::stat(path.c_str(), &st) == 0) {
          folder->device = static_cast<uint64_t>(st.st_dev);
          folder->inode = static_cast<uint64_t>(st.st_ino);
        }
      }
    }
    if (!err) {
      CodeIndex& index = *folder->index;
      auto refreshed = index.Refresh(readers_);
      err = refreshed.err;
      if (!err) {
        auto hits = index.Search(terms, limit);
        err = hits.err;
        if (!err) {
          CodeAnswer answer;
          answer.hits = std::move(hits.value);
          const RefreshStats& stats = refreshed.value;
          // attempt > 0 only after a first pass found damage and removed the files, so this answer
          // comes from a fresh rebuild.
          if (attempt > 0) {
            answer.note = "The code index was damaged and has been rebuilt (" +
                          Plural(stats.files, "file", "files") + ").";
          } else if (stats.created) {
            answer.note = "First search in this folder: the code index was built (" +
                          Plural(stats.files, "file", "files") + ").";
          }
          return answer;
        }
      }
      // The code is read before reset closes the index; the next search then reopens the file.
      code = index.last_failure();
      folder->index.reset();
    }
    // For example, SQLITE_NOTADB on attempt 0 removes the files and loops once; the same code on
    // attempt 1 falls through to memory.
    if (Damaged(code) && attempt == 0) {
      RemoveIndexFiles(path);
      continue;
    }
    return SearchInMemory(root, terms, limit, err.message);
  }
}

}  // namespace zumi::rag
