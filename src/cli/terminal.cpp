#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "util/utf8.h"

namespace zumi::cli {
namespace {

size_t CodePointColumns(uint32_t cp) {
  if (cp == 0) return 0;
  if ((cp >= 0x0300 && cp <= 0x036F) || cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F)) return 0;
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
      (cp >= 0x20000 && cp <= 0x3FFFD) || cp == 0x2705 || cp == 0x274C || cp == 0x23F9 ||
      cp == 0x2728) {
    return 2;
  }
  return 1;
}

const char kHex[] = "0123456789ABCDEF";

}  // namespace

bool InteractiveTerminal() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

TerminalStyle DetectTerminalStyle() {
  TerminalStyle style;
  style.terminal = InteractiveTerminal();
  if (!style.terminal) return style;
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  style.color = !(no_color && *no_color) && term && *term && std::strcmp(term, "dumb") != 0;
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    style.width = ws.ws_col;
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
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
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
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    i += util::DecodeRune(text, i, cp);
    columns += CodePointColumns(cp);
  }
  return columns;
}

std::string CutToColumns(std::string_view text, size_t columns) {
  if (Columns(text) <= columns) return std::string(text);
  if (columns == 0) return "";
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = util::DecodeRune(text, i, cp);
    const size_t w = CodePointColumns(cp);
    if (used + w + 1 > columns) break;  // room for "…"
    out.append(text, i, len);
    used += w;
    i += len;
  }
  return out + "…";
}

}  // namespace zumi::cli
