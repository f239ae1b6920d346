/*
 * Builds the terminal's double-lined boxes: it picks a margin and inner width from the terminal's
 * columns, then builds padded or cut rows and the rules between them.
 */
#include "cli/box.h"

#include <unistd.h>

#include "cli/terminal.h"

namespace zumi::cli {

BoxLayout LayoutForTerminal() {
  const size_t columns = TerminalColumns(STDOUT_FILENO);
  // Zero (width unknown) or 42 or more keeps the default of 2 margin and 38 inside. For example,
  // 30 columns give margin 1 and inner 27, and 23 or fewer give inner 20.
  if (columns == 0 || columns >= kBoxInnerWidth + 4) return {};
  return {1, columns > 23 ? columns - 3 : 20};
}

std::string BoxRow(const std::string& text, const BoxLayout& box) {
  const std::string fitted = CutToColumns(text, box.inner);
  return std::string(box.margin, ' ') + "║" + fitted +
         std::string(box.inner - Columns(fitted), ' ') + "║";
}

std::string BoxRule(const char* left, const char* right, const BoxLayout& box) {
  std::string line = std::string(box.margin, ' ') + left;
  for (size_t i = 0; i < box.inner; ++i) line += "═";
  return line + right;
}

std::vector<std::string> Box(const std::vector<std::string>& head, bool divided,
                             const std::vector<std::string>& body) {
  const BoxLayout box = LayoutForTerminal();
  std::vector<std::string> lines = {BoxRule("╔", "╗", box)};
  for (const auto& row : head) lines.push_back(BoxRow(row, box));
  if (divided) lines.push_back(BoxRule("╠", "╣", box));
  for (const auto& row : body) lines.push_back(BoxRow(row, box));
  lines.push_back(BoxRule("╚", "╝", box));
  return lines;
}

}  // namespace zumi::cli
