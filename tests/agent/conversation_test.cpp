// The history a run carries: read once as far back as a request can carry
// it, summarised by the model when it outgrows the budget (stored and reused
// by later runs), the textual summary when the model cannot.
#include "agent/conversation.h"

#include <gtest/gtest.h>

#include "agent/events.h"
#include "agent/history.h"
#include "fixture.h"

namespace zumi::agent {
namespace {

// A context of 22,000 tokens: the budget is 2,000 (8,000 bytes).
constexpr int64_t kSmallBudget = 2000;

class ConversationTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    config::ProviderMap raw;
    // Only the context size matters here: "small" at 22,000 tokens is what yields kSmallBudget.
    raw["prov"] = Provider("prov", "http://127.0.0.1:9/v1", {{"small", 22000}});
    catalog_->SetRaw(raw);
    // model_ is also the model BoundedReadMakesTheRequestOfAWholeRead creates its sessions with.
    model_ = {"small", "prov", ""};
  }

  // Stores `pairs` exchanges of a user message and a 1,000-byte answer,
  // each naming its number ("m<i> …").
  void AddExchanges(const std::string& id, int first, int pairs) {
    // Each answer is about 1,005 bytes, roughly 251 tokens by the size/4 estimate, so 20 exchanges
    // alone exceed the 2,000-token budget.
    for (int i = first; i < first + pairs; ++i) {
      store_->AddMessage(id, "user", "m" + std::to_string(i) + " pregunta");
      session::ProviderMetadata meta{"prov", "small", 0};
      store_->AddMessageWithMetadata(
          id, {.role = "assistant",
               .content = "m" + std::to_string(i) + " " + std::string(1000, 'r'),
               .provider_meta = meta});
    }
  }

  // Content that is not a string counts as empty text.
  static std::string Text(const llm::ChatMessage& m) {
    return m.content.is_string() ? m.content.get<std::string>() : "";
  }

  // The estimate of a request's messages after the system prompt.
  static int64_t HistoryTokens(const std::vector<llm::ChatMessage>& request) {
    // Starts at 1 to skip the system prompt, estimating bytes/4 per message; for example, a
    // 1,005-byte answer counts 251.
    int64_t total = 0;
    for (size_t i = 1; i < request.size(); ++i) {
      total += static_cast<int64_t>(Text(request[i]).size() / 4);
    }
    return total;
  }

  // The history-compacted events in the order they were seen.
  std::vector<SeenEvent> Compactions() {
    std::vector<SeenEvent> out;
    for (const auto& e : Events()) {
      if (e.type == kEventHistoryCompacted) out.push_back(e);
    }
    return out;
  }
};

TEST_F(ConversationTest, ModelSummaryIsSentStoredAndReusedOnlyForWhatIsNew) {
  const std::string id = NewSession("inicio");
  AddExchanges(id, 0, 20);
  store_->AddMessage(id, "user", "pregunta final");
  client_.Push(TextReply({"RESUMEN-1"}));
  client_.Push(TextReply({"respuesta"}));
  RunSession(id);
  ASSERT_EQ(result_.status, RunStatus::kCompleted) << result_.error.message;

  // Two requests: the first asks for the summary, "RESUMEN-1", and the second gets the answer.
  auto requests = client_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The summarising request: the fixed instruction and the messages, no tools.
  const auto& summarising = requests[0].messages;
  // Exactly two messages, the instruction and a text rendering of the history with speaker labels.
  ASSERT_EQ(summarising.size(), 2u);
  EXPECT_TRUE(requests[0].tools.empty());
  EXPECT_NE(Text(summarising[1]).find("Usuario: inicio"), std::string::npos);
  EXPECT_NE(Text(summarising[1]).find("m0 pregunta"), std::string::npos);
  // The answer's request carries the summary and the newest messages whole.
  const auto& sent = requests[1].messages;
  ASSERT_GE(sent.size(), 3u);
  // The summary follows the system prompt as a second system message.
  EXPECT_EQ(sent[1].role, "system");
  EXPECT_EQ(Text(sent[1]), "[resumen de la conversación anterior]\nRESUMEN-1");
  EXPECT_EQ(Text(sent.back()), "pregunta final");
  EXPECT_LE(HistoryTokens(sent), kSmallBudget);

  auto stored = store_->LatestCompaction(id);
  ASSERT_FALSE(stored.err);
  ASSERT_TRUE(stored.value.has_value());
  EXPECT_EQ(stored.value->summary, "RESUMEN-1");
  const int64_t covered = stored.value->message_count;
  // Most of the history was summarised, so the count covers more than 30 of the stored messages.
  EXPECT_GT(covered, 30);
  auto shown = Compactions();
  ASSERT_EQ(shown.size(), 1u);
  // The event carries the covered count as a string.
  EXPECT_EQ(shown[0].data["messages"], std::to_string(covered));

  // The next run, still within the budget: the stored summary, no new one.
  store_->AddMessage(id, "user", "y ahora");
  client_.Push(TextReply({"vale"}));
  RunSession(id);
  requests = client_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Text(requests[2].messages[1]), "[resumen de la conversación anterior]\nRESUMEN-1");
  EXPECT_EQ(Text(requests[2].messages.back()), "y ahora");

  // Past the budget again: only the messages since are summarised, with the
  // summary so far.
  AddExchanges(id, 100, 8);
  store_->AddMessage(id, "user", "última");
  client_.Push(TextReply({"RESUMEN-2"}));
  client_.Push(TextReply({"fin"}));
  RunSession(id);
  requests = client_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::string input = Text(requests[3].messages[1]);
  // The input starts with the previous summary and then only the messages after those already
  // covered, so m0 and m10 are absent and m100 is present.
  EXPECT_EQ(input.find("Resumen anterior:\nRESUMEN-1\n"), 0u) << input;
  EXPECT_EQ(input.find("m0 "), std::string::npos) << input;
  EXPECT_EQ(input.find("m10 "), std::string::npos) << input;
  EXPECT_NE(input.find("m100 pregunta"), std::string::npos) << input;
  EXPECT_EQ(Text(requests[4].messages[1]), "[resumen de la conversación anterior]\nRESUMEN-2");
  EXPECT_EQ(Text(requests[4].messages.back()), "última");
  EXPECT_LE(HistoryTokens(requests[4].messages), kSmallBudget);
  stored = store_->LatestCompaction(id);
  ASSERT_TRUE(stored.value.has_value());
  EXPECT_EQ(stored.value->summary, "RESUMEN-2");
  EXPECT_GT(stored.value->message_count, covered);
}

TEST_F(ConversationTest, FailedSummaryFallsBackToTheTextualOneAndTheRunGoesOn) {
  const std::string id = NewSession("inicio");
  AddExchanges(id, 0, 20);
  store_->AddMessage(id, "user", "pregunta final");
  ScriptedReply refused;
  // The summarising call fails with an HTTP 400.
  refused.call_error = Error(ErrorKind::kHttpStatus, "HTTP 400: no");
  client_.Push(refused);
  ScriptedReply call;
  // A tool call gives a second turn built from the same history, which shows the fallback is
  // reused without asking the model again.
  call.chunks = {Call("c1", "glob", R"({"pattern":"*.none"})")};
  client_.Push(call);
  client_.Push(TextReply({"respuesta"}));
  RunSession(id);
  ASSERT_EQ(result_.status, RunStatus::kCompleted) << result_.error.message;
  EXPECT_EQ(result_.text, "respuesta");

  auto requests = client_.Requests();
  // The model is asked once; both turns then carry the textual summary.
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    const auto& sent = requests[i].messages;
    // rfind with position 0 tests a prefix: the textual fallback starts with its own heading and
    // the opening user message.
    EXPECT_EQ(Text(sent[1]).rfind("[resumen de mensajes anteriores]\nUsuario: inicio", 0), 0u);
    EXPECT_LE(HistoryTokens(sent), kSmallBudget);
  }
  EXPECT_EQ(Text(requests[1].messages.back()), "pregunta final");
  EXPECT_EQ(requests[2].messages.back().role, "tool");
  auto stored = store_->LatestCompaction(id);
  ASSERT_FALSE(stored.err);
  // The fallback is not stored, yet its compaction event is still published once.
  EXPECT_FALSE(stored.value.has_value());
  EXPECT_EQ(Compactions().size(), 1u);
}

// A continued session reads only what its request carries; the request is
// the one a read of the whole session would have made.
TEST_F(ConversationTest, BoundedReadMakesTheRequestOfAWholeRead) {
  auto msg = [](std::string role, std::string content) {
    session::Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  };
  auto call = [](std::string id) {
    session::Message m;
    m.role = "assistant";
    // The fields are id, type, function name and arguments, and state.
    m.tool_calls.push_back({id, "function", {"read", R"({"filePath":"a"})"}, "completed"});
    return m;
  };
  auto result = [](std::string id, size_t bytes) {
    session::Message m;
    m.role = "tool";
    m.tool_call_id = id;
    m.content = std::string(bytes, 'x');
    return m;
  };
  struct Shape {
    const char* name;
    std::function<std::vector<session::Message>()> messages;
    int64_t budget;
  };
  const std::vector<Shape> shapes = {
      {"within the budget",
       [&] {
         return std::vector{msg("user", "hola"), msg("assistant", "qué tal")};
       },
       100},
      {"many exchanges",
       [&] {
         std::vector<session::Message> out;
         for (int i = 0; i < 60; ++i) {
           out.push_back(msg("user", "pregunta " + std::to_string(i)));
           out.push_back(msg("assistant", std::string(400, 'a') + std::to_string(i)));
         }
         return out;
       },
       1000},
      {"calls and results across the cut",
       [&] {
         std::vector<session::Message> out;
         for (int i = 0; i < 30; ++i) {
           const std::string id = "c" + std::to_string(i);
           out.push_back(msg("user", "lee " + std::to_string(i)));
           out.push_back(call(id));
           out.push_back(result(id, 300 + static_cast<size_t>(i) * 7));
         }
         return out;
       },
       700},
      {"a newest message larger than the budget",
       [&] {
         // The newest message alone exceeds the budget and starts with multi-byte characters.
         return std::vector{msg("user", "antes"), msg("assistant", "vale"),
                            msg("user", "ñandú " + std::string(9000, 'z') + " fin")};
       },
       500},
      {"several characters wide",
       [&] {
         std::vector<session::Message> out;
         for (int i = 0; i < 40; ++i)
           out.push_back(msg(i % 2 ? "assistant" : "user", "€ñ😀 " + std::string(150, 'q')));
         return out;
       },
       300},
      {"far more messages than a request holds",
       [&] {
         std::vector<session::Message> out;
         for (int i = 0; i < 2000; ++i) {
           out.push_back(msg(i % 2 ? "assistant" : "user",
                             "mensaje " + std::to_string(i) + " " + std::string(60, 'k')));
         }
         return out;
       },
       400},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto session = store_->Create("zumi-cli", model_, "");
    ASSERT_FALSE(session.err);
    for (const auto& m : shape.messages()) {
      // Tool results and other messages go in through the same store calls a run uses, so the
      // stored shape matches a real session.
      auto stored =
          m.role == "tool"
              ? store_->AddToolResultWithState(session->id, {.tool_call_id = m.tool_call_id,
                                                             .tool_name = "read",
                                                             .result = m.content,
                                                             .state = session::kToolCallCompleted})
              : store_->AddMessageWithMetadata(
                    session->id, {.role = m.role,
                                  .content = m.content,
                                  .tool_calls = m.tool_calls,
                                  .provider_meta = session::ProviderMetadata{"prov", "small", 0}});
      ASSERT_FALSE(stored.err);
    }
    auto whole = store_->GetMessages(session->id);
    ASSERT_FALSE(whole.err);
    // The reference request: the whole history compacted at the shape's budget, then built with
    // the same system prompt.
    const auto expected = BuildLLMMessages("sistema", CompactMessages(whole.value, shape.budget));

    auto loaded = Conversation::Load(*store_, session->id, shape.budget);
    ASSERT_FALSE(loaded.err);
    // The bounded load never holds more messages than the whole session.
    EXPECT_LE(loaded.value.messages().size(), whole.value.size());
    ASSERT_FALSE(loaded.value.Compact(Summarizer()).err);
    const auto got = loaded.value.Request("sistema");
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Compared as JSON, message by message, so role, content, calls and ids must all match.
      EXPECT_EQ(llm::ToJson(got[i]), llm::ToJson(expected[i])) << "message " << i;
    }
  }
}

TEST_F(ConversationTest, CompactOnDemand) {
  const std::string id = NewSession("inicio");
  AddExchanges(id, 0, 3);
  store_->AddMessage(id, "user", "la última");
  client_.Push(TextReply({"RESUMEN"}));
  BusPublisher publisher(bus_);
  const CompactOutcome done = CompactHistory(Request(id, client_), publisher);
  EXPECT_EQ(done.status, CompactOutcome::Status::kDone) << done.error.message;
  // Seven is "inicio" plus three exchanges of two messages each.
  EXPECT_EQ(done.messages, 7);  // everything before the latest user message
  auto stored = store_->LatestCompaction(id);
  ASSERT_TRUE(stored.value.has_value());
  EXPECT_EQ(stored.value->summary, "RESUMEN");
  ASSERT_EQ(Compactions().size(), 1u);

  // Nothing new to summarise: no request, no record.
  const CompactOutcome again = CompactHistory(Request(id, client_), publisher);
  EXPECT_EQ(again.status, CompactOutcome::Status::kDone);
  EXPECT_EQ(again.messages, 0);
  // The second call made no request to the model.
  EXPECT_EQ(client_.Requests().size(), 1u);

  // A busy session and an unknown one are refused.
  ASSERT_FALSE(run_states_.TryAcquire(id));
  EXPECT_EQ(CompactHistory(Request(id, client_), publisher).status, CompactOutcome::Status::kBusy);
  run_states_.Release(id);
  // An id that no session has.
  EXPECT_EQ(CompactHistory(Request("ses_none", client_), publisher).status,
            CompactOutcome::Status::kNotFound);
}

}  // namespace
}  // namespace zumi::agent
