#include "cli/terminal.h"

#include <gtest/gtest.h>

#include "cli/markdown.h"
#include "cli/printer.h"
#include "cli/prompt_run.h"

namespace zumi::cli {
namespace {

TEST(Visible, ControlsAreShownNotObeyed) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain ñ 😀\tx\n", "plain ñ 😀\tx\n"},
      {"\x1b[2J\x1b]52;c;aGk=\x07", "^[[2J^[]52;c;aGk=^G"},  // clear screen, clipboard
      {"a\r\nb", "a\nb"},                                    // a line's own return dropped
      {"50%\rXX", "50%^MXX"},                                // a lone return overwrites
      {"del\x7f", "del^?"},
      {"\xc2\x9b"
       "31m",
       "<U+009B>31m"},  // the one-byte CSI
      {"\xff\xfe ok", "<FF><FE> ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Visible(c.in), c.want) << c.in;
}

TEST(Columns, WideAndCut) {
  EXPECT_EQ(Columns("abc"), 3u);
  EXPECT_EQ(Columns("ñandú"), 5u);
  EXPECT_EQ(Columns("日本"), 4u);
  EXPECT_EQ(Columns("🔧"), 2u);
  EXPECT_EQ(CutToColumns("abcdef", 6), "abcdef");
  EXPECT_EQ(CutToColumns("abcdefg", 6), "abcde…");
  EXPECT_EQ(CutToColumns("日本語テキスト", 7), "日本語…");
}

TEST(MainArgument, PerTool) {
  struct Case {
    std::string tool, args, want;
  };
  const Case cases[] = {
      {"bash", R"({"command":"ls -la","description":"list"})", "ls -la"},
      {"bash", R"({"command":"make\n  && make test"})", "make   && make test"},
      {"read", R"({"filePath":"src/main.cpp","offset":3})", "src/main.cpp"},
      {"grep", R"({"path":"src","pattern":"TODO"})", "TODO"},
      {"my_skill", R"({"n":1,"topic":"ventas"})", "ventas"},
      {"glob", "not json", ""},
      {"read", "{}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MainArgument(c.tool, c.args), c.want) << c.args;
}

std::string Render(const std::vector<std::string>& pieces, bool color = true) {
  MarkdownRenderer md(color, 80);
  std::string out;
  for (const auto& p : pieces) md.Feed(p, out);
  md.End(out);
  return out;
}

TEST(Markdown, LinesInTheirTerminalForm) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"texto simple\n", "texto simple\n"},
      {"### Título\n", "\x1b[1;36mTítulo\x1b[0m\n"},
      {"a **b** *c* `d` ~~e~~\n",
       "a \x1b[1mb\x1b[22m \x1b[3mc\x1b[23m \x1b[33md\x1b[39m \x1b[9me\x1b[29m\n"},
      {"2 * 3 * 4 y snake_case_name\n", "2 * 3 * 4 y snake_case_name\n"},
      {"  - punto\n", "  \x1b[36m•\x1b[0m punto\n"},
      {"12. paso\n", "\x1b[36m12.\x1b[0m paso\n"},
      {"---\n", "\x1b[2m────────────────────────────────────────\x1b[0m\n"},
      {"[doc](http://x)\n", "\x1b[4mdoc\x1b[24m\x1b[2m (http://x)\x1b[22m\n"},
      // Inside a fence nothing is Markdown; the fence ends at its own kind.
      // The fence lines become the block's borders.
      {"```\n**no** # no\n~~~\n```\nfin\n",
       "\x1b[2m╭─\x1b[0m\n\x1b[2m│ \x1b[22m\x1b[33m**no** # no\x1b[0m\n"
       "\x1b[2m│ \x1b[22m\x1b[33m~~~\x1b[0m\n\x1b[2m╰─\x1b[0m\nfin\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render({c.in}), c.want) << c.in;
  // Without colour the text stays as written.
  EXPECT_EQ(Render({"# T **b**\n"}, false), "# T **b**\n");
}

TEST(Markdown, UnfinishedLineShowsAtOnceAndIsRedrawn) {
  MarkdownRenderer md(true, 10);
  std::string out;
  md.Feed("plain te", out);
  EXPECT_EQ(out, "plain te");  // shown as it arrives
  md.Feed("xt\n", out);
  EXPECT_EQ(out, "plain text\n");  // same form: nothing drawn again
  out.clear();
  // A heading that wrapped over two rows of a 10-column terminal: back up
  // one row, clear, draw it rendered (wrapped at a word).
  md.Feed("## Un título", out);
  md.Feed(" largo\n", out);
  EXPECT_EQ(out, "## Un título largo\r\x1b[1A\x1b[J\x1b[1;36m\x1b[4mUn título\nlargo\x1b[0m\n");
}

TEST(UsageSuffix, TokensAndCost) {
  struct Case {
    int64_t input, output, reasoning;
    std::optional<double> cost;
    const char* want;
  };
  // Input and output count; reasoning is part of the output already.
  const Case cases[] = {
      {1030, 204, 50, 0.0012, " · 1.234 tokens · 0,0012 US$"},
      {1001030, 204, 0, std::nullopt, " · 1.001.234 tokens"},
      {0, 0, 0, std::nullopt, " · 0 tokens"},
  };
  for (const auto& c : cases) {
    session::TokenUsage usage;
    usage.input = c.input;
    usage.output = c.output;
    usage.reasoning = c.reasoning;
    usage.cost = c.cost;
    EXPECT_EQ(UsageSuffix(&usage), c.want) << c.want;
  }
  EXPECT_EQ(UsageSuffix(nullptr), "");
}

}  // namespace
}  // namespace zumi::cli
