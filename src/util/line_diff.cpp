/*
 * Computes line-by-line differences between two texts and renders them as unified diff text.
 * DiffLines sets aside the common leading and trailing lines and runs a Myers shortest-edit search
 * on the rest. If that search would pass kMaxDiffEdits edits, it falls back to removing every
 * middle line and then adding every new one. UnifiedDiff splits a final line that differs only in
 * its line break and groups changes, with context lines around them, into @@ hunks. DiffLine
 * numbers count from 1 in the whole text, with 0 for a side the line is not on.
 */
#include "util/line_diff.h"

#include <fmt/format.h>

#include <algorithm>

namespace zumi::util {
namespace {

// A final "\n" ends the last line rather than starting an empty one: "a\nb\n" and "a\nb" both give
// [a, b], "\n" gives one empty line, and empty text gives none. The break is never part of a line,
// so UnifiedDiff tracks it separately.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

using Lines = std::vector<std::string_view>;

// The lines [lo, hi) of one side.
struct Window {
  const Lines& lines;
  size_t lo;
  size_t hi;
};

// Myers' greedy forward search over the old window and the new one,
// appending the edit script to `out`; false when it needs more than
// kMaxDiffEdits edits.
bool Myers(const Window& old_lines, const Window& new_lines, std::vector<DiffLine>& out) {
  const Lines& a = old_lines.lines;
  const Lines& b = new_lines.lines;
  const size_t lo_a = old_lines.lo, hi_a = old_lines.hi;
  const size_t lo_b = new_lines.lo, hi_b = new_lines.hi;
  const long n = static_cast<long>(hi_a - lo_a), m = static_cast<long>(hi_b - lo_b);
  const long max = std::min<long>(n + m, static_cast<long>(kMaxDiffEdits));
  // v holds, for each diagonal k = x - y, the furthest x reached. The offset max + 1 keeps k - 1
  // and k + 1 in range, and v at k = 1 starting at 0 makes round 0 begin at (0, 0).
  std::vector<long> v(static_cast<size_t>(2 * max + 3), 0);
  auto at = [&](long k) -> long& { return v[static_cast<size_t>(k + max + 1)]; };
  std::vector<std::vector<long>> trace;  // trace[d][k + d]: the furthest x after round d
  for (long d = 0; d <= max; ++d) {
    for (long k = -d; k <= d; k += 2) {
      // Reach diagonal k by a step down from k + 1 (taking a new line, x unchanged) or a step
      // right from k - 1 (dropping an old line, x + 1), whichever lands further; the edges -d and
      // d have only one neighbour. Equal lines are then followed at no cost.
      long x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      long y = x - k;
      while (x < n && y < m && a[lo_a + x] == b[lo_b + y]) ++x, ++y;
      at(k) = x;
      // Both ends reached after d edits. For old [x] and new [y] this happens at d = 2 on k = 0,
      // and the walk back yields added y and then removed x.
      if (x >= n && y >= m) {
        trace.emplace_back(v.begin() + (max + 1 - d), v.begin() + (max + 2 + d));
        // Walk back from (n, m), collecting the script in reverse.
        std::vector<DiffLine> rev;
        long cx = n, cy = m;
        for (long e = d; e > 0; --e) {
          const auto& prev = trace[static_cast<size_t>(e - 1)];
          auto pv = [&](long kk) { return prev[static_cast<size_t>(kk + e - 1)]; };
          const long ck = cx - cy;
          // Replaying the forward choice on round e - 1's values tells which neighbouring diagonal
          // the path came from. The equal lines after that point are emitted as same before the
          // one edit.
          const long pk = (ck == -e || (ck != e && pv(ck - 1) < pv(ck + 1))) ? ck + 1 : ck - 1;
          const long px = pv(pk), py = px - pk;
          while (cx > px && cy > py) {
            --cx, --cy;
            rev.push_back({DiffLine::kSame, std::string(a[lo_a + cx]), 0, 0});
            // Numbers are set after the push, replacing the zeros in the initializer; they count
            // from 1 in the whole text, hence lo + index + 1.
            rev.back().old_line = lo_a + cx + 1;
            rev.back().new_line = lo_b + cy + 1;
          }
          if (cx == px) {
            --cy;
            rev.push_back({DiffLine::kAdded, std::string(b[lo_b + cy]), 0, lo_b + cy + 1});
          } else {
            --cx;
            rev.push_back({DiffLine::kRemoved, std::string(a[lo_a + cx]), lo_a + cx + 1, 0});
          }
        }
        while (cx > 0 && cy > 0) {
          --cx, --cy;
          rev.push_back({DiffLine::kSame, std::string(a[lo_a + cx]), lo_a + cx + 1, lo_b + cy + 1});
        }
        // Removals before additions within each run of changes.
        std::reverse(rev.begin(), rev.end());
        // Within each run of changed lines, stable_partition moves removals ahead of additions and
        // keeps each group's own order. A same line ends a run, and the j == i case steps past it.
        for (size_t i = 0; i < rev.size();) {
          size_t j = i;
          while (j < rev.size() && rev[j].kind != DiffLine::kSame) ++j;
          std::stable_partition(rev.begin() + static_cast<long>(i),
                                rev.begin() + static_cast<long>(j),
                                [](const DiffLine& l) { return l.kind == DiffLine::kRemoved; });
          i = j == i ? i + 1 : j;
        }
        out.insert(out.end(), rev.begin(), rev.end());
        return true;
      }
    }
    trace.emplace_back(v.begin() + (max + 1 - d), v.begin() + (max + 2 + d));
  }
  return false;
}

}  // namespace

std::vector<DiffLine> DiffLines(std::string_view before, std::string_view after) {
  const Lines a = SplitLines(before), b = SplitLines(after);
  std::vector<DiffLine> out;
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) {
    out.push_back({DiffLine::kSame, std::string(a[head]), head + 1, head + 1});
    ++head;
  }
  size_t tail = 0;
  // The bound keeps the suffix from reaching into the prefix. For old [p, p] and new [p], the head
  // takes one p and the tail none, which leaves one removed p.
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  const size_t end_a = a.size() - tail, end_b = b.size() - tail;
  // Myers appends after the head lines already in out. When it gives up, the middle becomes a
  // longer script: every old line removed, then every new line added.
  if (!Myers({.lines = a, .lo = head, .hi = end_a}, {.lines = b, .lo = head, .hi = end_b}, out)) {
    for (size_t i = head; i < end_a; ++i)
      out.push_back({DiffLine::kRemoved, std::string(a[i]), i + 1, 0});
    for (size_t i = head; i < end_b; ++i)
      out.push_back({DiffLine::kAdded, std::string(b[i]), 0, i + 1});
  }
  for (size_t i = 0; i < tail; ++i) {
    out.push_back({DiffLine::kSame, std::string(a[end_a + i]), end_a + i + 1, end_b + i + 1});
  }
  return out;
}

std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view old_name,
                        std::string_view new_name, size_t context) {
  if (before == after) return "";
  const std::vector<DiffLine> lines = DiffLines(before, after);
  const size_t old_count = SplitLines(before).size(), new_count = SplitLines(after).size();
  const bool old_open = !before.empty() && before.back() != '\n';
  const bool new_open = !after.empty() && after.back() != '\n';

  // The last lines differ only in their line break: show them as changed.
  std::vector<DiffLine> all = lines;
  // Only when exactly one side ends without a break does the last same pair, numbered old_count
  // and new_count, become a removal and an addition of the same text. For "a\nb" against "a\nb\n",
  // b becomes -b and +b, and -b later gets the no-newline marker.
  if (old_open != new_open) {
    for (size_t i = all.size(); i-- > 0;) {
      if (all[i].kind == DiffLine::kSame && all[i].old_line == old_count &&
          all[i].new_line == new_count) {
        DiffLine removed{DiffLine::kRemoved, all[i].text, all[i].old_line, 0};
        DiffLine added{DiffLine::kAdded, all[i].text, 0, all[i].new_line};
        all[i] = removed;
        all.insert(all.begin() + static_cast<long>(i) + 1, added);
        break;
      }
    }
  }

  std::string out = fmt::format("--- {}\n+++ {}\n", old_name, new_name);
  size_t i = 0;
  while (i < all.size()) {
    // The next change, and the hunk around it and the changes close to it.
    while (i < all.size() && all[i].kind == DiffLine::kSame) ++i;
    if (i == all.size()) break;
    size_t start = i >= context ? i - context : 0;
    size_t end = i;
    // end is one past the latest change. A run of more than 2 * context same lines ends the hunk;
    // with context 3, six same lines between two changes keep them in one hunk, and seven split
    // them.
    for (size_t j = i; j < all.size(); ++j) {
      if (all[j].kind != DiffLine::kSame) {
        end = j + 1;
      } else if (j - end + 1 > 2 * context) {
        break;
      }
    }
    const size_t stop = std::min(all.size(), end + context);
    size_t old_start = 0, new_start = 0, old_n = 0, new_n = 0;
    // The hunk's starts: the first line of each side in it, or the line
    // before when a side has none.
    size_t old_before = 0, new_before = 0;
    // The last line number each side has before the hunk. A side with no line inside the hunk,
    // such as the old side of a pure addition, reports this number with a count of 0, as in -4,0.
    for (size_t j = 0; j < start; ++j) {
      if (all[j].old_line) old_before = all[j].old_line;
      if (all[j].new_line) new_before = all[j].new_line;
    }
    std::string body;
    for (size_t j = start; j < stop; ++j) {
      const DiffLine& l = all[j];
      const char mark = l.kind == DiffLine::kSame ? ' ' : l.kind == DiffLine::kRemoved ? '-' : '+';
      if (l.kind != DiffLine::kAdded) {
        if (!old_start) old_start = l.old_line;
        ++old_n;
      }
      if (l.kind != DiffLine::kRemoved) {
        if (!new_start) new_start = l.new_line;
        ++new_n;
      }
      body += mark;
      body += l.text;
      body += '\n';
      const bool old_last = l.kind != DiffLine::kAdded && l.old_line == old_count && old_open;
      const bool new_last = l.kind != DiffLine::kRemoved && l.new_line == new_count && new_open;
      if (old_last || new_last) body += "\\ No newline at end of file\n";
    }
    if (!old_start) old_start = old_before;
    if (!new_start) new_start = new_before;
    out += fmt::format("@@ -{},{} +{},{} @@\n", old_start, old_n, new_start, new_n);
    out += body;
    // The next search starts after this hunk's trailing context. A split needs more than 2 *
    // context same lines, so the next hunk's leading context cannot reach back into this one.
    i = stop;
  }
  return out;
}

}  // namespace zumi::util
