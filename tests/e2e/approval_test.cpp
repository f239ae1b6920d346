// Asking before acting on the command line: the question on a terminal,
// its answers, and what runs where nobody can answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e_fixture.h"
#include "support/pty.h"
#include "util/file.h"
#include "util/json.h"

namespace zumi::e2e {
namespace {

using testing::ChatTextReply;
using testing::ChatToolCallReply;

// Runs the zumi binary either on a pseudo-terminal, where a person could answer, or through Run,
// where nobody can; server_ queues the model's replies and records every request it receives.
class ApprovalE2E : public ZumiE2E {
 protected:
  // Starts zumi in work_ with HOME at home_ on a pseudo-terminal, so it sees a terminal and asks;
  // NO_COLOR asks for output without colour codes, which the literal searches below rely on.
  std::unique_ptr<testing::PtyProcess> Start(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {ZUMI_BINARY};
    argv.insert(argv.end(), words.begin(), words.end());
    testing::PtyOptions opts;
    opts.cwd = work_;
    opts.env["HOME"] = home_;
    opts.env["TERM"] = "xterm-256color";
    opts.env["NO_COLOR"] = "1";
    return std::make_unique<testing::PtyProcess>(argv, opts);
  }

  // The arguments of a bash tool call as the model sends them: Bash("ls") gives {"command":"ls"}.
  static std::string Bash(const std::string& command) {
    return util::EncodeJson(util::Json{{"command", command}});
  }

  // Whether `name` exists in the working directory, the only sign these tests read of a command
  // having run.
  bool Exists(const std::string& name) {
    struct stat st {};
    return ::stat((work_ + "/" + name).c_str(), &st) == 0;
  }

  // The tool messages of the model's request number `n`.
  std::vector<std::string> ToolMessages(size_t n) {
    std::vector<std::string> out;
    const auto requests = server_.Requests();
    // at(n) throws if fewer than n+1 requests were recorded, which fails the test instead of
    // reading past the end.
    const util::Json body = util::ParseJson(requests.at(n).body).value;
    for (const auto& m : body["messages"]) {
      // Only messages with role "tool" are kept, in order; in the request after a tool call they
      // carry what the call returned or why it did not run.
      if (m.value("role", "") == "tool") out.push_back(m.value("content", ""));
    }
    return out;
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Overlapping matches count too, because the search resumes one byte after each hit:
    // Count("aaa", "aa") is 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// On a terminal "ask" is the default: the command is shown, "n" asks for a
// message, and the model reads the refusal with it.
TEST_F(ApprovalE2E, DenialWithAMessageOnATerminal) {
  // The first reply asks for a bash call and the second ends the turn, so a refused call still
  // makes exactly two requests.
  server_.Enqueue(ChatToolCallReply("c1", "bash", Bash("touch creado")));
  server_.Enqueue(ChatTextReply({"de acuerdo"}));
  auto zumi = Start({"crea", "un", "archivo"});
  ASSERT_TRUE(zumi->WaitFor("¿Permitir? [s]í / [n]o / [t]odo en esta sesión")) << zumi->Output();
  EXPECT_NE(zumi->Output().find("$ touch creado"), std::string::npos) << zumi->Output();
  // "\r" is the Enter key on a terminal.
  zumi->Type("n\r");
  ASSERT_TRUE(zumi->WaitFor("Mensaje para el modelo (opcional):")) << zumi->Output();
  zumi->Type("no hace falta\r");
  EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
  EXPECT_FALSE(Exists("creado"));
  // Request 1 is the one sent after the refusal, and it carries the tool message with the user's
  // text.
  ASSERT_EQ(server_.Requests().size(), 2u);
  const auto sent = ToolMessages(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("El usuario no lo permitió: no hace falta"), std::string::npos) << sent[0];
  EXPECT_NE(zumi->Output().find("El usuario no lo permitió: no hace falta"), std::string::npos);
}

// "t" lets the later calls of the tool in the session run unasked; a write
// is previewed as a diff.
TEST_F(ApprovalE2E, AllForTheSessionOnATerminal) {
  auto write = [](const std::string& file, const std::string& content) {
    return util::EncodeJson(util::Json{{"filePath", file}, {"content", content}});
  };
  server_.Enqueue(ChatToolCallReply("c1", "write", write("notas.txt", "uno\ndos\n")));
  server_.Enqueue(ChatToolCallReply("c2", "write", write("otra.txt", "tres\n")));
  server_.Enqueue(ChatTextReply({"escritas"}));
  auto zumi = Start({"--approval", "ask", "escribe", "notas"});
  ASSERT_TRUE(zumi->WaitFor("¿Permitir?")) << zumi->Output();
  // The preview is a unified diff; each header, hunk and line is matched as a substring of the
  // whole terminal output.
  for (const char* line :
       {"--- a/notas.txt", "+++ b/notas.txt", "@@ -1,1 +1,2 @@", " uno", "+dos"}) {
    EXPECT_NE(zumi->Output().find(line), std::string::npos) << line << "\n" << zumi->Output();
  }
  zumi->Type("t\r");
  EXPECT_EQ(zumi->Wait(), 0) << zumi->Output();
  // One question for two writes: the answer "t" covered the second call to write as well.
  EXPECT_EQ(Count(zumi->Output(), "¿Permitir?"), 1u) << zumi->Output();
  EXPECT_EQ(util::ReadFile(work_ + "/notas.txt").value, "uno\ndos\n");
  EXPECT_EQ(util::ReadFile(work_ + "/otra.txt").value, "tres\n");
}

// Piped or with --json nobody can answer: "ask" refuses and says how to run
// unasked; "auto" (the default there) runs.
TEST_F(ApprovalE2E, NobodyToAnswer) {
  struct Case {
    std::vector<std::string> words;
    bool runs;
  };
  // Without --approval, a run with no terminal uses auto and runs; with ask it refuses, with or
  // without --json.
  const Case cases[] = {
      {{"--approval", "ask", "toca"}, false},
      {{"--approval", "ask", "--json", "toca"}, false},
      {{"toca"}, true},
      {{"--json", "toca"}, true},
  };
  for (const auto& c : cases) {
    const std::string label = util::EncodeJson(util::Json(c.words));
    ::unlink((work_ + "/tocado").c_str());
    // Counted before the case so that the indexes below point at this case's own two requests;
    // before + 1 is the one sent after the tool call.
    const size_t before = server_.Requests().size();
    server_.Enqueue(ChatToolCallReply("c1", "bash", Bash("touch tocado")));
    server_.Enqueue(ChatTextReply({"fin"}));
    auto r = Run(c.words);
    EXPECT_EQ(r.exit_code, 0) << label << r.err;
    EXPECT_EQ(Exists("tocado"), c.runs) << label;
    ASSERT_EQ(server_.Requests().size(), before + 2) << label;
    const auto sent = ToolMessages(before + 1);
    ASSERT_EQ(sent.size(), 1u) << label;
    // A refusal's tool message names --approval auto as the way to run unasked; a call that ran
    // must not mention it.
    EXPECT_EQ(sent[0].find("--approval auto") != std::string::npos, !c.runs) << label << sent[0];
  }
}

TEST_F(ApprovalE2E, ModesOnTheCommandLine) {
  auto bad = Run({"--approval", "nope", "hola"});
  // An unknown mode exits 2 and is refused before any request is sent.
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("modo de aprobación desconocido: nope (ask, auto, full)"),
            std::string::npos)
      << bad.err;
  EXPECT_TRUE(server_.Requests().empty());

  server_.Enqueue(ChatTextReply({"hola"}));
  auto full = Run({"--approval", "full", "hola"});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  // With full, standard error names the mode.
  EXPECT_NE(full.err.find("--approval full"), std::string::npos) << full.err;

  // providers.json names the mode of every face; the command line wins.
  dir_.WriteFile("home/.zumi/providers.json", R"({"version":1,"apiKeys":{},"approval":"ask"})");
  server_.Enqueue(ChatToolCallReply("c1", "bash", Bash("touch por_archivo")));
  server_.Enqueue(ChatTextReply({"fin"}));
  // The file says ask and there is no terminal, so the call is refused and the file is not
  // created.
  EXPECT_EQ(Run({"toca"}).exit_code, 0);
  EXPECT_FALSE(Exists("por_archivo"));
  server_.Enqueue(ChatToolCallReply("c1", "bash", Bash("touch por_archivo")));
  server_.Enqueue(ChatTextReply({"fin"}));
  // --approval auto on the command line overrides the file's ask, so this time the command runs.
  EXPECT_EQ(Run({"--approval", "auto", "toca"}).exit_code, 0);
  EXPECT_TRUE(Exists("por_archivo"));
}

}  // namespace
}  // namespace zumi::e2e
