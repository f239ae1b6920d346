/*
 * Tests two history transforms. CompactMessages must shrink a stored session to a token budget: it
 * replaces older messages with one system summary and keeps the newest messages that fit.
 * BuildLLMMessages must turn stored messages into the chat list sent to the model, led by the
 * system prompt, in a shape strict servers accept. Msg, Reply and Result build stored messages
 * whose calls are completed and numbered id0, id1 and so on. Encode wraps a list into a whole
 * request so ValidateChatRequest can check it; the validator returns an empty string when it finds
 * nothing to refuse.
 */
#include "agent/history.h"

#include <gtest/gtest.h>

#include "support/chat_validator.h"
#include "util/utf8.h"

namespace zumi::agent {
namespace {

// Each named call gets the id "id" plus its index, type function, arguments "{}" and state
// completed, so Result("id0", …) answers the first call.
session::Message Msg(const std::string& role, const std::string& content,
                     std::vector<std::string> calls = {}) {
  session::Message m;
  m.role = role;
  m.content = content;
  for (size_t i = 0; i < calls.size(); ++i) {
    m.tool_calls.push_back({"id" + std::to_string(i), "function", {calls[i], "{}"}, "completed"});
  }
  return m;
}

TEST(CompactMessages, UnchangedAtOrBelowBudget) {
  // By the inline counts the two messages total exactly 20, so a budget equal to the size returns
  // the input unchanged. The tiny case shows a zero budget leaving zero-token messages alone.
  std::vector<session::Message> msgs = {Msg("user", std::string(40, 'a')),        // 10
                                        Msg("assistant", std::string(43, 'b'))};  // 10
  EXPECT_EQ(CompactMessages(msgs, 20), msgs);
  std::vector<session::Message> tiny(100, Msg("user", "abc"));  // 0 tokens each
  EXPECT_EQ(CompactMessages(tiny, 0), tiny);
}

TEST(CompactMessages, SummaryLinesForWhatIsOlderThanTheNewestThatFit) {
  // Exercises each summary rule. User text longer than 80 bytes is cut to 80 plus "...", while
  // exactly 80 bytes gets no dots. An assistant with calls lists each as "→ Tool: name" and its
  // text is dropped. A tool result becomes "  Resultado: " cut to 80. Plain assistant text is cut
  // to 100. Empty assistant and system messages add no line. The 4000-byte user message cannot fit
  // beside the summary, so it is summarised and only the last message is kept.
  std::vector<session::Message> msgs = {
      Msg("user", std::string(80, 'u')),
      Msg("user", std::string(81, 'v')),
      Msg("assistant", "ignored text", {"read", "bash"}),
      Msg("tool", std::string(90, 't')),
      Msg("assistant", std::string(101, 'w')),
      Msg("assistant", ""),
      Msg("system", "not summarised"),
      Msg("user", std::string(4000, 'z')),  // too large to keep beside the summary
      Msg("assistant", "kept"),
  };
  auto out = CompactMessages(msgs, 1000);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].role, "system");
  EXPECT_EQ(out[0].content,
            "[resumen de mensajes anteriores]\n"
            "Usuario: " +
                std::string(80, 'u') +
                "\n"
                "Usuario: " +
                std::string(80, 'v') +
                "...\n"
                "→ Tool: read\n"
                "→ Tool: bash\n"
                "  Resultado: " +
                std::string(80, 't') +
                "...\n"
                "→ " +
                std::string(100, 'w') + "...\n" + "Usuario: " + std::string(80, 'z') + "...");
  // The summary is plain text, so it carries no calls and needs no tool results after it.
  EXPECT_TRUE(out[0].tool_calls.empty());
  EXPECT_EQ(out[1], msgs[8]);
}

// Whatever the size of the session, the request fits the budget, keeps the
// newest message, keeps calls with their results, and stays valid UTF-8.
TEST(CompactMessages, AlwaysFitsTheBudget) {
  // "ó" takes two bytes, so fixed-size cuts can land inside it, which the UTF-8 walk below would
  // catch.
  const std::string word = "canción ";  // a two-byte character to cut through
  struct Case {
    const char* name;
    size_t messages;
    size_t bytes_each;
    int64_t budget;
  };
  // Budgets range from a few times smaller than the session down to 600 tokens, and include one
  // 400000-byte message. This forces cuts inside messages as well as whole drops.
  const Case cases[] = {
      {"just over", 60, 1000, 14000},   {"twice the budget", 120, 1000, 14000},
      {"ten times", 600, 1000, 14000},  {"2,000 messages", 2000, 700, 50000},
      {"one huge reply", 3, 400000, 20000}, {"tiny budget", 50, 3000, 600},
  };
  for (const Case& c : cases) {
    std::vector<session::Message> msgs;
    for (size_t i = 0; i < c.messages; ++i) {
      std::string text;
      while (text.size() < c.bytes_each) text += word;
      // Every fifth index adds an assistant call plus its tool result, so compaction must never
      // keep a result while dropping the call before it.
      if (i % 5 == 3) {
        msgs.push_back(Msg("assistant", "", {"bash"}));
        msgs.push_back(Msg("tool", "[Tool bash (id0)]\n" + text));
      } else {
        msgs.push_back(Msg(i % 2 ? "assistant" : "user", std::to_string(i) + " " + text));
      }
    }
    auto out = CompactMessages(msgs, c.budget);
    EXPECT_LE(EstimateTokens(out), c.budget) << c.name;
    ASSERT_FALSE(out.empty()) << c.name;
    // Messages start with their index, so comparing 8 bytes checks that the newest message
    // survives, cut or not. With 60 messages it is the assistant text beginning "59 canci".
    EXPECT_EQ(out.back().content.substr(0, 8), msgs.back().content.substr(0, 8)) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i].role == "tool") {
        ASSERT_GT(i, 0u) << c.name;
        // A tool message is valid only after another tool message or after an assistant message
        // that has calls.
        EXPECT_TRUE(out[i - 1].role == "tool" || !out[i - 1].tool_calls.empty()) << c.name;
      }
      const std::string& text = out[i].content;
      for (size_t at = 0; at < text.size();) {
        // A zero length means the bytes at that offset do not start a valid character, as a cut
        // through "ó" would leave.
        const size_t n = util::ValidUtf8Length(text, at);
        ASSERT_GT(n, 0u) << c.name << ": a cut split a character at byte " << at;
        at += n;
      }
    }
  }
}

TEST(CompactMessages, LongSummaryIsCutAt2000Bytes) {
  // Sixty user lines of 90 bytes each ("Usuario: " + 80 + newline) make about 5400 bytes before
  // the huge message's line, far over 2000. The summary is therefore cut at 2000 bytes and the
  // fixed marker appended.
  std::vector<session::Message> msgs(60, Msg("user", std::string(80, 'q')));
  msgs.push_back(Msg("user", std::string(100000, 'z')));
  auto out = CompactMessages(msgs, 1500);
  const std::string& summary = out[0].content;
  const std::string tail = "\n... (resumen truncado)";
  ASSERT_EQ(summary.size(), 2000 + tail.size());
  EXPECT_EQ(summary.substr(2000), tail);
}

// A reply of the model as the run stores it: with its provider and model.
session::Message Reply(const std::string& content, std::vector<std::string> calls = {}) {
  session::Message m = Msg("assistant", content, std::move(calls));
  m.provider_meta = session::ProviderMetadata{"prov", "m1", 0};
  return m;
}

// The message id is derived from the call id: "direct" gives "msg_direct", from which the rebuilt
// call id call_msg_direct below comes.
session::Message Result(const std::string& call_id, const std::string& content) {
  session::Message m = Msg("tool", content);
  m.tool_call_id = call_id;
  m.id = "msg_" + call_id;
  return m;
}

// A fixed model name is enough for the validator to see a whole request body.
std::string Encode(const std::vector<llm::ChatMessage>& messages) {
  llm::ChatRequest request;
  request.model = "m";
  request.messages = messages;
  return util::EncodeJson(llm::ToJson(request));
}

TEST(BuildLLMMessages, ContentNullOnlyForEmptyAssistantWithCalls) {
  // Four stored messages plus the system prompt would be five outputs. The trailing empty reply
  // without calls is dropped, leaving four. An empty user message keeps "" rather than null.
  std::vector<session::Message> msgs = {Msg("user", ""), Reply("", {"read"}), Result("id0", "r"),
                                        Reply("")};
  auto out = BuildLLMMessages("SYS", msgs);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(util::EncodeJson(llm::ToJson(out[0])), R"({"role":"system","content":"SYS"})");
  EXPECT_EQ(util::EncodeJson(llm::ToJson(out[1])), R"({"role":"user","content":""})");
  EXPECT_EQ(
      util::EncodeJson(llm::ToJson(out[2])),
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"id0","type":"function","function":{"name":"read","arguments":"{}"}}]})");
  EXPECT_EQ(util::EncodeJson(llm::ToJson(out[3])),
            R"({"role":"tool","content":"r","tool_call_id":"id0"})");
}

// Stored histories that once made strict servers refuse every later request.
TEST(BuildLLMMessages, HistoriesAStrictServerAccepts) {
  struct Case {
    const char* name;
    std::vector<session::Message> stored;
    std::string want;  // the messages after the system prompt, compact
  };
  session::Message direct_result = Result("direct", "[Tool bash (direct)]\nhi");
  session::Message bad_args = Reply("", {"read"});
  bad_args.tool_calls[0].function.arguments = R"({"path":"a)";
  session::Message no_id = Reply("", {"read"});
  no_id.id = "msg_a";
  no_id.tool_calls[0].id = "";
  session::Message interrupted = Msg("assistant", "a medias");
  interrupted.interrupted = true;
  // A direct result gets an assistant call rebuilt from "!bash echo hi", with id "call_" plus the
  // result's message id. Calls left without results get a fixed not-run result. Error texts such
  // as "Session is busy…" and "Stream error…" are removed, and the user messages around them are
  // joined with blank lines. Arguments that do not parse as a JSON object become "{}". An empty
  // call id becomes "call_" plus the message id and the call index, and its result is pointed at
  // it. An interrupted reply stays.
  const Case cases[] = {
      {"a direct call is sent as a call and its result",
       {Msg("user", "!bash echo hi"), direct_result, Msg("user", "¿y ahora?")},
       R"([{"role":"user","content":"!bash echo hi"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_msg_direct","type":"function",)"
       R"("function":{"name":"bash","arguments":"{\"command\":\"echo hi\"}"}}]},)"
       R"({"role":"tool","content":"[Tool bash (direct)]\nhi","tool_call_id":"call_msg_direct"},)"
       R"({"role":"user","content":"¿y ahora?"}])"},
      {"calls the circuit breaker skipped get a not-run result",
       {Msg("user", "haz"), Reply("", {"a", "b", "c"}), Result("id0", "fallo"),
        Msg("user", "otra vez")},
       R"([{"role":"user","content":"haz"},)"
       R"({"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"id0","type":"function","function":{"name":"a","arguments":"{}"}},)"
       R"({"id":"id1","type":"function","function":{"name":"b","arguments":"{}"}},)"
       R"({"id":"id2","type":"function","function":{"name":"c","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"fallo","tool_call_id":"id0"},)"
       R"({"role":"tool","content":"not run: the run stopped before this call was executed","tool_call_id":"id1"},)"
       R"({"role":"tool","content":"not run: the run stopped before this call was executed","tool_call_id":"id2"},)"
       R"({"role":"user","content":"otra vez"}])"},
      {"own texts are left out and the user messages around them joined",
       {Msg("user", "hola"), Msg("assistant", "Session is busy: running"), Msg("user", "hola?"),
        Msg("assistant", "Stream error: API error 500: x"), Msg("user", "sigue")},
       R"([{"role":"user","content":"hola\n\nhola?\n\nsigue"}])"},
      {"arguments that are not a JSON object go as {}",
       {Msg("user", "lee"), bad_args, Result("id0", "r")},
       R"([{"role":"user","content":"lee"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"id0","type":"function",)"
       R"("function":{"name":"read","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"r","tool_call_id":"id0"}])"},
      {"a stored call without an id gets one its result names",
       {Msg("user", "lee"), no_id, Result("", "r")},
       R"([{"role":"user","content":"lee"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_msg_a_0","type":"function",)"
       R"("function":{"name":"read","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"r","tool_call_id":"call_msg_a_0"}])"},
      {"an interrupted reply is kept",
       {Msg("user", "hola"), interrupted, Msg("user", "sigue")},
       R"([{"role":"user","content":"hola"},{"role":"assistant","content":"a medias"},)"
       R"({"role":"user","content":"sigue"}])"},
  };
  for (const auto& c : cases) {
    auto out = BuildLLMMessages("SYS", c.stored);
    const std::string body = Encode(out);
    // Every output must pass the validator before the system prompt is erased and the rest
    // compared as compact JSON.
    EXPECT_EQ(testing::ValidateChatRequest(body), "") << c.name << "\n" << body;
    out.erase(out.begin());
    util::OrderedJson list = util::OrderedJson::array();
    for (const auto& m : out) list.push_back(llm::ToJson(m));
    EXPECT_EQ(util::EncodeJson(list), c.want) << c.name;
  }
}

TEST(BuildLLMMessages, ReasoningGoesBackOnCallsOfTheCurrentTurnOnly) {
  session::Message earlier = Reply("", {"read"});
  earlier.reasoning = "antes";
  earlier.tool_calls[0].id = "old";
  session::Message now = Reply("", {"read"});
  now.reasoning = "ahora";
  session::Message answer = Reply("listo");
  answer.reasoning = "final";
  // Outputs are 0 system, 1 user, 2 earlier call, 3 result, 4 answer, 5 user, 6 current call, 7
  // result. Only the call after the last user message keeps its reasoning, encoded next to a null
  // content.
  auto out = BuildLLMMessages("SYS", {Msg("user", "1"), earlier, Result("old", "r"), answer,
                                      Msg("user", "2"), now, Result("id0", "r")});
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[2].reasoning_content, "");
  EXPECT_EQ(out[4].reasoning_content, "");
  EXPECT_EQ(out[6].reasoning_content, "ahora");
  EXPECT_NE(
      util::EncodeJson(llm::ToJson(out[6])).find(R"("content":null,"reasoning_content":"ahora")"),
      std::string::npos);
}

TEST(ValidateChatRequest, CatchesWhatStrictServersRefuse) {
  struct Case {
    const char* name;
    const char* messages;
  };
  // Each body breaks one rule the builder must keep: no tool result without a call announcing it,
  // no call left unanswered before the next user message, no two assistant messages in a row, and
  // arguments that are exactly one JSON object.
  const Case cases[] = {
      {"unannounced result",
       R"([{"role":"system","content":"s"},{"role":"tool","content":"r","tool_call_id":"direct"}])"},
      {"unanswered call",
       R"([{"role":"system","content":"s"},{"role":"assistant","content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"x","arguments":"{}"}}]},{"role":"user","content":"u"}])"},
      {"adjacent assistants",
       R"([{"role":"system","content":"s"},{"role":"assistant","content":"a"},{"role":"assistant","content":"b"}])"},
      {"arguments not an object",
       R"([{"role":"system","content":"s"},{"role":"assistant","content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"x","arguments":"{}{}"}}]},{"role":"tool","content":"r","tool_call_id":"a"}])"},
  };
  for (const auto& c : cases) {
    const std::string body = std::string(R"({"model":"m","messages":)") + c.messages + "}";
    EXPECT_NE(testing::ValidateChatRequest(body), "") << c.name;
  }
}

}  // namespace
}  // namespace zumi::agent
