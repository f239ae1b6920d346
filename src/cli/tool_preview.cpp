/*
 * Builds the indented, width-limited preview text shown under a tool's marker. Lines splits text
 * into lines; Shown expands tabs, makes the line visible and cuts it; AppendLine adds the indent
 * and optional colour. OutputPreview and DiffPreview choose which lines to keep, and ReadForDiff
 * supplies the before-content that DiffPreview compares against.
 */
#include "cli/tool_preview.h"

#include <sys/stat.h>

#include <vector>

#include "cli/terminal.h"
#include "util/file.h"
#include "util/line_diff.h"

namespace zumi::cli {
namespace {

constexpr std::string_view kIndent = "     ";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// The lines of `text`, without the final line break and trailing blank
// lines.
std::vector<std::string_view> Lines(std::string_view text) {
  // Spaces are trimmed here too, so the last line also loses its trailing spaces; nothing inside
  // the text is touched.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // CRLF line ends lose their CR.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// One line made safe to show, tabs as spaces up to the next multiple of 8,
// cut to the columns left after the indent (one stays free at the end).
std::string Shown(std::string_view line, size_t width) {
  std::string expanded;
  size_t column = 0;
  for (char c : line) {
    if (c == '\t') {
      const size_t to = (column / 8 + 1) * 8;
      expanded.append(to - column, ' ');
      column = to;
    } else {
      expanded += c;
      // Continuation bytes (10xxxxxx) do not advance the column, so each UTF-8 code point counts
      // as one for tab stops; "ab\t" is padded with 6 spaces to column 8.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    }
  }
  // Subtracts the 5-column indent plus one spare column, so a width of 80 gives 74; widths of 7 or
  // less fall back to 1 column.
  const size_t room = width > kIndent.size() + 2 ? width - kIndent.size() - 1 : 1;
  return CutToColumns(Visible(expanded), room);
}

void AppendLine(std::string_view sgr, const std::string& text, bool color, std::string& out) {
  out += kIndent;
  // The reset is written only when a colour was, so plain output carries no escape bytes.
  if (color && !sgr.empty()) out += sgr;
  out += text;
  if (color && !sgr.empty()) out += kReset;
  out += '\n';
}

std::string More(size_t n) {
  return "… " + std::to_string(n) + (n == 1 ? " línea más" : " líneas más");
}

}  // namespace

std::string OutputPreview(std::string_view output, size_t width, bool color) {
  const std::vector<std::string_view> lines = Lines(output);
  std::string out;
  if (lines.size() <= kOutputPreviewLines) {
    for (auto line : lines) AppendLine(kDim, Shown(line, width), color, out);
    return out;
  }
  const size_t head = kOutputPreviewLines / 2;
  const size_t tail = kOutputPreviewLines - head;
  for (size_t i = 0; i < head; ++i) AppendLine(kDim, Shown(lines[i], width), color, out);
  AppendLine(kDim, More(lines.size() - head - tail), color, out);
  for (size_t i = lines.size() - tail; i < lines.size(); ++i) {
    AppendLine(kDim, Shown(lines[i], width), color, out);
  }
  return out;
}

std::string DiffPreview(std::string_view before, std::string_view after, size_t width, bool color) {
  // The "a" and "b" names appear only in the header lines, which are skipped below.
  const std::string diff = util::UnifiedDiff(before, after, "a", "b");
  std::vector<std::string_view> lines = Lines(diff);
  // The file names are in the marker already.
  size_t first = 0;
  // At most the first two lines are dropped, and only while they start with the header markers.
  while (first < lines.size() && first < 2 &&
         (lines[first].starts_with("---") || lines[first].starts_with("+++"))) {
    ++first;
  }
  std::string out;
  const size_t total = lines.size() - first;
  for (size_t i = first; i < lines.size(); ++i) {
    // Exactly kDiffPreviewLines lines all show; with more, the line after them becomes a count of
    // the rest, so 25 lines give 20 and "… 5 líneas más".
    if (i - first == kDiffPreviewLines && total > kDiffPreviewLines) {
      AppendLine(kDim, More(total - kDiffPreviewLines), color, out);
      break;
    }
    const std::string_view line = lines[i];
    // Context lines, which start with a space, fall to the dim case.
    const std::string_view sgr = line.starts_with("@@")  ? "\x1b[36m"
                                 : line.starts_with("+") ? "\x1b[32m"
                                 : line.starts_with("-") ? "\x1b[31m"
                                                         : kDim;
    AppendLine(sgr, Shown(line, width), color, out);
  }
  return out;
}

std::optional<std::string> ReadForDiff(const std::string& path) {
  struct stat st {};
  // stat turns away missing files, directories and other non-regular files before anything is
  // read; the size check keeps large files from being read at all.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > kMaxDiffedFileBytes) {
    return std::nullopt;
  }
  auto read = util::ReadFile(path);
  // A read error gives no content, just as a missing file does.
  if (read.err) return std::nullopt;
  return read.value;
}

}  // namespace zumi::cli
