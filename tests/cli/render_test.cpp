// What the terminal shows of a run: Markdown blocks, code colours, tool
// previews, retry and failure wording, and redraws after a resize.
#include <gtest/gtest.h>

#include <regex>

#include "agent/events.h"
#include "cli/failure_text.h"
#include "cli/highlight.h"
#include "cli/markdown.h"
#include "cli/printer.h"
#include "cli/terminal.h"
#include "cli/tool_preview.h"
#include "support/temp_dir.h"

namespace zumi::cli {
namespace {

// `text` without its SGR sequences.
std::string Plain(const std::string& text) {
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, sgr, "");
}

std::string Render(const std::vector<std::string>& pieces, size_t width = 80) {
  MarkdownRenderer md(true, width);
  std::string out;
  for (const auto& p : pieces) md.Feed(p, out);
  md.End(out);
  return out;
}

TEST(MarkdownTable, AlignedInBoxes) {
  const std::string out =
      Render({"| Nombre | Edad | Ciudad |\n"
              "|:---|---:|:---:|\n"
              "| Ana | 7 | Lima |\n"
              "| **Bernardo** | 1234 | `x` |\n"
              "después\n"});
  EXPECT_EQ(Plain(out),
            "┌──────────┬──────┬────────┐\n"
            "│ Nombre   │ Edad │ Ciudad │\n"
            "├──────────┼──────┼────────┤\n"
            "│ Ana      │    7 │  Lima  │\n"
            "│ Bernardo │ 1234 │   x    │\n"
            "└──────────┴──────┴────────┘\n"
            "después\n");
  EXPECT_EQ(out.find('|'), std::string::npos) << out;
}

TEST(MarkdownTable, WiderThanTheTerminalFallsBackToRows) {
  const std::string out = Render({"| a | b |\n|---|---|\n| uno dos tres | cuatro cinco |\n"}, 20);
  EXPECT_EQ(Plain(out), "a │ b\nuno dos tres │\ncuatro cinco\n");
}

TEST(MarkdownTable, StreamedRowsAreHeldAndTheEchoErased) {
  MarkdownRenderer md(true, 80);
  std::string out;
  md.Feed("| a ", out);
  EXPECT_EQ(out, "| a ");  // shown at once while it arrives
  out.clear();
  md.Feed("| b |\n|-", out);
  // The complete row's echo is taken back; the table waits for its end.
  EXPECT_EQ(out, "| b |\r\x1b[J|-");
  out.clear();
  md.Feed("--|---|\n| 1 | 2 |\n", out);
  EXPECT_EQ(out, "--|---|\r\x1b[J");
  out.clear();
  md.Flush(out);  // a tool call: what is held is drawn
  EXPECT_EQ(Plain(out), "┌───┬───┐\n│ a │ b │\n├───┼───┤\n│ 1 │ 2 │\n└───┴───┘\n");
}

TEST(MarkdownTable, PipesThatAreNoTableStayText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"| solo una fila\ny texto\n", "| solo una fila\ny texto\n"},
      {"| a | b |\n| c | d |\n", "| a | b |\n| c | d |\n"},  // no delimiter row
      {"a | b\n", "a | b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(Render({c.in})), c.want) << c.in;
}

TEST(MarkdownFence, LabelInsteadOfMarkersAndColours) {
  const std::string out = Render({"```python\n", "def f(x):\n", "    return 42 # fin\n", "```\n"});
  EXPECT_EQ(out.find('`'), std::string::npos) << out;
  EXPECT_EQ(Plain(out), "╭─ python\n│ def f(x):\n│     return 42 # fin\n╰─\n");
  EXPECT_NE(out.find("\x1b[35mdef\x1b[39m"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[33m42\x1b[39m"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[90m# fin\x1b[39m"), std::string::npos) << out;
  // Streamed a few bytes at a time, the same lines result.
  EXPECT_EQ(Plain(Render({"``", "`py", "thon\ndef", " f(x):\n", "```", "\n"})),
            "```python\r\x1b[J╭─ python\ndef f(x):\r\x1b[J│ def f(x):\n```\r\x1b[J╰─\n");
}

TEST(Highlight, TokensPerLanguage) {
  struct Case {
    const char* language;
    std::string line, want;  // want: K keyword, S string, C comment, N number, Y key
  };
  // Each painted token is written as <X:text>.
  const Case cases[] = {
      {"cpp", "int x = 0x1F; // note", "<K:int> x = <N:0x1F>; <C:// note>"},
      {"c++", "return \"a\\\"b\";", "<K:return> <S:\"a\\\"b\">;"},
      {"python", "if x in 'ab': pass", "<K:if> x <K:in> <S:'ab'>: <K:pass>"},
      {"ts", "const s = `t ${x}`;", "<K:const> s = <S:`t ${x}`>;"},
      {"bash", "echo $# # cuenta", "<K:echo> $# <C:# cuenta>"},
      {"json", "{\"k\": [1, true, \"v\"]}", "{<Y:\"k\">: [<N:1>, <K:true>, <S:\"v\">]}"},
      {"rust", "fn f<'a>(x: &'a str) {}", "<K:fn> f<'a>(x: &'a str) {}"},
      {"go", "func main() { x2 := 3 }", "<K:func> main() { x2 := <N:3> }"},
      {"text", "int x", "int x"},
  };
  for (const auto& c : cases) {
    HighlightState state;
    std::string out;
    HighlightLine(LanguageOf(c.language), c.line, state, out);
    std::string marked = std::regex_replace(out, std::regex("\x1b\\[35m"), "<K:");
    marked = std::regex_replace(marked, std::regex("\x1b\\[32m"), "<S:");
    marked = std::regex_replace(marked, std::regex("\x1b\\[90m"), "<C:");
    marked = std::regex_replace(marked, std::regex("\x1b\\[33m"), "<N:");
    marked = std::regex_replace(marked, std::regex("\x1b\\[36m"), "<Y:");
    marked = std::regex_replace(marked, std::regex("\x1b\\[39m"), ">");
    EXPECT_EQ(marked, c.want) << c.language << ": " << c.line;
  }
}

TEST(Highlight, BlocksOpenAcrossLines) {
  HighlightState state;
  std::string out;
  HighlightLine(CodeLanguage::kC, "a /* uno", state, out);
  EXPECT_TRUE(state.block_comment);
  out.clear();
  HighlightLine(CodeLanguage::kC, "dos */ int", state, out);
  EXPECT_EQ(Plain(out), "dos */ int");
  EXPECT_EQ(out.rfind("\x1b[35mint"), out.size() - 13) << out;
  EXPECT_FALSE(state.block_comment);

  state = {};
  out.clear();
  HighlightLine(CodeLanguage::kPython, "s = \"\"\"doc", state, out);
  HighlightLine(CodeLanguage::kPython, "if\"\"\" if", state, out);
  // "if" inside the string is no keyword; the one after it is.
  EXPECT_EQ(out.find("\x1b[35mif"), out.rfind("\x1b[35mif")) << out;
  EXPECT_TRUE(state.open_string.empty());
  // Escapes in code are shown, not obeyed.
  out.clear();
  HighlightLine(CodeLanguage::kShell, "echo \"\x1b[2J\"", state, out);
  EXPECT_NE(Plain(out).find("^[[2J"), std::string::npos);
}

TEST(MarkdownWrap, AtWordsKeepingIndentation) {
  struct Case {
    std::string in;
    size_t width;
    std::string want;
  };
  const Case cases[] = {
      {"uno dos tres cuatro cinco\n", 12, "uno dos tres\ncuatro cinco\n"},
      {"- uno dos tres cuatro\n", 12, "• uno dos\n  tres\n  cuatro\n"},
      {"  10. uno dos tres\n", 14, "  10. uno dos\n      tres\n"},
      {"> uno dos tres cuatro\n", 12, "│ uno dos\n│ tres\n│ cuatro\n"},
      {"abcdefghijklmno\n", 6, "abcdef\nghijkl\nmno\n"},  // no space: cut at the edge
      {"caracteres y más\n", 10, "caracteres\ny más\n"},
      {"🔧🔧🔧 ab\n", 7, "🔧🔧🔧\nab\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(Render({c.in}, c.width)), c.want) << c.in;
}

TEST(MarkdownResize, RedrawCountsRowsAtTheNewWidth) {
  // "## …" of 30 columns arrives, echoed plain, while the terminal goes from
  // 120 columns to 10 (the line now takes three rows) and back.
  struct Case {
    size_t before, after;
    std::string up;  // the move back to the echo's first row
  };
  const Case cases[] = {{120, 10, "\x1b[2A"}, {10, 120, ""}, {20, 20, "\x1b[1A"}};
  for (const auto& c : cases) {
    MarkdownRenderer md(true, c.before);
    std::string out;
    md.Feed("## 012345678901234567890123456", out);
    md.SetWidth(c.after);
    out.clear();
    md.Feed("\n", out);
    EXPECT_EQ(out.substr(0, out.find("\x1b[J")), "\r" + c.up) << c.before << "→" << c.after;
  }
}

TEST(OutputPreview, HeadAndTailOfLongOutput) {
  std::string seq;
  for (int i = 1; i <= 20000; ++i) seq += std::to_string(i) + "\n";
  EXPECT_EQ(
      OutputPreview(seq, 80, false),
      "     1\n     2\n     3\n     … 19994 líneas más\n     19998\n     19999\n     20000\n");
  EXPECT_EQ(OutputPreview("a\n\tb\n\n", 80, false), "     a\n             b\n");
  EXPECT_EQ(OutputPreview("", 80, false), "");
  // Cut to the width, escapes shown, dimmed on a colour terminal.
  EXPECT_EQ(OutputPreview(std::string(100, 'x') + "\x1b[2J", 20, true),
            "     \x1b[2m" + std::string(13, 'x') + "…\x1b[0m\n");
  EXPECT_EQ(OutputPreview("1\n2\n3\n4\n5\n6\n7\n", 80, false),
            "     1\n     2\n     3\n     … 1 línea más\n     5\n     6\n     7\n");
}

TEST(DiffPreview, ColouredAndCut) {
  const std::string diff = DiffPreview("a\nb\nc\n", "a\nB\nc\n", 80, true);
  EXPECT_EQ(diff,
            "     \x1b[36m@@ -1,3 +1,3 @@\x1b[0m\n"
            "     \x1b[2m a\x1b[0m\n"
            "     \x1b[31m-b\x1b[0m\n"
            "     \x1b[32m+B\x1b[0m\n"
            "     \x1b[2m c\x1b[0m\n");
  std::string many;
  for (int i = 0; i < 50; ++i) many += "línea " + std::to_string(i) + "\n";
  const std::string cut = DiffPreview("", many, 80, false);
  EXPECT_EQ(cut.substr(0, 24), "     @@ -0,0 +1,50 @@\n  ");
  EXPECT_NE(cut.find("     … 31 líneas más\n"), std::string::npos) << cut;
  EXPECT_EQ(DiffPreview("same\n", "same\n", 80, true), "");
}

TEST(FailureText, RetryLinesAndSentences) {
  EXPECT_EQ(RetryLine("rate_limit", "429", "2000", "1", "3"),
            "⏳ límite de peticiones del proveedor; reintento en 2 s (1/3)");
  EXPECT_EQ(RetryLine("server_error", "503", "1500", "2", "3"),
            "⏳ el proveedor falló (error 503); reintento en 2 s (2/3)");
  EXPECT_EQ(RetryLine("connection", "", "300", "3", "3"),
            "⏳ sin conexión con el proveedor; reintento en 300 ms (3/3)");
  EXPECT_EQ(RetryLine("other", "", "1000", "1", "3"),
            "⏳ falló la petición al proveedor; reintento en 1 s (1/3)");

  const ProviderPlace local{"Local", "127.0.0.1:8080"};
  EXPECT_EQ(FailureSentence("connection", "", local),
            "No se pudo conectar con el proveedor Local (127.0.0.1:8080): ¿está en marcha? "
            "Comprueba su dirección y la conexión de red.");
  EXPECT_TRUE(FailureSentence("server_error", "502", {"", ""})
                  .starts_with("El proveedor está fallando (error 502): vuelve"));
  EXPECT_TRUE(FailureSentence("rate_limit", "429", local)
                  .starts_with("El proveedor Local (127.0.0.1:8080) sigue"));
  EXPECT_EQ(FailureSentence("", "400", local), "");

  struct Case {
    const char* address;
    const char* host;
  };
  const Case hosts[] = {{"https://api.x.com/v1", "api.x.com"},
                        {"http://127.0.0.1:8080/v1?x=1", "127.0.0.1:8080"},
                        {"https://user:secret@h.io/v1", "h.io"},
                        {"", ""}};
  for (const auto& h : hosts) EXPECT_EQ(HostOf(h.address), h.host) << h.address;
}

// The terminal form of a run's events, with colours off and a fixed width.
class TerminalView : public ::testing::Test {
 protected:
  std::string Show(const std::string& type, const util::Json& data) {
    std::string out;
    view_.Print({type, data}, out);
    return out;
  }
  static util::Json Call(const std::string& id, const std::string& name, const util::Json& fields) {
    util::Json call = fields;
    call["id"] = id;
    call["name"] = name;
    return util::Json{{"sessionId", "s"}, {"toolCall", call}};
  }
  EventView view_{TerminalStyle{true, false, 60}};
  RunRecall recall_;
  testing::TempDir dir_;
};

TEST_F(TerminalView, ToolOutputPreviewAndRecall) {
  view_.SetRecall(&recall_);
  std::string out = Show(agent::kEventToolCalled,
                         Call("c1", "bash", {{"arguments", R"({"command":"seq 1 10"})"}}));
  EXPECT_EQ(out, "\n  🔧 bash seq 1 10\n");
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += std::to_string(i) + "\n";
  out = Show(agent::kEventToolResult, Call("c1", "bash", {{"result", ten}}));
  EXPECT_EQ(out, "  ✅\n     1\n     2\n     3\n     … 4 líneas más\n     8\n     9\n     10\n");
  EXPECT_EQ(recall_.tool, "bash");
  EXPECT_EQ(recall_.tool_label, "bash seq 1 10");
  EXPECT_EQ(recall_.tool_output, ten);

  // A command that failed: its status and what it printed.
  Show(agent::kEventToolCalled, Call("c2", "bash", {{"arguments", R"({"command":"false"})"}}));
  out = Show(agent::kEventToolFailed,
             Call("c2", "bash", {{"error", "nada\n\nExit code: exit status 1"}, {"exitCode", 1}}));
  EXPECT_EQ(out, "  ❌ salida 1\n     nada\n     \n     Exit code: exit status 1\n");
  EXPECT_EQ(recall_.tool_output, "nada\n\nExit code: exit status 1");
}

TEST_F(TerminalView, FileChangesShowTheirDiff) {
  const std::string path = dir_.Join("f.txt");
  dir_.WriteFile("f.txt", "uno\ndos\ntres\n");
  const std::string args = util::EncodeJson(util::Json{{"filePath", path}});
  Show(agent::kEventToolCalled, Call("e1", "edit", {{"arguments", args}}));
  dir_.WriteFile("f.txt", "uno\nDOS\ntres\n");  // what the tool did
  EXPECT_EQ(Show(agent::kEventToolResult, Call("e1", "edit", {{"result", "Edited"}})),
            "  ✅\n     @@ -1,3 +1,3 @@\n      uno\n     -dos\n     +DOS\n      tres\n");

  // A new file: every line added.
  const std::string fresh = dir_.Join("nuevo.txt");
  Show(agent::kEventToolCalled,
       Call("w1", "write", {{"arguments", util::EncodeJson(util::Json{{"filePath", fresh}})}}));
  dir_.WriteFile("nuevo.txt", "hola\n");
  EXPECT_EQ(Show(agent::kEventToolResult, Call("w1", "write", {{"result", "Wrote"}})),
            "  ✅\n     @@ -0,0 +1,1 @@\n     +hola\n");
}

TEST_F(TerminalView, RetriesAndFailuresInSpanish) {
  view_.SetProvider({"Local", "127.0.0.1:9"});
  EXPECT_EQ(Show(agent::kEventRetry, {{"sessionId", "s"},
                                      {"attempt", "1"},
                                      {"attempts", "3"},
                                      {"delayMs", "2000"},
                                      {"reason", "rate_limit"},
                                      {"status", "429"},
                                      {"message", "API error 429: slow"}}),
            "  ⏳ límite de peticiones del proveedor; reintento en 2 s (1/3)\n");
  EXPECT_EQ(
      Show(agent::kEventError,
           {{"sessionId", "s"},
            {"reason", "connection"},
            {"message", "LLM call failed: Failed to connect to 127.0.0.1 port 9 after 0 ms"}}),
      "\n  ❌ No se pudo conectar con el proveedor Local (127.0.0.1:9): ¿está en marcha? "
      "Comprueba su dirección y la conexión de red.\n"
      "     LLM call failed: Failed to connect to 127.0.0.1 port …\n");
  // Without a known cause the raw error is all there is.
  EXPECT_EQ(Show(agent::kEventError, {{"message", "boom"}}), "\n  ❌ Error\n     boom\n");
}

TEST_F(TerminalView, ReasoningIsOneLineAndKept) {
  view_.SetRecall(&recall_);
  EXPECT_EQ(Show(agent::kEventReasoningDelta, {{"delta", "pienso "}}), "");
  EXPECT_EQ(Show(agent::kEventReasoningDelta, {{"delta", "luego"}}), "");
  EXPECT_EQ(Show(agent::kEventTextDelta, {{"delta", "hola\n"}}), "  💭 razonó 0 s\nhola\n");
  EXPECT_EQ(recall_.reasoning, "pienso luego");
  // Said once per stretch of reasoning.
  EXPECT_EQ(Show(agent::kEventTextDelta, {{"delta", "más\n"}}), "más\n");
}

TEST(Columns, EmojiPresentationIsWide) {
  struct Case {
    std::string text;
    size_t want;
  };
  const Case cases[] = {{"⏳", 2}, {"🧠", 2}, {"⚠️", 2},
                        {"⚠", 1}, {"✅ ok", 5}, {"a\u0301", 1}};
  for (const auto& c : cases) EXPECT_EQ(Columns(c.text), c.want) << c.text;
  EXPECT_EQ(DisplayColumns("\x1b[1;36mab\x1b[0m🔧"), 4u);
}

}  // namespace
}  // namespace zumi::cli
