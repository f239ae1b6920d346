// Lines of standard input for the menu and the conversation, which share one
// reader and its buffer.
#pragma once

#include <string>

namespace zumi::cli {

class LineReader {
 public:
  // Lines longer than this many bytes (the line feed included) count as the
  // end of the input.
  static constexpr size_t kMaxLine = 64 * 1024;

  explicit LineReader(int fd = 0) : fd_(fd) {}

  // The next line without its line feed and without a carriage return that
  // ends it. False at the end of the input, on a read error or on a line
  // that is too long; from then on it keeps answering false.
  bool ReadLine(std::string& line);

 private:
  bool Fill();

  int fd_;
  std::string buffer_;
  bool eof_ = false;
  bool ended_ = false;
};

}  // namespace zumi::cli
