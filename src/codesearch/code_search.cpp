/*
 * Serves code searches for many work folders, each through a Folder holding two CodeIndex
 * connections to one index file: a writer used by a background refresh thread and a reader used by
 * searches. Search resolves the absolute root, opens the index (OpenIndex) and starts a refresh
 * (StartRefresh) under the folder's locks, waits a while, then queries the reader with only
 * search_mu held. While the refresh still runs, index hits are merged with a literal scan of the
 * files not yet committed. A damaged file is deleted and rebuilt once; other failures fall back to
 * SearchInMemory.
 */
#include "codesearch/code_search.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "codesearch/literal_search.h"
#include "codesearch/words.h"
#include "util/file.h"
#include "util/path.h"

namespace zumi::codesearch {
namespace {

// A stable name for a folder's index file: FNV-1a of its path, in hex.
std::string FolderKey(const std::string& path) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Sixteen hex digits for 64 bits plus the terminating NUL; %016llx pads with zeros so every key
  // has the same length.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Only these two codes lead to deleting the index file; other failures, such as a full disk, leave
// it in place.
bool Damaged(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

// Removes the database together with its journal and WAL side files, so a rebuilt index starts
// without leftover journal state; unlink errors, such as a missing file, are ignored.
void RemoveIndexFiles(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    ::unlink((path + suffix).c_str());
  }
}

// Plural(1, "file", "files") gives "1 file"; Plural(0, ...) gives "0 files".
std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// realpath resolves links but needs the folder to exist, so one folder reached by different
// spellings maps to one Folder and index file; when it fails, an absolute path is only cleaned and
// a relative one is joined to the current directory, or to "/" if that cannot be read.
std::string AbsoluteRoot(const std::string& work_dir) {
  if (char* real = ::realpath(work_dir.c_str(), nullptr)) {
    std::string root = real;
    ::free(real);
    return root;
  }
  if (util::IsAbsPath(work_dir)) return util::CleanPath(work_dir);
  char cwd[4096];
  return util::CleanPath(util::JoinPath(::getcwd(cwd, sizeof cwd) ? cwd : "/", work_dir));
}

}  // namespace

// A work folder's index and its refresh. The refresh's thread owns `writer`
// while it runs; searches use `reader` one at a time.
struct CodeSearch::Folder {
  // Lock order is search_mu before mu, as in Search and StartIndexing.
  std::mutex search_mu;               // held by the search using `reader`
  std::unique_ptr<CodeIndex> reader;  // under search_mu and mu

  std::mutex mu;                    // guards what follows
  std::condition_variable done_cv;  // a refresh ended
  // Used by the refresh thread without mu while running is true; reset or replaced only while
  // running is false.
  std::unique_ptr<CodeIndex> writer;
  // Compared with a fresh stat in OpenIndex to notice that the file was deleted or replaced under
  // the open connections.
  uint64_t device = 0, inode = 0;  // of the open index file
  std::thread thread;
  bool running = false;
  std::shared_ptr<IndexProgress> progress;
  // Until this time after a successful refresh, StartRefresh starts no other.
  std::chrono::steady_clock::time_point fresh_until;
  bool refreshed = false;  // a refresh finished since the index was opened
  Error failure;           // of the last refresh
  int failure_code = 0;
  size_t files = 0;           // the last refresh's count
  bool report_built = false;  // a refresh built the index and no search has said so
  bool report_rebuilt = false;
  size_t refreshes = 0, walks = 0;
};

CodeSearch::CodeSearch(std::string index_dir, std::string excluded, CodeSearchOptions options)
    : index_dir_(std::move(index_dir)),
      excluded_(std::move(excluded)),
      options_(std::move(options)),
      readers_(std::clamp(std::thread::hardware_concurrency(), 2u, 4u) - 1) {}

CodeSearch::~CodeSearch() {
  // Set first so running refreshes end soon and StartRefresh refuses new ones, keeping the joins
  // below short.
  stopping_ = true;
  std::lock_guard lock(mu_);
  // Each thread is moved out under the folder lock and joined outside it, because the refresh
  // thread takes folder->mu before it ends.
  for (auto& [root, folder] : folders_) {
    std::thread thread;
    {
      std::lock_guard folder_lock(folder->mu);
      thread = std::move(folder->thread);
    }
    if (thread.joinable()) thread.join();
  }
}

std::string CodeSearch::IndexPath(const std::string& work_dir) const {
  return util::JoinPath(index_dir_, "code-" + FolderKey(work_dir) + ".db");
}

// Indexes the whole tree into a throwaway in-memory index, blocking the caller with no time budget
// (only stopping_ cuts it short); on an error the note gives that error instead and hits stay
// empty.
CodeAnswer CodeSearch::SearchInMemory(const std::string& root,
                                      const std::vector<std::vector<std::string>>& terms,
                                      size_t limit, const std::string& why) {
  CodeAnswer answer;
  answer.note = "The code index could not be written (" + why +
                "); these results come from a scan in memory.";
  auto index = CodeIndex::Open(":memory:", root, excluded_);
  if (index.err) {
    answer.note = "The code could not be searched: " + index.err.message;
    return answer;
  }
  RefreshControl control;
  control.threads = readers_;
  control.stop = &stopping_;
  auto refreshed = index.value->Refresh(control);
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

std::shared_ptr<CodeSearch::Folder> CodeSearch::FolderOf(const std::string& root) {
  std::lock_guard lock(mu_);
  // operator[] inserts an empty slot on first use, so each root gets one Folder; the shared_ptr
  // lets callers keep using it after mu_ is released.
  auto& slot = folders_[root];
  if (!slot) slot = std::make_shared<Folder>();
  return slot;
}

// Returns "" when both connections are open; after a failed open both are null. rebuilt reports
// that a damaged file was deleted and created anew.
std::string CodeSearch::OpenIndex(Folder& folder, const std::string& root, bool& rebuilt) {
  rebuilt = false;
  // With no index folder every search goes to SearchInMemory.
  if (index_dir_.empty()) return "no index folder";
  if (Error err = util::MkdirAll(index_dir_, 0700)) {
    folder.writer.reset();
    folder.reader.reset();
    return err.message;
  }
  const std::string path = IndexPath(root);
  // Device and inode identify the file itself, not its name, so a file deleted and re-created at
  // the same path counts as replaced.
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (folder.writer && (!exists || static_cast<uint64_t>(st.st_dev) != folder.device ||
                        static_cast<uint64_t>(st.st_ino) != folder.inode)) {
    // Deleted or replaced meanwhile.
    folder.writer.reset();
    folder.reader.reset();
  }
  if (folder.writer && folder.reader) return "";
  // A damaged file is deleted and built again, once.
  for (int attempt = 0;; ++attempt) {
    folder.writer.reset();
    folder.reader.reset();
    // A newly opened index has not been refreshed, so StartRefresh must not take it as fresh.
    folder.refreshed = false;
    auto writer = CodeIndex::Open(path, root, excluded_);
    Error err = writer.err;
    // With no CodeIndex object there is no failure code, and SQLITE_CANTOPEN is not one Damaged
    // accepts, so no deletion follows.
    int code = writer.value ? writer.value->last_failure() : SQLITE_CANTOPEN;
    if (!err) {
      // The second connection serves searches, which can then read committed batches while the
      // writer is mid-refresh.
      auto reader = CodeIndex::Open(path, root, excluded_);
      err = reader.err;
      code = reader.value ? reader.value->last_failure() : SQLITE_CANTOPEN;
      if (!err) {
        folder.writer = std::move(writer.value);
        folder.reader = std::move(reader.value);
        // Recorded for the replacement check of the next call; if stat fails the old values stay.
        if (::stat(path.c_str(), &st) == 0) {
          folder.device = static_cast<uint64_t>(st.st_dev);
          folder.inode = static_cast<uint64_t>(st.st_ino);
        }
        rebuilt = attempt > 0;
        return "";
      }
    }
    if (Damaged(code) && attempt == 0) {
      writer.value.reset();
      RemoveIndexFiles(path);
      continue;
    }
    return err.message;
  }
}

void CodeSearch::StartRefresh(const std::shared_ptr<Folder>& folder) {
  Folder& f = *folder;
  if (f.running || stopping_ || !f.writer) return;
  // A successful refresh within fresh_for counts as current, while a failed one is retried at
  // once; with fresh_for 2000 ms, a refresh ending at t=10 s blocks new ones until t=12 s.
  if (f.refreshed && !f.failure && std::chrono::steady_clock::now() < f.fresh_until) {
    return;
  }
  if (f.thread.joinable()) f.thread.join();  // finished: it only clears `running` last
  f.running = true;
  f.failure = Error();
  f.failure_code = 0;
  // Each refresh gets its own IndexProgress; the thread keeps a shared copy, so it outlives a
  // later replacement of f.progress.
  f.progress = std::make_shared<IndexProgress>();
  // Capturing the shared_ptr keeps the Folder alive for the thread.
  f.thread = std::thread([this, folder, progress = f.progress] {
    RefreshControl control;
    control.threads = readers_;
    control.stop = &stopping_;
    control.progress = progress.get();
    control.batch_files = options_.batch_files;
    // The hook receives stopping_ so a hook that waits can also end when the destructor asks.
    if (options_.after_commit) control.after_commit = [this] { options_.after_commit(stopping_); };
    // The writer is this thread's alone while `running` is set.
    auto refreshed = folder->writer->Refresh(control);
    // Results are published under mu with running cleared last, so a waiter woken by done_cv sees
    // the failure, counts and files of the finished refresh together.
    std::lock_guard lock(folder->mu);
    Folder& f = *folder;
    ++f.refreshes;
    f.walks = f.writer->walks();
    if (refreshed.err) {
      f.failure = refreshed.err;
      f.failure_code = f.writer->last_failure();
    } else {
      f.refreshed = true;
      f.files = refreshed.value.files;
      // Or-ed in, so a built index is announced by one later search even when several refreshes
      // end before it.
      f.report_built = f.report_built || refreshed.value.created;
      f.fresh_until = std::chrono::steady_clock::now() + options_.fresh_for;
    }
    f.running = false;
    f.done_cv.notify_all();
  });
}

void CodeSearch::StartIndexing(const std::string& work_dir) {
  const std::string root = AbsoluteRoot(work_dir);
  std::shared_ptr<Folder> folder = FolderOf(root);
  // OpenIndex may reset the reader, so search_mu is taken too, before mu as in Search.
  std::lock_guard search_lock(folder->search_mu);
  std::lock_guard lock(folder->mu);
  // A running refresh owns the writer, so the index is neither reopened nor restarted.
  if (folder->running) return;
  bool rebuilt = false;
  if (!OpenIndex(*folder, root, rebuilt).empty()) return;  // the first search says why
  folder->report_rebuilt = folder->report_rebuilt || rebuilt;
  StartRefresh(folder);
}

IndexStatus CodeSearch::Status(const std::string& work_dir) {
  std::shared_ptr<Folder> folder = FolderOf(AbsoluteRoot(work_dir));
  std::lock_guard lock(folder->mu);
  IndexStatus status;
  status.indexing = folder->running;
  // Percent is 100 whenever no refresh runs, even before any refresh.
  status.percent = folder->running && folder->progress ? folder->progress->Percent() : 100;
  status.refreshes = folder->refreshes;
  status.walks = folder->walks;
  return status;
}

CodeAnswer CodeSearch::Search(const std::string& work_dir, const std::string& query, size_t limit) {
  const auto start = std::chrono::steady_clock::now();
  // A query of only common words gives no concepts and returns an empty answer without touching
  // any index.
  const std::vector<std::vector<std::string>> terms = QueryConcepts(query);
  if (terms.empty()) return {};
  const std::string root = AbsoluteRoot(work_dir);
  std::shared_ptr<Folder> folder = FolderOf(root);
  std::lock_guard search_lock(folder->search_mu);
  std::unique_lock lock(folder->mu);

  // At most two rounds: the second only after a damaged index was deleted in the first.
  for (int attempt = 0;; ++attempt) {
    // Only when no refresh holds the writer may the index be reopened; a running refresh is just
    // waited for.
    if (!folder->running) {
      bool rebuilt = false;
      const std::string why = OpenIndex(*folder, root, rebuilt);
      if (!why.empty()) {
        lock.unlock();
        return SearchInMemory(root, terms, limit, why);
      }
      folder->report_rebuilt = folder->report_rebuilt || rebuilt;
      StartRefresh(folder);
    }
    // Waits, releasing mu, until the refresh ends or options_.wait has passed since the search
    // began; with the defaults at most one second.
    folder->done_cv.wait_until(lock, start + options_.wait, [&] { return !folder->running; });
    // During shutdown a failure is left alone, since the stop flag itself makes the refresh end
    // with kCancelled.
    if (!folder->running && folder->failure && !stopping_) {
      // The refresh failed: a damaged file is built again once, anything
      // else is searched in memory.
      if (Damaged(folder->failure_code) && attempt == 0) {
        folder->writer.reset();
        folder->reader.reset();
        RemoveIndexFiles(IndexPath(root));
        // Clearing failure lets the next round's StartRefresh run after OpenIndex has created a
        // new file.
        folder->failure = Error();
        continue;
      }
      const std::string why = folder->failure.message;
      folder->writer.reset();
      folder->reader.reset();
      folder->failure = Error();
      lock.unlock();
      return SearchInMemory(root, terms, limit, why);
    }
    break;
  }

  // Decided once under mu, so the answer stays partial even if the refresh ends a moment later.
  const bool partial = folder->running;
  std::shared_ptr<IndexProgress> progress = folder->progress;
  // The reference stays valid after unlock: every reset of reader in this file happens with
  // search_mu held, as it is here.
  CodeIndex& reader = *folder->reader;
  CodeAnswer answer;
  if (!partial) {
    if (folder->report_rebuilt) {
      answer.note = "The code index was damaged and has been rebuilt (" +
                    Plural(folder->files, "file", "files") + ").";
    } else if (folder->report_built) {
      answer.note = "First search in this folder: the code index was built (" +
                    Plural(folder->files, "file", "files") + ").";
    }
    // Each note is shown once, on the first complete answer after the refresh that set it.
    folder->report_built = folder->report_rebuilt = false;
  }
  lock.unlock();

  // What is committed so far (read first: it only grows); the files after
  // it are searched as they are. The walk of a big tree may outlast the
  // wait: then the files it has found so far.
  const size_t committed = progress ? progress->Committed() : 0;
  std::shared_ptr<const std::vector<std::string>> pending;
  if (partial) {
    // Half of what is left after the wait, the other half for the search.
    pending = progress->WaitPending(start + options_.wait + (options_.budget - options_.wait) / 2);
  }
  auto hits = reader.Search(terms, limit);
  if (hits.err && partial) {
    hits.value.clear();  // the refresh may be rebuilding the tables: the literal search answers
  } else if (hits.err) {
    // A damaged or unreadable index: the next search opens it again.
    std::lock_guard relock(folder->mu);
    if (!folder->running) {
      // Only a damaged file is deleted; other errors just close both connections so the next
      // search reopens them.
      if (Damaged(reader.last_failure())) RemoveIndexFiles(IndexPath(root));
      folder->writer.reset();
      folder->reader.reset();
    }
    return SearchInMemory(root, terms, limit, hits.err.message);
  }
  if (!partial) {
    answer.hits = std::move(hits.value);
    return answer;
  }

  std::vector<CodeHit> literal;
  if (pending) {
    // Starting at committed skips the files already in the index, which the reader has searched.
    literal = LiteralSearch({.root = root,
                             .files = *pending,
                             .begin = committed,
                             .concepts = terms,
                             .limit = limit,
                             .deadline = start + options_.budget});
  }
  // Both kinds share the answer, the index's ranked hits first.
  const size_t from_literal = std::min(literal.size(), limit / 2);
  const size_t from_index = std::min(hits.value.size(), limit - from_literal);
  answer.hits.assign(std::make_move_iterator(hits.value.begin()),
                     std::make_move_iterator(hits.value.begin() + from_index));
  for (CodeHit& hit : literal) {
    if (answer.hits.size() >= limit) break;
    // A literal hit from a file already in the answer is dropped, so no file appears through both
    // searches.
    const bool seen = std::any_of(answer.hits.begin(), answer.hits.end(),
                                  [&](const CodeHit& h) { return h.path == hit.path; });
    if (!seen) answer.hits.push_back(std::move(hit));
  }
  for (size_t i = from_index; i < hits.value.size() && answer.hits.size() < limit; ++i) {
    answer.hits.push_back(std::move(hits.value[i]));
  }
  answer.note = "índice " + std::to_string(progress->Percent()) + " % — resultados parciales";
  return answer;
}

}  // namespace zumi::codesearch
