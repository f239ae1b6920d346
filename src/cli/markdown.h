// Markdown of a streamed answer rendered for a terminal, a line at a time:
// a line is shown once its line break has arrived, so the answer still
// appears as it streams while headings, emphasis, inline code, fenced code
// blocks, lists, quotes and rules get their terminal form.
#pragma once

#include <string>
#include <string_view>

namespace zumi::cli {

class MarkdownRenderer {
 public:
  // With `color` off, lines keep their Markdown text (only made visible, see
  // AppendVisible), since emphasis cannot be shown without it.
  explicit MarkdownRenderer(bool color) : color_(color) {}

  // Takes the next streamed fragment; appends to `out` the rendered form of
  // every line it completes, each with its line break.
  void Feed(std::string_view text, std::string& out);

  // Renders the unfinished last line, if any, without a line break. The
  // state of a fenced block open across lines is kept.
  void Flush(std::string& out);

  // The end of an answer: Flush, and any open fenced block is closed.
  void End(std::string& out);

  bool HasPartialLine() const { return !pending_.empty(); }

 private:
  void RenderLine(std::string_view line, std::string& out);
  void RenderInline(std::string_view text, std::string& out);

  bool color_;
  std::string pending_;  // the line still arriving
  bool in_fence_ = false;
  char fence_char_ = '`';
  size_t fence_len_ = 0;
};

}  // namespace zumi::cli
