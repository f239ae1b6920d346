#include "cli/markdown.h"

#include "cli/terminal.h"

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

size_t LeadingSpaces(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// A fence line: three or more backticks or tildes after at most three spaces.
bool FenceAt(std::string_view line, char& ch, size_t& len) {
  size_t i = LeadingSpaces(line);
  if (i > 3 || i >= line.size() || (line[i] != '`' && line[i] != '~')) return false;
  const char c = line[i];
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == c) ++n;
  if (n < 3) return false;
  ch = c;
  len = n;
  return true;
}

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

void AppendDimmed(std::string_view line, std::string& out) {
  out += kDim;
  AppendVisible(line, out);
  out += kReset;
}

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Where the emphasis that `marker` ("*", "**", "_", "__" or "~~") opens
// before `start` closes: the next `marker` that follows a non-space and, when
// single, is not half of a pair; npos when none does.
size_t EmphasisClose(std::string_view text, size_t start, std::string_view marker) {
  const bool single = marker.size() == 1;
  size_t close = text.find(marker, start + 1);
  while (close != std::string_view::npos &&
         (text[close - 1] == ' ' ||
          (single && close + 1 < text.size() && text[close + 1] == marker[0]))) {
    close = text.find(marker, close + 2);
  }
  return close;
}

}  // namespace

void MarkdownRenderer::Feed(std::string_view text, std::string& out) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      // Shown at once; drawn again when the line is complete.
      const size_t before = out.size();
      AppendVisible(text, out);
      pending_columns_ += Columns(std::string_view(out).substr(before));
      pending_.append(text);
      return;
    }
    if (pending_.empty()) {
      RenderLine(text.substr(0, nl), out);
    } else {
      const size_t before = out.size();
      AppendVisible(text.substr(0, nl), out);
      pending_columns_ += Columns(std::string_view(out).substr(before));
      pending_.append(text, 0, nl);
      FinishPending(out);
    }
    out += '\n';
    text.remove_prefix(nl + 1);
  }
}

void MarkdownRenderer::FinishPending(std::string& out) {
  std::string rendered;
  RenderLine(pending_, rendered);
  std::string_view plain = pending_;
  if (!plain.empty() && plain.back() == '\r') plain.remove_suffix(1);
  if (rendered != Visible(plain)) {
    // Back to the start of the plain line (which may have wrapped), clear
    // from there, draw the rendered form.
    out += '\r';
    const size_t rows_up = pending_columns_ == 0 ? 0 : (pending_columns_ - 1) / width_;
    if (rows_up > 0) out += "\x1b[" + std::to_string(rows_up) + "A";
    out += "\x1b[J";
    out += rendered;
  }
  pending_.clear();
  pending_columns_ = 0;
}

void MarkdownRenderer::Flush(std::string& out) {
  if (pending_.empty()) return;
  FinishPending(out);
}

void MarkdownRenderer::End(std::string& out) {
  Flush(out);
  in_fence_ = false;
}

bool MarkdownRenderer::RenderFenceLine(std::string_view line, std::string& out) {
  char ch = 0;
  size_t len = 0;
  const bool fence = FenceAt(line, ch, len);
  if (in_fence_) {
    if (fence && ch == fence_char_ && len >= fence_len_ &&
        line.find_first_not_of(ch, line.find(ch)) == std::string_view::npos) {
      in_fence_ = false;
      AppendDimmed(line, out);
      return true;
    }
    out += kDim;
    out += "│ ";
    out += kBoldOff;  // ends the dimming, keeps nothing else
    out += kCode;
    AppendVisible(line, out);
    out += kReset;
    return true;
  }
  if (!fence) return false;
  in_fence_ = true;
  fence_char_ = ch;
  fence_len_ = len;
  AppendDimmed(line, out);
  return true;
}

void MarkdownRenderer::RenderLine(std::string_view line, std::string& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!color_) {
    AppendVisible(line, out);
    return;
  }
  if (RenderFenceLine(line, out)) return;

  const size_t indent = LeadingSpaces(line);
  std::string_view rest = line.substr(indent);
  // Headings: "#" to "######" and a space.
  size_t hashes = 0;
  while (hashes < rest.size() && hashes < 7 && rest[hashes] == '#') ++hashes;
  if (hashes >= 1 && hashes <= 6 && indent <= 3 && (hashes == rest.size() || rest[hashes] == ' ')) {
    std::string_view title = rest.substr(hashes);
    while (!title.empty() && title.front() == ' ') title.remove_prefix(1);
    out += kHeading;
    if (hashes <= 2) out += kUnderline;
    RenderInline(title, out);
    out += kReset;
    return;
  }
  if (indent <= 3 && IsRule(rest)) {
    out += kDim;
    out += "────────────────────────────────────────";
    out += kReset;
    return;
  }
  out.append(indent, ' ');
  if (rest.size() >= 2 && rest[0] == '>') {
    out += kDim;
    out += "│";
    out += kReset;
    rest.remove_prefix(1);
    out += kItalic;
    RenderInline(rest, out);
    out += kItalicOff;
    return;
  }
  // Bullets and numbered items.
  if (rest.size() >= 2 && (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') && rest[1] == ' ') {
    out += kAccent;
    out += "•";
    out += kReset;
    rest.remove_prefix(1);
  } else {
    size_t digits = 0;
    while (digits < rest.size() && digits < 9 && rest[digits] >= '0' && rest[digits] <= '9')
      ++digits;
    if (digits > 0 && digits + 1 < rest.size() && (rest[digits] == '.' || rest[digits] == ')') &&
        rest[digits + 1] == ' ') {
      out += kAccent;
      out.append(rest, 0, digits + 1);
      out += kReset;
      rest.remove_prefix(digits + 1);
    }
  }
  RenderInline(rest, out);
}

void MarkdownRenderer::RenderInline(std::string_view text, std::string& out) {
  size_t i = 0;
  size_t plain = 0;  // start of the text not yet copied
  const auto copy_plain = [&](size_t end) {
    if (end > plain) AppendVisible(text.substr(plain, end - plain), out);
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '`') {
      size_t ticks = 1;
      while (i + ticks < text.size() && text[i + ticks] == '`') ++ticks;
      const std::string_view fence = text.substr(i, ticks);
      const size_t close = text.find(fence, i + ticks);
      if (close != std::string_view::npos) {
        copy_plain(i);
        out += kCode;
        AppendVisible(text.substr(i + ticks, close - i - ticks), out);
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
        if (close != std::string_view::npos &&
            !(c == '_' && close + width < text.size() && IsWordByte(text[close + width]))) {
          copy_plain(i);
          std::string_view on = c == '~' ? kStrike : doubled ? kBold : kItalic;
          std::string_view off = c == '~' ? kStrikeOff : doubled ? kBoldOff : kItalicOff;
          out += on;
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
    ++i;
  }
  copy_plain(text.size());
}

}  // namespace zumi::cli
