/*
 * Splits source text into line-based chunks with byte offsets for indexing. SplitIntoChunks walks
 * the text line by line and closes the open chunk at a likely top-level boundary once it is long
 * enough, at a blank line once it is longer, or at hard line and byte limits; IsBlank,
 * StartsAtMargin and EndsBlockAtMargin classify each line. Blank lines are kept off chunk edges,
 * and a short final chunk joins the previous one when the limits allow.
 */
#include "codesearch/chunker.h"

namespace zumi::codesearch {
namespace {

bool IsBlank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// A line at the left margin that opens something (not a closing brace, not
// a comment's continuation).
bool StartsAtMargin(std::string_view line) {
  if (line.empty()) return false;
  const char c = line[0];
  return c != ' ' && c != '\t' && c != '\r' && c != '}' && c != ')' && c != ']' && c != '*';
}

// The end of a block at the left margin: "}", "};", "end", ")".
bool EndsBlockAtMargin(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  // Any line that begins with "} ", such as "} while (x);", also counts as a closing line.
  return line == "}" || line == "};" || line == "end" || line == ")" || line == ");" ||
         line.substr(0, 2) == "} ";
}

}  // namespace

std::vector<ChunkSpan> SplitIntoChunks(std::string_view text) {
  std::vector<ChunkSpan> chunks;
  if (text.empty()) return chunks;
  ChunkSpan cur{1, 0, 0, 0};
  int line_no = 0;
  bool prev_blank = false, prev_closed = false, cur_has_text = false;
  auto close = [&](size_t at) {
    if (cur_has_text) chunks.push_back(cur);
    cur = ChunkSpan{line_no, 0, at, 0};
    cur_has_text = false;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line =
        text.substr(pos, next - pos - (nl == std::string_view::npos ? 0 : 1));
    ++line_no;
    const int held = line_no - cur.first_line;  // lines already in the chunk
    const bool blank = IsBlank(line);
    if (held > 0) {
      // A line at the margin counts as a boundary only after a blank line or after a line that
      // closes a block at the margin.
      const bool top_level = StartsAtMargin(line) && (prev_blank || prev_closed);
      // The byte limit is checked against the bytes already held, before this line joins, so a
      // chunk can pass kMaxBytes by one line.
      if ((held >= kMinLines && top_level) || (held >= kMidLines && blank) || held >= kMaxLines ||
          pos - cur.begin >= kMaxBytes) {
        close(pos);
      }
    }
    if (blank) {
      // Blank lines never start or end a chunk.
      if (!cur_has_text) {
        cur.first_line = line_no + 1;
        cur.begin = next;
      }
    } else {
      cur_has_text = true;
      cur.last_line = line_no;
      cur.end = next;
    }
    prev_blank = blank;
    prev_closed = EndsBlockAtMargin(line);
    pos = next;
  }
  if (cur_has_text) {
    // The tail is merged only when it has fewer than kMinLines lines and the merged chunk stays
    // within both the line and byte limits.
    if (!chunks.empty() && cur.last_line - cur.first_line + 1 < kMinLines &&
        cur.last_line - chunks.back().first_line + 1 <= kMaxLines &&
        cur.end - chunks.back().begin <= kMaxBytes) {
      chunks.back().last_line = cur.last_line;
      chunks.back().end = cur.end;
    } else {
      chunks.push_back(cur);
    }
  }
  return chunks;
}

}  // namespace zumi::codesearch
