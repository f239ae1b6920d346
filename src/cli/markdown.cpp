/*
 * Turns Markdown that arrives in pieces into styled terminal text. Feed splits it into lines and
 * passes each complete line to RenderLine, which tries the table holder, then the fence renderer,
 * then RenderTextLine; RenderInline styles spans and AppendWrapped wraps them to width_. A partial
 * line is echoed as plain text at once and kept in pending_. When its line feed arrives,
 * FinishPending erases that echo and redraws it, but only if the rendering differs. Held table
 * rows, fence state and highlight_ carry across calls until a line, Flush or End closes them.
 */
#include "cli/markdown.h"

#include <algorithm>

#include "cli/terminal.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zumi::cli {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kBoldOff = "\x1b[22m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kItalicOff = "\x1b[23m";
constexpr std::string_view kStrike = "\x1b[9m";
constexpr std::string_view kStrikeOff = "\x1b[29m";
constexpr std::string_view kUnderline = "\x1b[4m";
constexpr std::string_view kUnderlineOff = "\x1b[24m";
constexpr std::string_view kHeading = "\x1b[1;36m";
constexpr std::string_view kCode = "\x1b[33m";
constexpr std::string_view kAccent = "\x1b[36m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view Trimmed(std::string_view s) { return util::TrimSpace(s); }

size_t LeadingSpaces(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// A fence line: three or more backticks or tildes after at most three spaces.
bool FenceAt(std::string_view line, char& ch, size_t& len) {
  size_t i = LeadingSpaces(line);
  // i >= line.size() turns away a line of only spaces.
  if (i > 3 || i >= line.size() || (line[i] != '`' && line[i] != '~')) return false;
  const char c = line[i];
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == c) ++n;
  if (n < 3) return false;
  ch = c;
  len = n;
  return true;
}

// Spaces are skipped anywhere and all marks must be the same character, so "- - -" and "***" are
// rules but "-*-" is not; an empty line counts 0 and is not a rule.
bool IsRule(std::string_view line) {
  char mark = 0;
  size_t count = 0;
  for (char c : line) {
    if (c == ' ') continue;
    if (c != '-' && c != '*' && c != '_') return false;
    if (mark != 0 && c != mark) return false;
    mark = c;
    ++count;
  }
  return count >= 3;
}

// Bytes of 0x80 and above count as letters, so every byte of a multi-byte UTF-8 character joins a
// word.
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Where the emphasis that `marker` ("*", "**", "_", "__" or "~~") opens
// before `start` closes: the next `marker` that follows a non-space and, when
// single, is not half of a pair; npos when none does.
size_t EmphasisClose(std::string_view text, size_t start, std::string_view marker) {
  const bool single = marker.size() == 1;
  // The search starts at start + 1, so a span holds at least one character, and text[close - 1] is
  // never before the opener.
  size_t close = text.find(marker, start + 1);
  // A closer after a space, or a single marker followed by the same character, is passed over.
  // Example: "*x **y**z*" with "*" and start 1 skips index 3 (after a space) and index 6 (half of
  // a pair), then returns 9.
  while (close != std::string_view::npos &&
         (text[close - 1] == ' ' ||
          (single && close + 1 < text.size() && text[close + 1] == marker[0]))) {
    close = text.find(marker, close + 2);
  }
  return close;
}

// The cells of a table row: the text between unescaped pipes, trimmed, an
// escaped pipe ("\\|") read as a pipe; the outer pipes are optional.
std::vector<std::string> TableCells(std::string_view line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.empty() && line.front() == '|') line.remove_prefix(1);
  // The trailing pipe is dropped unless it is escaped, so "a|b\|" yields the cells "a" and "b|".
  if (!line.empty() && line.back() == '|' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    line.remove_suffix(1);
  }
  // Starts with one empty cell, so an empty line gives one cell, and k inner pipes give k + 1
  // cells.
  std::vector<std::string> cells(1);
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cells.back() += '|';
      ++i;
    } else if (line[i] == '|') {
      cells.emplace_back();
    } else {
      cells.back() += line[i];
    }
  }
  for (auto& cell : cells) cell = std::string(Trimmed(cell));
  return cells;
}

// A table row starts with a pipe, after at most three spaces.
bool IsTableRow(std::string_view line) {
  const size_t indent = LeadingSpaces(line);
  return indent <= 3 && indent < line.size() && line[indent] == '|';
}

enum class Align { kLeft, kCenter, kRight };

// The alignments a delimiter row ("|---|:---:|--:|") sets; empty when
// `line` is not one.
std::vector<Align> DelimiterRow(std::string_view line) {
  if (!IsTableRow(line)) return {};
  std::vector<Align> aligns;
  for (const auto& cell : TableCells(line)) {
    std::string_view c = cell;
    const bool left = !c.empty() && c.front() == ':';
    const bool right = !c.empty() && c.back() == ':';
    if (left) c.remove_prefix(1);
    if (right && !c.empty()) c.remove_suffix(1);
    // A cell that is empty after its colons (an empty cell, ":" or "::") or that holds anything
    // but dashes means the whole line is not a delimiter row.
    if (c.empty() || c.find_first_not_of('-') != std::string_view::npos) return {};
    // Both colons centre the column, a right colon alone aligns it right, and anything else aligns
    // it left.
    aligns.push_back(left && right ? Align::kCenter : right ? Align::kRight : Align::kLeft);
  }
  return aligns;
}

// Appends `text` (which may hold SGR sequences) wrapped at spaces to
// `width` columns; each continuation row starts with `hang`, which takes
// `hang_columns`. A word longer than a row is cut where the row ends.
void AppendWrapped(std::string_view text, size_t width, std::string_view hang, size_t hang_columns,
                   std::string& out) {
  // Text that fits is appended as it is, as is any text when the width leaves no more than one
  // column past the hang.
  if (width <= hang_columns + 1 || DisplayColumns(text) <= width) {
    out += text;
    return;
  }
  std::string row;  // the row being filled (its hang already written)
  size_t columns = 0;
  size_t space = std::string::npos;  // the last space of `row` that may break it
  for (size_t i = 0; i < text.size();) {
    // A CSI sequence (ESC, "[", parameter bytes, then a final byte in 0x40 to 0x7E) is copied into
    // the row whole and takes no columns.
    if (text[i] == '\x1b') {  // an escape sequence takes no room
      size_t j = i + 1;
      if (j < text.size() && text[j] == '[') {
        ++j;
        while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
        if (j < text.size()) ++j;
      }
      row.append(text, i, j - i);
      i = j;
      continue;
    }
    // A byte that starts no valid UTF-8 character is taken alone, so the loop advances on any
    // input.
    const size_t len = util::ValidUtf8Length(text, i) == 0 ? 1 : util::ValidUtf8Length(text, i);
    const std::string_view ch = text.substr(i, len);
    const size_t w = Columns(ch);
    // A space never starts a new row; it stays in the row as a possible break point.
    if (columns + w > width && !(ch == " ")) {
      // The row breaks at its last space: the text before the space goes out, the space is
      // dropped, and the text after it moves on. With no space past index 0, the whole row goes
      // out and the next character starts the new row.
      if (space != std::string::npos && space > 0) {
        out.append(row, 0, space);
        row.erase(0, space + 1);
      } else {
        out += row;
        row.clear();
      }
      out += '\n';
      out += hang;
      // Example: at width 10, "hello world" reaches "hello worl" at 10 columns; "d" would make 11,
      // so "hello" goes out and "worl" starts the new row at 4 columns.
      columns = hang_columns + DisplayColumns(row);
      space = std::string::npos;
    }
    if (ch == " ") space = row.size();
    row += ch;
    columns += w;
    i += len;
  }
  out += row;
}

}  // namespace

void MarkdownRenderer::Feed(std::string_view text, std::string& out) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // No line feed yet: the piece is echoed now and remembered in pending_ with the columns it
    // took, so that FinishPending can erase it later.
    if (nl == std::string_view::npos) {
      // Shown at once; drawn again when the line is complete.
      const size_t before = out.size();
      AppendVisible(text, out);
      pending_columns_ += Columns(std::string_view(out).substr(before));
      pending_.append(text);
      return;
    }
    if (pending_.empty()) {
      // RenderLine returns false while it holds a table row, and then no line feed is written for
      // that row.
      if (RenderLine(text.substr(0, nl), out)) out += '\n';
    } else {
      // The rest of a pending line is echoed too, so pending_columns_ covers the whole echo before
      // FinishPending redraws it.
      const size_t before = out.size();
      AppendVisible(text.substr(0, nl), out);
      pending_columns_ += Columns(std::string_view(out).substr(before));
      pending_.append(text, 0, nl);
      FinishPending(out, false);
    }
    text.remove_prefix(nl + 1);
  }
}

void MarkdownRenderer::EraseEcho(std::string& out) const {
  // Back to the start of the plain line, which may have wrapped: its rows
  // are counted with the width as it is now, since a terminal that was
  // resized meanwhile has laid the line out again at the new width.
  out += '\r';
  // Example: with width_ 80, an echo of 160 columns needs (160 - 1) / 80 = 1 row up, while 80
  // columns need none.
  const size_t rows_up = pending_columns_ == 0 ? 0 : (pending_columns_ - 1) / width_;
  if (rows_up > 0) out += "\x1b[" + std::to_string(rows_up) + "A";
  out += "\x1b[J";
}

void MarkdownRenderer::FinishPending(std::string& out, bool at_end) {
  std::string rendered;
  const bool shown = RenderLine(pending_, rendered);
  std::string_view plain = pending_;
  // The carriage return is dropped here as RenderLine drops it, so the comparison below sees the
  // same text.
  if (!plain.empty() && plain.back() == '\r') plain.remove_suffix(1);
  // The echo stays only when the line is shown and its rendering equals the visible plain text.
  // Otherwise the echo is erased and the rendering is written in its place; that rendering is
  // empty when the line went to a held table.
  if (!shown || rendered != Visible(plain)) {
    EraseEcho(out);
    out += rendered;
  }
  // With at_end set, Flush's caller ends the line itself, so no line feed is added here.
  if (shown && !at_end) out += '\n';
  if (!shown && at_end && !table_lines_.empty()) {
    // The caller ends the line: the table's last break is left to it.
    DrawTable(out);
    if (!out.empty() && out.back() == '\n') out.pop_back();
  }
  pending_.clear();
  pending_columns_ = 0;
}

// A pending partial line is finished with at_end set; when nothing is pending, any held table rows
// are drawn.
void MarkdownRenderer::Flush(std::string& out) {
  if (!pending_.empty()) {
    FinishPending(out, true);
    return;
  }
  if (!table_lines_.empty()) DrawTable(out);
}

// Besides flushing, this leaves any unclosed fence and clears the highlighter state, so the next
// text starts outside a fence.
void MarkdownRenderer::End(std::string& out) {
  Flush(out);
  in_fence_ = false;
  highlight_ = {};
}

bool MarkdownRenderer::RenderFenceLine(std::string_view line, std::string& out) {
  char ch = 0;
  size_t len = 0;
  const bool fence = FenceAt(line, ch, len);
  if (in_fence_) {
    // A closing fence uses the same character, is at least as long as the opener, and has nothing
    // after its run of marks. So "````" closes a "```" fence, but "``` x" does not.
    if (fence && ch == fence_char_ && len >= fence_len_ &&
        line.find_first_not_of(ch, line.find(ch)) == std::string_view::npos) {
      in_fence_ = false;
      out += kDim;
      out += "╰─";
      out += kReset;
      return true;
    }
    out += kDim;
    out += "│ ";
    out += kBoldOff;  // ends the dimming, keeps nothing else
    // Without a known language the line is drawn in kCode; otherwise HighlightLine colours it, and
    // highlight_ carries its state to the next line of the same fence.
    if (fence_language_ == CodeLanguage::kNone) {
      out += kCode;
      AppendVisible(line, out);
    } else {
      HighlightLine(fence_language_, line, highlight_, out);
    }
    out += kReset;
    return true;
  }
  if (!fence) return false;
  in_fence_ = true;
  fence_char_ = ch;
  fence_len_ = len;
  // The info string's first word names the language.
  std::string_view info = Trimmed(line.substr(LeadingSpaces(line) + len));
  const std::string_view label = info.substr(0, info.find_first_of(" \t{"));
  fence_language_ = LanguageOf(label);
  highlight_ = {};
  out += kDim;
  out += "╭─";
  if (!label.empty()) {
    out += ' ';
    AppendVisible(label, out);
  }
  out += kReset;
  return true;
}

bool MarkdownRenderer::HoldTableLine(std::string_view line, std::string& out) {
  // A first row is held in case the next line is its delimiter row.
  if (table_lines_.empty()) {
    if (!IsTableRow(line)) return false;
    table_lines_.emplace_back(line);
    return true;
  }
  if (!table_) {
    // The header waits for its delimiter row; without one it was text.
    if (!DelimiterRow(line).empty()) {
      table_ = true;
      table_lines_.emplace_back(line);
      return true;
    }
    // Not a table: the held line is drawn as ordinary text, and the current line is tried again,
    // since it may start a table of its own.
    const std::string header = std::move(table_lines_.front());
    table_lines_.clear();
    RenderTextLine(header, out);
    out += '\n';
    return HoldTableLine(line, out);
  }
  if (IsTableRow(line)) {
    table_lines_.emplace_back(line);
    return true;
  }
  // The first line that is not a row ends the table. The table is drawn now, and returning false
  // lets the caller render this line after it.
  DrawTable(out);
  return false;
}

void MarkdownRenderer::DrawTable(std::string& out) {
  // The held rows are taken and the state cleared before drawing.
  std::vector<std::string> lines = std::move(table_lines_);
  table_lines_.clear();
  const bool table = table_;
  table_ = false;
  if (!table) {  // a lone row: text after all
    for (const auto& line : lines) {
      RenderTextLine(line, out);
      out += '\n';
    }
    return;
  }
  // lines[1] is the delimiter row. Its cell count fixes the number of columns, and resize pads or
  // cuts every other row to that count.
  const std::vector<Align> aligns = DelimiterRow(lines[1]);
  const size_t n = aligns.size();
  // Every cell rendered, and each column's width.
  std::vector<std::vector<std::string>> rows;
  std::vector<size_t> widths(n, 0);
  for (size_t r = 0; r < lines.size(); ++r) {
    if (r == 1) continue;
    std::vector<std::string> cells = TableCells(lines[r]);
    cells.resize(n);
    std::vector<std::string> drawn(n);
    for (size_t c = 0; c < n; ++c) {
      RenderInline(cells[c], drawn[c]);
      // Widths are measured on the cells as styled by RenderInline, not on their source text.
      widths[c] = std::max(widths[c], DisplayColumns(drawn[c]));
    }
    rows.push_back(std::move(drawn));
  }
  // Each column takes its width plus three (two pads and a bar), plus one for the first bar.
  // Example: widths 3 and 5 need 1 + 6 + 8 = 15 columns.
  size_t total = 1;
  for (size_t w : widths) total += w + 3;
  const auto bar = [&](std::string_view piece) {
    out += kDim;
    out += piece;
    // kBoldOff ends the dimming of the bar while leaving other styles alone.
    out += kBoldOff;
  };
  if (total > width_) {
    // Too wide for boxes: each row on its own, cells between bars.
    for (size_t r = 0; r < rows.size(); ++r) {
      std::string row;
      for (size_t c = 0; c < n; ++c) {
        if (c > 0) {
          row += kDim;
          row += " │ ";
          row += kBoldOff;
        }
        if (r == 0) row += kBold;
        row += rows[r][c];
        if (r == 0) row += kBoldOff;
      }
      // When the table is too wide, each row wraps at width_ with no hang.
      AppendWrapped(row, width_, "", 0, out);
      out += '\n';
    }
    return;
  }
  const auto rule = [&](std::string_view left, std::string_view mid, std::string_view right) {
    std::string line(left);
    for (size_t c = 0; c < n; ++c) {
      if (c > 0) line += mid;
      // Each column's stretch of rule covers its width plus the two pads beside the cell.
      for (size_t i = 0; i < widths[c] + 2; ++i) line += "─";
    }
    line += right;
    bar(line);
    out += '\n';
  };
  rule("┌", "┬", "┐");
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < n; ++c) {
      bar(c == 0 ? "│ " : " │ ");
      // room is the padding a cell needs. Right alignment puts it all before the cell, centre puts
      // half (rounded down) before, and left puts none before. For example, room 5 centred gives 2
      // spaces before and 3 after.
      const size_t room = widths[c] - DisplayColumns(rows[r][c]);
      const size_t before = aligns[c] == Align::kRight    ? room
                            : aligns[c] == Align::kCenter ? room / 2
                                                          : 0;
      out.append(before, ' ');
      if (r == 0) out += kBold;
      out += rows[r][c];
      if (r == 0) out += kBoldOff;
      out.append(room - before, ' ');
    }
    bar(" │");
    out += '\n';
    if (r == 0) rule("├", "┼", "┤");
  }
  rule("└", "┴", "┘");
}

bool MarkdownRenderer::RenderLine(std::string_view line, std::string& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Without colour, every line, fences and tables included, is copied as visible text and nothing
  // is held.
  if (!color_) {
    AppendVisible(line, out);
    return true;
  }
  // Table rows are looked for only outside a fence, where a line starting with a pipe is code. A
  // fence line that follows held rows first makes HoldTableLine draw them.
  if (!in_fence_ && HoldTableLine(line, out)) return false;
  if (RenderFenceLine(line, out)) return true;
  RenderTextLine(line, out);
  return true;
}

void MarkdownRenderer::RenderTextLine(std::string_view line, std::string& out) {
  const size_t indent = LeadingSpaces(line);
  std::string_view rest = line.substr(indent);
  // Headings: "#" to "######" and a space.
  size_t hashes = 0;
  while (hashes < rest.size() && hashes < 7 && rest[hashes] == '#') ++hashes;
  // Seven hashes, or hashes followed by a non-space as in "#tag", make no heading. Levels 1 and 2
  // are also underlined.
  if (hashes >= 1 && hashes <= 6 && indent <= 3 && (hashes == rest.size() || rest[hashes] == ' ')) {
    std::string_view title = rest.substr(hashes);
    while (!title.empty() && title.front() == ' ') title.remove_prefix(1);
    std::string drawn(kHeading);
    if (hashes <= 2) drawn += kUnderline;
    RenderInline(title, drawn);
    drawn += kReset;
    AppendWrapped(drawn, width_, "", 0, out);
    return;
  }
  // A rule may have at most three spaces of indent. It is drawn 40 columns wide, or as wide as
  // width_ when that is smaller.
  if (indent <= 3 && IsRule(rest)) {
    out += kDim;
    for (size_t i = 0; i < std::min<size_t>(40, width_); ++i) out += "─";
    out += kReset;
    return;
  }
  std::string drawn(indent, ' ');
  std::string hang(indent, ' ');
  size_t hang_columns = indent;
  // A quote needs something after ">", so a line of just ">" is ordinary text. The space after ">"
  // stays in rest and separates the bar from the text.
  if (rest.size() >= 2 && rest[0] == '>') {
    drawn += kDim;
    drawn += "│";
    drawn += kBoldOff;
    rest.remove_prefix(1);
    drawn += kItalic;
    RenderInline(rest, drawn);
    drawn += kItalicOff;
    // Continuation rows keep the quote's bar (without ending the italics).
    hang += kDim;
    hang += "│ ";
    hang += kBoldOff;
    hang_columns += 2;
    AppendWrapped(drawn, width_, hang, hang_columns, out);
    return;
  }
  // Bullets and numbered items.
  if (rest.size() >= 2 && (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') && rest[1] == ' ') {
    drawn += kAccent;
    drawn += "•";
    drawn += kReset;
    rest.remove_prefix(1);
    hang.append(2, ' ');
    hang_columns += 2;
  } else {
    size_t digits = 0;
    while (digits < rest.size() && digits < 9 && rest[digits] >= '0' && rest[digits] <= '9')
      ++digits;
    // Up to nine digits, then "." or ")", a space, and at least one more character. For example,
    // "12. x" keeps "12." in the accent colour and hangs 4 columns.
    if (digits > 0 && digits + 1 < rest.size() && (rest[digits] == '.' || rest[digits] == ')') &&
        rest[digits + 1] == ' ') {
      drawn += kAccent;
      drawn.append(rest, 0, digits + 1);
      drawn += kReset;
      rest.remove_prefix(digits + 1);
      hang.append(digits + 2, ' ');
      hang_columns += digits + 2;
    }
  }
  RenderInline(rest, drawn);
  AppendWrapped(drawn, width_, hang, hang_columns, out);
}

void MarkdownRenderer::RenderInline(std::string_view text, std::string& out) {
  size_t i = 0;
  size_t plain = 0;  // start of the text not yet copied
  // Plain text is copied lazily: plain marks where the last styled span ended, and each span first
  // copies what lies between.
  const auto copy_plain = [&](size_t end) {
    if (end > plain) AppendVisible(text.substr(plain, end - plain), out);
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '`') {
      size_t ticks = 1;
      while (i + ticks < text.size() && text[i + ticks] == '`') ++ticks;
      const std::string_view fence = text.substr(i, ticks);
      // A run of backticks closes at the next identical run. For example, "``a`b``" shows "a`b" as
      // code, and an unmatched run stays plain text.
      const size_t close = text.find(fence, i + ticks);
      if (close != std::string_view::npos) {
        copy_plain(i);
        out += kCode;
        AppendVisible(text.substr(i + ticks, close - i - ticks), out);
        // This resets only the foreground colour, so bold or italics around the code go on.
        out += "\x1b[39m";
        i = close + ticks;
        plain = i;
        continue;
      }
      i += ticks;
      continue;
    }
    if (c == '*' || c == '_' || c == '~') {
      const bool doubled = i + 1 < text.size() && text[i + 1] == c;
      // A single "~" is literal; only "~~" strikes text through.
      if (c == '~' && !doubled) {
        ++i;
        continue;
      }
      const size_t width = doubled ? 2 : 1;
      const size_t start = i + width;
      // An opener is followed by a non-space; "_" inside a word is literal.
      const bool opens = start < text.size() && text[start] != ' ' && text[start] != c &&
                         !(c == '_' && i > 0 && IsWordByte(text[i - 1]));
      if (opens) {
        const size_t close = EmphasisClose(text, start, text.substr(i, width));
        // A closing "_" must not be followed by a word byte either, so "_a_b" stays literal.
        if (close != std::string_view::npos &&
            !(c == '_' && close + width < text.size() && IsWordByte(text[close + width]))) {
          copy_plain(i);
          std::string_view on = c == '~' ? kStrike : doubled ? kBold : kItalic;
          std::string_view off = c == '~' ? kStrikeOff : doubled ? kBoldOff : kItalicOff;
          out += on;
          // The span's inside is rendered recursively, so spans nest, as in bold inside a link.
          RenderInline(text.substr(start, close - start), out);
          out += off;
          i = close + width;
          plain = i;
          continue;
        }
      }
      i += width;
      continue;
    }
    if (c == '[') {
      // A link is "[" up to the first "](" and then the first ")" after that, and its text must
      // hold no "[". Example: "[a](b)" draws "a" underlined, then " (b)" dimmed.
      const size_t close = text.find("](", i + 1);
      const size_t end = close == std::string_view::npos ? close : text.find(')', close + 2);
      if (end != std::string_view::npos &&
          text.substr(i + 1, close - i - 1).find('[') == std::string_view::npos) {
        copy_plain(i);
        out += kUnderline;
        RenderInline(text.substr(i + 1, close - i - 1), out);
        out += kUnderlineOff;
        out += kDim;
        out += " (";
        AppendVisible(text.substr(close + 2, end - close - 2), out);
        out += ")";
        out += kBoldOff;
        i = end + 1;
        plain = i;
        continue;
      }
    }
    // Other characters, and markers that open nothing, stay in the plain run.
    ++i;
  }
  // Copies whatever follows the last styled span.
  copy_plain(text.size());
}

}  // namespace zumi::cli
