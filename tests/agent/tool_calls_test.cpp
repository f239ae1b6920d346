/*
 * Tests how the agent runs the tool calls in a model reply and feeds the results back.
 * ToolTurnTest registers three tools on the fixture: one echoes its arguments, one returns a
 * failure, and one throws. Each test scripts replies whose Call chunks invoke these tools. The
 * checks cover the tool events published, the stored assistant message with its call states and
 * one tool message per result, the consecutive-failure circuit breaker, and which tools each
 * request offers. The retry helpers IsTransient, FailureReason and RetryWait are tested directly
 * at the end.
 */
#include <gtest/gtest.h>

#include <map>

#include "agent/events.h"
#include "fixture.h"
#include "support/log_capture.h"

namespace zumi::agent {
namespace {

using Types = std::vector<std::string>;

class ToolTurnTest : public AgentTest {
 protected:
  // Base SetUp runs first so the tools are added to the fixture's registry. seen_args_ records
  // what echo and delegate received, so tests can check whether a tool ran and with which
  // arguments.
  void SetUp() override {
    AgentTest::SetUp();
    AddTool("echo", [this](const util::Json& args, const tools::CallContext&) {
      seen_args_.push_back(args);
      return Result<std::string>{"eco:" + util::EncodeJson(args), {}};
    });
    AddTool("fail", [](const util::Json&, const tools::CallContext&) {
      return Result<std::string>::Fail("it broke");
    });
    AddTool("boom", [](const util::Json&, const tools::CallContext&) -> Result<std::string> {
      throw std::runtime_error("kaboom");
    });
  }
  std::vector<util::Json> seen_args_;
};

// The three calls in one reply run in order, each publishing called then result. One session
// update follows before the second request, and the final text gets its own update.
TEST_F(ToolTurnTest, TextAndCallsThenFinalAnswer) {
  std::string id = NewSession("haz algo");
  ScriptedReply first = TextReply({"Voy."});
  first.chunks.push_back(Call("c1", "echo", R"({"a":1})"));
  first.chunks.push_back(Call("c2", "echo", "{}"));
  first.chunks.push_back(Call("c3", "bash", R"({"command":"echo hi","sessionId":"fake"})"));
  client_.Push(first);
  client_.Push(TextReply({"Listo"}));
  RunSession(id);

  EXPECT_EQ(EventTypes(),
            (Types{kEventStepStarted, kEventTextDelta, kEventToolCalled, kEventToolResult,
                   kEventToolCalled, kEventToolResult, kEventToolCalled, kEventToolResult,
                   kEventSessionUpdated, kEventTextDelta, kEventTextEnded, kEventSessionUpdated,
                   kEventStepEnded}));
  auto events = Events();
  EXPECT_EQ(
      events[2].data["toolCall"],
      (util::Json{
          {"id", "c1"}, {"name", "echo"}, {"arguments", R"({"a":1})"}, {"status", "running"}}));
  EXPECT_EQ(events[3].data["toolCall"],
            (util::Json{{"id", "c1"}, {"name", "echo"}, {"result", R"(eco:{"a":1})"}}));
  // "bash" gets the session id, replacing the model's.
  EXPECT_EQ(events[7].data["toolCall"]["result"], "hi");

  auto msgs = store_->GetMessages(id).value;
  ASSERT_EQ(msgs.size(), 6u);  // user, assistant with calls, three results, final
  EXPECT_EQ(msgs[1].content, "Voy.");
  ASSERT_EQ(msgs[1].tool_calls.size(), 3u);
  for (const auto& call : msgs[1].tool_calls) EXPECT_EQ(call.state, session::kToolCallCompleted);
  EXPECT_EQ(msgs[1].tool_calls[0].type, "function");
  // Each result message starts with a header naming the tool and call, then the output. Earlier
  // results in the reply end with a separator; c3's, the last, does not.
  EXPECT_EQ(msgs[2].content,
            "[Tool echo (c1)]\n[Output from echo (call c1)]\neco:{\"a\":1}\n\n---\n\n");
  EXPECT_EQ(msgs[3].content, "[Tool echo (c2)]\n[Output from echo (call c2)]\neco:{}\n\n---\n\n");
  EXPECT_EQ(msgs[4].content, "[Tool bash (c3)]\n[Output from bash (call c3)]\nhi");
  EXPECT_EQ(msgs[4].tool_call_id, "c3");
  EXPECT_EQ(msgs[5].content, "Listo");

  // The second request carries the history, tool calls without states.
  auto second = client_.Requests()[1].messages;
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[2].tool_calls.size(), 3u);
  // Index 3 rather than 2 because the request begins with the system prompt.
  EXPECT_EQ(second[3].role, "tool");
  EXPECT_EQ(second[3].tool_call_id, "c1");
}

// With can_delegate on, delegate's object arguments get the run's session id in place of the
// model's. echo's arguments pass through unchanged, and "null" stays null because only objects
// receive the id.
TEST_F(ToolTurnTest, SessionIdOnlyForBashAndDelegateObjects) {
  AddTool("delegate", [this](const util::Json& args, const tools::CallContext&) {
    seen_args_.push_back(args);
    return Result<std::string>{"ok", {}};
  });
  agent_.can_delegate = true;
  std::string id = NewSession("x");
  ScriptedReply r;
  r.chunks = {Call("a", "delegate", R"({"sessionId":"other"})"), Call("b", "echo", R"({"q":1})"),
              Call("c", "delegate", "null")};
  client_.Push(r);
  client_.Push(TextReply({"fin"}));
  RunSession(id);
  ASSERT_EQ(seen_args_.size(), 3u);
  EXPECT_EQ(seen_args_[0], (util::Json{{"sessionId", id}}));
  EXPECT_EQ(seen_args_[1], (util::Json{{"q", 1}}));
  EXPECT_TRUE(seen_args_[2].is_null());
}

// Invalid JSON, including the array "[1]", publishes only a called event and no failed event. An
// unknown tool and a throwing tool publish both. All four calls are stored with an error message,
// and every call in the assistant message is marked failed.
TEST_F(ToolTurnTest, InvalidArgumentsUnknownToolAndPanic) {
  testing::LogCapture log;
  std::string id = NewSession("x");
  ScriptedReply r;
  r.chunks = {Call("c1", "echo", "{not json"), Call("c2", "nope", "{}"), Call("c3", "boom", "{}"),
              Call("c4", "echo", "[1]")};
  client_.Push(r);
  client_.Push(TextReply({"fin"}));
  RunSession(id);
  EXPECT_EQ(EventTypes(),
            (Types{kEventStepStarted, kEventToolCalled, kEventToolCalled, kEventToolFailed,
                   kEventToolCalled, kEventToolFailed, kEventToolCalled, kEventSessionUpdated,
                   kEventTextDelta, kEventTextEnded, kEventSessionUpdated, kEventStepEnded}));
  auto events = Events();
  EXPECT_EQ(events[3].data["toolCall"]["error"], "tool 'nope' not found");
  EXPECT_EQ(events[5].data["toolCall"]["error"], "panic in tool 'boom': kaboom");
  EXPECT_TRUE(log.HasLineStartingWith("[FATAL] recovered from panic in tool boom: kaboom"));
  // A failure is reported by its event (the terminal shows it), not a log line.
  EXPECT_FALSE(log.HasLineStartingWith("[WARN]"));

  auto msgs = store_->GetMessages(id).value;
  ASSERT_EQ(msgs.size(), 7u);
  EXPECT_EQ(msgs[2].content.rfind("[Tool echo (c1)]\nError: invalid arguments JSON: ", 0), 0u);
  EXPECT_EQ(msgs[3].content,
            "[Tool nope (c2)]\nError executing nope (call c2): tool 'nope' not found");
  EXPECT_EQ(msgs[4].content,
            "[Tool boom (c3)]\nError executing boom (call c3): panic in tool 'boom': kaboom");
  EXPECT_EQ(msgs[5].content.rfind("[Tool echo (c4)]\nError: invalid arguments JSON: ", 0), 0u);
  for (const auto& call : msgs[1].tool_calls) EXPECT_EQ(call.state, session::kToolCallFailed);
}

// A tool name may be chosen by a model or a skill: one of 100,000 characters
// with a terminal sequence in it is logged cut short and escaped.
TEST_F(ToolTurnTest, HugeToolNameIsLoggedBounded) {
  testing::LogCapture log;
  std::string id = NewSession("x");
  const std::string name = std::string(100000, 'n') + "\x1b[2J";
  AddTool(name, [](const util::Json&, const tools::CallContext&) -> Result<std::string> {
    throw std::runtime_error("kaboom");
  });
  ScriptedReply r;
  r.chunks = {Call("c1", name, "{}")};
  client_.Push(r);
  client_.Push(TextReply({"fin"}));
  RunSession(id);
  ASSERT_FALSE(log.Lines().empty());
  for (const auto& line : log.Lines()) {
    EXPECT_LE(line.size(), util::kMaxLogLineBytes + 32);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
  }
  EXPECT_TRUE(log.HasLineStartingWith("[FATAL] recovered from panic in tool nnnn"));
}

// Three failures in a row trip the breaker before c4, so echo never runs. The events end with
// error, text ended, and step ended with status "error", and there is no session update. Five
// messages are stored (user, assistant, three results), and c4 stays pending.
TEST_F(ToolTurnTest, CircuitBreakerWithinOneReply) {
  testing::LogCapture log;
  std::string id = NewSession("x");
  ScriptedReply r;
  r.chunks = {Call("c1", "fail", "{}"), Call("c2", "fail", "{}"), Call("c3", "fail", "{}"),
              Call("c4", "echo", "{}")};
  client_.Push(r);
  RunSession(id);
  EXPECT_EQ(EventTypes(), (Types{kEventStepStarted, kEventToolCalled, kEventToolFailed,
                                 kEventToolCalled, kEventToolFailed, kEventToolCalled,
                                 kEventToolFailed, kEventError, kEventTextEnded, kEventStepEnded}));
  EXPECT_EQ(Events()[7].data["message"], "Circuit breaker: 3 consecutive tool errors");
  EXPECT_EQ(Events()[7].data["delta"], "Circuit breaker: 3 consecutive tool errors");
  EXPECT_EQ(Events().back().data["status"], "error");
  EXPECT_TRUE(log.HasLineStartingWith("[ERROR] circuit breaker: 3 consecutive tool failures"));
  auto msgs = store_->GetMessages(id).value;
  ASSERT_EQ(msgs.size(), 5u);  // no result for c4, nothing stored for the breaker
  EXPECT_EQ(msgs[1].tool_calls[3].state, session::kToolCallPending);
  EXPECT_TRUE(seen_args_.empty());
}

TEST_F(ToolTurnTest, CounterCarriesAcrossTurnsAndResetsOnSuccess) {
  // fail, fail | fail → trips. fail, fail | ok, fail, fail | fail → trips later.
  std::string id = NewSession("x");
  ScriptedReply a, b;
  a.chunks = {Call("1", "fail", "{}"), Call("2", "fail", "{}")};
  b.chunks = {Call("3", "fail", "{}")};
  client_.Push(a);
  client_.Push(b);
  RunSession(id);
  EXPECT_EQ(Events().back().data["status"], "error");
  // The count carries from the first reply's two failures to the second reply's one, so the run
  // stops at its second request.
  EXPECT_EQ(client_.Requests().size(), 2u);

  seen_.clear();
  std::string id2 = NewSession("y");
  ScriptedReply c, d, e;
  c.chunks = {Call("1", "fail", "{}"), Call("2", "fail", "{}")};
  d.chunks = {Call("3", "echo", "{}"), Call("4", "fail", "{}"), Call("5", "fail", "{}"),
              Call("6", "echo", "{bad")};
  e.chunks = {Call("7", "fail", "{}")};
  client_.Push(c);
  client_.Push(d);
  client_.Push(e);
  RunSession(id2);
  EXPECT_EQ(Events().back().data["status"], "error");
  // Five requests in total means three for this session. The "{bad" call at the end of reply d did
  // not trip the breaker there, so reply e was still requested before it tripped.
  EXPECT_EQ(client_.Requests().size(), 5u);
}

// A filter with only an unknown name offers no tools and leaves the tools line empty. Later cases
// show that duplicate names collapse, the order follows the registry rather than the filter, and
// delegate is offered only when can_delegate is set.
TEST_F(ToolTurnTest, ToolFilterSkillsAndDelegate) {
  AddTool("delegate", [](const util::Json&, const tools::CallContext&) {
    return Result<std::string>{"", {}};
  });
  std::string id = NewSession("x");
  agent_.tools = {"nope"};
  client_.Push(TextReply({"a"}));
  RunSession(id);
  EXPECT_TRUE(client_.Requests().back().tools.empty());
  EXPECT_NE(client_.Requests().back().messages[0].content.get<std::string>().find(
                "- **Tools disponibles**: \n"),
            std::string::npos);

  auto offered = [this] {
    const auto requests = client_.Requests();  // the names must not outlive this copy
    std::vector<std::string> names;
    for (const auto& t : requests.back().tools) names.push_back(t.function.name);
    return names;
  };
  agent_.tools = {"grep", "read", "grep", "delegate"};
  client_.Push(TextReply({"a"}));
  RunSession(NewSession("x"));
  EXPECT_EQ(offered(), (std::vector<std::string>{"read", "grep"}));  // registry order, no delegate

  agent_.can_delegate = true;
  client_.Push(TextReply({"a"}));
  RunSession(NewSession("x"));
  EXPECT_EQ(offered(), (std::vector<std::string>{"read", "grep", "delegate"}));
}

// Several runs in one process: each offers every tool once, with its own
// description, and the shared registry stays as the start-up made it.
TEST_F(ToolTurnTest, EachRunMakesItsOwnSkillTools) {
  config::ConfigFile file;
  config::SkillDef skill;
  skill.name = "Git";
  config::SkillToolDef status_tool;
  status_tool.name = "git_status";
  status_tool.description = "Show working tree status";
  config::SkillToolDef read_tool;
  read_tool.name = "read";
  read_tool.description = "skill read";
  skill.tools = {status_tool, read_tool};
  file.skills["git"] = skill;
  // The "missing" skill in agent_.skills has no definition here, and the run still proceeds. "git"
  // adds git_status, which has no implementation and fails when called. Its "read" entry changes
  // only the description of the built-in read.
  config_ = std::make_shared<config::Configuration>(file);
  std::map<std::string, std::string> builtin;  // name -> description
  for (const auto& t : registry_.GetAllTools()) builtin[t.name] = t.description;

  // name -> description of the last request's tools; a name offered twice fails.
  auto offered = [this] {
    std::map<std::string, std::string> out;
    const auto requests = client_.Requests();  // the loop must not outlive the copy
    for (const auto& t : requests.back().tools) {
      EXPECT_TRUE(out.emplace(t.function.name, t.function.description).second)
          << t.function.name << " offered twice";
    }
    return out;
  };

  agent_.skills = {"git", "missing"};
  for (int run = 0; run < 2; ++run) {
    ScriptedReply r;
    r.chunks = {
        Call("c1", "git_status", "{}"),
        Call("c2", "read", util::EncodeJson(util::Json{{"filePath", dir_.Join("work/a.txt")}}))};
    client_.Push(r);
    client_.Push(TextReply({"a"}));
    dir_.WriteFile("work/a.txt", "uno");
    std::string id = NewSession("x");
    RunSession(id);
    auto tools = offered();
    // Exactly one name more than the built-ins, in both runs, shows that skill tools do not pile
    // up from one run to the next.
    EXPECT_EQ(tools.size(), builtin.size() + 1) << "run " << run;
    EXPECT_EQ(tools["git_status"], "Show working tree status");
    EXPECT_EQ(tools["read"], "skill read");  // the skill's description, the built-in's behaviour
    EXPECT_EQ(tools["grep"], builtin["grep"]);
    const auto messages = store_->GetMessages(id).value;
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[2].content,
              "[Tool git_status (c1)]\nError executing git_status (call c1): skill references "
              "unknown tool 'git_status'");
    EXPECT_NE(messages[3].content.find("uno"), std::string::npos) << messages[3].content;
  }

  // The shared registry is untouched: an agent without skills sees the
  // built-ins only, with their own descriptions.
  agent_.skills.clear();
  client_.Push(TextReply({"a"}));
  RunSession(NewSession("x"));
  EXPECT_EQ(offered(), builtin);
  std::map<std::string, std::string> shared;
  for (const auto& t : registry_.GetAllTools()) shared[t.name] = t.description;
  EXPECT_EQ(shared, builtin);
}

// Only the kind and status decide. Statuses 408, 409, 429, 500, 502, 503, 504 and 529 are
// transient, and so are connection errors. Timeout, cancelled, transport and plain errors are not,
// whatever their text says.
TEST(IsTransient, DecidedByKindNeverByText) {
  struct Case {
    Error error;
    bool want;
  };
  const Case cases[] = {
      {Error::Status(408, "API error 408: x"), true},
      {Error::Status(409, "API error 409: x"), true},
      {Error::Status(429, "API error 429: x"), true},
      {Error::Status(500, "API error 500: x"), true},
      {Error::Status(502, "API error 502: x"), true},
      {Error::Status(503, "API error 503: x"), true},
      {Error::Status(504, "API error 504: x"), true},
      {Error::Status(529, "API error 529: x"), true},
      {Error(ErrorKind::kConnection, "connection refused"), true},
      {Error::Status(400, "API error 400: max_tokens 5030 is too large (429, 503)"), false},
      {Error::Status(401, "API error 401: bad key"), false},
      {Error::Status(404, "API error 404: timeout"), false},
      {Error(ErrorKind::kTimeout, "timeout awaiting response headers"), false},
      {Error(ErrorKind::kCancelled, "context canceled"), false},
      {Error(ErrorKind::kTransport, "could not resolve host"), false},
      // Texts that once read as transient by their words alone.
      {Error("API error: the file thereof is missing"), false},
      {Error("unexpected EOF, rate limit, 503, try again"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTransient(c.error), c.want) << c.error.message;
}

// Transport errors report "connection" even though IsTransient rejects them. A 400, a cancellation
// or a plain error gives an empty reason, regardless of the words in the message.
TEST(FailureReason, ByKindAndStatus) {
  struct Case {
    Error error;
    std::string want;
  };
  const Case cases[] = {
      {Error::Status(429, "API error 429: slow down"), "rate_limit"},
      {Error::Status(500, "x"), "server_error"},
      {Error::Status(503, "x"), "server_error"},
      {Error::Status(529, "x"), "server_error"},
      {Error::Status(409, "x"), "server_error"},
      {Error::Status(408, "x"), "timeout"},
      {Error::Status(401, "x"), "auth"},
      {Error::Status(403, "x"), "auth"},
      {Error::Status(400, "API error 400: 429 503 timeout"), ""},
      {Error(ErrorKind::kConnection, "connection refused"), "connection"},
      {Error(ErrorKind::kTransport, "could not resolve host"), "connection"},
      {Error(ErrorKind::kTimeout, "timeout awaiting response headers"), "timeout"},
      {Error(ErrorKind::kCancelled, "context canceled"), ""},
      {Error("rate limit"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureReason(c.error), c.want) << c.error.message;
}

// A server's retry_after replaces the computed wait even when it is longer, but it is capped: a
// request for 3600000 ms waits 60000 ms.
TEST(RetryWait, ServerWaitWinsAndIsCapped) {
  using std::chrono::milliseconds;
  Error plain = Error::Status(503, "x");
  EXPECT_EQ(RetryWait(plain, milliseconds(3000)), milliseconds(3000));
  Error asked = Error::Status(429, "x");
  asked.retry_after = milliseconds(7000);
  EXPECT_EQ(RetryWait(asked, milliseconds(1000)), milliseconds(7000));
  asked.retry_after = milliseconds(3'600'000);
  EXPECT_EQ(RetryWait(asked, milliseconds(1000)), milliseconds(60'000));
}

// A tool result the store refuses ends the run failed with the cause: the
// model is not asked again as if the result had been kept.
TEST_F(ToolTurnTest, AResultThatCannotBeStoredFailsTheRun) {
  // The trigger aborts every insert of a tool-role message. The run must end failed, publish the
  // cause in an error event, and make no second request.
  std::string id = NewSession("haz algo");
  ScriptedReply first;
  first.chunks.push_back(Call("c1", "echo", "{}"));
  client_.Push(first);
  client_.Push(TextReply({"nunca"}));
  ASSERT_FALSE(db_->Exec("CREATE TRIGGER no_results BEFORE INSERT ON messages WHEN "
                         "NEW.role = 'tool' BEGIN SELECT RAISE(ABORT, 'disk says no'); END")
                   .err);
  RunSession(id);

  auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().data.value("status", ""), "failed");
  bool said = false;
  for (const auto& e : events) {
    // said is overwritten at each error event, so it is the last error event that must carry the
    // text.
    if (e.type == kEventError) {
      said = e.data.dump().find("Could not store the conversation: store tool result: disk says "
                                "no") != std::string::npos;
    }
  }
  EXPECT_TRUE(said) << ::testing::PrintToString(EventTypes());
  EXPECT_EQ(client_.Requests().size(), 1u);
}

}  // namespace
}  // namespace zumi::agent
