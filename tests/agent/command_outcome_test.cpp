// What a command the model asks for really did reaches the events and the
// store: a non-zero exit is a failed call, and an interruption ends the
// command's whole process group at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "agent/events.h"
#include "fixture.h"
#include "support/process.h"
#include "util/file.h"

namespace zumi::agent {
namespace {

using Types = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string BashCall(const std::string& command) {
  return util::EncodeJson(util::Json{{"command", command}});
}

TEST_F(AgentTest, NonZeroExitIsAFailedCallWithItsOutputAndStatus) {
  std::string id = NewSession("mira");
  ScriptedReply r;
  r.chunks = {Call("c1", "bash", BashCall("ls /noexiste; exit 3"))};
  client_.Push(r);
  client_.Push(TextReply({"no existe"}));
  RunSession(id);

  EXPECT_EQ(EventTypes(),
            (Types{kEventStepStarted, kEventToolCalled, kEventToolFailed, kEventSessionUpdated,
                   kEventTextDelta, kEventTextEnded, kEventSessionUpdated, kEventStepEnded}));
  const util::Json failed = Events()[2].data["toolCall"];
  EXPECT_EQ(failed["exitCode"], 3);
  const std::string error = failed["error"].get<std::string>();
  EXPECT_NE(error.find("STDERR:\nls: "), std::string::npos) << error;
  EXPECT_NE(error.find("/noexiste"), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with("\n\nExit code: exit status 3")) << error;
  EXPECT_EQ(Events().back().data["status"], "completed");

  auto msgs = store_->GetMessages(id).value;
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1].tool_calls[0].state, session::kToolCallFailed);
  EXPECT_EQ(msgs[2].content, "[Tool bash (c1)]\nError executing bash (call c1): " + error);
  // The model reads the output and the status in its next request.
  EXPECT_EQ(client_.Requests()[1].messages.back().content, msgs[2].content);
}

// grep finding nothing, a failing test: answers the model needs. Commands
// that ran do not count towards the breaker, in either direction: they do not
// trip it, and they do not hide the tool failures around them.
TEST_F(AgentTest, CommandsThatRanLeaveTheCircuitBreakerAlone) {
  AddTool("fail", [](const util::Json&, const tools::CallContext&) {
    return Result<std::string>::Fail("it broke");
  });
  std::string id = NewSession("busca");
  ScriptedReply r;
  r.chunks = {Call("c1", "bash", BashCall("grep -q nada .keep")),
              Call("c2", "bash", BashCall("false")), Call("c3", "bash", BashCall("exit 1")),
              Call("c4", "bash", BashCall("exit 2"))};
  client_.Push(r);
  client_.Push(TextReply({"nada"}));
  RunSession(id);
  EXPECT_EQ(Events().back().data["status"], "completed");
  auto msgs = store_->GetMessages(id).value;
  for (const auto& call : msgs[1].tool_calls) EXPECT_EQ(call.state, session::kToolCallFailed);

  // fail, fail, a failing command, fail: the tool failures still trip it.
  seen_.clear();
  std::string id2 = NewSession("otra");
  ScriptedReply s;
  s.chunks = {Call("c1", "fail", "{}"), Call("c2", "fail", "{}"),
              Call("c3", "bash", BashCall("exit 1")), Call("c4", "fail", "{}")};
  client_.Push(s);
  RunSession(id2);
  EXPECT_EQ(Events().back().data["status"], "error");
}

// The command writes its shell's pid (its process group) to a file and
// sleeps; the test waits for the file and interrupts the run.
class InterruptedCommandTest : public AgentTest {
 protected:
  pid_t WaitForGroup() {
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto text = util::ReadFile(dir_.Join("work/group"));
      if (!text.err && text.value.ends_with("\n")) return std::stoi(text.value);
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
  }
};

TEST_F(InterruptedCommandTest, StopEndsTheWholeGroupAndSaysSo) {
  struct Case {
    const char* name;
    const char* command;
  };
  const Case cases[] = {
      {"a child of the shell", "echo $$ > group; sleep 30; echo despierto"},
      {"a command that ignores SIGTERM", "trap '' TERM; echo $$ > group; sleep 30 & wait; wait"},
      {"a background child", "(sleep 30 &); echo $$ > group; sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    ::unlink(dir_.Join("work/group").c_str());
    std::string id = NewSession("duerme");
    const size_t requests_before = client_.Requests().size();
    ScriptedReply r;
    r.chunks = {Call("c1", "bash", BashCall(c.command)),
                Call("c2", "bash", BashCall("echo tarde"))};
    client_.Push(r);
    pid_t group = -1;
    std::thread stopper([&] {
      group = WaitForGroup();
      run_states_.RequestCancel(id);
    });
    RunSession(id);
    stopper.join();
    ASSERT_GT(group, 0);
    // Nothing of the command outlives the run (not even what ignored SIGTERM).
    EXPECT_TRUE(testing::LiveGroupMembers(group).empty());
    if (!testing::LiveGroupMembers(group).empty()) ::kill(-group, SIGKILL);

    EXPECT_EQ(EventTypes(), (Types{kEventStepStarted, kEventToolCalled, kEventToolFailed,
                                   kEventInterruptRequested, kEventTextEnded, kEventStepEnded}));
    EXPECT_EQ(Events()[2].data["toolCall"]["interrupted"], true);
    EXPECT_EQ(Events().back().data["status"], "interrupted");
    auto msgs = store_->GetMessages(id).value;
    ASSERT_EQ(msgs.size(), 3u);  // the second call never ran
    EXPECT_EQ(msgs[1].tool_calls[0].state, session::kToolCallFailed);
    EXPECT_EQ(msgs[1].tool_calls[1].state, session::kToolCallPending);
    EXPECT_EQ(msgs[2].content,
              "[Tool bash (c1)]\nError executing bash (call c1): command interrupted by user");
    EXPECT_EQ(client_.Requests().size(), requests_before + 1);
  }
}

// A direct call is interrupted the same way.
TEST_F(InterruptedCommandTest, StopEndsADirectCommand) {
  std::string id = NewSession("!bash echo $$ > group; sleep 30");
  pid_t group = -1;
  std::thread stopper([&] {
    group = WaitForGroup();
    run_states_.RequestCancel(id);
  });
  RunSession(id);
  stopper.join();
  ASSERT_GT(group, 0);
  EXPECT_TRUE(testing::LiveGroupMembers(group).empty());
  EXPECT_EQ(EventTypes(),
            (Types{kEventStepStarted, kEventToolCalled, kEventToolFailed, kEventInterruptRequested,
                   kEventTextEnded, kEventSessionUpdated, kEventStepEnded}));
  EXPECT_EQ(Events().back().data["status"], "interrupted");
  auto msgs = store_->GetMessages(id).value;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].content, "[Tool bash (direct)]\nError: command interrupted by user");
}

}  // namespace
}  // namespace zumi::agent
