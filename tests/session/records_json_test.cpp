// JSON forms of the session records.
#include <gtest/gtest.h>

#include <cstdint>

#include "session/message.h"
#include "session/model_ref.h"
#include "session/session.h"
#include "session/session_writer.h"
#include "util/json.h"

namespace zumi::session {
namespace {

Message FullMessage() {
  Message m;
  m.id = "msg_1";
  m.role = "assistant";
  m.content = "<hecho> & listo";
  m.reasoning = "pensando";
  m.tool_call_id = "call_0";
  // Each tool call is id, type, {name, arguments}, state. The arguments are JSON text kept as a
  // string, so they come out escaped inside "arguments" rather than as a nested object.
  m.tool_calls = {{"call_1", "function", {"read", R"({"path":"a"})"}, "completed"},
                  {"call_2", "function", {"bash", "{}"}, ""}};
  m.interrupted = true;
  m.created_at = 1717250639000;
  // The sixth TokenUsage field is left empty and adds no key. The five set counts appear in order
  // as input, output, reasoning, cacheReadInput and cacheWriteInput.
  m.token_usage = TokenUsage{10, 20, 3, 4, 5, std::nullopt};
  m.provider_meta = ProviderMetadata{"opencode", "deepseek-v4-flash-free", 7};
  m.latency_ms = 1234;
  return m;
}

// Every Session field used here is set except approval, which keeps its default and adds no key.
// SessionWrittenDirectlyAsTheTreeEncodes sets approval on a copy.
Session FullSession() {
  Session s;
  s.id = "ses_1";
  s.title = "t";
  s.agent = "zumi-cli";
  s.model = ModelRef{"m1", "p1", "high"};
  s.status = "archived";
  s.parent_id = "ses_0";
  s.workspace_id = "w";
  s.created_at = 1;
  s.updated_at = 2;
  return s;
}

// The cases show when a key is left out. Message content and createdAt are written even when empty
// or zero, but an empty id is not. A zero TokenUsage keeps input and output and drops the other
// counts. A model writes providerId even when empty but drops an empty variant.
TEST(RecordJson, Encoding) {
  Message plain;
  plain.role = "user";
  plain.created_at = 5;
  Message from_add = plain;
  from_add.id = "msg_a";
  Session bare;
  bare.id = "ses_x";
  Session with_model = bare;
  with_model.model = ModelRef{"deepseek-v4-flash-free", "", ""};

  struct Case {
    const char* name;
    util::OrderedJson json;
    const char* want;
  };
  const Case cases[] = {
      {"plain message", ToJson(plain), R"({"role":"user","content":"","createdAt":5})"},
      {"message as AddMessage returns it", ToJson(from_add),
       R"({"id":"msg_a","role":"user","content":"","createdAt":5})"},
      {"full message", ToJson(FullMessage()),
       R"({"id":"msg_1","role":"assistant","content":"\u003checho\u003e \u0026 listo",)"
       R"("reasoning":"pensando","toolCallId":"call_0","toolCalls":[{"id":"call_1",)"
       R"("type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"},)"
       R"("state":"completed"},{"id":"call_2","type":"function","function":{"name":"bash",)"
       R"("arguments":"{}"}}],"interrupted":true,"createdAt":1717250639000,"tokenUsage":)"
       R"({"input":10,"output":20,"reasoning":3,"cacheReadInput":4,"cacheWriteInput":5},)"
       R"("providerMeta":{"providerId":"opencode","modelId":"deepseek-v4-flash-free",)"
       R"("latencyMs":7},"latencyMs":1234})"},
      {"zero usage", ToJson(TokenUsage{}), R"({"input":0,"output":0})"},
      {"empty metadata", ToJson(ProviderMetadata{}), "{}"},
      {"no tool calls", ToJson(std::vector<StoredToolCall>{}), "[]"},
      {"bare session", ToJson(bare), R"({"id":"ses_x","createdAt":0,"updatedAt":0})"},
      {"session with model", ToJson(with_model),
       R"({"id":"ses_x","model":{"id":"deepseek-v4-flash-free","providerId":""},)"
       R"("createdAt":0,"updatedAt":0})"},
      {"full session", ToJson(FullSession()),
       R"({"id":"ses_1","title":"t","agent":"zumi-cli","model":{"id":"m1","providerId":"p1",)"
       R"("variant":"high"},"status":"archived","parentId":"ses_0","workspaceId":"w",)"
       R"("createdAt":1,"updatedAt":2})"},
  };
  // Each case is compared as a whole string, so the key order of each encoder is part of what is
  // checked.
  for (const auto& c : cases) EXPECT_EQ(util::EncodeJson(c.json), c.want) << c.name;
}

// The list's writer skips the tree: it must write what the tree's encoding
// does for every shape of session, escapes and broken text included.
TEST(RecordJson, SessionWrittenDirectlyAsTheTreeEncodes) {
  // The sessions cover the shapes AppendJson must match: bare, full, an approval with the variant
  // cleared, and awkward text. Awkward holds quotes, backslash, tab, newline, a control byte and
  // non-ASCII. It also holds the bytes 0xff 0xfe and a cut-off three-byte sequence, plus an
  // all-empty model and the times -5 and INT64_MAX.
  Session bare;
  bare.id = "ses_x";
  Session approved = FullSession();
  approved.approval = "full";
  approved.model->variant.clear();
  Session awkward = bare;
  awkward.title = "<b>\"quoted\" & \\ back\tslash\n\x01 ñandú 🚀";
  awkward.agent = std::string("bad \xff\xfe utf-8 \xe2\x82");
  awkward.model = ModelRef{"", "", ""};
  awkward.created_at = -5;
  awkward.updated_at = INT64_MAX;
  for (const Session& s : {bare, FullSession(), approved, awkward}) {
    // The prefix shows that AppendJson adds to the end of the string instead of replacing what is
    // there.
    std::string direct = "prefix ";
    AppendJson(direct, s);
    EXPECT_EQ(direct, "prefix " + util::EncodeJson(ToJson(s))) << s.id << " " << s.title;
  }
}

// Encode, parse and decode must give back a record equal to the original. This works only if every
// field FullMessage and FullSession set survives the trip.
TEST(RecordJson, RoundTrip) {
  auto msg = util::ParseJson(util::EncodeJson(ToJson(FullMessage())));
  ASSERT_FALSE(msg.err);
  auto m = MessageFromJson(msg.value);
  ASSERT_FALSE(m.err) << m.err.message;
  EXPECT_EQ(m.value, FullMessage());

  auto ses = util::ParseJson(util::EncodeJson(ToJson(FullSession())));
  ASSERT_FALSE(ses.err);
  auto s = SessionFromJson(ses.value);
  ASSERT_FALSE(s.err) << s.err.message;
  EXPECT_EQ(s.value, FullSession());
}

// A null or absent value decodes as empty, and a wrong JSON kind is an error. For tool calls,
// null, [] and unknown keys pass, as do a null function or state. A lone object, a numeric id, a
// string function and a non-object element fail.
TEST(RecordJson, DecodingLenientOnAbsenceStrictOnKind) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case tool_calls[] = {
      {"null", true},
      {"[]", true},
      {R"([{"id":"a","extra":1,"function":null,"state":null}])", true},
      {R"({"id":"a"})", false},
      {R"([{"id":5}])", false},
      {R"([{"id":"a","function":"read"}])", false},
      {R"([{"id":"a"},7])", false},
  };
  for (const auto& c : tool_calls) {
    auto parsed = util::ParseJson(c.text);
    ASSERT_FALSE(parsed.err) << c.text;
    EXPECT_EQ(!ToolCallsFromJson(parsed.value).err, c.ok) << c.text;
  }
  // Usage counts must be whole numbers that fit. 1.5 and "3" fail, as does 18446744073709551615
  // (2^64 - 1, above INT64_MAX). An array in place of an object also fails.
  const Case usages[] = {
      {R"({"input":1})", true},
      {R"({"input":1.5})", false},
      {R"({"output":"3"})", false},
      {R"({"reasoning":18446744073709551615})", false},
      {"[]", false},
  };
  for (const auto& c : usages) {
    auto parsed = util::ParseJson(c.text);
    ASSERT_FALSE(parsed.err) << c.text;
    EXPECT_EQ(!TokenUsageFromJson(parsed.value).err, c.ok) << c.text;
  }

  // A null content reads as "" and a null tokenUsage as no usage. A providerMeta carrying only
  // modelId still decodes, keeping that one field.
  auto lenient = util::ParseJson(
      R"({"role":"tool","content":null,"tokenUsage":null,"providerMeta":{"modelId":"m"}})");
  auto m = MessageFromJson(lenient.value);
  ASSERT_FALSE(m.err) << m.err.message;
  EXPECT_EQ(m.value.content, "");
  EXPECT_FALSE(m.value.token_usage.has_value());
  ASSERT_TRUE(m.value.provider_meta.has_value());
  EXPECT_EQ(m.value.provider_meta->model_id, "m");

  // A model whose id is a number makes the whole session fail to decode. The decoder does not drop
  // just the model.
  auto bad_model = util::ParseJson(R"({"id":"s","model":{"id":3}})");
  EXPECT_TRUE(SessionFromJson(bad_model.value).err);
}

}  // namespace
}  // namespace zumi::session
