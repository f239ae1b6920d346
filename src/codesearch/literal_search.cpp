/*
 * Answers a query by reading files directly, lowering their ASCII letters and looking for each
 * concept group's terms as plain substrings. A first pass stops at the deadline. For each file it
 * keeps only its position in the list, how many groups matched and the earliest matching byte. A
 * stable sort ranks files by that count, and the list is cut to the limit. A second pass rereads
 * the kept files and cuts the lines around that byte into a CodeHit.
 */
#include "codesearch/literal_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace zumi::codesearch {
namespace {

// Lines shown before and after the matching line.
constexpr int kContext = 3;

// Returns true only for a regular file within kMaxFileBytes. O_NOFOLLOW refuses a final symbolic
// link, and O_NONBLOCK keeps open from waiting on a FIFO, which S_ISREG then turns away. A read
// error or an early end keeps the bytes read so far.
bool ReadFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileBytes;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return ok;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Match {
  size_t file;  // into the files given
  int concepts = 0;
  size_t first = std::string_view::npos;  // byte of the earliest term found
};

}  // namespace

std::vector<CodeHit> LiteralSearch(const LiteralQuery& query, size_t* scanned) {
  const std::string& root = query.root;
  const std::vector<std::string>& files = query.files;
  const std::vector<std::vector<std::string>>& concepts = query.concepts;
  const size_t begin = query.begin;
  const size_t limit = query.limit;
  const auto deadline = query.deadline;
  std::vector<CodeHit> hits;
  size_t read = 0;
  std::vector<Match> matches;
  std::string text, lower;
  // Every file up to the deadline is scored, because limit caps the answers and not the files
  // read; a zero limit reads none.
  for (size_t i = begin; i < files.size() && limit > 0; ++i) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    ++read;
    if (!ReadFile(root + "/" + files[i], text)) continue;
    if (std::string_view(text).substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) {
      continue;
    }
    lower.resize(text.size());
    std::transform(text.begin(), text.end(), lower.begin(), Lower);
    Match m{i};
    for (const auto& group : concepts) {
      bool found = false;
      for (const std::string& term : group) {
        // Terms must already be lowercase to match. For example, terms found at bytes 120 and 40
        // in two groups give concepts 2 and first 40.
        const size_t at = lower.find(term);
        if (at == std::string::npos) continue;
        found = true;
        m.first = std::min(m.first, at);
      }
      m.concepts += found ? 1 : 0;
    }
    if (m.concepts > 0) matches.push_back(m);
  }
  if (scanned != nullptr) *scanned = read;
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.concepts > b.concepts; });
  if (matches.size() > limit) matches.resize(limit);
  for (const Match& m : matches) {
    // A file that shrank below the matched byte since the first pass is dropped.
    if (!ReadFile(root + "/" + files[m.file], text) || m.first >= text.size()) continue;
    const std::string_view all(text);
    const int line = 1 + static_cast<int>(std::count(all.begin(), all.begin() + m.first, '\n'));
    CodeHit hit;
    hit.path = files[m.file];
    hit.first_line = std::max(1, line - kContext);
    hit.last_line = line + kContext;
    size_t pos = 0;
    for (int l = 1; l < hit.first_line; ++l) pos = all.find('\n', pos) + 1;
    size_t end = pos;
    int last = hit.first_line - 1;
    while (end < all.size() && last < hit.last_line) {
      const size_t nl = all.find('\n', end);
      end = nl == std::string_view::npos ? all.size() : nl + 1;
      ++last;
    }
    hit.last_line = last;
    hit.text = std::string(all.substr(pos, end - pos));
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace zumi::codesearch
