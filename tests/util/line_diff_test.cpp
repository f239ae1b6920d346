/*
 * Tests DiffLines, which compares two texts line by line into kept, removed and added lines
 * numbered on each side, and UnifiedDiff, which prints that comparison as hunks with three lines
 * of context. Sides rebuilds both texts from a comparison, so each case can check that nothing was
 * lost. Counting the lines that are not kept checks that the change set is the smallest one.
 */
#include "util/line_diff.h"

#include <gtest/gtest.h>

namespace zumi::util {
namespace {

// Applies the lines of a comparison: the kept and added lines make the new
// text, the kept and removed ones the old.
std::pair<std::string, std::string> Sides(const std::vector<DiffLine>& lines) {
  std::string before, after;
  for (const auto& l : lines) {
    // A line break is added after every line, so Sides can only rebuild texts that end in one;
    // every case here does.
    if (l.kind != DiffLine::kAdded) before += l.text + "\n";
    if (l.kind != DiffLine::kRemoved) after += l.text + "\n";
  }
  return {before, after};
}

TEST(DiffLines, RebuildsBothSidesWithFewestChanges) {
  struct Case {
    std::string before, after;
    size_t changes;
  };
  // Worked case: a-b-c-d-e to b-c-x-e-f is a and d removed, x and f added, 4 changes; b-a-b-a from
  // a-b-a-b drops the first a and adds one at the end, 2.
  const Case cases[] = {
      {"", "", 0},
      {"a\n", "a\n", 0},
      {"", "a\nb\n", 2},
      {"a\nb\n", "", 2},
      {"a\nb\nc\n", "a\nc\n", 1},
      {"a\nc\n", "a\nb\nc\n", 1},
      {"a\nb\nc\n", "a\nB\nc\n", 2},
      {"a\nb\nc\nd\ne\n", "b\nc\nx\ne\nf\n", 4},
      {"x\na\nb\nc\n", "a\nb\nc\ny\n", 2},
      {"a\nb\na\nb\n", "b\na\nb\na\n", 2},
  };
  for (const auto& c : cases) {
    const auto lines = DiffLines(c.before, c.after);
    const auto [before, after] = Sides(lines);
    EXPECT_EQ(before, c.before) << c.before << "→" << c.after;
    EXPECT_EQ(after, c.after) << c.before << "→" << c.after;
    size_t changes = 0;
    for (const auto& l : lines) changes += l.kind != DiffLine::kSame;
    EXPECT_EQ(changes, c.changes) << c.before << "→" << c.after;
  }
}

TEST(DiffLines, NumbersEachSide) {
  const auto lines = DiffLines("a\nb\nc\n", "a\nx\nc\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].kind, DiffLine::kRemoved);
  // A removed line has no place on the new side, shown as 0; a kept line carries both numbers.
  EXPECT_EQ(lines[1].old_line, 2u);
  EXPECT_EQ(lines[1].new_line, 0u);
  EXPECT_EQ(lines[2].kind, DiffLine::kAdded);
  EXPECT_EQ(lines[2].new_line, 2u);
  EXPECT_EQ(lines[3].old_line, 3u);
  EXPECT_EQ(lines[3].new_line, 3u);
}

// Past the edit limit the middle is replaced whole, still correct.
TEST(DiffLines, ManyChangesStayCorrect) {
  // Every line differs, 6000 changes in all, so only the rebuilt sides are checked, not the count.
  std::string before, after;
  for (int i = 0; i < 3000; ++i) {
    before += "old " + std::to_string(i) + "\n";
    after += "new " + std::to_string(i) + "\n";
  }
  const auto [b, a] = Sides(DiffLines(before, after));
  EXPECT_EQ(b, before);
  EXPECT_EQ(a, after);
}

TEST(UnifiedDiff, Form) {
  // Identical texts give an empty string, headers included.
  EXPECT_EQ(UnifiedDiff("same\n", "same\n", "a/f", "b/f"), "");
  // An empty side is written as start 0 with a count of 0.
  EXPECT_EQ(UnifiedDiff("", "hola\nmundo\n", "/dev/null", "b/f"),
            "--- /dev/null\n+++ b/f\n@@ -0,0 +1,2 @@\n+hola\n+mundo\n");
  EXPECT_EQ(UnifiedDiff("1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nX\n6\n7\n8\n9\n", "a/f", "b/f"),
            "--- a/f\n+++ b/f\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n");
  // Two changes far apart: two hunks.
  std::string before, after;
  for (int i = 1; i <= 20; ++i) {
    before += std::to_string(i) + "\n";
    after += (i == 2 ? "dos" : i == 18 ? "dieciocho" : std::to_string(i)) + "\n";
  }
  EXPECT_EQ(UnifiedDiff(before, after, "a/f", "b/f"),
            "--- a/f\n+++ b/f\n"
            "@@ -1,5 +1,5 @@\n 1\n-2\n+dos\n 3\n 4\n 5\n"
            "@@ -15,6 +15,6 @@\n 15\n 16\n 17\n-18\n+dieciocho\n 19\n 20\n");
  // A last line without its line break.
  EXPECT_EQ(UnifiedDiff("a\nb", "a\nb\n", "a/f", "b/f"),
            "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n");
  // Removing the only line leaves the new side at "+0,0".
  EXPECT_EQ(UnifiedDiff("a\n", "", "a/f", "b/f"), "--- a/f\n+++ b/f\n@@ -1,1 +0,0 @@\n-a\n");
}

}  // namespace
}  // namespace zumi::util
