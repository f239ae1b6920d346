// How MCP tools are named for the model and how their results read.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "mcp/manager.h"
#include "mcp/tool_names.h"
#include "mcp/tool_result.h"

namespace zumi::mcp {
namespace {

using util::Json;

// Names are mcp__, server, __, tool, with each disallowed byte turned into '_', then cut to the
// limit: "mcp__s__" is 8 bytes, so 56 of the 100 a's fit in 64.
TEST(ToolNames, ModelNamesKeepToTheAllowedCharactersAndLength) {
  struct Case {
    std::string server, tool, want;
  } cases[] = {
      {"files", "read_file", "mcp__files__read_file"},
      {"my server", "get.item/v2", "mcp__my_server__get_item_v2"},
      {"ñu", "tool", "mcp____u__tool"},  // "ñ" is two bytes of UTF-8: two underscores
      {"s", std::string(100, 'a'), "mcp__s__" + std::string(56, 'a')},
  };
  for (const auto& c : cases) {
    const std::string name = ModelToolName(c.server, c.tool);
    EXPECT_EQ(name, c.want) << c.server << " / " << c.tool;
    // The limit is checked for every case, not only the long one.
    EXPECT_LE(name.size(), kMaxToolNameBytes);
  }
}

TEST(ToolNames, CollisionsGetTheFirstFreeSuffixWithinTheLimit) {
  // A free name comes back unchanged; a taken one gets the first free suffix counting from _2.
  EXPECT_EQ(UniqueToolName("mcp__a__b", {}), "mcp__a__b");
  EXPECT_EQ(UniqueToolName("mcp__a__b", {"mcp__a__b"}), "mcp__a__b_2");
  EXPECT_EQ(UniqueToolName("mcp__a__b", {"mcp__a__b", "mcp__a__b_2"}), "mcp__a__b_3");
  const std::string longest(64, 'x');
  const std::string second = UniqueToolName(longest, {longest});
  // A 64-byte base loses two bytes so "_2" still fits in 64.
  EXPECT_EQ(second, std::string(62, 'x') + "_2");
  // "a.b" and "a_b" sanitise to the same name: the second one is told apart.
  std::set<std::string> taken = {ModelToolName("s", "a.b")};
  EXPECT_EQ(UniqueToolName(ModelToolName("s", "a_b"), taken), "mcp__s__a_b_2");
}

// Byte counts follow from base64 length: every 4 characters hold 3 bytes, minus one per "=", so 12
// characters with one "=" give 8.
TEST(ToolResults, ContentBecomesTheTextTheModelReads) {
  struct Case {
    const char* name;
    Json result;
    std::string want;
  } cases[] = {
      {"texts joined",
       Json::parse(R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"),
       "a\nb"},
      {"image described, not passed on",
       Json::parse(
           R"({"content":[{"type":"image","mimeType":"image/png","data":"iVBORw0KGgo="}]})"),
       "[image: image/png, 8 bytes]"},
      {"audio",
       Json::parse(R"({"content":[{"type":"audio","mimeType":"audio/wav","data":"AAAA"}]})"),
       "[audio: audio/wav, 3 bytes]"},
      {"embedded text resource",
       Json::parse(
           R"({"content":[{"type":"resource","resource":{"uri":"file:///a.txt","text":"hola"}}]})"),
       "[resource: file:///a.txt]\nhola"},
      {"embedded binary resource",
       Json::parse(
           R"({"content":[{"type":"resource","resource":{"uri":"x:/b","mimeType":"application/zip","blob":"AAAAAA=="}}]})"),
       "[resource: x:/b] [blob: application/zip, 4 bytes]"},
      {"resource link",
       Json::parse(R"({"content":[{"type":"resource_link","uri":"file:///c","name":"c"}]})"),
       "[resource link: file:///c (c)]"},
      {"structured content when there is no other",
       Json::parse(R"({"content":[],"structuredContent":{"sum":3}})"), R"({"sum":3})"},
      {"no content at all", Json::parse(R"({})"), ""},
  };
  // Every case must succeed; failure comes only from isError, tested below.
  for (const auto& c : cases) {
    auto text = ResultText(c.result);
    EXPECT_FALSE(text.err) << c.name;
    EXPECT_EQ(text.value, c.want) << c.name;
  }
}

TEST(ToolResults, IsErrorFailsTheCallWithItsText) {
  // isError turns the result into an error whose message is the joined text.
  auto failed = ResultText(
      Json::parse(R"({"isError":true,"content":[{"type":"text","text":"no such file"}]})"));
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err.message, "no such file");
  auto silent = ResultText(Json::parse(R"({"isError":true,"content":[]})"));
  ASSERT_TRUE(silent.err);
  // With isError and no content, a fixed message stands in.
  EXPECT_EQ(silent.err.message, "the tool reported an error");
}

TEST(ToolResults, HugeTextIsCutWithANoteAndNeverMidCharacter) {
  // 49999 ASCII bytes, then "ñ" straddles the limit.
  const std::string big = std::string(49999, 'a') + "ñ" + std::string(100, 'b');
  Json result = {{"content", {{{"type", "text"}, {"text", big}}}}};
  auto text = ResultText(result);
  ASSERT_FALSE(text.err);
  // Cutting at 50000 would split the two-byte ñ, so the cut backs up to 49999 bytes, while the
  // note still says 50000.
  EXPECT_EQ(text.value, std::string(49999, 'a') + "\n...(truncated at 50000 chars)");
}

// A schema must be an object typed object; properties given as an array, or required given as a
// string, also make it unusable.
TEST(InputSchemas, OnlyObjectSchemasAreOffered) {
  struct Case {
    const char* schema;
    bool usable;
  } cases[] = {
      {R"({"type":"object","properties":{"a":{"type":"string"}}})", true},
      {R"({"type":"object"})", true},
      {R"({"type":"string"})", false},
      {R"(null)", false},
      {R"([])", false},
      {R"({"properties":{}})", false},
      {R"({"type":"object","properties":[]})", false},
      {R"({"type":"object","required":"a"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UsableInputSchema(Json::parse(c.schema)), c.usable) << c.schema;
}

}  // namespace
}  // namespace zumi::mcp
