/*
 * Checks WildcardPattern glob matching in three ways: a table of pattern and path pairs, the
 * incremental Start, Feed and Dead state used to tell whether a folder can hold a match, and a
 * random comparison against a small recursive backtracking matcher. In the table, "*" and "?"
 * never cross "/". "**" spans whole path elements only when it is a whole element itself, and is
 * two stars anywhere else. Classes may match "/", a backslash escapes the next character, "?"
 * takes one UTF-8 character, and any malformed pattern matches nothing at all.
 */
#include "tools/wildcard.h"

#include <gtest/gtest.h>

#include <random>

namespace zumi::tools {
namespace {

TEST(Wildcard, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"*.ts", "a.ts", true},
      {"*.ts", "src/b.ts", false},
      // "**" as a whole element: zero or more whole elements.
      {"**/*.ts", "src/b.ts", true},
      {"**/*.ts", "src/x/c.ts", true},
      {"**/*.ts", "a.ts", true},
      {"**/*.ts", "src/b.js", false},
      {"src/**/*.go", "src/a.go", true},
      {"src/**/*.go", "src/x/y/z.go", true},
      {"src/**/*.go", "lib/src/a.go", false},
      {"src/**/*.go", "srcx/a.go", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**/b", "ab", false},
      {"a/**", "a", true},
      {"a/**", "a/x/y", true},
      {"a/**", "ab", false},
      {"**", "a/b/c", true},
      {"**", "", true},
      {"**/**", "a/b", true},
      {"**/x/**", "x", true},
      {"**/x/**", "a/x/b/c", true},
      {"**/x/**", "a/xb/c", false},
      {".git/**", ".git/refs/heads", true},
      // Anywhere else "**" is two stars.
      {"**.ts", "a.ts", true},
      {"**.ts", "src/a.ts", false},
      {"a**/b", "a/b", true},
      {"a**/b", "a/x/b", false},
      {"x/**y", "x/a/y", false},
      {"\\**/a", "*/a", true},
      {"\\**/a", "x/y/a", false},
      {"src/*/*.ts", "src/x/c.ts", true},
      {"src/*/*.ts", "src/b.ts", false},
      {"src", "src", true},
      {"src", "src/b.ts", false},
      {"*", "", true},
      {"*", "a/b", false},
      {"", "", true},
      {"", "a", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "ac", false},
      {"?", "é", true},  // one character, two bytes
      {"??", "é", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "bx", false},
      {"[^a]", "/", true},  // a class may match the separator
      {"a[^x]b", "a/b", true},
      {"*[^x]*y", "a/by", true},  // needs the first star to give way
      {"[ab-dz]", "c", true},
      {"[ab-dz]", "z", true},
      {"[ab-dz]", "e", false},
      {"[é-ë]", "ê", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[z-a]", "m", false},  // an empty range matches nothing
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\*.go", "*.go", true},
      {"a\\/b", "a/b", true},
      {"\\\\", "\\", true},
      {"*a*b*c*", "xaybzc", true},
      {"*a*b*c*", "xaybz", false},
      {"*.tar.gz", "x.tar.gz", true},
      {"*.*", ".hidden", true},
      // Malformed: nothing matches, not even the text itself.
      {"[a-", "[a-", false},
      {"[a-", "a", false},
      {"[", "[", false},
      {"[]", "]", false},
      {"[^]", "x", false},
      {"[]a]", "a", false},
      {"[-a]", "-", false},
      {"[a-]", "a", false},
      {"abc\\", "abc", false},
      {"abc\\", "abc\\", false},
      {"x[", "y", false},
  };
  // Each pattern is built fresh and matched once, so no state is carried between cases.
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardPattern(c.pattern).Match(c.text), c.want)
        << "pattern " << c.pattern << " text " << c.text;
  }
}

// A state is dead once no text that starts with the fed prefix can match. "*" and "*.h" die at the
// "/" because a star never crosses it, while "a[^x]b" lives because a class may match the
// separator.
TEST(Wildcard, PrefixStateTellsWhetherAFolderCanHoldAMatch) {
  struct Case {
    const char* pattern;
    const char* folder;  // fed with a trailing "/"
    bool alive;
  };
  const Case cases[] = {
      {"*.h", "src", false},
      {"src/*/*.c", "src", true},
      {"src/*/*.c", "lib", false},
      {"src/*/*.c", "src/x", true},
      {"src/*/*.c", "src/x/y", false},
      {"a[^x]b", "a", true},
      {"*", "a", false},
      {"[a-", "a", false},
      {"**/*.h", "src", true},
      {"**/*.h", "src/x", true},
      {"src/**/*.c", "lib", false},
      {"src/**/*.c", "src/x/y", true},
      {"src/**", "src", true},
      {"src/**", "srcx", false},
  };
  for (const auto& c : cases) {
    WildcardPattern p(c.pattern);
    // The folder and the "/" are fed in two calls, so the state must carry partial progress from
    // one Feed to the next.
    auto s = p.Feed(p.Feed(p.Start(), c.folder), "/");
    EXPECT_EQ(!WildcardPattern::Dead(s), c.alive) << c.pattern << " after " << c.folder;
  }
}

// A plain backtracking matcher over ASCII with the same rules, to compare
// against on random input.
bool Reference(const std::string& p, size_t pi, const std::string& t, size_t ti) {
  // Returns whether the pattern from pi matches the text from ti, trying each choice in turn with
  // no memo; the inputs are kept small so this stays quick.
  if (pi == p.size()) return ti == t.size();
  const char c = p[pi];
  const bool element_start = pi == 0 || p[pi - 1] == '/';
  if (element_start && p.compare(pi, 3, "**/") == 0) {
    // Skip any text that is empty or ends with "/".
    for (size_t k = ti; k <= t.size(); ++k) {
      if ((k == ti || t[k - 1] == '/') && Reference(p, pi + 3, t, k)) return true;
    }
    return false;
  }
  // A final "**" element takes all the rest, even an empty rest.
  if (element_start && p.compare(pi, std::string::npos, "**") == 0) return true;
  if (c == '/' && p.compare(pi + 1, std::string::npos, "**") == 0) {
    return ti == t.size() || t[ti] == '/';
  }
  if (c == '*') {
    // Tries each length for the star, shortest first, and gives up at the end of the text or at a
    // "/".
    for (size_t k = ti;; ++k) {
      if (Reference(p, pi + 1, t, k)) return true;
      if (k == t.size() || t[k] == '/') return false;
    }
  }
  if (ti == t.size()) return false;
  if (c == '?') return t[ti] != '/' && Reference(p, pi + 1, t, ti + 1);
  // This class parser knows no escapes or malformed forms, which is enough because the random
  // pieces only ever produce well-formed classes.
  if (c == '[') {
    size_t i = pi + 1;
    bool neg = i < p.size() && p[i] == '^';
    if (neg) ++i;
    bool in = false;
    while (i < p.size() && p[i] != ']') {
      char lo = p[i++], hi = lo;
      // A "-" right before "]" is not a range, matching the table's treatment of "[a-]".
      if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
        hi = p[i + 1];
        i += 2;
      }
      if (lo <= t[ti] && t[ti] <= hi) in = true;
    }
    // i stops on the closing "]", so matching goes on from i + 1.
    return in != neg && Reference(p, i + 1, t, ti + 1);
  }
  return c == t[ti] && Reference(p, pi + 1, t, ti + 1);
}

TEST(Wildcard, AgreesWithABacktrackingMatcherOnRandomInput) {
  // A fixed seed makes any failing pattern and text repeat on every run.
  std::mt19937 rng(20240601);
  const std::string text_chars = "ab/.";
  // No escapes, only four text characters and short lengths keep the reference simple and the
  // search small, while still mixing stars, "**", classes and separators.
  const std::vector<std::string> pieces = {"a",  "b",    "/",    ".",     "*",    "?",
                                           "**", "[ab]", "[^a]", "[a-b]", "[^/]", "[/]"};
  for (int round = 0; round < 20000; ++round) {
    std::string pattern, text;
    int np = static_cast<int>(rng() % 6);
    for (int i = 0; i < np; ++i) pattern += pieces[rng() % pieces.size()];
    int nt = static_cast<int>(rng() % 8);
    for (int i = 0; i < nt; ++i) text += text_chars[rng() % text_chars.size()];
    ASSERT_EQ(WildcardPattern(pattern).Match(text), Reference(pattern, 0, text, 0))
        << "pattern '" << pattern << "' text '" << text << "'";
  }
}

}  // namespace
}  // namespace zumi::tools
