/*
 * Colours one line of code at a time with ANSI SGR escapes. RulesFor picks a Rules set per
 * language (keyword list, comment markers, quote kinds, JSON keys). HighlightLine first finishes
 * whatever its HighlightState says the previous line left open, then scans left to right, painting
 * comments, strings, numbers and keywords, while the uncoloured runs between them are copied with
 * AppendVisible. The caller must pass the same HighlightState to the consecutive lines of one
 * block, so that an open block comment or multi-line string carries over. LanguageOf maps a fence
 * label to a language.
 */
#include "cli/highlight.h"

#include <algorithm>
#include <array>

#include "cli/terminal.h"

namespace zumi::cli {
namespace {

constexpr std::string_view kKeyword = "\x1b[35m";
constexpr std::string_view kString = "\x1b[32m";
constexpr std::string_view kComment = "\x1b[90m";
constexpr std::string_view kNumber = "\x1b[33m";
constexpr std::string_view kKey = "\x1b[36m";
constexpr std::string_view kDefault = "\x1b[39m";

// Each list is sorted, for a binary search.
constexpr std::string_view kCWords[] = {
    "alignas", "auto",      "bool",     "break",    "case",      "catch",     "char",   "class",
    "const",   "constexpr", "continue", "default",  "delete",    "do",        "double", "else",
    "enum",    "explicit",  "extern",   "false",    "float",     "for",       "friend", "goto",
    "if",      "include",   "inline",   "int",      "long",      "namespace", "new",    "noexcept",
    "nullptr", "operator",  "override", "private",  "protected", "public",    "return", "short",
    "signed",  "sizeof",    "static",   "struct",   "switch",    "template",  "this",   "throw",
    "true",    "try",       "typedef",  "typename", "union",     "unsigned",  "using",  "virtual",
    "void",    "volatile",  "while"};
// Capitalised words come first because string_view compares bytes and uppercase letters sort
// before lowercase; a word placed out of this order would be missed by binary_search.
constexpr std::string_view kPythonWords[] = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "self", "try",    "while",  "with",     "yield"};
constexpr std::string_view kJsWords[] = {
    "async",      "await",     "break",  "case",      "catch",  "class",      "const",   "continue",
    "default",    "delete",    "do",     "else",      "enum",   "export",     "extends", "false",
    "finally",    "for",       "from",   "function",  "if",     "implements", "import",  "in",
    "instanceof", "interface", "let",    "new",       "null",   "of",         "private", "public",
    "readonly",   "return",    "static", "super",     "switch", "this",       "throw",   "true",
    "try",        "type",      "typeof", "undefined", "var",    "void",       "while",   "yield"};
constexpr std::string_view kShellWords[] = {
    "case",   "do",  "done",  "echo",     "elif",  "else",  "esac",  "exit",
    "export", "fi",  "for",   "function", "if",    "in",    "local", "read",
    "return", "set", "shift", "then",     "unset", "until", "while"};
constexpr std::string_view kJsonWords[] = {"false", "null", "true"};
constexpr std::string_view kRustWords[] = {
    "as",     "async", "await", "break",  "const", "continue", "crate", "dyn",    "else",   "enum",
    "extern", "false", "fn",    "for",    "if",    "impl",     "in",    "let",    "loop",   "match",
    "mod",    "move",  "mut",   "pub",    "ref",   "return",   "self",  "static", "struct", "super",
    "trait",  "true",  "type",  "unsafe", "use",   "where",    "while"};
constexpr std::string_view kGoWords[] = {
    "break",  "case",        "chan",      "const",  "continue", "default", "defer",
    "else",   "fallthrough", "false",     "for",    "func",     "go",      "goto",
    "if",     "import",      "interface", "map",    "nil",      "package", "range",
    "return", "select",      "struct",    "switch", "true",     "type",    "var"};

// The defaults mean no keywords, no comments, and both '…' and "…" as strings; the empty Rules
// returned for kNone are never used, as HighlightLine returns before RulesFor for kNone.
struct Rules {
  const std::string_view* words = nullptr;
  size_t word_count = 0;
  std::string_view line_comment;  // "" when none
  bool block_comments = false;    // /* … */
  bool triple_quotes = false;     // Python's """ and '''
  bool backticks = false;         // JavaScript templates
  bool single_quotes = true;      // '…' is a string
  bool keys = false;              // JSON: a string before ':' is a key
};

// Taking the array by reference lets N, the keyword count, be deduced from the array itself, so
// word_count always matches its list.
template <size_t N>
Rules With(const std::string_view (&words)[N], Rules rules) {
  rules.words = words;
  rules.word_count = N;
  return rules;
}

Rules RulesFor(CodeLanguage language) {
  switch (language) {
    case CodeLanguage::kC:
      return With(kCWords, {.line_comment = "//", .block_comments = true});
    case CodeLanguage::kPython:
      return With(kPythonWords, {.line_comment = "#", .triple_quotes = true});
    case CodeLanguage::kJavaScript:
      return With(kJsWords, {.line_comment = "//", .block_comments = true, .backticks = true});
    case CodeLanguage::kShell:
      return With(kShellWords, {.line_comment = "#"});
    case CodeLanguage::kJson:
      // JSON gets no comment marker at all; strings followed by ':' take the key colour.
      return With(kJsonWords, {.line_comment = "", .keys = true});
    case CodeLanguage::kRust:
      // 'a is a lifetime as often as 'a' is a character: no quote strings.
      return With(kRustWords,
                  {.line_comment = "//", .block_comments = true, .single_quotes = false});
    case CodeLanguage::kGo:
      return With(kGoWords, {.line_comment = "//", .block_comments = true, .backticks = true});
    case CodeLanguage::kNone:
      break;
  }
  return {};
}

// Bytes at or above 0x80 count as identifier characters, so UTF-8 letters inside a name keep it
// one word instead of splitting it.
bool IdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IdentPart(char c) { return IdentStart(c) || (c >= '0' && c <= '9'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

void Paint(std::string_view sgr, std::string_view text, std::string& out) {
  out += sgr;
  AppendVisible(text, out);
  out += kDefault;
}

// Where the string closed by `close` ends, from `from` (backslash escapes
// skipped); npos when the line ends first.
size_t StringEnd(std::string_view line, size_t from, std::string_view close) {
  // A backslash skips the byte after it, so in "a\"b" the escaped quote does not close the string;
  // a trailing backslash skips past the end and leaves the string open.
  for (size_t i = from; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
      continue;
    }
    if (line.substr(i, close.size()) == close) return i + close.size();
  }
  return std::string_view::npos;
}

}  // namespace

CodeLanguage LanguageOf(std::string_view label) {
  std::string word;
  // Only ASCII letters are lowered, so "Python" and "PY" match while other bytes are kept as they
  // are.
  for (char c : label) word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  struct Name {
    std::string_view name;
    CodeLanguage language;
  };
  static constexpr Name kNames[] = {
      {"c", CodeLanguage::kC},
      {"h", CodeLanguage::kC},
      {"cpp", CodeLanguage::kC},
      {"c++", CodeLanguage::kC},
      {"cc", CodeLanguage::kC},
      {"cxx", CodeLanguage::kC},
      {"hpp", CodeLanguage::kC},
      {"python", CodeLanguage::kPython},
      {"py", CodeLanguage::kPython},
      {"python3", CodeLanguage::kPython},
      {"javascript", CodeLanguage::kJavaScript},
      {"js", CodeLanguage::kJavaScript},
      {"jsx", CodeLanguage::kJavaScript},
      {"typescript", CodeLanguage::kJavaScript},
      {"ts", CodeLanguage::kJavaScript},
      {"tsx", CodeLanguage::kJavaScript},
      {"sh", CodeLanguage::kShell},
      {"bash", CodeLanguage::kShell},
      {"shell", CodeLanguage::kShell},
      {"zsh", CodeLanguage::kShell},
      {"console", CodeLanguage::kShell},
      {"json", CodeLanguage::kJson},
      {"jsonc", CodeLanguage::kJson},
      {"rust", CodeLanguage::kRust},
      {"rs", CodeLanguage::kRust},
      {"go", CodeLanguage::kGo},
      {"golang", CodeLanguage::kGo},
  };
  // An exact match after lowering: "c++" is listed with its plus signs, and an unknown or empty
  // label gives kNone.
  for (const auto& n : kNames) {
    if (n.name == word) return n.language;
  }
  return CodeLanguage::kNone;
}

void HighlightLine(CodeLanguage language, std::string_view line, HighlightState& state,
                   std::string& out) {
  if (language == CodeLanguage::kNone) {
    AppendVisible(line, out);
    return;
  }
  const Rules rules = RulesFor(language);
  size_t i = 0;
  // What the line before left open.
  if (state.block_comment) {
    const size_t end = line.find("*/");
    const size_t stop = end == std::string_view::npos ? line.size() : end + 2;
    Paint(kComment, line.substr(0, stop), out);
    if (end == std::string_view::npos) return;
    state.block_comment = false;
    i = stop;
  } else if (!state.open_string.empty()) {
    const size_t end = StringEnd(line, 0, state.open_string);
    const size_t stop = end == std::string_view::npos ? line.size() : end;
    Paint(kString, line.substr(0, stop), out);
    if (end == std::string_view::npos) return;
    state.open_string.clear();
    i = stop;
  }
  size_t plain = i;  // start of the text not yet copied
  // flush copies the uncoloured text from plain up to a painted span; each painted span then moves
  // plain past itself.
  const auto flush = [&](size_t end) {
    if (end > plain) AppendVisible(line.substr(plain, end - plain), out);
  };
  while (i < line.size()) {
    const char c = line[i];
    const std::string_view rest = line.substr(i);
    if (!rules.line_comment.empty() && rest.starts_with(rules.line_comment) &&
        // A shell "#" starts a comment only at the start of a word ("$#", "a#b" are not).
        (rules.line_comment != "#" || i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      flush(i);
      Paint(kComment, rest, out);
      return;
    }
    if (rules.block_comments && rest.starts_with("/*")) {
      flush(i);
      const size_t end = line.find("*/", i + 2);
      const size_t stop = end == std::string_view::npos ? line.size() : end + 2;
      Paint(kComment, line.substr(i, stop - i), out);
      if (end == std::string_view::npos) {
        state.block_comment = true;
        return;
      }
      i = plain = stop;
      continue;
    }
    const bool quote =
        c == '"' || (c == '\'' && rules.single_quotes) || (c == '`' && rules.backticks);
    if (quote) {
      flush(i);
      std::string close(1, c);
      // With triple quotes, """ or ''' opens a string closed only by the same three; the search
      // starts after the opening quotes, so they cannot close themselves.
      if (rules.triple_quotes && (rest.starts_with("\"\"\"") || rest.starts_with("'''"))) {
        close.assign(3, c);
      }
      const size_t end = StringEnd(line, i + close.size(), close);
      const size_t stop = end == std::string_view::npos ? line.size() : end;
      std::string_view colour = kString;
      // A JSON string whose next non-blank character is ':' is a key, as in "name": 1; an unclosed
      // string is never a key.
      if (rules.keys && end != std::string_view::npos) {
        const size_t next = line.find_first_not_of(" \t", stop);
        if (next != std::string_view::npos && line[next] == ':') colour = kKey;
      }
      Paint(colour, line.substr(i, stop - i), out);
      if (end == std::string_view::npos) {
        // Only multi-line strings stay open; a broken one ends with its line.
        if (close.size() == 3 || c == '`') state.open_string = close;
        return;
      }
      i = plain = stop;
      continue;
    }
    // A digit starts a number only at a word boundary, so "x2" stays one identifier; the number
    // then runs through letters, digits and dots, taking "0x1F", "1.5" and "3.14f" whole.
    if (Digit(c) && (i == 0 || !IdentPart(line[i - 1]))) {
      flush(i);
      size_t end = i + 1;
      while (end < line.size() && (IdentPart(line[end]) || line[end] == '.')) ++end;
      Paint(kNumber, line.substr(i, end - i), out);
      i = plain = end;
      continue;
    }
    // A word not in the keyword list stays in the plain run (plain is not moved) for a later
    // flush; i skips the whole word, so "for" inside "format" is never matched.
    if (IdentStart(c) && (i == 0 || !IdentPart(line[i - 1]))) {
      size_t end = i + 1;
      while (end < line.size() && IdentPart(line[end])) ++end;
      const std::string_view word = line.substr(i, end - i);
      if (std::binary_search(rules.words, rules.words + rules.word_count, word)) {
        flush(i);
        Paint(kKeyword, word, out);
        plain = end;
      }
      i = end;
      continue;
    }
    // Any other byte, such as an operator or a space, stays in the plain run.
    ++i;
  }
  // Copies the uncoloured text left at the end of the line.
  flush(line.size());
}

}  // namespace zumi::cli
