// Cuts a text file into the pieces that a code search returns: runs of whole
// lines that follow the code's own boundaries.
#pragma once

#include <string_view>
#include <vector>

namespace zumi::codesearch {

struct ChunkSpan {
  int first_line = 0;  // counted from 1
  int last_line = 0;   // inclusive
  size_t begin = 0;    // byte offsets of the lines in the text
  size_t end = 0;      // just past the last line's "\n" (or the text's end)
};

// The chunks of `text`, in order, covering every line. A chunk ends, once it
// holds kMinLines lines, before a line that begins a new top-level block (a
// line at the left margin after a blank line or after the end of a block);
// once it holds kMidLines, at any blank line; and at kMaxLines lines or
// kMaxBytes bytes whatever comes. A last chunk shorter than kMinLines joins
// the one before it when both fit in kMaxLines. Chunks made only of blank
// lines are left out. Empty text gives no chunk.
std::vector<ChunkSpan> SplitIntoChunks(std::string_view text);

inline constexpr int kMinLines = 20;
inline constexpr int kMidLines = 40;
inline constexpr int kMaxLines = 80;
inline constexpr size_t kMaxBytes = size_t{16} * 1024;

}  // namespace zumi::codesearch
