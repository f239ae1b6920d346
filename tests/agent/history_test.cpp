#include "agent/history.h"

#include <gtest/gtest.h>

namespace zumi::agent {
namespace {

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

TEST(CompactMessages, UnchangedAtOrBelowBudgetAndWhenTheFirstMessageAloneExceeds) {
  std::vector<session::Message> msgs = {Msg("user", std::string(40, 'a')),        // 10
                                        Msg("assistant", std::string(43, 'b'))};  // 10
  EXPECT_EQ(CompactMessages(msgs, 20), msgs);
  std::vector<session::Message> huge = {Msg("user", std::string(400, 'a')), Msg("user", "x")};
  EXPECT_EQ(CompactMessages(huge, 20), huge);
  std::vector<session::Message> tiny(100, Msg("user", "abc"));  // 0 tokens each
  EXPECT_EQ(CompactMessages(tiny, 0), tiny);
}

TEST(CompactMessages, SummaryLines) {
  std::vector<session::Message> msgs = {
      Msg("user", std::string(80, 'u')),
      Msg("user", std::string(81, 'v')),
      Msg("assistant", "ignored text", {"read", "bash"}),
      Msg("tool", std::string(90, 't')),
      Msg("assistant", std::string(101, 'w')),
      Msg("assistant", ""),
      Msg("system", "not summarised"),
      Msg("user", std::string(4000, 'z')),  // the cut
      Msg("assistant", "kept"),
  };
  auto out = CompactMessages(msgs, 100);
  ASSERT_EQ(out.size(), 3u);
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
                std::string(100, 'w') + "...");
  EXPECT_TRUE(out[0].tool_calls.empty());
  EXPECT_EQ(out[1], msgs[7]);
  EXPECT_EQ(out[2], msgs[8]);
}

TEST(CompactMessages, LongSummaryIsCutAt2000Bytes) {
  std::vector<session::Message> msgs(60, Msg("user", std::string(80, 'q')));
  msgs.push_back(Msg("user", std::string(100000, 'z')));
  auto out = CompactMessages(msgs, 1500);
  const std::string& summary = out[0].content;
  const std::string tail = "\n... (resumen truncado)";
  ASSERT_EQ(summary.size(), 2000 + tail.size());
  EXPECT_EQ(summary.substr(2000), tail);
}

TEST(BuildLLMMessages, ContentNullOnlyForEmptyAssistantWithCalls) {
  std::vector<session::Message> msgs = {Msg("user", ""), Msg("assistant", "", {"read"}),
                                        Msg("tool", "r"), Msg("assistant", "")};
  msgs[2].tool_call_id = "id0";
  msgs[1].reasoning = "never sent";
  auto out = BuildLLMMessages("SYS", msgs);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(util::EncodeJson(llm::ToJson(out[0])), R"({"role":"system","content":"SYS"})");
  EXPECT_EQ(util::EncodeJson(llm::ToJson(out[1])), R"({"role":"user","content":""})");
  EXPECT_EQ(
      util::EncodeJson(llm::ToJson(out[2])),
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"id0","type":"function","function":{"name":"read","arguments":"{}"}}]})");
  EXPECT_EQ(util::EncodeJson(llm::ToJson(out[3])),
            R"({"role":"tool","content":"r","tool_call_id":"id0"})");
  EXPECT_EQ(util::EncodeJson(llm::ToJson(out[4])), R"({"role":"assistant","content":""})");
}

}  // namespace
}  // namespace zumi::agent
