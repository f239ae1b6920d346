// Markdown of a streamed answer rendered for a terminal as it arrives: the
// unfinished line is shown as plain text at once, and when its line break
// comes the line is drawn again in its terminal form (headings, emphasis,
// inline code, fenced code blocks, lists, quotes, rules, tables) if that
// differs. Long lines wrap at word boundaries, continuation rows keeping
// the indentation of their list item or quote. Code blocks lose their fence
// markers, show their language and are coloured (cli/highlight.h). A table
// is held back until its last row has come, then drawn aligned with box
// characters, or as plain rows when it is wider than the terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/highlight.h"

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
  // line break, and a table held back. The state of a fenced block open
  // across lines is kept. Afterwards the cursor is at the end of a line
  // when HasPartialLine() was true before, else at the start of one.
  void Flush(std::string& out);

  // The end of an answer: Flush, and any open fenced block is closed.
  void End(std::string& out);

  bool HasPartialLine() const { return !pending_.empty(); }

  // The terminal's columns from now on: the unfinished line's rows are
  // counted with it when the line is drawn again.
  void SetWidth(size_t width) {
    if (width > 0) width_ = width;
  }

 private:
  // Appends the terminal form of a complete line (and of a table it
  // ends), without the line's break; false when the line is held back (a
  // table row) and nothing of it is drawn yet.
  bool RenderLine(std::string_view line, std::string& out);
  // Draws `line` when it opens, closes or lies inside a fenced block, and
  // keeps track of the block; false (nothing drawn) for any other line.
  bool RenderFenceLine(std::string_view line, std::string& out);
  // A line outside blocks and tables: heading, rule, quote, list item or
  // paragraph, wrapped to the width.
  void RenderTextLine(std::string_view line, std::string& out);
  void RenderInline(std::string_view text, std::string& out);
  // Holds `line` when it belongs to a table; false when it does not (a
  // table held before it is then drawn first, into `out`).
  bool HoldTableLine(std::string_view line, std::string& out);
  // Draws the held table lines (each ending in a line break) and forgets
  // them.
  void DrawTable(std::string& out);
  // Ends the line in `pending_` (already shown as plain text): draws it
  // again when its rendered form differs; a line break after it unless
  // `at_end` or the line was held.
  void FinishPending(std::string& out, bool at_end);
  // Moves back to the start of the plain echo of `pending_` and clears
  // from there.
  void EraseEcho(std::string& out) const;

  bool color_;
  size_t width_;
  std::string pending_;         // the line still arriving, already shown plain
  size_t pending_columns_ = 0;  // columns that plain text takes
  bool in_fence_ = false;
  char fence_char_ = '`';
  size_t fence_len_ = 0;
  CodeLanguage fence_language_ = CodeLanguage::kNone;
  HighlightState highlight_;
  // Table rows held back; `table_` once the second is a delimiter row.
  std::vector<std::string> table_lines_;
  bool table_ = false;
};

}  // namespace zumi::cli
