// Finds the lines of a buffer that hold a match of an RE2 expression, with the
// semantics of searching every line on its own: a buffer is split at every
// "\n" (the piece after a final "\n" is an empty line of its own), a "\r"
// before "\n" stays part of its line, and a match never spans lines.
//
// Speed comes from never walking line by line where it can be avoided: a
// plain literal is found with a byte search; an expression with a literal it
// cannot match without is prefiltered by that literal and checked on the
// candidate line; any other expression is searched over the whole buffer in
// multi-line mode with newlines excluded, which gives the same lines. Only
// expressions whose meaning depends on the text's own ends (\A, \z, \C, or
// flags turned off) are run line by line.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zumi::tools {

class LineSearcher {
 public:
  enum class Mode { kLiteral, kRequiredLiteral, kWholeBuffer, kPerLine };

  // Compiles `pattern` (RE2 syntax, UTF-8). The error is RE2's message.
  static Result<std::shared_ptr<const LineSearcher>> Compile(const std::string& pattern);

  // The next line at or after `pos` (a line start) that holds a match:
  // sets [line_start, line_end) (line_end at the "\n" or the buffer's end)
  // and returns true. Continue from line_end + 1; a `pos` beyond the buffer's
  // end yields nothing.
  bool NextLine(std::string_view buf, size_t pos, size_t& line_start, size_t& line_end) const;

  Mode mode() const { return mode_; }
  const std::string& literal() const { return literal_; }

 private:
  LineSearcher() = default;
  bool LineMatches(std::string_view line) const;

  Mode mode_ = Mode::kPerLine;
  std::string literal_;
  std::unique_ptr<RE2> re_;          // the expression as given, for single lines
  std::unique_ptr<RE2> multi_line_;  // kWholeBuffer: (?m) and no newline
};

// Number of "\n" bytes in [begin, end).
size_t CountNewlines(const char* begin, const char* end);

// The first occurrence of `needle` (not empty) in `hay`, or npos.
size_t FindLiteral(std::string_view hay, std::string_view needle);

// What ExtractLiteral finds in an expression: the longest run of literal text
// every match must contain, and whether the expression is nothing but it.
struct RequiredLiteral {
  std::string text;
  bool whole = false;
};
RequiredLiteral ExtractLiteral(std::string_view pattern);

}  // namespace zumi::tools
