// Syntax colours for code blocks on a terminal: a small lexer per language
// family that tells keywords, strings, comments and numbers apart, line by
// line. It does not parse: a rare construct may be coloured as its
// neighbour, never lost or reordered.
#pragma once

#include <string>
#include <string_view>

namespace zumi::cli {

enum class CodeLanguage { kNone, kC, kPython, kJavaScript, kShell, kJson, kRust, kGo };

// The language a fence's info word names ("python", "py", "c++", "ts",
// "bash", …; any letter case); kNone for others.
CodeLanguage LanguageOf(std::string_view label);

// What is still open at the end of a line: a block comment or a string
// that goes on (a Python triple-quoted string, a JavaScript template).
struct HighlightState {
  bool block_comment = false;
  std::string open_string;  // the closing quote(s) awaited; "" when none
};

// Appends `line` (without its line break) coloured for `language`, every
// byte made visible (AppendVisible). Colours end with the default colour
// (SGR 39), so the caller's other attributes stay. kNone appends the line
// made visible, uncoloured.
void HighlightLine(CodeLanguage language, std::string_view line, HighlightState& state,
                   std::string& out);

}  // namespace zumi::cli
