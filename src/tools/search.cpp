#include "tools/search.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/args.h"
#include "tools/line_search.h"
#include "tools/wildcard.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/walk.h"

namespace zumi::tools {
namespace {

using util::DirHandle;
using util::EntryType;
using util::TreeWalker;

constexpr size_t kGrepLimit = 50000;
constexpr size_t kGlobLimit = 50000;
// Files a search may run ahead of the oldest one not yet finished.
constexpr uint64_t kWindow = 256;

// A read buffer kept across files: grows to the largest file and is never
// cleared, so a file costs one copy from the page cache. Mapped directly so
// that growing moves no bytes and leaves no freed copies resident.
class FileBuffer {
 public:
  FileBuffer() = default;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer() {
    if (data_ != nullptr) ::munmap(data_, cap_);
  }

  // Loads a regular file (following links), `name` relative to `dir_fd`
  // (AT_FDCWD for a path); false for anything else or on any failure.
  bool Load(int dir_fd, const char* name) {
    size_ = 0;
    int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
    const size_t expected = static_cast<size_t>(st.st_size);
    bool ok = Reserve(expected + 1);
    while (ok) {
      if (size_ == cap_ && !Reserve(cap_ * 2)) {
        ok = false;
        break;
      }
      const size_t want = cap_ - size_;
      ssize_t n = ::read(fd, data_ + size_, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      size_ += static_cast<size_t>(n);
      // A short read of a regular file that delivered its whole size is its
      // end; this saves the extra read that would only return 0.
      if (n == 0 || (static_cast<size_t>(n) < want && size_ >= expected)) break;
    }
    ::close(fd);
    return ok;
  }

  std::string_view View() const {
    static const char kEmpty[1] = {0};
    return data_ == nullptr ? std::string_view(kEmpty, 0) : std::string_view(data_, size_);
  }

 private:
  bool Reserve(size_t n) {
    if (n <= cap_) return true;
    const size_t page = 1 << 16;
    n = (std::max(n, cap_ + cap_ / 2) + page - 1) / page * page;
    void* p = data_ == nullptr
                  ? ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                  : ::mremap(data_, cap_, n, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;  // too large for memory: the file is skipped
    data_ = static_cast<char*>(p);
    cap_ = n;
    return true;
  }

  char* data_ = nullptr;
  size_t cap_ = 0;
  size_t size_ = 0;
};

struct Job {
  uint64_t seq = 0;
  std::shared_ptr<DirHandle> dir;  // the folder to open `name` in, or null
  std::string name;                // the entry's name, or its whole path
  std::string rel;
};

struct FileHits {
  uint64_t count = 0;
  std::string text;
};

// Shared by the threads of one search: the walk hands out files in walk
// order; results are joined back in that order.
class TreeSearch {
 public:
  TreeSearch(const std::string& root, const std::vector<std::string>& excluded,
             const WildcardPattern* include, size_t body_limit)
      : walker_(root, excluded), include_(include), body_limit_(body_limit) {}

  // Takes files until there are none left. A failure (out of memory) stops
  // every thread, since the files after the failed one could never be joined.
  void Work(const LineSearcher& searcher) {
    try {
      FileBuffer buf;
      Job job;
      while (NextJob(job)) {
        FileHits hits;
        if (buf.Load(job.dir ? job.dir->fd() : AT_FDCWD, job.name.c_str())) {
          Search(searcher, buf.View(), job.rel, hits);
        }
        job.dir.reset();
        Deliver(job.seq, std::move(hits));
      }
    } catch (...) {
      {
        std::lock_guard lock(out_mu_);
        aborted_ = true;
      }
      window_cv_.notify_all();
      throw;
    }
  }

  GrepResult Take() { return std::move(result_); }

 private:
  bool NextJob(Job& job) {
    // A thread that is far ahead of the oldest unfinished file waits, so that
    // finished results never pile up behind one slow file.
    uint64_t upcoming;
    {
      std::lock_guard lock(walk_mu_);
      upcoming = next_seq_;
    }
    {
      std::unique_lock lock(out_mu_);
      window_cv_.wait(lock, [&] { return aborted_ || upcoming < emit_seq_ + kWindow; });
      if (aborted_) return false;
    }
    std::lock_guard lock(walk_mu_);
    while (!walk_done_ && walker_.Next()) {
      const EntryType type = walker_.Type();
      if (type == EntryType::kDir || type == EntryType::kOther) continue;
      if (include_ != nullptr && !include_->Match(walker_.Name())) continue;
      job.seq = next_seq_++;
      job.dir = walker_.Parent();
      job.name = job.dir ? walker_.Name() : std::string_view(walker_.Path());
      job.rel = walker_.Depth() == 0 ? "." : std::string(walker_.Rel());
      return true;
    }
    walk_done_ = true;
    return false;
  }

  void Search(const LineSearcher& searcher, std::string_view data, const std::string& rel,
              FileHits& hits) {
    bool collect = !body_full_.load(std::memory_order_relaxed);
    uint64_t line_no = 1;
    size_t counted = 0;  // line_no is the number of the line starting here
    size_t pos = 0, start = 0, end = 0;
    while (searcher.NextLine(data, pos, start, end)) {
      line_no += CountNewlines(data.data() + counted, data.data() + start);
      counted = start;
      ++hits.count;
      if (collect) {
        hits.text += rel;
        hits.text += ':';
        hits.text += std::to_string(line_no);
        hits.text += ": ";
        // Only the start of a huge line can still fit the returned text.
        const std::string_view line = util::TrimSpace(data.substr(start, end - start));
        const size_t room = hits.text.size() < body_limit_ ? body_limit_ - hits.text.size() + 1 : 1;
        hits.text += line.substr(0, room);
        hits.text += '\n';
        collect = hits.text.size() < body_limit_;
      }
      pos = end + 1;
    }
  }

  void Deliver(uint64_t seq, FileHits hits) {
    std::lock_guard lock(out_mu_);
    if (seq != emit_seq_) {
      pending_.emplace(seq, std::move(hits));
      return;
    }
    Append(hits);
    ++emit_seq_;
    for (auto it = pending_.begin(); it != pending_.end() && it->first == emit_seq_;
         it = pending_.erase(it)) {
      Append(it->second);
      ++emit_seq_;
    }
    window_cv_.notify_all();
  }

  void Append(const FileHits& hits) {
    result_.count += hits.count;
    if (result_.body.size() >= body_limit_) return;
    result_.body.append(hits.text, 0, body_limit_ - result_.body.size() + 1);
    if (result_.body.size() >= body_limit_) body_full_.store(true, std::memory_order_relaxed);
  }

  std::mutex walk_mu_;
  TreeWalker walker_;
  const WildcardPattern* include_;
  uint64_t next_seq_ = 0;
  bool walk_done_ = false;

  const size_t body_limit_;
  std::atomic<bool> body_full_{false};
  std::mutex out_mu_;
  std::condition_variable window_cv_;  // emit_seq_ moved on
  uint64_t emit_seq_ = 0;
  bool aborted_ = false;
  std::map<uint64_t, FileHits> pending_;
  GrepResult result_;
};

// What no walk of this call may enter: zumi's own folder, and with a sandbox
// its hidden paths.
std::vector<std::string> ExcludedPaths(const Workspace& ws, const sandbox::Policy* sandbox) {
  std::vector<std::string> out{ws.PrivateDir()};
  if (sandbox != nullptr) out.insert(out.end(), sandbox->hidden.begin(), sandbox->hidden.end());
  return out;
}

}  // namespace

Result<GrepResult> SearchTree(const TreeSearchRequest& request) {
  const std::string& pattern = request.pattern;
  const std::string& include = request.include;
  unsigned threads = request.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  // Each thread compiles its own copy: RE2's match cache is shared and locked.
  std::vector<std::shared_ptr<const LineSearcher>> searchers;
  for (unsigned i = 0; i < threads; ++i) {
    auto compiled = LineSearcher::Compile(pattern);
    if (compiled.err) return Result<GrepResult>::Fail(compiled.err);
    searchers.push_back(std::move(compiled.value));
  }
  std::unique_ptr<WildcardPattern> include_pattern;
  if (!include.empty()) include_pattern = std::make_unique<WildcardPattern>(include);

  TreeSearch search(request.root, request.excluded, include_pattern.get(), request.body_limit);
  std::vector<std::thread> helpers;
  std::vector<std::exception_ptr> failures(threads);
  for (unsigned i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back([&, i] {
        try {
          search.Work(*searchers[i]);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the work
    }
  }
  try {
    search.Work(*searchers[0]);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (auto& t : helpers) t.join();
  for (auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  return {search.Take(), {}};
}

Result<std::string> GlobHandler(const Workspace& ws, const util::Json& args,
                                const sandbox::Policy* sandbox) {
  auto pattern = GetStringArg(args, "pattern");
  if (pattern.err) return pattern;
  const std::optional<std::string> path = OptionalStringArg(args, "path");
  const std::string shown = path ? *path : ws.WorkDir();
  std::string root = ws.WorkDir();
  if (path) root = util::IsAbsPath(*path) ? *path : util::JoinPath(ws.WorkDir(), *path);

  if (ws.IsPrivate(root)) {
    return Result<std::string>::Fail("path '" + shown + "' is outside allowed directories");
  }
  if (sandbox != nullptr && util::IsAbsPath(root) && sandbox::Hides(*sandbox, root)) {
    return Result<std::string>::Fail(sandbox::HiddenRefusal(shown));
  }
  const WildcardPattern matcher(pattern.value);
  std::vector<std::string> found;
  if (matcher.valid()) {
    // states[d]: the pattern after the relative path of the folder at depth d
    // and a "/"; a folder after which nothing can match is not entered.
    std::vector<WildcardPattern::State> states{matcher.Start()};
    TreeWalker walker(root, ExcludedPaths(ws, sandbox));
    while (walker.Next()) {
      const size_t depth = walker.Depth();
      if (depth == 0) continue;  // the root itself is not a result
      WildcardPattern::State s = matcher.Feed(states[depth - 1], walker.Name());
      if (matcher.Accepts(s)) found.push_back(util::JoinPath(root, walker.Rel()));
      if (walker.Type() != EntryType::kDir) continue;
      s = matcher.Feed(s, "/");
      if (WildcardPattern::Dead(s)) {
        walker.SkipDir();
        continue;
      }
      states.resize(depth + 1);
      states[depth] = std::move(s);
    }
  }
  if (found.empty()) {
    return {"No files matched pattern '" + pattern.value + "' in " + shown, {}};
  }
  std::sort(found.begin(), found.end());
  std::string out =
      "Found " + std::to_string(found.size()) + " file(s) matching '" + pattern.value + "':\n";
  size_t listed = 0;
  for (; listed < found.size() && out.size() + found[listed].size() < kGlobLimit; ++listed) {
    out += found[listed];
    out += '\n';
  }
  if (listed < found.size()) out += "… " + std::to_string(found.size() - listed) + " más\n";
  return {std::move(out), {}};
}

Result<std::string> GrepHandler(const Workspace& ws, const util::Json& args,
                                const sandbox::Policy* sandbox) {
  auto pattern = GetStringArg(args, "pattern");
  if (pattern.err) return pattern;
  const std::optional<std::string> path = OptionalStringArg(args, "path");
  const std::string include = OptionalStringArg(args, "include").value_or("");

  std::string root = ws.WorkDir();
  if (path) {
    auto safe = ws.SafePath(*path);
    if (safe.err) return Result<std::string>::Fail(Wrap("grep: invalid path", safe.err));
    root = std::move(safe.value);
  }
  if (sandbox != nullptr && util::IsAbsPath(root) && sandbox::Hides(*sandbox, root)) {
    return Result<std::string>::Fail("grep: invalid path: " + sandbox::HiddenRefusal(*path));
  }
  auto result = SearchTree({.root = root,
                            .pattern = pattern.value,
                            .include = include,
                            .body_limit = kGrepLimit,
                            .excluded = ExcludedPaths(ws, sandbox)});
  if (result.err) return Result<std::string>::Fail(Wrap("grep: invalid regex", result.err));
  if (result.value.count == 0) {
    return {"No matches for '" + pattern.value + "' in " + root, {}};
  }
  std::string out =
      "Found " + std::to_string(result.value.count) + " match(es) for '" + pattern.value + "':\n\n";
  out += result.value.body;
  if (out.size() > kGrepLimit) {
    out.resize(kGrepLimit);
    out += "\n...(truncated at 50000 chars)";
  }
  return {std::move(out), {}};
}

}  // namespace zumi::tools
