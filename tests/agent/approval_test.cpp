// Asking before acting, in the engine: which calls ask in which mode, what
// the approver sees, and what each answer does to the call and to what the
// model reads next.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>

#include "agent/events.h"
#include "fixture.h"
#include "util/file.h"

namespace zumi::agent {
namespace {

// Answers from a script, in order, and keeps every request.
class ScriptedApprover : public Approver {
 public:
  // Answers are used front to back, one per Ask. The default empty script makes every question a
  // denial, which RefusalsDoNotTripTheCircuitBreaker relies on.
  explicit ScriptedApprover(std::deque<Decision> answers = {}) : answers_(std::move(answers)) {}

  // Records the request and calls announce before choosing an answer, so even a question that gets
  // the fallback denial is kept in asked. The stop token is ignored, so this approver never waits.
  Decision Ask(const PermissionRequest& request, const std::function<void()>& announce,
               std::stop_token) override {
    asked.push_back(request);
    announce();
    // When the script runs dry, the call is denied with a fixed reason instead of failing the
    // test, so a test can refuse any number of calls without listing them.
    if (answers_.empty()) return {Answer::kDeny, "sin respuesta en el guion"};
    Decision d = answers_.front();
    answers_.pop_front();
    return d;
  }

  // Requests in the order Ask received them. Tests count these to tell which calls asked, and read
  // call_id, reason and preview from them.
  std::vector<PermissionRequest> asked;

 private:
  std::deque<Decision> answers_;
};

// Builds one model reply that holds only a single tool call, with the args encoded as JSON. Pushed
// before a TextReply, it gives a run one call followed by a closing text.
ScriptedReply CallReply(const std::string& id, const std::string& tool, const util::Json& args) {
  ScriptedReply r;
  r.chunks.push_back(Call(id, tool, util::EncodeJson(args)));
  return r;
}

class ApprovalTest : public AgentTest {
 protected:
  // A null approver is how NobodyToAskRefuses models nobody to answer. grants is passed only when
  // a test keeps one SessionGrants across several runs.
  RunResult RunWith(const std::string& id, config::ApprovalMode mode, Approver* approver,
                    SessionGrants* grants = nullptr) {
    RunRequest request = Request(id, client_);
    request.approval = mode;
    request.approver = approver;
    request.grants = grants;
    // Each run publishes through its own BusPublisher on the fixture's shared bus_.
    BusPublisher publisher(bus_);
    return agent_.Run(request, publisher);
  }

  // The tool messages the model's request number `n` carried.
  std::vector<std::string> ToolMessages(size_t n) {
    // n counts the scripted client's requests from 0. at() throws when fewer requests were made,
    // so asking for request 1 also checks that the model was asked again after the call.
    std::vector<std::string> out;
    const auto requests = client_.Requests();
    for (const auto& m : requests.at(n).messages) {
      if (m.role == "tool") out.push_back(m.content);
    }
    return out;
  }

  // Paths are relative to the work folder. A successful stat counts as existence, and that is how
  // tests see whether a write, edit or bash call really ran.
  bool Exists(const std::string& rel) {
    struct stat st {};
    return ::stat(dir_.Join("work/" + rel).c_str(), &st) == 0;
  }
};

// Which calls wait for an answer in each mode.
TEST_F(ApprovalTest, WhoAsks) {
  // A tool outside the built-in ones, used to show that an unrecognised tool asks in ask mode but
  // runs unasked in full mode.
  AddTool("deploy", [](const util::Json&, const tools::CallContext&) {
    return Result<std::string>{"deployed", {}};
  });
  using M = config::ApprovalMode;
  struct Case {
    M mode;
    std::string tool;
    util::Json args;
    bool asks;
  };
  // In ask mode, read, glob, grep and a read-only bash pipeline run unasked, while bash that
  // creates a file or redirects output asks, as do write, edit and other tools. Auto mode lets
  // bash and write through; full mode lets other tools through too.
  const Case cases[] = {
      {M::kAsk, "read", {{"filePath", "x.txt"}}, false},
      {M::kAsk, "glob", {{"pattern", "*.txt"}}, false},
      {M::kAsk, "grep", {{"pattern", "hola"}}, false},
      {M::kAsk, "bash", {{"command", "ls -la | wc -l"}}, false},
      {M::kAsk, "bash", {{"command", "touch hecho"}}, true},
      {M::kAsk, "bash", {{"command", "ls > lista"}}, true},
      {M::kAsk, "write", {{"filePath", "w.txt"}, {"content", "x"}}, true},
      {M::kAsk, "edit", {{"filePath", "x.txt"}, {"oldString", "a"}, {"newString", "b"}}, true},
      {M::kAsk, "deploy", util::Json::object(), true},  // any other tool asks
      {M::kAuto, "bash", {{"command", "touch hecho"}}, false},
      {M::kAuto, "write", {{"filePath", "w.txt"}, {"content", "x"}}, false},
      {M::kFull, "deploy", util::Json::object(), false},
  };
  // x.txt exists so that read and the edit of "a" into "b" have a file to act on.
  dir_.WriteFile("work/x.txt", "a\n");
  for (const auto& c : cases) {
    const std::string label = std::string(config::ApprovalModeName(c.mode)) + " " + c.tool + " " +
                              util::EncodeJson(c.args);
    client_.Push(CallReply("c1", c.tool, c.args));
    client_.Push(TextReply({"listo"}));
    // One "once" answer per case. Cases that ask get approved; the rest leave it unused. Either
    // way each run completes with its single call.
    ScriptedApprover approver({{Answer::kOnce, ""}});
    const RunResult result = RunWith(NewSession("hazlo"), c.mode, &approver);
    EXPECT_EQ(approver.asked.size(), c.asks ? 1u : 0u) << label;
    EXPECT_EQ(result.status, RunStatus::kCompleted) << label;
    ASSERT_EQ(result.tool_calls.size(), 1u) << label;
  }
}

TEST_F(ApprovalTest, DenialIsTheResultTheModelReads) {
  const util::Json args{{"filePath", "nuevo.txt"}, {"content", "uno\ndos\n"}};
  client_.Push(CallReply("c1", "write", args));
  client_.Push(TextReply({"vale"}));
  // The denial carries a reason, and the model's next request must quote it in the tool message.
  ScriptedApprover approver({{Answer::kDeny, "usa otro nombre"}});
  const std::string id = NewSession("escribe");
  const RunResult result = RunWith(id, config::ApprovalMode::kAsk, &approver);

  ASSERT_EQ(approver.asked.size(), 1u);
  const PermissionRequest& asked = approver.asked[0];
  EXPECT_EQ(asked.session_id, id);
  EXPECT_EQ(asked.call_id, "c1");
  EXPECT_EQ(asked.tool, "write");
  EXPECT_EQ(asked.reason, "Escribir un archivo");
  // A new file's preview is a unified diff from /dev/null: the two new lines form one hunk, @@
  // -0,0 +1,2 @@.
  EXPECT_EQ(asked.preview, "--- /dev/null\n+++ b/nuevo.txt\n@@ -0,0 +1,2 @@\n+uno\n+dos\n");
  EXPECT_FALSE(Exists("nuevo.txt"));

  // The observer saw the request, its answer, and the failed call, in order.
  std::vector<std::string> types;
  for (const auto& e : Events()) {
    if (e.type == kEventPermissionAsked || e.type == kEventPermissionAnswered ||
        e.type == kEventToolCalled || e.type == kEventToolFailed) {
      types.push_back(e.type);
    }
    if (e.type == kEventPermissionAsked) {
      EXPECT_EQ(e.data.value("preview", ""), asked.preview);
    }
    if (e.type == kEventPermissionAnswered) {
      EXPECT_EQ(e.data.value("decision", ""), "deny");
    }
  }
  // The tool-called event comes before the question. The denial then shows up as tool-failed,
  // after the answer.
  EXPECT_EQ(types, (std::vector<std::string>{kEventToolCalled, kEventPermissionAsked,
                                             kEventPermissionAnswered, kEventToolFailed}));

  // A denial fails only the call, not the run: the model gets a second request and finishes with
  // "vale".
  EXPECT_EQ(result.status, RunStatus::kCompleted);
  ASSERT_EQ(result.tool_calls.size(), 1u);
  EXPECT_TRUE(result.tool_calls[0].failed);
  ASSERT_EQ(client_.Requests().size(), 2u);
  const auto sent = ToolMessages(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("El usuario no lo permitió: usa otro nombre"), std::string::npos)
      << sent[0];
}

// Several refusals in a row are the user's doing, not tool faults: the
// circuit breaker does not trip.
TEST_F(ApprovalTest, RefusalsDoNotTripTheCircuitBreaker) {
  for (int i = 0; i < 4; ++i) {
    client_.Push(CallReply("c" + std::to_string(i), "bash", {{"command", "touch x"}}));
  }
  client_.Push(TextReply({"me rindo"}));
  // No script, so all four calls are denied. The run still reaches the final text instead of
  // ending in an error.
  ScriptedApprover approver;  // denies everything
  const RunResult result = RunWith(NewSession("toca"), config::ApprovalMode::kAsk, &approver);
  EXPECT_EQ(result.status, RunStatus::kCompleted);
  EXPECT_EQ(approver.asked.size(), 4u);
  EXPECT_EQ(result.text, "me rindo");
}

// "session" covers later calls of the tool, and for bash of the same
// commands; the grants outlive the run when the caller keeps them.
TEST_F(ApprovalTest, SessionAnswerCoversLaterCalls) {
  // Held by the test and passed to each run, so answers of "session" outlive a single run.
  SessionGrants grants;
  const std::string id = NewSession("varios");
  client_.Push(CallReply("c1", "write", {{"filePath", "a.txt"}, {"content", "a"}}));
  client_.Push(CallReply("c2", "write", {{"filePath", "b.txt"}, {"content", "b"}}));
  client_.Push(CallReply("c3", "bash", {{"command", "touch c && touch d"}}));
  client_.Push(CallReply("c4", "bash", {{"command", "touch e"}}));
  client_.Push(CallReply("c5", "bash", {{"command", "touch f; rm a.txt"}}));
  client_.Push(TextReply({"fin"}));
  // c1's answer covers c2's write. c3's answer covers touch, so c4 runs unasked. c5 adds rm, which
  // is not covered, so it asks and is denied, and the whole command runs neither touch f nor rm,
  // which keeps a.txt.
  ScriptedApprover approver({{Answer::kSession, ""}, {Answer::kSession, ""}, {Answer::kDeny, ""}});
  RunWith(id, config::ApprovalMode::kAsk, &approver, &grants);
  std::vector<std::string> asked;
  for (const auto& r : approver.asked) asked.push_back(r.call_id);
  EXPECT_EQ(asked, (std::vector<std::string>{"c1", "c3", "c5"}));
  for (const char* f : {"a.txt", "b.txt", "c", "d", "e"}) EXPECT_TRUE(Exists(f)) << f;
  EXPECT_FALSE(Exists("f"));

  // A later run of the session: writes still allowed, other sessions not.
  store_->AddMessage(id, "user", "otra vez");
  client_.Push(CallReply("c6", "write", {{"filePath", "g.txt"}, {"content", "g"}}));
  client_.Push(TextReply({"fin"}));
  ScriptedApprover second;
  // Same session and grants, with an approver that has no answers: any question would be denied,
  // so g.txt existing proves write was still granted.
  RunWith(id, config::ApprovalMode::kAsk, &second, &grants);
  EXPECT_TRUE(second.asked.empty());
  EXPECT_TRUE(Exists("g.txt"));
  client_.Push(CallReply("c7", "write", {{"filePath", "h.txt"}, {"content", "h"}}));
  client_.Push(TextReply({"fin"}));
  // Another session using the same grants object is asked again, so grants are held per session.
  RunWith(NewSession("otra sesión"), config::ApprovalMode::kAsk, &second, &grants);
  EXPECT_EQ(second.asked.size(), 1u);
}

TEST_F(ApprovalTest, EditPreviewIsTheFilesDiff) {
  dir_.WriteFile("work/main.txt", "uno\ndos\ntres\n");
  client_.Push(CallReply("c1", "edit",
                         {{"filePath", "main.txt"}, {"oldString", "dos"}, {"newString", "DOS"}}));
  client_.Push(TextReply({"ok"}));
  ScriptedApprover approver({{Answer::kOnce, ""}});
  RunWith(NewSession("edita"), config::ApprovalMode::kAsk, &approver);
  ASSERT_EQ(approver.asked.size(), 1u);
  // An existing file's preview uses a/ and b/ names, with the unchanged lines as context around
  // the replaced one.
  EXPECT_EQ(approver.asked[0].preview,
            "--- a/main.txt\n+++ b/main.txt\n@@ -1,3 +1,3 @@\n uno\n-dos\n+DOS\n tres\n");
  EXPECT_EQ(util::ReadFile(dir_.Join("work/main.txt")).value, "uno\nDOS\ntres\n");
}

// The question reaches every web client: a file outside the work folder is
// never read into it, whatever path the model names.
TEST_F(ApprovalTest, PreviewReadsNoFileOutsideTheWorkFolder) {
  // The file sits beside work, not inside it, and only it contains "privada".
  dir_.WriteFile("fuera/clave.txt", "SECRETO\nlinea privada\n");
  // An absolute path and a relative path climbing out of work both name the outside file.
  client_.Push(CallReply("c1", "edit",
                         {{"filePath", dir_.Join("fuera/clave.txt")},
                          {"oldString", "SECRETO"},
                          {"newString", "otro"}}));
  client_.Push(CallReply("c2", "write", {{"filePath", "../fuera/clave.txt"}, {"content", "x"}}));
  client_.Push(TextReply({"ok"}));
  // Both calls are denied. The check is only on what the previews contained.
  ScriptedApprover approver({{Answer::kDeny, ""}, {Answer::kDeny, ""}});
  RunWith(NewSession("mira fuera"), config::ApprovalMode::kAsk, &approver);
  ASSERT_EQ(approver.asked.size(), 2u);
  for (const auto& asked : approver.asked) {
    EXPECT_EQ(asked.preview.find("privada"), std::string::npos) << asked.preview;
  }
}

// Nobody to answer (a pipe, --json): the call is refused, naming the way out.
TEST_F(ApprovalTest, NobodyToAskRefuses) {
  client_.Push(CallReply("c1", "bash", {{"command", "touch nada"}}));
  client_.Push(TextReply({"entendido"}));
  const RunResult result = RunWith(NewSession("toca"), config::ApprovalMode::kAsk, nullptr);
  EXPECT_FALSE(Exists("nada"));
  ASSERT_EQ(result.tool_calls.size(), 1u);
  EXPECT_TRUE(result.tool_calls[0].failed);
  // The refusal names the flag that lets calls run without asking, both in the call's output and
  // in the tool message the model reads.
  EXPECT_NE(result.tool_calls[0].output.find("--approval auto"), std::string::npos);
  EXPECT_NE(ToolMessages(1).at(0).find("--approval auto"), std::string::npos);
}

// Cancelling the run ends the wait: the call is interrupted, not run.
TEST_F(ApprovalTest, CancelEndsTheWait) {
  // Waits until the run's stop token fires. The predicate never becomes true, so only a stop
  // request can end the wait.
  class Blocking : public Approver {
   public:
    Decision Ask(const PermissionRequest&, const std::function<void()>& announce,
                 std::stop_token stop) override {
      announce();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, stop, [] { return false; });
      return {Answer::kOnce, ""};  // ignored: the run was stopped
    }
  } approver;
  client_.Push(CallReply("c1", "bash", {{"command", "touch tarde"}}));
  const std::string id = NewSession("toca");
  // Polls events until the question has been announced, then cancels, so the cancel arrives while
  // Ask is blocked.
  std::thread canceller([&] {
    while (true) {
      bool asked = false;
      for (const auto& e : Events()) asked = asked || e.type == kEventPermissionAsked;
      if (asked) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run_states_.RequestCancel(id);
  });
  const RunResult result = RunWith(id, config::ApprovalMode::kAsk, &approver);
  canceller.join();
  EXPECT_EQ(result.status, RunStatus::kInterrupted);
  EXPECT_FALSE(Exists("tarde"));
  bool cancelled = false;
  for (const auto& e : Events()) {
    // Keeps the decision of the last answered event, which must read "cancelled".
    if (e.type == kEventPermissionAnswered) cancelled = e.data.value("decision", "") == "cancelled";
    if (e.type == kEventToolFailed) {
      EXPECT_TRUE(e.data["toolCall"].value("interrupted", false));
    }
  }
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace zumi::agent
