// Lines of standard input for the menu and the conversation, which share one
// reader and its buffer.
#pragma once

#include <string>
#include <string_view>

namespace zumi::cli {

// Where the menu and the conversation read their lines: plain input
// (LineReader) or a line editor on a terminal (LineEditor).
class InputLines {
 public:
  virtual ~InputLines() = default;
  // Shows `prompt` and reads the next line, without its line break. False
  // at the end of the input; from then on it keeps answering false.
  virtual bool ReadLine(std::string_view prompt, std::string& line) = 0;
  // The same for a choice of a menu, which a line editor keeps out of its
  // history.
  virtual bool ReadChoice(std::string_view prompt, std::string& line) {
    return ReadLine(prompt, line);
  }
};

class LineReader : public InputLines {
 public:
  // Lines longer than this many bytes (the line feed included) count as the
  // end of the input.
  static constexpr size_t kMaxLine = size_t{64} * 1024;

  explicit LineReader(int fd = 0) : fd_(fd) {}

  // The next line without its line feed and without a carriage return that
  // ends it. False at the end of the input, on a read error or on a line
  // that is too long; from then on it keeps answering false.
  bool ReadLine(std::string& line);

  // Writes `prompt` to standard output, then ReadLine.
  bool ReadLine(std::string_view prompt, std::string& line) override;

 private:
  bool Fill();

  int fd_;
  std::string buffer_;
  bool eof_ = false;
  bool ended_ = false;
};

}  // namespace zumi::cli
