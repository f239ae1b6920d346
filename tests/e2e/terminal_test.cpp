// The program on a pseudo-terminal, as a person uses it: what the live
// printer draws there and what Ctrl+C does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "e2e_fixture.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/pty.h"
#include "util/json.h"

namespace zumi::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ChatTextReply;
using testing::SseScript;

class TerminalE2E : public ZumiE2E {
 protected:
  // The binary on a terminal 100 columns wide; colours unless `color` is off.
  std::unique_ptr<testing::PtyProcess> Start(const std::vector<std::string>& words,
                                             bool color = false) {
    std::vector<std::string> argv = {ZUMI_BINARY};
    argv.insert(argv.end(), words.begin(), words.end());
    testing::PtyOptions opts;
    opts.cwd = work_;
    opts.env["HOME"] = home_;
    opts.env["TERM"] = "xterm-256color";
    opts.env["NO_COLOR"] = color ? "" : "1";
    return std::make_unique<testing::PtyProcess>(argv, opts);
  }

  // A reply that streams "parcial " and then stays silent for a long time.
  static testing::ScriptedReply SlowReply() {
    return SseScript()
        .Text("parcial ")
        .Delay(seconds(60))
        .Text("nunca")
        .Finish("stop")
        .Done()
        .Reply();
  }
};

// The message a request carried last.
std::string LastUserContent(const testing::RecordedRequest& request) {
  auto messages = util::ParseJson(request.body).value["messages"];
  return messages.back()["content"].get<std::string>();
}

TEST_F(TerminalE2E, CtrlCInterruptsAOneShotRun) {
  server_.Enqueue(SlowReply());
  auto zumi = Start({"cuenta", "algo"});
  ASSERT_TRUE(zumi->WaitFor("parcial")) << zumi->Output();
  zumi->Type("\x03");
  EXPECT_EQ(zumi->Wait(), 130) << zumi->Output();
  EXPECT_NE(zumi->Output().find("⏹ Interrumpido"), std::string::npos) << zumi->Output();

  // The partial answer is stored and marked as interrupted.
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  auto msgs = Messages(sessions[0].id);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].content, "parcial ");
  EXPECT_TRUE(msgs[1].interrupted);
}

// Ctrl+C while the model's command runs ends the command's whole group, and
// nothing of it outlives the program. The command writes its shell's pid
// (the group) to a file; the test waits for it.
class CommandInterruptE2E : public TerminalE2E {
 protected:
  pid_t WaitForFile(const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(work_ + "/" + name);
      std::string line;
      if (std::getline(in, line) && !in.eof()) return std::stoi(line);
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
  }
  void TearDown() override {
    for (pid_t group : groups_) {
      if (!testing::LiveGroupMembers(group).empty()) ::kill(-group, SIGKILL);
    }
    TerminalE2E::TearDown();
  }
  std::vector<pid_t> groups_;
};

TEST_F(CommandInterruptE2E, CtrlCEndsTheRunningCommand) {
  server_.Enqueue(testing::ChatToolCallReply(
      "c1", "bash", R"({"command":"echo $$ > group; sleep 30; echo despierto"})"));
  auto zumi = Start({"--approval", "auto", "duerme"});  // about Ctrl+C, not the question
  const pid_t group = WaitForFile("group");
  ASSERT_GT(group, 0) << zumi->Output();
  groups_.push_back(group);
  zumi->Type("\x03");
  EXPECT_EQ(zumi->Wait(), 130) << zumi->Output();
  EXPECT_TRUE(testing::LiveGroupMembers(group).empty());
  EXPECT_NE(zumi->Output().find("❌ interrumpida"), std::string::npos) << zumi->Output();
  EXPECT_NE(zumi->Output().find("⏹ Interrumpido"), std::string::npos) << zumi->Output();
  // Named once, in the marker: the command never got to its echo.
  const std::string& out = zumi->Output();
  EXPECT_EQ(out.find("despierto", out.find("despierto") + 1), std::string::npos) << out;
  auto msgs = Messages(Sessions()[0].id);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2].content,
            "[Tool bash (c1)]\nError executing bash (call c1): command interrupted by user");
  EXPECT_EQ(msgs[1].tool_calls[0].state, session::kToolCallFailed);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// A command that outlives SIGTERM, and a second Ctrl+C that quits before the
// run has ended: the program still leaves no process of the command behind.
TEST_F(CommandInterruptE2E, SecondCtrlCLeavesNoOrphan) {
  server_.Enqueue(testing::ChatToolCallReply(
      "c1", "bash",
      R"({"command":"trap 'echo $$ > term' TERM; echo $$ > group; while :; do sleep 30 & wait; done"})"));
  auto zumi = Start({"--approval", "auto", "duerme"});  // about Ctrl+C, not the question
  const pid_t group = WaitForFile("group");
  ASSERT_GT(group, 0) << zumi->Output();
  groups_.push_back(group);
  zumi->Type("\x03");
  ASSERT_EQ(WaitForFile("term"), group);  // the first press reached the command
  zumi->Type("\x03");
  EXPECT_EQ(zumi->Wait(), 130) << zumi->Output();
  EXPECT_TRUE(testing::LiveGroupMembers(group).empty());
}

TEST_F(TerminalE2E, CtrlCInAConversationReturnsToThePrompt) {
  server_.Enqueue(SlowReply());
  server_.Enqueue(ChatTextReply({"segunda respuesta"}));
  auto zumi = Start({"chat"});
  ASSERT_TRUE(zumi->WaitFor("  > "));
  zumi->Type("1\r");
  ASSERT_TRUE(zumi->WaitFor("📝"));
  zumi->Type("primera\r");
  ASSERT_TRUE(zumi->WaitFor("parcial")) << zumi->Output();
  const size_t before = zumi->Output().size();
  zumi->Type("\x03");
  ASSERT_TRUE(zumi->WaitFor("⏹ Interrumpido", seconds(30), before)) << zumi->Output();
  ASSERT_TRUE(zumi->WaitFor("📝", seconds(30), before)) << zumi->Output();
  // The next message runs normally: nothing was left busy.
  // A second Ctrl+C within two seconds would end the program; typing does not.
  zumi->Type("otra\r");
  ASSERT_TRUE(zumi->WaitFor("segunda respuesta", seconds(30), before)) << zumi->Output();
  ASSERT_TRUE(zumi->WaitFor("📝", seconds(30), zumi->Output().find("segunda respuesta")));
  zumi->Type("/salir\r");
  EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
  // Both messages went to the conversation's one session.
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  auto messages = Messages(sessions[0].id);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_TRUE(messages[1].interrupted);
  EXPECT_EQ(messages[3].content, "segunda respuesta");
}

// One Ctrl+C at an empty prompt (one too many after an answer) only says
// how to leave; a second one at once leaves, unless a line came between.
TEST_F(TerminalE2E, CtrlCAtAnEmptyPromptAsksForASecondPress) {
  const std::string hint = "Pulsa Ctrl+C otra vez para salir";
  for (const bool second : {false, true}) {
    auto zumi = Start({"chat"});
    ASSERT_TRUE(zumi->WaitFor("  > "));
    zumi->Type("\x03");
    ASSERT_TRUE(zumi->WaitFor(hint)) << zumi->Output();
    if (second) {
      zumi->Type("\x03");
      EXPECT_EQ(zumi->Wait(), 130) << zumi->Output();
      continue;
    }
    zumi->Type("1\r");  // still at the menu
    ASSERT_TRUE(zumi->WaitFor("📝")) << zumi->Output();
    const size_t before = zumi->Output().size();
    zumi->Type("\x03");
    ASSERT_TRUE(zumi->WaitFor(hint, seconds(30), before)) << zumi->Output();
    zumi->Type("/salir\r");
    EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
  }
}

TEST_F(TerminalE2E, CtrlCClearsATypedLine) {
  server_.Enqueue(ChatTextReply({"vale"}));
  auto zumi = Start({"chat"});
  ASSERT_TRUE(zumi->WaitFor("  > "));
  zumi->Type("1\r");
  ASSERT_TRUE(zumi->WaitFor("📝"));
  // Until the editor holds the terminal (a moment after its prompt shows),
  // Ctrl+C is still the terminal's signal, which ends the program.
  std::this_thread::sleep_for(milliseconds(300));
  zumi->Type("borrador");
  ASSERT_TRUE(zumi->WaitFor("borrador"));
  zumi->Type("\x03");
  zumi->Type("limpio\r");
  ASSERT_TRUE(zumi->WaitFor("vale")) << zumi->Output();
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(LastUserContent(server_.Requests()[0]), "limpio");
  ASSERT_TRUE(zumi->WaitFor("📝", seconds(30), zumi->Output().find("vale")));
  zumi->Type("\x03");
  ASSERT_TRUE(zumi->WaitFor("otra vez para salir", seconds(30), zumi->Output().find("vale")));
  zumi->Type("\x03");
  EXPECT_EQ(zumi->Wait(), 130) << zumi->Output();
}

TEST_F(TerminalE2E, ThinkingIndicatorIsErasedWhenTextStarts) {
  server_.Enqueue(SseScript()
                      .Reasoning("pienso")
                      .Delay(milliseconds(1600))
                      .Text("hola")
                      .Finish("stop")
                      .Done()
                      .Reply());
  auto zumi = Start({"-q", "saluda"});
  EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
  const std::string& out = zumi->Output();
  const size_t indicator = out.rfind("Pensando… 1s");
  ASSERT_NE(indicator, std::string::npos) << out;
  const size_t erased = out.find("\r\x1b[K", indicator);
  const size_t text = out.find("hola", indicator);
  ASSERT_NE(erased, std::string::npos) << out;
  ASSERT_NE(text, std::string::npos) << out;
  EXPECT_LT(erased, text);
}

TEST_F(TerminalE2E, ToolMarkerNamesItsArgumentWithinTheWidth) {
  const std::string long_command = "echo " + std::string(200, 'x');
  server_.Enqueue(testing::ChatToolCallReply("c1", "bash", R"({"command":"ls -la"})"));
  server_.Enqueue(testing::ChatToolCallReply("c2", "read", R"({"filePath":"notas.txt"})"));
  server_.Enqueue(
      testing::ChatToolCallReply("c3", "bash", R"({"command":")" + long_command + R"("})"));
  server_.Enqueue(ChatTextReply({"listo"}));
  auto zumi = Start({"-q", "mira"});
  EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
  const std::string& out = zumi->Output();
  EXPECT_NE(out.find("  🔧 bash ls -la\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  🔧 read notas.txt\r\n"), std::string::npos) << out;
  // Cut to 100 columns: "  🔧 " takes five, one stays free.
  EXPECT_NE(out.find("  🔧 bash echo " + std::string(83, 'x') + "…\r\n"), std::string::npos) << out;
}

TEST_F(TerminalE2E, MarkdownIsRenderedAndEscapesAreShown) {
  server_.Enqueue(ChatTextReply({"# Título\nUsa **esto** y `", "code`:\n```cpp\nint x",
                                 " = 1;\n```\n- uno\n", "fin \x1b]0;pwned\x07 \x1b[2J"}));
  auto zumi = Start({"-q", "explica"}, /*color=*/true);
  EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
  const std::string& out = zumi->Output();
  EXPECT_NE(out.find("\x1b[1;36m\x1b[4mTítulo\x1b[0m\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Usa \x1b[1mesto\x1b[22m y \x1b[33mcode\x1b[39m:"), std::string::npos) << out;
  // The fence becomes a label; the code is coloured.
  EXPECT_NE(out.find("\x1b[2m╭─ cpp\x1b[0m\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[2m│ \x1b[22m\x1b[35mint\x1b[39m x = \x1b[33m1\x1b[39m;\x1b[0m\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\x1b[36m•\x1b[0m uno"), std::string::npos) << out;
  // Escape sequences from the model are shown, not obeyed.
  EXPECT_NE(out.find("fin ^[]0;pwned^G ^[[2J"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b]0;"), std::string::npos) << out;
}

TEST_F(TerminalE2E, LineEditingAndHistoryAcrossRuns) {
  for (int i = 0; i < 3; ++i) server_.Enqueue(ChatTextReply({"vale"}));
  {
    auto zumi = Start({"chat"});
    ASSERT_TRUE(zumi->WaitFor("  > "));
    zumi->Type("1\r");
    ASSERT_TRUE(zumi->WaitFor("📝"));
    zumi->Type("hola mundo\r");
    ASSERT_TRUE(zumi->WaitFor("Escribe otro mensaje")) << zumi->Output();
    const size_t mark = zumi->Output().find("Escribe otro mensaje");
    ASSERT_TRUE(zumi->WaitFor("📝", seconds(30), mark));
    // Up recalls the last line; Home and End move; left arrows and a word
    // deleted with Ctrl+W edit inside it.
    zumi->Type("\x1b[A\x1b[Hdijo: \x1b[F!\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x1b[Dgran \r");
    ASSERT_TRUE(zumi->WaitFor("Escribe otro mensaje", seconds(30), mark + 1)) << zumi->Output();
    ASSERT_EQ(server_.RequestCount(), 2u);
    EXPECT_EQ(LastUserContent(server_.Requests()[1]), "dijo: hola gran mundo!");
    ASSERT_TRUE(zumi->WaitFor("📝", seconds(30), zumi->Output().rfind("Escribe otro mensaje")));
    zumi->Type("/salir\r");
    EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
  }
  struct stat st {};
  ASSERT_EQ(stat((Zumi() + "/history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new run remembers: two steps up (past "/salir"; the menu's choices
  // stay out of the history) is the edited message.
  auto zumi = Start({"chat"});
  ASSERT_TRUE(zumi->WaitFor("  > "));
  zumi->Type("1\r");
  ASSERT_TRUE(zumi->WaitFor("📝"));
  zumi->Type("\x1b[A\x1b[A\r");
  ASSERT_TRUE(zumi->WaitFor("Escribe otro mensaje")) << zumi->Output();
  ASSERT_EQ(server_.RequestCount(), 3u);
  EXPECT_EQ(LastUserContent(server_.Requests()[2]), "dijo: hola gran mundo!");
  // Ctrl+D on an empty line ends the input: back to the menu, then out,
  // with the terminal's line ended.
  ASSERT_TRUE(zumi->WaitFor("📝", seconds(30), zumi->Output().find("Escribe otro mensaje")));
  // The editor draws its prompt a moment before it takes the terminal out
  // of line mode, where a Ctrl+D typed in between would be swallowed; a
  // person never types that fast.
  std::this_thread::sleep_for(milliseconds(300));
  zumi->Type("\x04");
  ASSERT_TRUE(zumi->WaitFor("  > ", seconds(30), zumi->Output().find("Escribe otro mensaje")))
      << zumi->Output().substr(zumi->Output().find("Escribe otro mensaje"));
  std::this_thread::sleep_for(milliseconds(300));
  zumi->Type("\x04");
  EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
  const std::string& out = zumi->Output();
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n") << out;
  EXPECT_EQ(out.find("^D"), std::string::npos) << out;
}

TEST_F(TerminalE2E, BracketedPasteIsOneMessage) {
  server_.Enqueue(ChatTextReply({"recibido"}));
  auto zumi = Start({"chat"});
  ASSERT_TRUE(zumi->WaitFor("  > "));
  zumi->Type("1\r");
  ASSERT_TRUE(zumi->WaitFor("📝"));
  const std::string big(10000, 'z');  // longer than the terminal's own 4 KiB line
  zumi->Type("\x1b[200~línea uno\r  línea dos\r" + big + "\x1b[201~");
  zumi->Type("\r");
  ASSERT_TRUE(zumi->WaitFor("recibido", seconds(30)))
      << zumi->Output().substr(zumi->Output().find("📝"), 3000);
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(LastUserContent(server_.Requests()[0]), "línea uno\n  línea dos\n" + big);
  zumi->Type("/salir\r");
  EXPECT_EQ(zumi->Wait(), 0);
}

// Tab completes a command's name, or lists the names that start alike.
TEST_F(TerminalE2E, TabCompletesCommands) {
  auto zumi = Start({"chat"});
  ASSERT_TRUE(zumi->WaitFor("  > "));
  zumi->Type("1\r");
  ASSERT_TRUE(zumi->WaitFor("📝"));
  // Keys typed before the editor holds the terminal would be line-mode
  // input, where Tab is a character.
  std::this_thread::sleep_for(milliseconds(300));
  zumi->Type("/ay\t");
  ASSERT_TRUE(zumi->WaitFor("uda ")) << zumi->Output();
  zumi->Type("\r");
  ASSERT_TRUE(zumi->WaitFor("  Órdenes:")) << zumi->Output();
  const size_t help = zumi->Output().find("  Órdenes:");
  ASSERT_TRUE(zumi->WaitFor("📝", seconds(30), help));
  zumi->Type("/s\t");
  ASSERT_TRUE(zumi->WaitFor("  /sesiones /salir\r\n", seconds(30), help)) << zumi->Output();
  zumi->Type("al\t\r");
  EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// The web server started from the menu ends on Ctrl+C and the menu comes
// back; a second start finds its port free again.
TEST_F(TerminalE2E, WebServerFromTheMenuReturnsOnCtrlC) {
  const int port = testing::ReleasedLoopbackPort();
  dir_.WriteFile("empty-bin/.keep", "");
  std::vector<std::string> argv = {ZUMI_BINARY, "--port", std::to_string(port)};
  testing::PtyOptions opts;
  opts.cwd = work_;
  opts.env["HOME"] = home_;
  opts.env["TERM"] = "xterm-256color";
  opts.env["NO_COLOR"] = "1";
  opts.env["PATH"] = dir_.Join("empty-bin");  // no browser to open
  testing::PtyProcess zumi(argv, opts);
  size_t from = 0;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(zumi.WaitFor("  > ", seconds(30), from)) << zumi.Output();
    zumi.Type("2\r");
    ASSERT_TRUE(zumi.WaitFor("  Abriendo: ", seconds(30), from)) << zumi.Output();
    from = zumi.Output().find("  Abriendo: ", from);
    zumi.Type("\x03");
    ASSERT_TRUE(zumi.WaitFor("⏹ Servidor detenido", seconds(30), from)) << zumi.Output();
    from = zumi.Output().find("⏹ Servidor detenido", from);
  }
  ASSERT_TRUE(zumi.WaitFor("  > ", seconds(30), from)) << zumi.Output();
  zumi.Type("4\r");
  EXPECT_EQ(zumi.Wait(), 0) << zumi.Output();
  EXPECT_EQ(zumi.Output().find("Server error"), std::string::npos) << zumi.Output();
}

}  // namespace
}  // namespace zumi::e2e
