/*
 * Checks two paths through an agent run on the scripted model. Prompts that begin with "!" run one
 * tool straight away, with no model request. A cancellation is requested at four points of a turn:
 * inside a tool, between two calls, during a failing model call, and mid-stream. Each test builds
 * a session with NewSession, runs it with RunSession, then compares the exact event-type sequence
 * from the bus with the messages left in the store. Looping tests clear seen_ first, because
 * Events() returns everything drained so far, not only the latest run.
 */
#include <gtest/gtest.h>

#include "agent/events.h"
#include "fixture.h"

namespace zumi::agent {
namespace {

using Types = std::vector<std::string>;

TEST_F(AgentTest, DirectCallsRunWithoutAnyProvider) {
  // An empty provider map means no model can be resolved, so these cases pass only if direct calls
  // never consult the catalog.
  catalog_->SetRaw({});  // no provider at all
  dir_.WriteFile("work/Notas.txt", "uno\ndos");
  struct Case {
    std::string prompt;
    std::string tool;
    std::string args;
    bool ok;
    std::string stored;
  };
  // The first case shows an upper-case marked name reaching the lower-case tool, with surrounding
  // spaces trimmed: "!READ   Notas.txt  " becomes read with {"filePath":"Notas.txt"}. A missing
  // argument and an unknown tool give ToolFailed, yet the run still ends "completed". websearch is
  // not registered in this fixture.
  const Case cases[] = {
      {"!READ   Notas.txt  ", "read", R"({"filePath":"Notas.txt"})", true,
       "[Tool read (direct)]\nFile: " + dir_.Join("work/Notas.txt") + " (2 lines, showing 2)\n\nuno\ndos"},
      {"!read", "read", "{}", false,
       "[Tool read (direct)]\nError: missing required argument 'filePath'"},
      {"!websearch qué es RE2", "websearch", R"({"query":"qué es RE2"})", false,
       "[Tool websearch (direct)]\nError: tool 'websearch' not found"},
      {"!bash echo hola", "bash", R"({"command":"echo hola"})", true, "[Tool bash (direct)]\nhola"},
  };
  for (const auto& c : cases) {
    seen_.clear();
    std::string id = NewSession(c.prompt);
    RunSession(id);
    // A direct call emits TextEnded even though no text streamed, and SessionUpdated once the
    // result is stored.
    EXPECT_EQ(EventTypes(),
              (Types{kEventStepStarted, kEventToolCalled, c.ok ? kEventToolResult : kEventToolFailed,
                     kEventTextEnded, kEventSessionUpdated, kEventStepEnded}))
        << c.prompt;
    // Index 1 is the ToolCalled event in the sequence just checked. Every direct call carries the
    // fixed id "direct", and its arguments are JSON text built from the prompt.
    auto called = Events()[1].data["toolCall"];
    EXPECT_EQ(called["id"], "direct");
    EXPECT_EQ(called["name"], c.tool);
    EXPECT_EQ(called["arguments"], c.args);
    EXPECT_EQ(Events().back().data["status"], "completed");
    auto msgs = store_->GetMessages(id).value;
    // Only the user prompt and one tool message are stored, with no assistant message between
    // them. The tool content starts with a "[Tool name (direct)]" header line.
    ASSERT_EQ(msgs.size(), 2u) << c.prompt;
    EXPECT_EQ(msgs[1].role, "tool");
    EXPECT_EQ(msgs[1].tool_call_id, "direct");
    EXPECT_EQ(msgs[1].content, c.stored);
  }
  // No request reached the scripted client across all four cases.
  EXPECT_TRUE(client_.Requests().empty());
}

// Only the "!" makes a call direct: a request that starts with a tool's name
// (or is written with a tab after the marked name) goes to the model.
TEST_F(AgentTest, RequestsThatStartWithAToolNameReachTheModel) {
  // The last prompt has a tab after the marked name, so it is not taken as a direct call and goes
  // to the model.
  for (const char* prompt : {"write a haiku about rust", "bash cómo funciona este repo",
                             "grep for TODO comments and explain them", "!read\tNotas.txt"}) {
    // Each prompt needs its own queued reply. Taking the count before the run makes each iteration
    // check exactly one new request.
    client_.Push(TextReply({"ok"}));
    const size_t before = client_.Requests().size();
    RunSession(NewSession(prompt));
    EXPECT_EQ(client_.Requests().size(), before + 1) << prompt;
  }
}

TEST_F(AgentTest, InterruptAtTurnStart) {
  std::string id = NewSession("x");
  // The tool cancels its own run while it executes. The cancellation is therefore seen after the
  // result is stored (SessionUpdated precedes InterruptRequested) and before any second model
  // request.
  AddTool("stopper", [&](const util::Json&, const tools::CallContext&) {
    run_states_.RequestCancel(id);
    return Result<std::string>{"parado", {}};
  });
  ScriptedReply r;
  r.chunks = {Call("c1", "stopper", "{}")};
  client_.Push(r);
  RunSession(id);
  EXPECT_EQ(EventTypes(),
            (Types{kEventStepStarted, kEventToolCalled, kEventToolResult, kEventSessionUpdated,
                   kEventInterruptRequested, kEventTextEnded, kEventStepEnded}));
  // This reason text differs from the one emitted at a tool-call boundary in the next test; both
  // strings are pinned as emitted.
  EXPECT_EQ(Events()[4].data["reason"], "Agente interrumpido por el usuario");
  EXPECT_EQ(Events().back().data["status"], "interrupted");
  EXPECT_EQ(client_.Requests().size(), 1u);
  // Three messages: user, assistant with the call, and the tool result.
  EXPECT_EQ(store_->GetMessages(id).value.size(), 3u);
}

TEST_F(AgentTest, InterruptBeforeAToolCall) {
  std::string id = NewSession("x");
  AddTool("stopper", [&](const util::Json&, const tools::CallContext&) {
    run_states_.RequestCancel(id);
    return Result<std::string>{"parado", {}};
  });
  ScriptedReply r;
  // Two calls in one reply. The first cancels, so the second is never executed.
  r.chunks = {Call("c1", "stopper", "{}"), Call("c2", "stopper", "{}")};
  client_.Push(r);
  RunSession(id);
  // Unlike the turn-start case, no SessionUpdated is published here.
  EXPECT_EQ(EventTypes(), (Types{kEventStepStarted, kEventToolCalled, kEventToolResult,
                                 kEventInterruptRequested, kEventTextEnded, kEventStepEnded}));
  EXPECT_EQ(Events()[3].data["reason"], "interrupted by user");
  auto msgs = store_->GetMessages(id).value;
  ASSERT_EQ(msgs.size(), 3u);
  // The skipped second call stays in the pending state on the stored assistant message.
  EXPECT_EQ(msgs[1].tool_calls[1].state, session::kToolCallPending);
}

TEST_F(AgentTest, InterruptWhenTheModelCallFails) {
  std::string id = NewSession("x");
  ScriptedReply r;
  r.call_error = Error("request refused");
  // on_call cancels before the error is returned, so the failure is reported as an interruption
  // rather than a failed step, and only the user message remains stored.
  r.on_call = [&] { run_states_.RequestCancel(id); };
  client_.Push(r);
  RunSession(id);
  EXPECT_EQ(EventTypes(),
            (Types{kEventStepStarted, kEventInterruptRequested, kEventTextEnded, kEventStepEnded}));
  EXPECT_EQ(Events()[1].data["reason"], "Agente interrumpido por el usuario");
  EXPECT_EQ(store_->GetMessages(id).value.size(), 1u);
}

TEST_F(AgentTest, InterruptWhileTheReplyStreams) {
  // Runs once with text and reasoning only, and once with a tool call appended. Both must give the
  // same event sequence, so a streamed but unexecuted call emits no ToolCalled.
  for (bool with_calls : {false, true}) {
    seen_.clear();
    std::string id = NewSession("x");
    ScriptedReply r = TextReply({"medio "});
    r.chunks.push_back(llm::LLMChunk::Reasoning("r"));
    if (with_calls) r.chunks.push_back(Call("c1", "read", "{}"));
    // After its chunks, the scripted stream blocks until the run's context is cancelled, then
    // sends an error chunk before closing.
    r.hold_until_cancelled = true;
    client_.Push(r);
    // Polls every 10 ms for up to 500 tries (about 5 s) until the run has registered a cancel
    // hook. It then waits 50 ms more so the streamed chunks are consumed before cancelling.
    std::thread canceller([&] {
      // Wait until the text arrived, then interrupt.
      for (int i = 0; i < 500; ++i) {
        auto lookup = run_states_.Lookup(id);
        if (lookup && lookup->has_cancel) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      run_states_.RequestCancel(id);
    });
    RunSession(id);
    // Joined before any check, so the thread's references to id and run_states_ stay valid while
    // it runs.
    canceller.join();
    EXPECT_EQ(EventTypes(), (Types{kEventStepStarted, kEventTextDelta, kEventReasoningDelta,
                                   kEventInterruptRequested, kEventTextEnded, kEventSessionUpdated,
                                   kEventStepEnded}));
    EXPECT_EQ(Events().back().data["status"], "interrupted");
    auto msgs = store_->GetMessages(id).value;
    ASSERT_EQ(msgs.size(), 2u);
    // The partial reply is stored marked interrupted, holding what had streamed. A call that
    // streamed but did not run is kept as pending.
    EXPECT_TRUE(msgs[1].interrupted);
    EXPECT_EQ(msgs[1].content, "medio ");
    EXPECT_EQ(msgs[1].reasoning, "r");
    EXPECT_EQ(msgs[1].tool_calls.size(), with_calls ? 1u : 0u);
    if (with_calls) {
      EXPECT_EQ(msgs[1].tool_calls[0].state, session::kToolCallPending);
    }
  }
}

}  // namespace
}  // namespace zumi::agent
