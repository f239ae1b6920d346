// What a run tells the caller that started it: every event through its
// observer, none dropped however slow the observer, and how it ended.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "agent/events.h"
#include "fixture.h"

namespace zumi::agent {
namespace {

// Keeps every event; may hold the run on its first text delta until the
// test opens the gate.
class RecordingObserver : public RunObserver {
 public:
  explicit RecordingObserver(bool hold_first_delta = false) : holding_(hold_first_delta) {}

  void OnEvent(const RunEvent& event) override {
    std::unique_lock<std::mutex> lock(mu_);
    types.emplace_back(event.type);
    if (event.type == kEventTextDelta) deltas.push_back(event.data["delta"].get<std::string>());
    if (event.type == kEventTextDelta && holding_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !holding_; });
    }
  }

  void WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }

  std::vector<std::string> types;
  std::vector<std::string> deltas;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_;
  bool held_ = false;
};

// An observer that stops reading for a while loses nothing, and the run
// waits for it: far more fragments than a bus subscriber's queue holds.
TEST_F(AgentTest, SlowObserverSeesEveryFragmentInOrder) {
  constexpr int kFragments = 3 * static_cast<int>(bus::kSubscriberQueueSize);
  std::vector<std::string> fragments;
  for (int i = 0; i < kFragments; ++i) fragments.push_back(std::to_string(i) + " ");
  client_.Push(TextReply(fragments));
  const std::string id = NewSession("cuenta");

  RecordingObserver observer(/*hold_first_delta=*/true);
  auto run =
      std::async(std::launch::async, [&] { return agent_.Run(Request(id, client_), observer); });
  observer.WaitUntilHeld();
  // Held at the first fragment: the run has not gone on without its caller.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(run_states_.Lookup(id).has_value());
  observer.Release();
  const RunResult result = run.get();

  EXPECT_EQ(observer.deltas, fragments);
  EXPECT_EQ(observer.types.front(), kEventStepStarted);
  EXPECT_EQ(observer.types.back(), kEventStepEnded);
  EXPECT_EQ(result.status, RunStatus::kCompleted);
  EXPECT_FALSE(result.error);
  std::string whole;
  for (const auto& f : fragments) whole += f;
  EXPECT_EQ(result.text, whole);
  EXPECT_EQ(store_->GetMessages(id).value.back().content, whole);
  // Nothing reached the bus: web clients follow only runs that publish there.
  EXPECT_TRUE(Events().empty());
}

TEST_F(AgentTest, ResultOfACompletedRunWithTools) {
  dir_.WriteFile("work/dato.txt", "42");
  ScriptedReply tools;
  tools.chunks = {llm::LLMChunk::Text("miro"), Call("c1", "read", R"({"filePath":"dato.txt"})"),
                  Call("c2", "read", R"({"filePath":"no-existe.txt"})"),
                  llm::LLMChunk::Usage({100, 20, 5, 0})};
  client_.Push(tools);
  ScriptedReply answer = TextReply({"Es ", "42"});
  answer.chunks.push_back(llm::LLMChunk::Usage({130, 4, 0, 10}));
  client_.Push(answer);
  RunSession(NewSession("¿qué dice dato.txt?"));

  EXPECT_EQ(result_.status, RunStatus::kCompleted);
  EXPECT_FALSE(result_.error);
  EXPECT_EQ(result_.text, "Es 42");
  ASSERT_TRUE(result_.usage);
  EXPECT_EQ(result_.usage->input, 230);
  EXPECT_EQ(result_.usage->output, 24);
  EXPECT_EQ(result_.usage->reasoning, 5);
  EXPECT_EQ(result_.usage->cache_read_input, 10);
  ASSERT_EQ(result_.tool_calls.size(), 2u);
  EXPECT_EQ(result_.tool_calls[0].id, "c1");
  EXPECT_EQ(result_.tool_calls[0].name, "read");
  EXPECT_FALSE(result_.tool_calls[0].failed);
  EXPECT_NE(result_.tool_calls[0].output.find("42"), std::string::npos);
  EXPECT_EQ(result_.tool_calls[1].id, "c2");
  EXPECT_TRUE(result_.tool_calls[1].failed);
  EXPECT_FALSE(result_.tool_calls[1].output.empty());
}

// How a run that did not complete says so: its status, and the error with
// its kind, the same text that was stored.
TEST_F(AgentTest, ResultOfRunsThatDidNotComplete) {
  struct Case {
    const char* name;
    std::function<void(ScriptedReply&)> script;
    session::ModelRef model;
    RunStatus status;
    ErrorKind kind;
    std::string error;
  };
  const Case cases[] = {
      {"http status",
       [](ScriptedReply& r) { r.call_error = Error::Status(401, "API error 401: bad key"); },
       {"m1", "", ""},
       RunStatus::kFailed,
       ErrorKind::kHttpStatus,
       "LLM call failed: Provider 'prov' refused the API key: run: zumi keys set prov (API error "
       "401: bad key)"},
      {"stream error",
       [](ScriptedReply& r) {
         r.chunks = {llm::LLMChunk::Text("a medias"),
                     llm::LLMChunk::Err(Error(ErrorKind::kConnection, "reset by peer"))};
       },
       {"m1", "", ""},
       RunStatus::kFailed,
       ErrorKind::kConnection,
       "Stream error: reset by peer"},
      {"no key",
       nullptr,
       {"gpt", "", ""},
       RunStatus::kFailed,
       ErrorKind::kOther,
       "Provider 'openai' needs an API key: run: zumi keys set openai"},
  };
  for (const auto& c : cases) {
    ScriptedReply reply;
    if (c.script) {
      c.script(reply);
      client_.Push(reply);
    }
    model_ = c.model;
    const std::string id = NewSession("hola");
    RunSession(id);
    EXPECT_EQ(result_.status, c.status) << c.name;
    EXPECT_EQ(result_.error.kind, c.kind) << c.name;
    EXPECT_EQ(result_.error.message, c.error) << c.name;
    EXPECT_EQ(result_.text, c.error) << c.name;
    EXPECT_EQ(store_->GetMessages(id).value.back().content, c.error) << c.name;
  }

  RunSession("ses_000000000000000000000000");
  EXPECT_EQ(result_.status, RunStatus::kFailed);
  EXPECT_EQ(result_.error.kind, ErrorKind::kNotFound);
}

// An observer that cancels the run (as the terminal does when its output
// fails) gets an interrupted result with the part produced so far, stored
// as interrupted, whether the cancelled stream ends with an error or just
// ends.
TEST_F(AgentTest, ObserverThatCancelsInterruptsTheRun) {
  class CancelOnSecondDelta : public RunObserver {
   public:
    CancelOnSecondDelta(session::RunStateManager& states, std::string id)
        : states_(states), id_(std::move(id)) {}
    void OnEvent(const RunEvent& event) override {
      if (event.type == kEventTextDelta && ++deltas_ == 2) states_.RequestCancel(id_);
    }

   private:
    session::RunStateManager& states_;
    std::string id_;
    int deltas_ = 0;
  };

  for (const bool quiet : {false, true}) {
    const std::string id = NewSession("hola");
    ScriptedReply r = TextReply({"primera ", "parte"});
    r.hold_until_cancelled = true;
    r.quiet_cancel = quiet;
    client_.Push(r);
    CancelOnSecondDelta observer(run_states_, id);
    const RunResult result = agent_.Run(Request(id, client_), observer);

    EXPECT_EQ(result.status, RunStatus::kInterrupted) << quiet;
    EXPECT_FALSE(result.error) << quiet;
    EXPECT_EQ(result.text, "primera parte") << quiet;
    auto msgs = store_->GetMessages(id).value;
    ASSERT_EQ(msgs.size(), 2u) << quiet;
    EXPECT_EQ(msgs[1].content, "primera parte") << quiet;
    EXPECT_TRUE(msgs[1].interrupted) << quiet;
  }
}

TEST_F(AgentTest, ResultOfDirectCalls) {
  dir_.WriteFile("work/nota.txt", "uno\n");
  RunSession(NewSession("!read nota.txt"));
  EXPECT_EQ(result_.status, RunStatus::kCompleted);
  EXPECT_FALSE(result_.error);
  EXPECT_NE(result_.text.find("uno"), std::string::npos) << result_.text;
  ASSERT_EQ(result_.tool_calls.size(), 1u);
  EXPECT_EQ(result_.tool_calls[0].id, "direct");

  RunSession(NewSession("!read no-existe.txt"));
  EXPECT_TRUE(result_.error);
  EXPECT_EQ(result_.text, "");
  ASSERT_EQ(result_.tool_calls.size(), 1u);
  EXPECT_TRUE(result_.tool_calls[0].failed);
  EXPECT_EQ(result_.tool_calls[0].output, result_.error.message);
}

}  // namespace
}  // namespace zumi::agent
