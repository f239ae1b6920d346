// The fast readers of stored JSON texts must agree with the general parser
// and the record decoders on every text: same acceptance, same result.
#include "session/stored_json.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace zumi::session {
namespace {

// What the general path makes of `text`: nullopt when it refuses it.
template <class T, class Decode>
std::optional<std::optional<T>> General(const std::string& text, Decode decode) {
  // A text the general parser cannot read counts as refused before any decoder runs, so syntax
  // errors never reach the record decoder.
  auto parsed = util::ParseJson(text);
  if (parsed.err) return std::nullopt;
  // A JSON null is accepted with no value: the outer optional is engaged but holds an empty inner
  // one. So General("null") gives optional(nullopt), while General("nul") gives nullopt, a
  // refusal.
  if (parsed.value.is_null()) return std::optional<T>();
  // A text that parses but fails the decoder, such as an "id" given as 5, is also a refusal.
  auto r = decode(parsed.value);
  if (r.err) return std::nullopt;
  return std::optional<T>(r.value);
}

TEST(StoredJson, ToolCallListsAgreeWithTheGeneralParser) {
  // The texts before the "Refused:" marker are expected to be accepted and those after it to be
  // refused. The refused ones cover broken syntax, wrong element and field types, trailing text,
  // bad escapes, lone surrogates, control and raw non-ASCII bytes, and malformed numbers. A
  // repeated key must resolve the same way in both readers.
  const std::string texts[] = {
      "null",
      " null ",
      "[]",
      R"([{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"},"state":"pending"}])",
      R"( [ { "id" : "c1" , "function" : null } , {"state":null,"type":"t"} ] )",
      R"([{"id":"\u00e9\ud83d\ude00\n\t\"\\\/","function":{"name":"é😀","extra":[1,{"a":[true,false,null]}]}}])",
      R"([{"unknown":{"deep":[[[["x"]]]]},"n":-12.5e3,"z":0}])",
      R"([{"id":"c1","id":"c2"}])",
      // Refused:
      "",
      "nul",
      "[",
      "[{]",
      "[{}",
      R"([{"id":"a"},])",
      R"([{"id":"a",}])",
      "{}",
      R"({"id":"a"})",
      "[null]",
      "[1]",
      "[[]]",
      R"([{"id":5}])",
      R"([{"id":true}])",
      R"([{"function":"read"}])",
      R"([{"function":[]}])",
      R"([{"function":{"name":1}}])",
      R"([{"state":{}}])",
      "[] []",
      "[]x",
      R"([{"id":"a\x"}])",
      R"([{"id":"\ud800"}])",
      R"([{"id":"\udc00"}])",
      R"([{"id":"\u12"}])",
      "[{\"id\":\"\x01\"}]",
      "[{\"id\":\"\xC3\"}]",
      "[{\"id\":\"\xED\xA0\x80\"}]",
      "[{\"id\":\"\xF5\x80\x80\x80\"}]",
      R"([{"x":01}])",
      R"([{"x":1.}])",
      R"([{"x":-}])",
      R"([{"x":.5}])",
      R"([{"x":1e}])",
      R"([{"x":tru}])",
      R"([{"x":"a"])",
  };
  for (const auto& text : texts) {
    auto want = General<std::vector<StoredToolCall>>(text, ToolCallsFromJson);
    // The output starts with a stale entry, which shows the fast reader replaces its output
    // instead of appending to it. On refusal the output must end up empty, not still holding
    // "stale".
    std::vector<StoredToolCall> got{StoredToolCall{"stale", "", {}, ""}};
    const bool ok = internal::DecodeToolCallsText(text, got);
    EXPECT_EQ(ok, want.has_value()) << text;
    if (want.has_value()) {
      // For "null" the inner optional is empty, and value_or turns it into an empty vector, so a
      // null text must decode to an empty list.
      EXPECT_EQ(got, want->value_or(std::vector<StoredToolCall>{})) << text;
    } else {
      EXPECT_TRUE(got.empty()) << text;
    }
  }
}

TEST(StoredJson, FlatRecordsAgreeWithTheGeneralParser) {
  // Every text goes through both the usage and the metadata decoders, and each is compared with
  // its own general result. So a text under "Refused:" only has to be refused wherever the general
  // path refuses it. The integers at and one past the signed 64-bit limits probe the overflow
  // edge.
  const std::string texts[] = {
      "null",
      "{}",
      R"({"input":1,"output":2,"reasoning":3,"cacheReadInput":4,"cacheWriteInput":5})",
      R"({"input":-9223372036854775808,"output":9223372036854775807})",
      R"({"providerId":"p","modelId":"m","latencyMs":12,"other":{"x":[1.5]}})",
      R"({"input":null,"providerId":null})",
      R"({"input":0, "input":7})",
      R"({"input":10,"output":2,"cost":0.0125})",
      R"({"input":10,"cost":3})",
      R"({"input":10,"cost":1.5e-7})",
      R"({"cost":null})",
      // Refused:
      R"({"input":1,"cost":"0.1"})",
      "[]",
      "5",
      "\"x\"",
      R"({"input":1.5})",
      R"({"input":1e2})",
      R"({"input":"1"})",
      R"({"input":9223372036854775808})",
      R"({"input":-9223372036854775809})",
      R"({"input":true})",
      R"({"modelId":5})",
      R"({"latencyMs":[]})",
      R"({"providerId":{}})",
      R"({"input":1}{})",
      R"({"input":1)",
  };
  for (const auto& text : texts) {
    auto want_usage = General<TokenUsage>(text, TokenUsageFromJson);
    // The output is seeded with all fields set to 9, so a successful decode must overwrite every
    // one of them, and a refusal must clear it.
    std::optional<TokenUsage> usage = TokenUsage{9, 9, 9, 9, 9, std::nullopt};
    EXPECT_EQ(internal::DecodeTokenUsageText(text, usage), want_usage.has_value()) << text;
    // On refusal want_usage is nullopt and value_or yields nullopt, so the decoder must leave
    // `usage` empty. A "null" text is held to the same result.
    EXPECT_EQ(usage, want_usage.value_or(std::nullopt)) << text;

    auto want_meta = General<ProviderMetadata>(text, ProviderMetadataFromJson);
    // A stale provider name is seeded for the same reason: both success and refusal must replace
    // it.
    std::optional<ProviderMetadata> meta = ProviderMetadata{"stale", "", 0};
    EXPECT_EQ(internal::DecodeProviderMetaText(text, meta), want_meta.has_value()) << text;
    EXPECT_EQ(meta, want_meta.value_or(std::nullopt)) << text;
  }
  // Model references get their own list because their fields differ from the usage and metadata
  // fields.
  const std::string models[] = {
      "null",
      R"({"id":"m","providerId":"p","variant":"high"})",
      R"({"id":"m","x":[{}]})",
      "{}",
      R"({"id":7})",
      R"({"variant":false})",
      "[]",
      R"("m")",
      "not json",
  };
  for (const auto& text : models) {
    auto want = General<ModelRef>(text, ModelRefFromJson);
    // The stale seed must be replaced by the decoded reference, or cleared on refusal and on
    // "null".
    std::optional<ModelRef> got = ModelRef{"stale", "", ""};
    EXPECT_EQ(internal::DecodeModelRefText(text, got), want.has_value()) << text;
    EXPECT_EQ(got, want.value_or(std::nullopt)) << text;
  }
}

}  // namespace
}  // namespace zumi::session
