// What a person sees on the terminal: tool previews, retries and failures in
// Spanish, Markdown blocks, a quiet log, and a screen that stays right when
// the terminal is resized mid-answer (drawn by tmux, which lays wrapped lines
// out again at the new width as most terminals do).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "e2e_fixture.h"
#include "support/listener.h"
#include "support/pty.h"
#include "util/file.h"
#include "util/strings.h"

namespace zumi::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ChatTextReply;
using testing::SseScript;

class ScreenE2E : public ZumiE2E {
 protected:
  std::unique_ptr<testing::PtyProcess> Start(const std::vector<std::string>& words,
                                             bool color = false,
                                             std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {ZUMI_BINARY};
    argv.insert(argv.end(), words.begin(), words.end());
    testing::PtyOptions opts;
    opts.cwd = work_;
    opts.env = std::move(env);
    opts.env["HOME"] = home_;
    opts.env["TERM"] = "xterm-256color";
    opts.env["NO_COLOR"] = color ? "" : "1";
    return std::make_unique<testing::PtyProcess>(argv, opts);
  }
};

// The terminal's bytes without colours and with the pty's line ends as "\n".
std::string Screenless(const std::string& out) {
  std::string text = std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m"), "");
  return std::regex_replace(text, std::regex("\r\n"), "\n");
}

TEST_F(ScreenE2E, LongCommandOutputShowsSixLinesAndTheRest) {
  server_.Enqueue(testing::ChatToolCallReply("c1", "bash", R"({"command":"seq 1 20000"})"));
  server_.Enqueue(ChatTextReply({"listo"}));
  auto zumi = Start({"--approval", "auto", "cuenta"});
  EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
  const std::string out = Screenless(zumi->Output());
  // The command's output is cut at 50,000 characters: its first and last
  // lines, and how many lie between.
  const std::regex preview(
      "  ✅\n     1\n     2\n     3\n     … ([0-9]+) líneas más\n     .*\n     .*\n     .*\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, preview)) << out;
  EXPECT_GT(std::stoi(m[1]), 8000);
  EXPECT_EQ(out.find("     4\n"), std::string::npos);
}

TEST_F(ScreenE2E, AnEditShowsItsDiff) {
  dir_.WriteFile("work/notas.txt", "uno\ndos\ntres\n");
  server_.Enqueue(testing::ChatToolCallReply(
      "e1", "edit", R"({"filePath":"notas.txt","oldString":"dos","newString":"DOS"})"));
  server_.Enqueue(ChatTextReply({"hecho"}));
  auto zumi = Start({"--approval", "auto", "cambia"}, /*color=*/true);
  EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
  const std::string& raw = zumi->Output();
  EXPECT_NE(raw.find("\x1b[31m-dos\x1b[0m"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\x1b[32m+DOS\x1b[0m"), std::string::npos) << raw;
  EXPECT_NE(Screenless(raw).find("     @@ -1,3 +1,3 @@\n      uno\n     -dos\n     +DOS\n"),
            std::string::npos);
}

TEST_F(ScreenE2E, RateLimitShowsTheRetry) {
  server_.Enqueue(testing::ScriptedReply::Whole(429, R"({"error":{"message":"slow down"}})")
                      .WithHeader("Retry-After", "2"));
  server_.Enqueue(ChatTextReply({"por fin"}));
  auto zumi = Start({"hola"});
  ASSERT_TRUE(zumi->WaitFor("⏳ límite de peticiones del proveedor; reintento en 2 s (1/3)"))
      << zumi->Output();
  EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
  EXPECT_NE(zumi->Output().find("por fin"), std::string::npos);
}

TEST_F(ScreenE2E, RefusedConnectionEndsInASpanishSentence) {
  // A port nobody listens on: every attempt is refused, then retried.
  int port = 0;
  {
    testing::LoopbackListener closed;
    port = closed.port();
  }
  WriteCatalog(
      R"({"opencode":{"id":"opencode","name":"OpenCode","api":"http://127.0.0.1:)" +
      std::to_string(port) +
      R"(/v1","env":[],"models":{"deepseek-v4-flash-free":{"id":"deepseek-v4-flash-free","name":"DeepSeek","tool_call":true,"limit":{"context":200000,"output":8192}}}}})");
  auto zumi = Start({"hola"});
  EXPECT_EQ(zumi->Wait(seconds(60)), 1) << zumi->Output();
  const std::string out = Screenless(zumi->Output());
  EXPECT_NE(out.find("⏳ sin conexión con el proveedor; reintento en 1 s (1/3)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("❌ No se pudo conectar con el proveedor OpenCode (127.0.0.1:" +
                     std::to_string(port) + "): ¿está en marcha?"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("❌ Error"), std::string::npos) << out;
}

TEST_F(ScreenE2E, TablesAndFencesAreDrawn) {
  server_.Enqueue(ChatTextReply({"| Lenguaje | Año |\n", "|---|---:|\n", "| C | 1972 |\n",
                                 "| Python | 1991 |\n", "\n", "```python\n", "print('hola')\n",
                                 "```\n", "fin"}));
  auto zumi = Start({"tabla"}, /*color=*/true);
  EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
  const std::string out = Screenless(zumi->Output());
  EXPECT_NE(out.find("┌──────────┬──────┐\n│ Lenguaje │  Año │\n├──────────┼──────┤\n"
                     "│ C        │ 1972 │\n│ Python   │ 1991 │\n└──────────┴──────┘\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("|---"), std::string::npos) << out;
  EXPECT_EQ(out.find('`'), std::string::npos) << out;
  EXPECT_NE(out.find("╭─ python\n│ print('hola')\n╰─\n"), std::string::npos) << out;
}

TEST_F(ScreenE2E, DiagnosticLinesGoToTheLogFile) {
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    bool shown;
  };
  const Case cases[] = {
      {{"hola"}, {}, false},
      {{"--verbose", "hola"}, {}, true},
      {{"hola"}, {{"ZUMI_LOG", "debug"}}, true},
  };
  for (const auto& c : cases) {
    server_.Enqueue(ChatTextReply({"hola"}));
    auto zumi = Start(c.words, false, c.env);
    EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
    EXPECT_EQ(zumi->Output().find("[Catalog]") != std::string::npos, c.shown) << zumi->Output();
  }
  // Every run logged it in the file, whatever the terminal showed.
  const std::string log = util::ReadFile(Zumi() + "/logs/zumi.log").value;
  size_t runs = 0;
  for (size_t at = log.find("[Catalog] loaded"); at != std::string::npos;
       at = log.find("[Catalog] loaded", at + 1)) {
    ++runs;
  }
  EXPECT_EQ(runs, 3u) << log;
}

// The columns a box row takes: one per character, two for an emoji (the
// boxes' only four-byte characters).
size_t BoxColumns(const std::string& line) {
  size_t columns = 0;
  for (unsigned char c : line) {
    if ((c & 0xC0) != 0x80) ++columns;
    if (c >= 0xF0) ++columns;
  }
  return columns;
}

TEST_F(ScreenE2E, MenuBoxFitsTheTerminal) {
  struct Case {
    unsigned short columns;
    size_t box;  // the box's width, margin included
  };
  const Case cases[] = {{40, 40}, {41, 41}, {100, 42}};
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ZUMI_BINARY};
    testing::PtyOptions opts;
    opts.cwd = work_;
    opts.env = {{"HOME", home_}, {"TERM", "xterm-256color"}, {"NO_COLOR", "1"}};
    opts.columns = c.columns;
    testing::PtyProcess zumi(argv, opts);
    ASSERT_TRUE(zumi.WaitFor("  > ")) << zumi.Output();
    zumi.Type("3\r");
    ASSERT_TRUE(zumi.WaitFor("Más información")) << zumi.Output();
    zumi.Type("4\r");
    EXPECT_EQ(zumi.Wait(), 0);
    size_t rows = 0;
    for (const auto& line : util::Split(Screenless(zumi.Output()), "\n")) {
      if (line.find("║") == std::string::npos && line.find("═") == std::string::npos) continue;
      ++rows;
      // Every row of every box ends at the same column, the emoji's too.
      EXPECT_EQ(BoxColumns(line), c.box) << c.columns << ": " << line;
    }
    EXPECT_GT(rows, 15u);
  }
}

// tmux draws the program as a person's terminal would, and lays wrapped
// lines out again when the window is resized.
class Tmux {
 public:
  Tmux(const std::string& socket, size_t columns, size_t rows, const std::string& command)
      : socket_(socket) {
    Run({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), command});
  }
  ~Tmux() { Run({"kill-server"}); }

  static bool Available() { return ::access("/usr/bin/tmux", X_OK) == 0; }

  // The screen and what scrolled off it, wrapped lines joined.
  std::string Capture() { return Run({"capture-pane", "-p", "-J", "-S", "-100"}); }
  void Resize(size_t columns) { Run({"resize-window", "-x", std::to_string(columns)}); }
  bool WaitFor(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (Capture().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

 private:
  std::string Run(std::vector<std::string> words) {
    words.insert(words.begin(), {"/usr/bin/tmux", "-S", socket_});
    return testing::RunProcess(words).out;
  }
  std::string socket_;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(ScreenE2E, ResizeDuringAnAnswerKeepsEveryLineOnce) {
  if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  // Under a rule, two lines of about 90 columns arrive in halves; the
  // window changes width while each is half shown: 120 → 60 → 120, and the
  // other way round. A line finished at 60 columns is drawn again wrapped at
  // words over the rows its first half took.
  struct Case {
    size_t start, middle;
  };
  const Case cases[] = {{120, 60}, {60, 120}};
  const std::string one_a = "Primera línea larga que empieza ancha ",
                    one_b = "y termina cuando la ventana ya cambió FIN1";
  const std::string two_a = "Segunda línea que empieza con el nuevo ",
                    two_b = "ancho y acaba cuando vuelve al de antes FIN2";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " → " + std::to_string(c.middle));
    server_.Enqueue(SseScript()
                        .Text("Encima\n---\n" + one_a)
                        .Delay(seconds(4))
                        .Text(one_b + "\n" + two_a)
                        .Delay(seconds(4))
                        .Text(two_b + "\n\ndespués\n")
                        .Finish("stop")
                        .Done()
                        .Reply());
    // A server and a script of its own for each case.
    const std::string name = std::to_string(c.start);
    std::ofstream(dir_.Join("run" + name + ".sh"))
        << "cd '" << work_ << "' && HOME='" << home_ << "' TERM=xterm-256color NO_COLOR= '"
        << ZUMI_BINARY << "' hola; echo SALIDA $?; sleep 60\n";
    Tmux tmux(dir_.Join("tmux" + name + ".sock"), c.start, 40,
              "sh " + dir_.Join("run" + name + ".sh"));
    ASSERT_TRUE(tmux.WaitFor("empieza ancha")) << tmux.Capture();
    tmux.Resize(c.middle);
    ASSERT_TRUE(tmux.WaitFor("con el nuevo")) << tmux.Capture();
    tmux.Resize(c.start);
    ASSERT_TRUE(tmux.WaitFor("SALIDA 0")) << tmux.Capture();
    const std::string screen = tmux.Capture();
    const std::string rule = "────────────────────────────────────────";
    for (const std::string part :
         {"Encima", "Primera línea", "FIN1", "Segunda línea", "FIN2", "después", rule.c_str()}) {
      EXPECT_EQ(Count(screen, part), 1u) << part << "\n" << screen;
    }
    // The rule stays right above the first long line.
    const size_t at = screen.find(rule);
    const size_t line = screen.find("Primera línea");
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(line, std::string::npos);
    EXPECT_EQ(screen.substr(at, line - at).find_first_not_of("─\n "), std::string::npos) << screen;
  }
}

}  // namespace
}  // namespace zumi::e2e
