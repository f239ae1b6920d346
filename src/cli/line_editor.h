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
#include <vector>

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
  // `completions` are the words Tab completes at the start of a line.
  static std::unique_ptr<LineEditor> Open(const std::string& history_path,
                                          InterruptWatch* interrupts,
                                          std::vector<std::string> completions = {});
  ~LineEditor() override;

  // Shows `prompt` and edits one line. False at the end of the input (Ctrl+D
  // on an empty line), after ending the terminal's line; the next call
  // reads again (Ctrl+D leaves the conversation, then the menu).
  //
  // Ctrl+C clears a typed line; on an empty one it says "Pulsa Ctrl+C otra
  // vez para salir", and a second press within
  // InterruptWatch::kSecondPressWindow ends the program (status 130), as
  // does one right after a run was interrupted.
  bool ReadLine(std::string_view prompt, std::string& line) override;
  // The same, without adding the line to the history.
  bool ReadChoice(std::string_view prompt, std::string& line) override;

  struct Impl;

 private:
  explicit LineEditor(std::unique_ptr<Impl> impl);
  bool Read(std::string_view prompt, std::string& line, bool remember);
  std::unique_ptr<Impl> impl_;
};

// What Tab adds after `before` (the line up to the cursor) when it is the
// start of one or more of `words` and holds no space: the rest of the one
// word and a space, else the longest start the matching words share; with
// several, `candidates` lists them.
struct Completion {
  std::string insert;
  std::vector<std::string> candidates;
};
Completion CompleteFirstWord(std::string_view before, const std::vector<std::string>& words);

}  // namespace zumi::cli
