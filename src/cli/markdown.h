// Markdown of a streamed answer rendered for a terminal as it arrives: the
// unfinished line is shown as plain text at once, and when its line break
// comes the line is drawn again in its terminal form (headings, emphasis,
// inline code, fenced code blocks, lists, quotes, rules) if that differs.
#pragma once

#include <string>
#include <string_view>

namespace zumi::cli {

class MarkdownRenderer {
 public:
  // With `color` off, lines keep their Markdown text (only made visible, see
  // AppendVisible), since emphasis cannot be shown without it.
  // `width`: the terminal's columns, to erase an unfinished line that wrapped.
  // The cursor is expected at the start of a line when an answer begins.
  MarkdownRenderer(bool color, size_t width) : color_(color), width_(width ? width : 80) {}

  // Takes the next streamed fragment; appends to `out` what the terminal
  // needs: every line it completes in its rendered form with its line break,
  // and the unfinished rest as plain (visible) text.
  void Feed(std::string_view text, std::string& out);

  // Draws the unfinished last line, if any, in its rendered form, without a
  // line break. The state of a fenced block open across lines is kept.
  void Flush(std::string& out);

  // The end of an answer: Flush, and any open fenced block is closed.
  void End(std::string& out);

  bool HasPartialLine() const { return !pending_.empty(); }

 private:
  void RenderLine(std::string_view line, std::string& out);
  // Draws `line` when it opens, closes or lies inside a fenced block, and
  // keeps track of the block; false (nothing drawn) for any other line.
  bool RenderFenceLine(std::string_view line, std::string& out);
  void RenderInline(std::string_view text, std::string& out);
  // Ends the line in `pending_` (already shown as plain text): draws it
  // again when its rendered form differs.
  void FinishPending(std::string& out);

  bool color_;
  size_t width_;
  std::string pending_;         // the line still arriving, already shown plain
  size_t pending_columns_ = 0;  // columns that plain text takes
  bool in_fence_ = false;
  char fence_char_ = '`';
  size_t fence_len_ = 0;
};

}  // namespace zumi::cli
