// What the terminal in front of the user can do, and text made safe to show
// on it. Everything here is for an interactive terminal only; piped output
// never goes through it.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zumi::cli {

// How the live printer shows a run.
struct TerminalStyle {
  bool terminal = false;  // false: the plain, byte-exact form for pipes and files
  bool color = false;     // SGR colours and emphasis
  size_t width = 80;      // columns
};

// Both standard input and standard output are terminals.
bool InteractiveTerminal();

// The style for standard output: a terminal when InteractiveTerminal(); colour
// unless NO_COLOR is set (to anything non-empty) or TERM is unset or "dumb";
// the width from the terminal (else COLUMNS, else 80).
TerminalStyle DetectTerminalStyle();

// The columns of the terminal on `fd`; 0 when it is not a terminal.
size_t TerminalColumns(int fd);

// Follows the width of the terminal on `fd` as it is resized: a SIGWINCH
// handler counts the signals (the one piece of process-wide state, as a
// signal handler needs), and Columns() reads the size again only after one
// came, so it is cheap enough to ask before every redraw. One at a time;
// the previous handler comes back on destruction.
class ResizeWatch {
 public:
  ResizeWatch(int fd, size_t columns);
  ~ResizeWatch();
  ResizeWatch(const ResizeWatch&) = delete;
  ResizeWatch& operator=(const ResizeWatch&) = delete;

  // The current width (the last known one when it cannot be read).
  size_t Columns();

 private:
  int fd_;
  size_t columns_;
  long seen_;  // the signal count Columns() last read the size at
  struct sigaction previous_ {};
};

// Appends `text` with every byte that could steer the terminal shown
// visibly instead: C0 controls as ^X (ESC as ^[), DEL as ^?, C1 controls as
// <U+009B>, invalid UTF-8 as <xx>. Line feeds and tabs stay; a carriage
// return stays only right before a line feed, where it is dropped.
void AppendVisible(std::string_view text, std::string& out);
std::string Visible(std::string_view text);

// Columns `text` takes: one per code point, two for the wide ranges (CJK,
// emoji), none for combining marks and joiners; an emoji's variation
// selector (U+FE0F) makes the symbol before it two columns wide. Escape
// sequences are not expected (see DisplayColumns).
size_t Columns(std::string_view text);

// Columns of text that may hold SGR escape sequences ("\x1b[...m"), which
// take none.
size_t DisplayColumns(std::string_view text);

// `text` cut so that it takes at most `columns` columns, "…" marking a cut.
std::string CutToColumns(std::string_view text, size_t columns);

}  // namespace zumi::cli
