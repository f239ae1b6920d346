// The double-lined boxes of the terminal's menu, about and conversation
// screens, fitted to the terminal's width.
#pragma once

#include <string>
#include <vector>

namespace zumi::cli {

// Columns between the two borders of a box, at most (42 with the margin
// and the borders).
constexpr size_t kBoxInnerWidth = 38;

// How a box is laid out: two columns of margin and kBoxInnerWidth between
// the borders where there is room (42 columns); on a narrower terminal one
// column of margin and what is left between the borders (every text still
// fits at 40).
struct BoxLayout {
  size_t margin = 2;
  size_t inner = kBoxInnerWidth;
};

// The layout for the terminal on standard output.
BoxLayout LayoutForTerminal();

// "  ║<text>…║": the text padded by the columns it takes (an emoji takes
// two), or cut when it is longer.
std::string BoxRow(const std::string& text, const BoxLayout& box);

// "  ╔═══…╗" and its kin.
std::string BoxRule(const char* left, const char* right, const BoxLayout& box);

// A box for this terminal: `head` rows, a divider when `divided`, then
// `body` rows.
std::vector<std::string> Box(const std::vector<std::string>& head, bool divided,
                             const std::vector<std::string>& body);

}  // namespace zumi::cli
