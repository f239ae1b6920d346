#include "codesearch/code_index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "db/sqlite.h"
#include "codesearch/chunk_rank.h"
#include "codesearch/chunker.h"
#include "codesearch/ignore_rules.h"
#include "codesearch/stemmer.h"
#include "codesearch/words.h"
#include "util/walk.h"

namespace zumi::codesearch {
namespace {

// Bumped whenever what is stored or how it is cut changes: an index of
// another format is emptied and built again.
constexpr const char* kFormat = "4";

// How much of its score a chunk made only of string literals loses (a table
// of messages or words matches many questions by its words alone).
constexpr double kLiteralPenalty = 0.6;

// Candidates ranked by the search table before the chunks' weights and the
// files' limits apply.
constexpr size_t kCandidates = 200;

// Files whose modification is this recent when they are read may change
// again within the file system's clock tick without a new time: they are
// stored as unknown so that the next refresh reads them again.
constexpr int64_t kRacyNanos = 2'000'000'000;

// The search table. Its columns hold the tokens that the readers cut
// (stemmer.h), so its own tokenizer only splits them at spaces.
constexpr const char* kTermsTable =
    "chunk_terms USING fts5(path, defs, words, body, content='', tokenize='ascii')";

// A refresh commits at least this often.
constexpr auto kBatchTime = std::chrono::milliseconds(250);

// Pending work between the readers and the writer, in bytes of tokens.
constexpr size_t kMaxPendingBytes = 8 << 20;
constexpr size_t kEntryCost = 256;  // what a file costs beyond its tokens

struct FileEntry {
  std::string rel;
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds
};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool ReadAll(int fd, std::string& out, size_t limit) {
  out.clear();
  char buf[65536];
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
  return false;  // grew past the limit since it was listed
}

int64_t MtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A regular file's text up to kMaxFileBytes ("" for anything else); `st`
// receives its status when it could be opened.
std::string ReadSmallFile(const std::string& path, struct stat* st = nullptr) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return out;
  struct stat local {};
  if (st == nullptr) st = &local;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || !ReadAll(fd, out, kMaxFileBytes)) {
    out.clear();
  }
  ::close(fd);
  return out;
}

bool Stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

}  // namespace

// What a walk saw: the files to index, and what tells whether that list may
// have changed since (the folders, whose times change when an entry is added,
// removed or renamed, and the .gitignore files).
struct TreeShape {
  std::vector<FileEntry> dirs;  // every folder entered, the root as ""
  std::vector<FileEntry> ignore_files;
  std::vector<FileEntry> files;
};

namespace {

// Walks the tree: the files the index should cover, in walk order, each also
// given to `on_file` as it is found. Stops early (with a partial shape) when
// `stop` is set.
void ScanTree(const std::string& root, const std::string& excluded, const std::atomic<bool>* stop,
              const std::function<void(const FileEntry&)>& on_file, TreeShape& shape) {
  IgnoreRules rules;
  auto read_rules = [&](const std::string& dir_rel) {
    const std::string path = (dir_rel.empty() ? root : root + "/" + dir_rel) + "/.gitignore";
    struct stat st {};
    const std::string text = ReadSmallFile(path, &st);
    if (text.empty()) return;
    rules.AddFile(dir_rel, text);
    shape.ignore_files.push_back({path, static_cast<int64_t>(st.st_size), MtimeNanos(st)});
  };
  util::TreeWalker walker(root, excluded);
  while (walker.Next()) {
    if (Stopped(stop)) return;
    const util::EntryType type = walker.Type();
    if (walker.Depth() == 0) {
      struct stat st {};
      if (type != util::EntryType::kDir || ::stat(walker.Path().c_str(), &st) != 0) return;
      shape.dirs.push_back({"", 0, MtimeNanos(st)});
      read_rules("");
      continue;
    }
    const std::string_view name = walker.Name();
    if (type != util::EntryType::kDir && (type != util::EntryType::kFile || name == ".git")) {
      continue;
    }
    const bool is_dir = type == util::EntryType::kDir;
    if (is_dir && name == ".git") {
      walker.SkipDir();
      continue;
    }
    if (!rules.empty() && rules.Ignored(walker.Rel(), is_dir)) {
      if (is_dir) walker.SkipDir();
      continue;
    }
    struct stat st {};
    const auto& parent = walker.Parent();
    // Name() ends the walker's path, so it is terminated.
    const char* name_z = walker.Path().c_str() + (walker.Path().size() - name.size());
    const int r = parent ? ::fstatat(parent->fd(), name_z, &st, AT_SYMLINK_NOFOLLOW)
                         : ::lstat(walker.Path().c_str(), &st);
    if (is_dir) {
      shape.dirs.push_back({std::string(walker.Rel()), 0, r == 0 ? MtimeNanos(st) : -1});
      read_rules(std::string(walker.Rel()));
      continue;
    }
    if (r != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) continue;
    shape.files.push_back(
        {std::string(walker.Rel()), static_cast<int64_t>(st.st_size), MtimeNanos(st)});
    on_file(shape.files.back());
  }
}

// Whether the walk that made `shape` would find the same files now (their
// times and sizes aside).
bool ShapeUnchanged(const std::string& root, const TreeShape& shape) {
  struct stat st {};
  for (const FileEntry& d : shape.dirs) {
    const std::string path = d.rel.empty() ? root : root + "/" + d.rel;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || MtimeNanos(st) != d.mtime) {
      return false;
    }
  }
  for (const FileEntry& f : shape.ignore_files) {
    if (::stat(f.rel.c_str(), &st) != 0 || st.st_size != f.size || MtimeNanos(st) != f.mtime) {
      return false;
    }
  }
  return true;
}

// Stats files named relative to a root, keeping the folder of the last one
// open: one path lookup per run of files of a folder rather than one per
// file.
class FolderStats {
 public:
  explicit FolderStats(const std::string& root) : root_(root) {}
  ~FolderStats() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }
  FolderStats(const FolderStats&) = delete;
  FolderStats& operator=(const FolderStats&) = delete;

  // `rel`'s own status (a link is not followed) in `st`; false when it
  // cannot be read.
  bool Stat(const std::string& rel, struct stat& st) {
    const size_t slash = rel.rfind('/');
    const std::string_view dir =
        slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
    if (!opened_ || dir != open_dir_) {
      if (dir_fd_ >= 0) ::close(dir_fd_);
      const std::string path = dir.empty() ? root_ : root_ + "/" + std::string(dir);
      dir_fd_ = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      open_dir_ = std::string(dir);
      opened_ = true;
    }
    const char* name = rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    return dir_fd_ >= 0 && ::fstatat(dir_fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  const std::string& root_;
  int dir_fd_ = -1;
  std::string open_dir_;
  bool opened_ = false;
};

// The shape's files as they are now; those that are gone or no longer fit
// are left out.
std::vector<FileEntry> Restat(const std::string& root, const TreeShape& shape) {
  std::vector<FileEntry> files;
  files.reserve(shape.files.size());
  FolderStats stats(root);
  for (const FileEntry& f : shape.files) {
    struct stat st {};
    if (!stats.Stat(f.rel, st) || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) continue;
    files.push_back({f.rel, static_cast<int64_t>(st.st_size), MtimeNanos(st)});
  }
  return files;
}

// Whether every file of `files` still has its recorded size and time.
bool FilesUnchanged(const std::string& root, const std::vector<FileEntry>& files) {
  FolderStats stats(root);
  for (const FileEntry& f : files) {
    struct stat st {};
    if (!stats.Stat(f.rel, st) || !S_ISREG(st.st_mode) || st.st_size != f.size ||
        MtimeNanos(st) != f.mtime) {
      return false;
    }
  }
  return true;
}

// One file read, cut and tokenized, ready for the writer.
struct PreparedChunk {
  ChunkSpan span;
  std::string defs, words, body;  // tokens
  double weight = 1;
};
struct PreparedFile {
  size_t index = 0;  // into the list of files to read
  bool readable = false;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string path_words;  // tokens
  std::vector<PreparedChunk> chunks;
  size_t bytes = 0;  // of tokens, for the bound on pending work
};

void PrepareFile(const std::string& root, const FileEntry& entry, Stemmer& stemmer,
                 std::string& text, PreparedFile& out) {
  const std::string path = root + "/" + entry.rel;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAll(fd, text, kMaxFileBytes);
  ::close(fd);
  if (!ok) return;
  out.readable = true;
  out.size = static_cast<int64_t>(st.st_size);
  out.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const std::string_view head = std::string_view(text).substr(0, kBinaryProbeBytes);
  if (head.find('\0') != std::string_view::npos) return;  // binary: listed, never searched
  stemmer.AppendTokens(PathWords(entry.rel), out.path_words);
  out.bytes = out.path_words.size();
  for (const ChunkSpan& span : SplitIntoChunks(text)) {
    const std::string_view body = std::string_view(text).substr(span.begin, span.end - span.begin);
    PreparedChunk& c = out.chunks.emplace_back();
    c.span = span;
    c.weight = 1.0 - kLiteralPenalty * LiteralShare(body);
    stemmer.AppendTokens(DefinedNames(body), c.defs);
    stemmer.AppendTokens(IdentifierWords(body), c.words);
    stemmer.AppendTokens(body, c.body);
    out.bytes += c.defs.size() + c.words.size() + c.body.size();
  }
}

// Readers take files in order and hand them to the one writer in that order;
// the text waiting for the writer is bounded.
class Pipeline {
 public:
  Pipeline(const std::string& root, const std::vector<FileEntry>& files)
      : root_(root), files_(files) {}

  void Read(Stemmer& stemmer) {
    std::string text;
    while (true) {
      size_t index;
      {
        std::unique_lock lock(mu_);
        room_cv_.wait(lock, [&] { return stop_ || pending_bytes_ < kMaxPendingBytes; });
        if (stop_ || next_ >= files_.size()) return;
        index = next_++;
      }
      PreparedFile file;
      file.index = index;
      PrepareFile(root_, files_[index], stemmer, text, file);
      std::lock_guard lock(mu_);
      pending_bytes_ += file.bytes + kEntryCost;
      ready_.push_back(std::move(file));
      ready_cv_.notify_all();
    }
  }

  // The next file in order; false when all are taken or the pipeline stopped.
  bool Take(PreparedFile& out) {
    std::unique_lock lock(mu_);
    if (taken_ >= files_.size()) return false;
    auto found = ready_.end();
    ready_cv_.wait(lock, [&] {
      found = std::find_if(ready_.begin(), ready_.end(),
                           [&](const PreparedFile& f) { return f.index == taken_; });
      return stop_ || found != ready_.end();
    });
    if (stop_) return false;
    out = std::move(*found);
    ready_.erase(found);
    ++taken_;
    pending_bytes_ -= out.bytes + kEntryCost;
    room_cv_.notify_all();
    return true;
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    room_cv_.notify_all();
    ready_cv_.notify_all();
  }

 private:
  const std::string& root_;
  const std::vector<FileEntry>& files_;
  std::mutex mu_;
  std::condition_variable room_cv_, ready_cv_;
  size_t next_ = 0, taken_ = 0, pending_bytes_ = 0;
  bool stop_ = false;
  std::deque<PreparedFile> ready_;
};

// The match expression (any term) and the concept of each of its terms,
// for chunk_rank.
std::string MatchExpression(const std::vector<std::vector<std::string>>& concepts,
                            std::string& groups) {
  std::string out;
  for (size_t g = 0; g < concepts.size(); ++g) {
    for (const auto& t : concepts[g]) {
      if (!out.empty()) out += " OR ";
      out += '"';
      for (char c : t) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
      if (!groups.empty()) groups += ' ';
      groups += std::to_string(g);
    }
  }
  return out;
}

// Lines first..last (from 1) of `text`.
std::string Lines(std::string_view text, int first, int last) {
  size_t pos = 0;
  for (int line = 1; line < first && pos < text.size(); ++line) {
    const size_t nl = text.find('\n', pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  size_t end = pos;
  for (int line = first; line <= last && end < text.size(); ++line) {
    const size_t nl = text.find('\n', end);
    end = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return std::string(text.substr(pos, end - pos));
}

}  // namespace

CodeIndex::CodeIndex(std::unique_ptr<db::Connection> conn, std::string root, std::string excluded)
    : conn_(std::move(conn)), root_(std::move(root)), excluded_(std::move(excluded)) {}

CodeIndex::~CodeIndex() {
  stemmer_.reset();  // before the connection it borrows from
  if (conn_) conn_->Close();
}

Error CodeIndex::Failed(Error err) {
  last_failure_ = conn_ ? sqlite3_errcode(conn_->raw()) & 0xff : SQLITE_CANTOPEN;
  return err;
}

Result<std::unique_ptr<CodeIndex>> CodeIndex::Open(const std::string& db_path,
                                                   const std::string& root,
                                                   const std::string& excluded) {
  using R = Result<std::unique_ptr<CodeIndex>>;
  auto conn = db::Connection::Open(db_path);
  if (conn.err) return R::Fail(conn.err);
  std::unique_ptr<CodeIndex> index(new CodeIndex(std::move(conn.value), root, excluded));
  if (Error err = index->Prepare()) {
    R r = R::Fail(err);
    r.value = std::move(index);  // for its failure code
    return r;
  }
  return {std::move(index), {}};
}

Error CodeIndex::Prepare() {
  // The index is a cache: a crash may cost it, never the user's data, so it
  // is written without waiting for the disk.
  if (Error err = conn_->Exec("PRAGMA busy_timeout=30000; PRAGMA synchronous=OFF;"
                              "PRAGMA cache_size=-8000; PRAGMA foreign_keys=OFF;"
                              "PRAGMA journal_mode=WAL;")) {
    return Failed(err);
  }
  stemmer_ = Stemmer::Create(conn_->raw());
  if (!stemmer_ || !RegisterChunkRank(conn_->raw())) {
    return Failed(Error(ErrorKind::kOther, "SQLite lacks FTS5"));
  }
  if (Error err = conn_->Exec(
          "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
          "CREATE TABLE IF NOT EXISTS files(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE,"
          " size INTEGER NOT NULL, mtime INTEGER NOT NULL);"
          "CREATE TABLE IF NOT EXISTS chunks(id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL,"
          " first_line INTEGER NOT NULL, last_line INTEGER NOT NULL, weight REAL NOT NULL);"
          "CREATE INDEX IF NOT EXISTS chunks_by_file ON chunks(file_id);"
          "CREATE VIRTUAL TABLE IF NOT EXISTS " +
          std::string(kTermsTable))) {
    return Failed(err);
  }
  auto st = conn_->Prepare("SELECT key, value FROM meta");
  if (st.err) return Failed(st.err);
  std::string format, root;
  while (true) {
    auto row = st.value.Step();
    if (row.err) return Failed(row.err);
    if (!row.value) break;
    const std::string key = st.value.Text(0);
    if (key == "format") format = st.value.Text(1);
    if (key == "root") root = st.value.Text(1);
  }
  st.value = db::Statement();
  if (format == kFormat && root == root_) return {};
  return Rebuild();
}

Error CodeIndex::Rebuild() {
  Error err = conn_->Exec(
      "BEGIN IMMEDIATE; DELETE FROM meta; DROP TABLE files; DROP TABLE chunks;"
      "DROP TABLE chunk_terms;"
      "CREATE TABLE files(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE,"
      " size INTEGER NOT NULL, mtime INTEGER NOT NULL);"
      "CREATE TABLE chunks(id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL,"
      " first_line INTEGER NOT NULL, last_line INTEGER NOT NULL, weight REAL NOT NULL);"
      "CREATE INDEX chunks_by_file ON chunks(file_id);"
      "CREATE VIRTUAL TABLE " +
      std::string(kTermsTable));
  if (!err)
    err =
        conn_->Run("INSERT INTO meta(key, value) VALUES('format', ?), ('root', ?)", kFormat, root_);
  if (!err) err = conn_->Run("INSERT INTO meta(key, value) VALUES('dead', '0')");
  if (!err) err = conn_->Exec("COMMIT");
  if (err) {
    Failed(err);
    if (conn_->InTransaction()) conn_->Exec("ROLLBACK");
  }
  return err;
}

Error CodeIndex::LoadKnown() {
  auto version = conn_->Prepare("PRAGMA data_version");
  if (version.err) return version.err;
  auto vrow = version.value.Step();
  if (vrow.err) return vrow.err;
  const int64_t now = version.value.Int64(0);
  version.value = db::Statement();
  if (now == known_version_) return {};
  known_.clear();
  auto st = conn_->Prepare("SELECT id, path, size, mtime FROM files");
  if (st.err) return st.err;
  while (true) {
    auto row = st.value.Step();
    if (row.err) return row.err;
    if (!row.value) break;
    known_.emplace(st.value.Text(1),
                   Known{st.value.Int64(0), st.value.Int64(2), st.value.Int64(3), false});
  }
  st.value = db::Statement();
  auto counts = conn_->Prepare(
      "SELECT (SELECT CAST(value AS INTEGER) FROM meta WHERE key='dead'),"
      " (SELECT count(*) FROM chunks)");
  if (counts.err) return counts.err;
  auto row = counts.value.Step();
  if (row.err) return row.err;
  dead_ = counts.value.Int64(0);
  live_ = counts.value.Int64(1);
  known_version_ = now;
  return {};
}

void IndexProgress::Found(const std::string& rel) {
  std::lock_guard lock(mu_);
  found_.push_back(rel);
}

std::shared_ptr<const std::vector<std::string>> IndexProgress::WaitPending(
    std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  listed_cv_.wait_until(lock, deadline, [&] { return pending_ != nullptr; });
  if (pending_) return pending_;
  return std::make_shared<const std::vector<std::string>>(found_);
}

void IndexProgress::Start(std::vector<std::string> pending, size_t tree_files) {
  std::lock_guard lock(mu_);
  found_.clear();
  found_.shrink_to_fit();
  committed_ = 0;
  tree_files_ = tree_files;
  pending_ = std::make_shared<const std::vector<std::string>>(std::move(pending));
  listed_cv_.notify_all();
}

int IndexProgress::Percent() const {
  auto pending = Pending();
  const size_t total = tree_files_.load();
  if (!pending || total == 0) return pending ? 100 : 0;
  const size_t done = total - pending->size() + std::min(Committed(), pending->size());
  return static_cast<int>(done * 100 / total);
}

Result<RefreshStats> CodeIndex::Refresh(const RefreshControl& control) {
  using R = Result<RefreshStats>;
  const auto stopped = [&] { return R::Fail(Error(ErrorKind::kCancelled, "indexing stopped")); };
  RefreshStats stats;
  const int64_t scan_start = NowNanos();
  auto& known = known_;
  const int64_t version_before = known_version_;
  if (Error err = LoadKnown()) return R::Fail(Failed(err));
  auto changed = [&](const FileEntry& f) {
    auto it = known.find(f.rel);
    return it == known.end() || it->second.size != f.size || it->second.mtime != f.mtime;
  };
  const bool same_shape = shape_ && ShapeUnchanged(root_, *shape_);
  // The index matched the shape's files at the last refresh and nobody has
  // written it since: unless a file's size or time moved there is nothing
  // to do, and the files' stats tell without comparing them to the index.
  if (same_shape && settled_ && known_version_ == version_before &&
      FilesUnchanged(root_, shape_->files)) {
    stats.files = shape_->files.size();
    stats.created = known.empty();
    if (control.progress != nullptr) control.progress->Start({}, stats.files);
    return {stats, {}};
  }
  settled_ = false;
  std::vector<FileEntry> tree;
  if (same_shape) {
    tree = Restat(root_, *shape_);
  } else {
    shape_.reset();
    auto shape = std::make_unique<TreeShape>();
    // The walk of a big tree takes a while: a search meanwhile reads the
    // files to index that it has found so far.
    ScanTree(
        root_, excluded_, control.stop,
        [&](const FileEntry& f) {
          if (control.progress != nullptr && changed(f)) control.progress->Found(f.rel);
        },
        *shape);
    if (Stopped(control.stop)) return stopped();
    ++walks_;
    tree = shape->files;
    // A folder changed within the clock's tick may change again without a
    // new time: such a shape cannot vouch for the next refresh.
    bool racy = false;
    for (const FileEntry& d : shape->dirs) racy = racy || scan_start - d.mtime < kRacyNanos;
    for (const FileEntry& f : shape->ignore_files) {
      racy = racy || scan_start - f.mtime < kRacyNanos;
    }
    if (!racy) shape_ = std::move(shape);
  }

  std::vector<FileEntry> to_read;
  for (auto& [path, k] : known) k.seen = false;
  stats.created = known.empty();
  // Chunks of changed files stay in the search table (it keeps no text to
  // delete them by); once they outnumber the live ones, start afresh.
  if (dead_ > 1000 && dead_ > live_) {
    if (Error err = Rebuild()) return R::Fail(err);
    known.clear();
    dead_ = live_ = 0;
  }
  for (const FileEntry& f : tree) {
    auto it = known.find(f.rel);
    if (it != known.end()) it->second.seen = true;
    if (changed(f)) to_read.push_back(f);
  }
  std::vector<int64_t> vanished;
  for (const auto& [path, k] : known) {
    if (!k.seen) vanished.push_back(k.id);
  }
  stats.files = tree.size();
  if (control.progress != nullptr) {
    std::vector<std::string> pending;
    pending.reserve(to_read.size());
    for (const FileEntry& f : to_read) pending.push_back(f.rel);
    control.progress->Start(std::move(pending), tree.size());
  }
  if (to_read.empty() && vanished.empty()) {
    // The index matches the tree: the next refresh may check the files
    // against these stats alone.
    if (shape_ && tree.size() == shape_->files.size()) {
      shape_->files = std::move(tree);
      settled_ = true;
    }
    return {stats, {}};
  }
  // Whatever happens now, the table is read afresh next time.
  known_version_ = -1;

  // A file is dropped by its path, not by what was known before the first
  // transaction: another process may have indexed it meanwhile.
  auto drop_path = [&](const std::string& rel) -> Error {
    auto id = conn_->Prepare("SELECT id FROM files WHERE path=?");
    if (id.err) return id.err;
    id.value.Bind(rel);
    auto row = id.value.Step();
    if (row.err) return row.err;
    if (!row.value) return {};
    const int64_t file_id = id.value.Int64(0);
    id.value = db::Statement();
    if (Error err = conn_->Run("DELETE FROM chunks WHERE file_id=?", file_id)) return err;
    dead_ += conn_->Changes();
    return conn_->Run("DELETE FROM files WHERE id=?", file_id);
  };
  auto write_file = [&](const PreparedFile& file) -> Error {
    const FileEntry& entry = to_read[file.index];
    if (Error err = drop_path(entry.rel)) return err;
    if (!file.readable) return {};  // vanished or unreadable: listed again next time
    ++stats.indexed;
    const int64_t mtime = scan_start - file.mtime < kRacyNanos ? -1 : file.mtime;
    if (Error err = conn_->Run("INSERT INTO files(path, size, mtime) VALUES(?, ?, ?)", entry.rel,
                               file.size, mtime)) {
      return err;
    }
    const int64_t file_id = sqlite3_last_insert_rowid(conn_->raw());
    for (const PreparedChunk& c : file.chunks) {
      if (Error err = conn_->Run("INSERT INTO chunks(file_id, first_line, last_line, weight)"
                                 " VALUES(?, ?, ?, ?)",
                                 file_id, c.span.first_line, c.span.last_line, c.weight)) {
        return err;
      }
      const int64_t chunk_id = sqlite3_last_insert_rowid(conn_->raw());
      if (Error err = conn_->Run(
              "INSERT INTO chunk_terms(rowid, path, defs, words, body) VALUES(?, ?, ?, ?, ?)",
              chunk_id, file.path_words, c.defs, c.words, c.body)) {
        return err;
      }
    }
    return {};
  };

  Pipeline pipeline(root_, to_read);
  std::vector<std::unique_ptr<Stemmer>> stemmers;
  for (unsigned i = 0; i < std::max(1u, control.threads); ++i) {
    stemmers.push_back(Stemmer::Create(conn_->raw()));
    if (!stemmers.back())
      return R::Fail(Failed(Error(ErrorKind::kOther, "SQLite lacks FTS5's stemmer")));
  }
  std::vector<std::thread> readers;
  for (auto& stemmer : stemmers) {
    readers.emplace_back([&pipeline, &stemmer] { pipeline.Read(*stemmer); });
  }
  auto finish = [&] {
    pipeline.Stop();
    for (auto& t : readers) t.join();
  };

  // Short transactions: a search on another connection reads what is
  // committed, and another process's refresh waits a moment, not the whole
  // build.
  Error failure;
  size_t committed = 0;
  bool more = true;
  PreparedFile file;
  while (more && !failure && !Stopped(control.stop)) {
    if ((failure = conn_->Exec("BEGIN IMMEDIATE"))) break;
    for (int64_t id : vanished) {
      if ((failure = conn_->Run("DELETE FROM chunks WHERE file_id=?", id))) break;
      dead_ += conn_->Changes();
      if ((failure = conn_->Run("DELETE FROM files WHERE id=?", id))) break;
      ++stats.removed;
    }
    vanished.clear();
    const auto batch_start = std::chrono::steady_clock::now();
    size_t batch = 0;
    while (!failure && batch < std::max<size_t>(1, control.batch_files) &&
           std::chrono::steady_clock::now() - batch_start < kBatchTime) {
      if (Stopped(control.stop) || !pipeline.Take(file)) {
        more = false;
        break;
      }
      failure = write_file(file);
      ++batch;
    }
    if (!failure) {
      failure = conn_->Run("UPDATE meta SET value=? WHERE key='dead'", std::to_string(dead_));
    }
    if (!failure) failure = conn_->Exec("COMMIT");
    if (failure) break;
    committed += batch;
    if (control.progress != nullptr) control.progress->committed_ = committed;
    if (control.after_commit) control.after_commit();
  }
  finish();
  if (failure) {
    Failed(failure);
    if (conn_->InTransaction()) conn_->Exec("ROLLBACK");
    return R::Fail(failure);
  }
  if (committed < to_read.size()) return stopped();
  return {stats, {}};
}

Result<std::vector<CodeHit>> CodeIndex::Search(
    const std::vector<std::vector<std::string>>& concepts, size_t limit, size_t per_file) {
  using R = Result<std::vector<CodeHit>>;
  std::vector<CodeHit> hits;
  if (concepts.empty() || limit == 0) return {hits, {}};
  // The terms as the table stores them; two words with one stem are one.
  std::vector<std::vector<std::string>> stemmed;
  std::vector<std::string> seen;
  for (const auto& concept_terms : concepts) {
    std::vector<std::string> group;
    for (const auto& term : concept_terms) {
      for (auto& token : stemmer_->Tokens(term)) {
        if (std::find(seen.begin(), seen.end(), token) != seen.end()) continue;
        seen.push_back(token);
        group.push_back(std::move(token));
      }
    }
    if (!group.empty()) stemmed.push_back(std::move(group));
  }
  if (stemmed.empty()) return {hits, {}};
  std::string groups;
  const std::string match = MatchExpression(stemmed, groups);
  struct Candidate {
    std::string path;
    int first, last;
    double score;
  };
  std::vector<Candidate> candidates;
  // The best chunks by their words; chunks of changed files are skipped, so
  // ask for more until enough live ones are found or there are no more.
  const size_t want = std::max(kCandidates, limit);
  for (size_t offset = 0;; offset += want) {
    size_t rows = 0;
    auto st = conn_->Prepare(
        "SELECT rowid, chunk_rank(chunk_terms, ?) AS score FROM chunk_terms"
        " WHERE chunk_terms MATCH ? ORDER BY score DESC LIMIT ? OFFSET ?");
    if (st.err) return R::Fail(Failed(st.err));
    if (Error err = st.value.Bind(groups, match, static_cast<int64_t>(want),
                                  static_cast<int64_t>(offset))) {
      return R::Fail(Failed(err));
    }
    while (true) {
      auto row = st.value.Step();
      if (row.err) return R::Fail(Failed(row.err));
      if (!row.value) break;
      ++rows;
      auto chunk = conn_->Prepare(
          "SELECT f.path, c.first_line, c.last_line, c.weight FROM chunks c JOIN files f"
          " ON f.id = c.file_id WHERE c.id = ?");
      if (chunk.err) return R::Fail(Failed(chunk.err));
      chunk.value.Bind(st.value.Int64(0));
      auto found = chunk.value.Step();
      if (found.err) return R::Fail(Failed(found.err));
      if (!found.value) continue;  // a chunk of a changed file
      candidates.push_back({chunk.value.Text(0), static_cast<int>(chunk.value.Int64(1)),
                            static_cast<int>(chunk.value.Int64(2)),
                            st.value.Double(1) * chunk.value.Double(3)});
    }
    if (candidates.size() >= want || rows < want) break;
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::unordered_map<std::string, size_t> per_path;
  std::unordered_map<std::string, std::string> texts;
  for (Candidate& c : candidates) {
    if (hits.size() >= limit) break;
    if (++per_path[c.path] > per_file) continue;
    auto text = texts.find(c.path);
    if (text == texts.end()) {
      text = texts.emplace(c.path, ReadSmallFile(root_ + "/" + c.path)).first;
    }
    CodeHit hit{std::move(c.path), c.first, c.last, Lines(text->second, c.first, c.last)};
    if (hit.text.empty()) continue;  // vanished since the refresh
    hits.push_back(std::move(hit));
  }
  return {hits, {}};
}

}  // namespace zumi::codesearch
