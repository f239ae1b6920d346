// Shell-style wildcard patterns over "/"-separated paths. A pattern matches
// the whole text:
//   *        any run of characters other than "/", possibly empty
//   **       as a whole path element (at the start or after "/", and at the
//            end or before "/"): zero or more whole elements, so "**/*.ts"
//            matches a.ts and x/y/b.ts, "a/**/b" matches a/b and a/x/y/b, and
//            "a/**" matches a itself and everything below it; anywhere else
//            "**" is just two stars
//   ?        one character other than "/"
//   [...]    one character of the class: single characters and ranges a-z,
//            "^" right after "[" negates; a class may match "/"
//   \c       the character c itself (inside classes too)
//   other    itself
// Characters are UTF-8 sequences (a byte outside a valid sequence is one
// character). A malformed pattern matches nothing: an unclosed or empty class,
// a "-" or "]" where a class character is due (escape them), a range without
// its end, or a "\" at the very end.
//
// Matching runs the pattern as a set of positions fed one character at a
// time, so a caller may feed a path piece by piece and ask, after a folder's
// path and "/", whether anything below that folder could still match.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zumi::tools {

class WildcardPattern {
 public:
  explicit WildcardPattern(std::string_view pattern);

  bool valid() const { return valid_; }

  // True when the whole of `text` matches.
  bool Match(std::string_view text) const;

  // The set of pattern positions reached so far.
  using State = std::vector<uint64_t>;
  State Start() const;  // nothing fed yet
  State Feed(const State& state, std::string_view text) const;
  bool Accepts(const State& state) const;  // the text so far matches
  static bool Dead(const State& state);    // nothing can match any more

 private:
  // A whole-element "**" followed by "/" is two positions, kDirs (at the
  // start of an element: may skip to after the pair) and kDirsInside (within
  // a skipped element). "/**" at the end is kOptionalSlash (skips to the end,
  // or takes the "/") and kEverything (any characters, "/" included), which
  // alone also stands for a whole pattern of "**".
  enum class Kind : uint8_t {
    kLiteral,
    kAny,
    kClass,
    kStar,
    kDirs,
    kDirsInside,
    kOptionalSlash,
    kEverything
  };
  struct Token {
    Kind kind;
    bool negated = false;
    std::string literal;                                // kLiteral: the character's bytes
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // kClass
  };

  bool Parse(std::string_view pattern);
  void Close(State& state) const;  // adds the positions after stars
  bool ClassMatches(const Token& t, uint32_t rune) const;

  std::vector<Token> tokens_;
  bool valid_ = false;
};

}  // namespace zumi::tools
