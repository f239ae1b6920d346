// Line editing for the menu and the conversation on an interactive terminal,
// over libedit (BSD editline): arrows, Home/End, word moves and deletes,
// history kept across runs, reverse search (Ctrl+R) and bracketed paste, so
// that a pasted block arrives as one message with its line breaks.
//
// libedit is opened on first use, like libcurl: a short command such as
// `zumi -v` never loads it or the terminal libraries it pulls in.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/line_reader.h"

namespace zumi::cli {

class InterruptWatch;

class LineEditor : public InputLines {
 public:
  // Lines longer than this many bytes are refused (the user is told); the
  // same limit as piped input.
  static constexpr size_t kMaxLine = LineReader::kMaxLine - 1;
  // Entries kept in the history file.
  static constexpr int kHistorySize = 1000;

  // An editor on standard input and output with its history in
  // `history_path` (created with mode 0600). None when libedit cannot be
  // opened; the caller then reads plain lines. `interrupts` (may be null)
  // learns how to leave the prompt cleanly on Ctrl+C.
  static std::unique_ptr<LineEditor> Open(const std::string& history_path,
                                          InterruptWatch* interrupts);
  ~LineEditor() override;

  // Shows `prompt` and edits one line. False at the end of the input (Ctrl+D
  // on an empty line), after ending the terminal's line; the next call
  // reads again (Ctrl+D leaves the conversation, then the menu).
  bool ReadLine(std::string_view prompt, std::string& line) override;

  struct Impl;

 private:
  explicit LineEditor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zumi::cli
