/*
 * Drives the fixture's agent through scripted model replies and checks three things: what each run
 * publishes on the bus, what it stores in the session, and what it sends to the model client. Each
 * test pushes ScriptedReply values onto client_ before RunSession, and each model request takes
 * the next one in push order. EventTypes() and Events() read the published events, store_ holds
 * the messages, and run_states_ shows whether the session's run record is still held. Tests that
 * change model_, agent_ fields or env_ do so before the run, and clear seen_ between cases so that
 * event checks cover only the latest run.
 */
#include <gtest/gtest.h>

#include "agent/events.h"
#include "config/default_prompt.h"
#include "fixture.h"
#include "support/log_capture.h"

namespace zumi::agent {
namespace {

using Types = std::vector<std::string>;

// The reasoning chunk is inserted first, so its delta precedes the text deltas. The three
// fragments join into the stored "Hola <&>", with the markup characters kept as they are. The
// reply has no usage chunk, so the stored message carries no token usage.
TEST_F(AgentTest, PlainAnswerPublishesAndStores) {
  std::string id = NewSession("hola");
  ScriptedReply reply = TextReply({"Ho", "la", " <&>"});
  reply.chunks.insert(reply.chunks.begin(), llm::LLMChunk::Reasoning("pienso"));
  client_.Push(reply);
  RunSession(id);

  // Order a listener relies on: step start, each delta as it arrives, text end, then session
  // update and step end.
  EXPECT_EQ(EventTypes(),
            (Types{kEventStepStarted, kEventReasoningDelta, kEventTextDelta, kEventTextDelta,
                   kEventTextDelta, kEventTextEnded, kEventSessionUpdated, kEventStepEnded}));
  auto events = Events();
  EXPECT_EQ(events[0].data,
            (util::Json{{"sessionId", id}, {"stepId", "main"}, {"title", "Agent processing"}}));
  EXPECT_EQ(events[2].data, (util::Json{{"sessionId", id}, {"delta", "Ho"}}));
  EXPECT_EQ(events.back().data,
            (util::Json{{"sessionId", id}, {"stepId", "main"}, {"status", "completed"}}));

  auto msgs = store_->GetMessages(id).value;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].role, "assistant");
  EXPECT_EQ(msgs[1].content, "Hola <&>");
  EXPECT_EQ(msgs[1].reasoning, "pienso");
  ASSERT_TRUE(msgs[1].provider_meta.has_value());
  EXPECT_EQ(msgs[1].provider_meta->provider_id, "prov");
  EXPECT_EQ(msgs[1].provider_meta->model_id, "m1");
  EXPECT_FALSE(msgs[1].token_usage.has_value());

  // The request: resolved base and key, the system prompt first, then history.
  auto requests = client_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].api_base, "http://127.0.0.1:9/v1");
  EXPECT_EQ(requests[0].api_key, "k-prov");
  EXPECT_EQ(requests[0].model, "m1");
  EXPECT_FALSE(requests[0].temperature.has_value());
  ASSERT_EQ(requests[0].messages.size(), 2u);
  EXPECT_EQ(requests[0].messages[0].role, "system");
  EXPECT_EQ(requests[0].messages[1].content, "hola");
  EXPECT_FALSE(run_states_.Lookup(id));  // released: no record left
}

// The default base prompt comes first, then a blank line and the context block. Setting
// agent_.system_prompt replaces only the base, so the context block still follows it.
TEST_F(AgentTest, SystemPromptBaseThenContextBlock) {
  client_.Push(TextReply({"a"}));
  RunSession(NewSession("hola"));
  std::string prompt = client_.Requests().back().messages[0].content.get<std::string>();
  const std::string base(config::DefaultSystemPrompt());
  // rfind(x, 0) == 0 is a starts-with test: rfind from position 0 can only match at the very
  // start.
  EXPECT_EQ(
      prompt.rfind(
          base + "\n\n## Contexto actual\n\n- **Workspace**: `" + dir_.Join("work") + "`\n", 0),
      0u);
  EXPECT_NE(prompt.find("\n- **Agente**: ZUMI CLI (zumi-cli)\n- **Tools disponibles**: read, "
                        "write, edit, bash, glob, grep, code_rag\n"),
            std::string::npos);
  EXPECT_NE(prompt.find("\n- **Git**: no (no es un repositorio git)"), std::string::npos);

  agent_.system_prompt = "Eres un agente de pruebas.";
  client_.Push(TextReply({"a"}));
  RunSession(NewSession("hola"));
  prompt = client_.Requests().back().messages[0].content.get<std::string>();
  EXPECT_EQ(prompt.rfind("Eres un agente de pruebas.\n\n## Contexto actual\n\n", 0), 0u);
  // If the first 40 characters of the default are absent, the default was not added anywhere
  // alongside the custom prompt.
  EXPECT_EQ(prompt.find(base.substr(0, 40)), std::string::npos);
}

// A reply with no chunks adds no assistant message, so only the user's remains. Text-ended and
// step-ended are still published, so listeners see the answer close.
TEST_F(AgentTest, EmptyReplyStoresNothingButEndsTheAnswer) {
  std::string id = NewSession("hola");
  client_.Push(ScriptedReply{});
  RunSession(id);
  EXPECT_EQ(EventTypes(),
            (Types{kEventStepStarted, kEventTextEnded, kEventSessionUpdated, kEventStepEnded}));
  EXPECT_EQ(store_->GetMessages(id).value.size(), 1u);
}

// An unknown session id produces no event at all, not even step start, and leaves no run record
// behind.
TEST_F(AgentTest, MissingSessionPublishesNothing) {
  RunSession("ses_000000000000000000000000");
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(run_states_.Lookup("ses_000000000000000000000000").has_value());
}

TEST_F(AgentTest, BusySessionReportsWithoutStepEvents) {
  std::string id = NewSession("hola");
  // Takes the session's run slot before the agent does, so the run under test finds it held.
  ASSERT_FALSE(run_states_.TryAcquire(id));
  RunSession(id);
  // A busy session gets no step events: only the error, the text end and the session update. The
  // error text also serves as the delta and is stored as the assistant's reply.
  EXPECT_EQ(EventTypes(), (Types{kEventError, kEventTextEnded, kEventSessionUpdated}));
  const std::string text = "Session is busy: session " + id + " is already busy (attempt=0, msg=)";
  EXPECT_EQ(Events()[0].data,
            (util::Json{{"sessionId", id},
                        {"message", text},
                        {"delta", text},
                        {"error",
                         {{"kind", "other"},
                          {"message", text},
                          {"provider", ""},
                          {"status", nullptr}}}}));
  auto msgs = store_->GetMessages(id).value;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].content, text);
  EXPECT_EQ(run_states_.Lookup(id)->state, session::kRunBusy);  // the holder is not disturbed
}

// Each case fails before any model request. Step start and step end still frame the error, the end
// status is "failed", and the message is stored; the check after the loop confirms no request
// reached the client in any case.
TEST_F(AgentTest, ProviderResolutionFailures) {
  struct Case {
    session::ModelRef model;
    std::string want;
  };
  const Case cases[] = {
      {{"unknown-model", "", ""}, "Provider '' not found in catalog."},
      {{"m1", "nope", ""}, "Provider 'nope' not found in catalog."},
      // Key test before URL test; the error says how to give a key.
      {{"gpt", "", ""}, "Provider 'openai' needs an API key: run: zumi keys set openai"},
      {{"x", "nourl", ""}, "Provider 'nourl' has no API URL."},
  };
  for (const auto& c : cases) {
    // Clears the collected events so that Events()[1] is this case's error and not an earlier one.
    seen_.clear();
    std::string id = NewSession("hola");
    model_ = c.model;
    RunSession(id);
    EXPECT_EQ(EventTypes(), (Types{kEventStepStarted, kEventError, kEventTextEnded,
                                   kEventSessionUpdated, kEventStepEnded}))
        << c.want;
    EXPECT_EQ(Events()[1].data["message"], c.want);
    EXPECT_EQ(Events().back().data["status"], "failed");
    EXPECT_EQ(store_->GetMessages(id).value.back().content, c.want);
  }
  EXPECT_TRUE(client_.Requests().empty());
}

// No key is set for the provider behind "free", yet the request goes out with "public" as its key
// instead of failing the way "gpt" does.
TEST_F(AgentTest, OpencodeWithoutKeyUsesTheAnonymousKey) {
  std::string id = NewSession("hola");
  model_ = {"free", "", ""};
  client_.Push(TextReply({"ok"}));
  RunSession(id);
  ASSERT_EQ(client_.Requests().size(), 1u);
  EXPECT_EQ(client_.Requests()[0].api_key, "public");
  EXPECT_EQ(client_.Requests()[0].api_base, "http://127.0.0.1:9/zen/v1");
}

// Only the five exact lowercase variant names map to a temperature, from 0.1 for "minimal" up to
// 0.9 for "max". "High", an empty string or "none" leave it unset.
TEST_F(AgentTest, TemperatureByVariant) {
  struct Case {
    std::string variant;
    std::optional<double> want;
  };
  const Case cases[] = {{"minimal", 0.1},   {"low", 0.3},          {"medium", 0.5},
                        {"high", 0.7},      {"max", 0.9},          {"High", std::nullopt},
                        {"", std::nullopt}, {"none", std::nullopt}};
  for (const auto& c : cases) {
    std::string id = NewSession("hola");
    model_ = {"m1", "prov", c.variant};
    client_.Push(TextReply({"ok"}));
    RunSession(id);
    EXPECT_EQ(client_.Requests().back().temperature, c.want) << c.variant;
  }
}

// A stream error after text and a tool call discards both. The stored reply holds only the error,
// with "Stream error: " prefixed even though the message already begins that way, and no tool call
// is kept.
TEST_F(AgentTest, StreamErrorAfterTextStoresOnlyTheError) {
  std::string id = NewSession("hola");
  ScriptedReply reply = TextReply({"parcial"});
  reply.chunks.push_back(Call("c1", "read", "{}"));
  reply.chunks.push_back(llm::LLMChunk::Err("Stream error: unexpected EOF"));
  client_.Push(reply);
  RunSession(id);
  EXPECT_EQ(EventTypes(), (Types{kEventStepStarted, kEventTextDelta, kEventError, kEventTextEnded,
                                 kEventSessionUpdated, kEventStepEnded}));
  auto msgs = store_->GetMessages(id).value;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].content, "Stream error: Stream error: unexpected EOF");
  EXPECT_TRUE(msgs[1].tool_calls.empty());
  EXPECT_EQ(Events().back().data["status"], "failed");
}

// Three replies are used in order: a 503, a connection error, then text. The first two are
// transient, so each one publishes a retry event and makes a new request. The second reply's
// on_call runs when its request is made, which captures the run state while the retry is in
// progress.
TEST_F(AgentTest, TransientFirstChunkErrorsAreRetried) {
  std::string id = NewSession("hola");
  std::optional<session::RunStateManager::Snapshot> during_retry;
  ScriptedReply busy;
  busy.chunks = {llm::LLMChunk::Err(Error::Status(503, "API error 503: upstream busy"))};
  client_.Push(busy);
  ScriptedReply refused;
  refused.chunks = {
      llm::LLMChunk::Err(Error(ErrorKind::kConnection, "API call failed: connection refused"))};
  refused.on_call = [&] { during_retry = run_states_.Lookup(id); };
  client_.Push(refused);
  ScriptedReply ok = TextReply({"por fin"});
  client_.Push(ok);
  RunSession(id);

  EXPECT_EQ(client_.Requests().size(), 3u);
  ASSERT_TRUE(during_retry.has_value());
  EXPECT_EQ(during_retry->state, session::kRunRetry);
  EXPECT_EQ(during_retry->attempt, 1);
  // The retry record describes the failure that led to it, so attempt 1 names the 503.
  EXPECT_EQ(during_retry->message, "LLM call attempt 1 failed: API error 503: upstream busy");
  EXPECT_EQ(EventTypes(), (Types{kEventStepStarted, kEventRetry, kEventRetry, kEventTextDelta,
                                 kEventTextEnded, kEventSessionUpdated, kEventStepEnded}));
  // Each retry tells why, how long it waits and which of how many it is;
  // every value is a string, and "status" only where there was one.
  const auto events = Events();
  // The wait doubles between retries here, from 10 ms to 20 ms.
  const util::Json first = events[1].data, second = events[2].data;
  EXPECT_EQ(first, (util::Json{{"sessionId", id},
                               {"attempt", "1"},
                               {"attempts", "3"},
                               {"delayMs", "10"},
                               {"reason", "server_error"},
                               {"status", "503"},
                               {"message", "API error 503: upstream busy"}}));
  EXPECT_EQ(second["attempt"], "2");
  EXPECT_EQ(second["delayMs"], "20");
  EXPECT_EQ(second["reason"], "connection");
  EXPECT_FALSE(second.contains("status"));
  EXPECT_EQ(store_->GetMessages(id).value.back().content, "por fin");
  EXPECT_FALSE(run_states_.Lookup(id));  // released: no record left
}

// Five failing replies are queued but only four requests are made. The stored error is the fourth
// one's, and the fifth reply is never consumed.
TEST_F(AgentTest, TransientFailuresGiveUpAfterFourAttempts) {
  std::string id = NewSession("hola");
  for (int i = 0; i < 5; ++i) {
    ScriptedReply r;
    r.chunks = {llm::LLMChunk::Err(
        Error::Status(429, "API error 429: Too Many Requests " + std::to_string(i + 1)))};
    client_.Push(r);
  }
  RunSession(id);
  EXPECT_EQ(client_.Requests().size(), 4u);
  EXPECT_EQ(store_->GetMessages(id).value.back().content,
            "Stream error: API error 429: Too Many Requests 4");
  EXPECT_EQ(Events().back().data["status"], "failed");
}

// The first ScriptedReply field makes the call itself fail rather than the stream. A connection
// error is retried up to four requests in all. The plain Error in the second session is not
// retried, so the request count rises by just one, to 5 across both sessions.
TEST_F(AgentTest, CallErrorsFollowTheRetryPolicy) {
  // A transient call error is retried; a lasting one ends the run.
  std::string id = NewSession("hola");
  for (int i = 0; i < 4; ++i) {
    client_.Push(
        ScriptedReply{Error(ErrorKind::kConnection, "dial tcp: connection reset"), {}, false, {}});
  }
  RunSession(id);
  EXPECT_EQ(client_.Requests().size(), 4u);
  EXPECT_EQ(store_->GetMessages(id).value.back().content, "LLM call failed: dial tcp: connection reset");

  std::string id2 = NewSession("hola");
  client_.Push(ScriptedReply{Error("creating request: bad URL"), {}, false, {}});
  RunSession(id2);
  EXPECT_EQ(client_.Requests().size(), 5u);
  EXPECT_EQ(store_->GetMessages(id2).value.back().content, "LLM call failed: creating request: bad URL");
}

// A 401 is not transient, so exactly one request is made.
TEST_F(AgentTest, NonTransientFirstChunkErrorIsNotRetried) {
  std::string id = NewSession("hola");
  ScriptedReply r;
  r.chunks = {llm::LLMChunk::Err(Error::Status(401, "API error 401: invalid key"))};
  client_.Push(r);
  RunSession(id);
  EXPECT_EQ(client_.Requests().size(), 1u);
  // A refused key: the error names the provider and how to give it a key.
  EXPECT_EQ(store_->GetMessages(id).value.back().content,
            "Provider 'prov' refused the API key: run: zumi keys set prov (API error 401: "
            "invalid key)");
}

// Every reply asks for another tool call, so the run can end only at the limit. A max_turns below
// 1 falls back to 20, which is why the 0 and -3 cases queue 20 replies and expect 20 requests.
TEST_F(AgentTest, TurnLimit) {
  AddTool("noop", [](const util::Json&, const tools::CallContext&) {
    return Result<std::string>{"ok", {}};
  });
  struct Case {
    int max_turns;
    int calls;
  };
  for (Case c : {Case{1, 1}, Case{0, 20}, Case{-3, 20}}) {
    std::string id = NewSession("hola");
    agent_.max_turns = c.max_turns;
    size_t before = client_.Requests().size();
    for (int i = 0; i < c.calls; ++i) {
      ScriptedReply r;
      r.chunks = {Call("c" + std::to_string(i), "noop", "{}")};
      client_.Push(r);
    }
    RunSession(id);
    EXPECT_EQ(client_.Requests().size() - before, static_cast<size_t>(c.calls));
    const int limit = c.max_turns < 1 ? 20 : c.max_turns;
    EXPECT_EQ(store_->GetMessages(id).value.back().content,
              "Agent stopped: exceeded maximum of " + std::to_string(limit) + " turns.");
    EXPECT_EQ(Events().back().data["status"], "failed");
  }
}

TEST_F(AgentTest, FiveMinuteWarningOnlyWhileRunning) {
  // Shortens the warning delay to 100 ms. The 400 ms on_call keeps the first run alive past that
  // point, so the warning fires exactly once.
  env_.warning_after = std::chrono::milliseconds(100);
  std::string id = NewSession("hola");
  ScriptedReply slow = TextReply({"a"});
  slow.on_call = [] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); };
  client_.Push(slow);
  RunSession(id);
  auto types = EventTypes();
  ASSERT_EQ(std::count(types.begin(), types.end(), kEventFiveMinuteWarning), 1);
  EXPECT_EQ(Events()[1].data,
            (util::Json{{"sessionId", id}, {"message", "La sesión lleva 5 minutos activa"}}));

  seen_.clear();
  std::string fast = NewSession("hola");
  client_.Push(TextReply({"b"}));
  RunSession(fast);
  // The second run ends before 100 ms. Waiting 300 ms afterwards shows that its timer does not
  // fire once the run is over.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  types = EventTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), kEventFiveMinuteWarning), 0);
}

TEST_F(AgentTest, CompactionAtTheBudgetBoundary) {
  // m1's context is 100000, so the budget is 80000 tokens.
  std::string id = NewSession(std::string(4 * 40000, 'a'));  // 40000 tokens
  store_->AddMessageWithMetadata(
      id, {.role = "assistant",
           .content = "respuesta",
           .provider_meta = session::ProviderMetadata{"prov", "m1", 0}});  // 2 tokens
  store_->AddMessage(id, "user", std::string(4 * 39998, 'b'));  // 39998 → exactly 80000
  client_.Push(TextReply({"ok"}));
  RunSession(id);
  auto request = client_.Requests().back().messages;
  ASSERT_EQ(request.size(), 4u);
  EXPECT_EQ(request[1].content, std::string(4 * 40000, 'a'));

  ASSERT_EQ(client_.Requests().size(), 1u);  // no summary was asked for

  store_->AddMessage(id, "user", "cccc");  // one more token
  // The model is asked for a summary first; when it cannot write one, the
  // textual summary stands in.
  ScriptedReply refused;
  // The refused summary call is the second request and offers no tools. The third request is the
  // answer, which carries the textual summary.
  refused.call_error = Error(ErrorKind::kHttpStatus, "HTTP 400: no");
  client_.Push(refused);
  client_.Push(TextReply({"ok"}));
  RunSession(id);
  ASSERT_EQ(client_.Requests().size(), 3u);
  EXPECT_TRUE(client_.Requests()[1].tools.empty());
  request = client_.Requests().back().messages;
  // system prompt, summary of the messages before the cut, then the rest.
  ASSERT_GE(request.size(), 3u);
  EXPECT_EQ(request[1].role, "system");
  EXPECT_EQ(
      request[1].content.get<std::string>().rfind("[resumen de mensajes anteriores]\nUsuario: ", 0),
      0u);
}

}  // namespace
}  // namespace zumi::agent
