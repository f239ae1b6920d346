/*
 * Measures and sanitises text for the terminal. CodePointColumns decides the width of each code
 * point, and Columns, DisplayColumns and CutToColumns build on it; AppendVisible rewrites control
 * bytes and invalid UTF-8 before text is shown. TerminalColumns asks the kernel for the window
 * size, and both DetectTerminalStyle and ResizeWatch rely on it. ResizeWatch shares resize_count
 * with its SIGWINCH handler: the handler only increments it, and Columns() compares it with the
 * count last seen to decide whether to ask the kernel again.
 */
#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "util/utf8.h"

namespace zumi::cli {
namespace {

// The zero-width checks come first, then the wide ranges, then the table of wide symbols; any code
// point that matches none of them is one column.
size_t CodePointColumns(uint32_t cp) {
  if (cp == 0) return 0;
  if ((cp >= 0x0300 && cp <= 0x036F) || cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F)) return 0;
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
      (cp >= 0x20000 && cp <= 0x3FFFD) || cp == 0x23F9) {
    return 2;
  }
  // The symbols below U+1F300 that terminals draw as wide emoji.
  static constexpr uint32_t kWideSymbols[][2] = {
      {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},
      {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
      {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},
      {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},
      {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},   {0x26FD, 0x26FD},
      {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},
      {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
      {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},
      {0x2B55, 0x2B55},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
      {0x1F191, 0x1F19A}, {0x1F200, 0x1F2FF}};
  // A linear scan over a short table; both ends of each range are inclusive.
  for (const auto& range : kWideSymbols) {
    if (cp >= range[0] && cp <= range[1]) return 2;
  }
  return 1;
}

const char kHex[] = "0123456789ABCDEF";

// SIGWINCH signals so far: all a handler may touch.
volatile sig_atomic_t resize_count = 0;

// Touches nothing but the sig_atomic_t counter, which is about all a signal handler may do.
void CountResize(int) { resize_count = resize_count + 1; }

}  // namespace

size_t TerminalColumns(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

// seen_ starts at the current count, so Columns() returns the given width until a SIGWINCH arrives
// after construction. SA_RESTART lets system calls interrupted by the signal resume, and the old
// action is kept in previous_ for the destructor.
ResizeWatch::ResizeWatch(int fd, size_t columns) : fd_(fd), columns_(columns), seen_(resize_count) {
  struct sigaction action {};
  action.sa_handler = CountResize;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &action, &previous_);
}

ResizeWatch::~ResizeWatch() { sigaction(SIGWINCH, &previous_, nullptr); }

size_t ResizeWatch::Columns() {
  // Read once into a local, so the comparison and the stored count agree even if another signal
  // lands in between.
  const long count = resize_count;
  if (count != seen_) {
    seen_ = count;
    // A failed read (0) keeps the last width, yet seen_ is still updated, so the size is not read
    // again until the next signal.
    if (const size_t columns = TerminalColumns(fd_); columns > 0) columns_ = columns;
  }
  return columns_;
}

bool InteractiveTerminal() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

TerminalStyle DetectTerminalStyle() {
  TerminalStyle style;
  style.terminal = InteractiveTerminal();
  // Output that is not a terminal keeps colour off and the default width, and the environment is
  // not consulted.
  if (!style.terminal) return style;
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  style.color = !(no_color && *no_color) && term && *term && std::strcmp(term, "dumb") != 0;
  if (const size_t columns = TerminalColumns(STDOUT_FILENO); columns > 0) {
    style.width = columns;
  } else if (const char* columns = std::getenv("COLUMNS")) {
    const long n = std::strtol(columns, nullptr, 10);
    if (n > 0) style.width = static_cast<size_t>(n);
  }
  return style;
}

void AppendVisible(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      // The common case: a run of printable ASCII at once.
      size_t j = i + 1;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) < 0x7F) {
        ++j;
      }
      out.append(text, i, j - i);
      i = j;
      continue;
    }
    if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A CR that is not followed by LF falls through to the control case below and shows as ^M.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    // Caret notation adds 0x40 to the byte: 0x1B becomes '[' so ESC shows as ^[, and 0x01 shows as
    // ^A.
    if (c < 0x20) {
      out += '^';
      out += static_cast<char>(c + 0x40);
      ++i;
      continue;
    }
    if (c == 0x7F) {
      out += "^?";
      ++i;
      continue;
    }
    // From here c is 0x80 or above; a length of 0 means no valid sequence starts at this byte, and
    // the byte is shown as two hex digits, so a stray 0xFF becomes <FF>.
    const size_t len = util::ValidUtf8Length(text, i);
    if (len == 0) {
      out += '<';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      out += '>';
      ++i;
      continue;
    }
    uint32_t cp = 0;
    util::DecodeRune(text, i, cp);
    // C1 controls arrive as valid two-byte sequences, so they are only caught after decoding;
    // U+009B prints as <U+009B>.
    if (cp >= 0x80 && cp <= 0x9F) {
      out += "<U+00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
      out += '>';
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
}

std::string Visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendVisible(text, out);
  return out;
}

size_t Columns(std::string_view text) {
  // An invalid byte counts as one column: DecodeRune reads it as U+FFFD.
  size_t columns = 0;
  size_t last = 0;  // the columns of the code point before
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    i += util::DecodeRune(text, i, cp);
    // U+FE0F is otherwise zero-width, but after a one-column symbol it adds one column, making the
    // pair two; last becomes 2, so a second selector adds nothing.
    if (cp == 0xFE0F && last == 1) {
      ++columns;  // "⚠️": the emoji form of a narrow symbol is wide
      last = 2;
      continue;
    }
    last = CodePointColumns(cp);
    columns += last;
  }
  return columns;
}

size_t DisplayColumns(std::string_view text) {
  size_t columns = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\x1b') {
      ++i;
      continue;
    }
    // The text before each ESC is measured as plain text; the escape itself takes no columns.
    columns += Columns(text.substr(start, i - start));
    ++i;
    // For a CSI, parameter bytes are skipped up to a final byte in 0x40–0x7E; an ESC not followed
    // by '[' drops only the ESC byte.
    if (i < text.size() && text[i] == '[') {
      ++i;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      if (i < text.size()) ++i;  // the final byte
    }
    start = i;
  }
  return columns + Columns(text.substr(start));
}

std::string CutToColumns(std::string_view text, size_t columns) {
  // Text that already fits is returned whole, without an ellipsis.
  if (Columns(text) <= columns) return std::string(text);
  if (columns == 0) return "";
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = util::DecodeRune(text, i, cp);
    const size_t w = CodePointColumns(cp);
    // Keeps one column for the ellipsis; at 5 columns with narrow text, 4 code points are kept,
    // then "…". A wide character that would not fit stops the cut early, so the result can be
    // narrower than columns.
    if (used + w + 1 > columns) break;  // room for "…"
    out.append(text, i, len);
    used += w;
    i += len;
  }
  return out + "…";
}

}  // namespace zumi::cli
