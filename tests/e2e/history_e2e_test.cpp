// Sessions that once held histories strict servers refuse: after a direct
// call, after the circuit breaker, after a busy session. The next prompt's
// request must pass the validator (the fixture checks every request too).
#include <gtest/gtest.h>

#include "e2e_fixture.h"
#include "support/chat_validator.h"

namespace zumi::e2e {
namespace {

class HistoryE2E : public ZumiE2E {
 protected:
  // Continues the folder's latest session with `prompt`; returns the body of
  // the request the model received.
  std::string ContinueWith(const std::string& prompt) {
    const size_t before = server_.RequestCount();
    server_.Enqueue(testing::ChatTextReply({"vale"}));
    auto r = Run({"-q", "-c", prompt});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto requests = server_.Requests();
    EXPECT_EQ(requests.size(), before + 1);
    if (requests.size() != before + 1) return "";
    return requests.back().body;
  }
};

TEST_F(HistoryE2E, DirectCallThenPrompt) {
  ASSERT_EQ(Run({"-q", "!bash", "echo", "hi"}).exit_code, 0);
  const std::string body = ContinueWith("¿qué salió?");
  EXPECT_EQ(testing::ValidateChatRequest(body), "") << body;
  auto messages = util::ParseJson(body).value["messages"];
  ASSERT_EQ(messages.size(), 5u) << body;
  EXPECT_EQ(messages[2]["tool_calls"][0]["function"]["name"], "bash");
  EXPECT_EQ(messages[3]["tool_call_id"], messages[2]["tool_calls"][0]["id"]);
}

TEST_F(HistoryE2E, CircuitBrokenReplyThenPrompt) {
  testing::SseScript calls;
  for (int i = 0; i < 4; ++i) {
    calls.ToolCall(i, "c" + std::to_string(i), "read",
                   R"({"filePath":"falta)" + std::to_string(i) + R"(.txt"})");
  }
  server_.Enqueue(calls.Finish("tool_calls").Done().Reply());
  Run({"-q", "lee", "todo"});
  ASSERT_EQ(server_.RequestCount(), 1u);
  const std::string body = ContinueWith("otra vez");
  EXPECT_EQ(testing::ValidateChatRequest(body), "") << body;
  EXPECT_NE(body.find("not run: "), std::string::npos) << body;
}

TEST_F(HistoryE2E, BusySessionThenPrompt) {
  server_.Enqueue(testing::ChatTextReply({"hola"}));
  ASSERT_EQ(Run({"-q", "hola"}).exit_code, 0);
  {
    // What a run refused because another held the session leaves behind.
    auto sessions = Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    auto opened = db::NewDatabase(Zumi() + "/data/zumi.db");
    ASSERT_FALSE(opened.err);
    session::SQLiteSessionStore store(opened.value);
    store.AddMessage(sessions[0].id, "user", "¿sigues?");
    store.AddMessage(sessions[0].id, "assistant", "Session is busy: session is running");
    opened.value->Close();
  }
  const std::string body = ContinueWith("¿y ahora?");
  EXPECT_EQ(testing::ValidateChatRequest(body), "") << body;
  EXPECT_EQ(body.find("Session is busy"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(¿sigues?\n\n¿y ahora?)"), std::string::npos) << body;
}

// A long conversation continued again and again on a model with a small
// window: every request fits the budget and carries the newest message.
TEST_F(HistoryE2E, ContinuedConversationAlwaysFits) {
  std::string catalog = CatalogWithOpencode();
  const std::string wide = R"("context":200000)";
  catalog.replace(catalog.find(wide), wide.size(), R"("context":22000)");
  WriteCatalog(catalog);  // a budget of 2,000 tokens: 8,000 bytes
  server_.SetDefaultReply(testing::ChatTextReply({std::string(1000, 'r')}));
  constexpr int kRuns = 16;
  for (int i = 0; i < kRuns; ++i) {
    const std::string prompt = "mensaje " + std::to_string(i);
    const size_t before = server_.RequestCount();
    auto r = i == 0 ? Run({"--json", prompt}) : Run({"-c", "--json", prompt});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto requests = server_.Requests();
    ASSERT_GT(requests.size(), before);
    for (size_t k = before; k < requests.size(); ++k) {
      auto body = util::ParseJson(requests[k].body).value;
      const auto& messages = body["messages"];
      int64_t tokens = 0;
      for (size_t m = 1; m < messages.size(); ++m) {
        if (messages[m]["content"].is_string()) {
          tokens += static_cast<int64_t>(messages[m]["content"].get<std::string>().size() / 4);
        }
      }
      EXPECT_LE(tokens, 2000) << "run " << i << ", request " << k;
    }
    // The answer's request (the one with tools) ends with the prompt.
    auto answer = util::ParseJson(requests.back().body).value;
    ASSERT_TRUE(answer.contains("tools")) << requests.back().body;
    EXPECT_EQ(answer["messages"].back()["content"], prompt) << "run " << i;
  }
  EXPECT_GT(server_.RequestCount(), static_cast<size_t>(kRuns));  // summaries were asked for
}

// "/compactar" in a conversation on the folder's latest session ("-c"): the
// model summarises it, up to its latest prompt.
TEST_F(HistoryE2E, CompactCommandInAConversation) {
  server_.Enqueue(testing::ChatTextReply({"hola"}));
  ASSERT_EQ(Run({"-q", "primera"}).exit_code, 0);
  ContinueWith("segunda");
  server_.Enqueue(testing::ChatTextReply({"RESUMEN"}));
  auto r = Run({"-c"}, "/compactar\n/compactar\n/salir\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  📚 Historial resumido: 2 mensajes\n"), std::string::npos) << r.out;
  // The second time there is nothing new before the latest prompt.
  EXPECT_NE(r.out.find("  Nada que resumir\n"), std::string::npos) << r.out;
  ASSERT_EQ(server_.RequestCount(), 3u);
  auto summary = util::ParseJson(server_.Requests()[2].body).value;
  EXPECT_FALSE(summary.contains("tools"));
  EXPECT_NE(summary["messages"][1]["content"].get<std::string>().find("Usuario: primera"),
            std::string::npos);
}

}  // namespace
}  // namespace zumi::e2e
