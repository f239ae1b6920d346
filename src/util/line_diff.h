// The difference between two texts, line by line (Myers' algorithm), as a
// list of lines or as a unified diff ("diff -u" form).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zumi::util {

// One line of a comparison.
struct DiffLine {
  enum Kind { kSame, kRemoved, kAdded };
  Kind kind = kSame;
  std::string text;     // without its line break
  size_t old_line = 0;  // 1-based number in the old text; 0 for an added line
  size_t new_line = 0;  // 1-based number in the new text; 0 for a removed line
};

// Every line of `before` and `after` in order: the ones both share, and the
// removed and added ones in between (removals first). A shortest edit script;
// two texts that differ in more than kMaxDiffEdits lines have their differing
// middle shown as removed whole and added whole. A missing final line break
// is not told apart from a present one here.
std::vector<DiffLine> DiffLines(std::string_view before, std::string_view after);

inline constexpr size_t kMaxDiffEdits = 1000;

// The unified diff of `before` and `after`: "--- <old_name>" and
// "+++ <new_name>", then hunks "@@ -a,b +c,d @@" with `context` lines of
// context, each line prefixed by " ", "-" or "+", and "\ No newline at end of
// file" after a last line that lacks it. "" when the texts are equal.
std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view old_name,
                        std::string_view new_name, size_t context = 3);

}  // namespace zumi::util
