#include "util/json.h"

#include <gtest/gtest.h>

namespace zumi::util {
namespace {

TEST(JsonEncode, GenericObjectsSortByteOrder) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::object({{"z", true}, {"Z", false}, {"é", nullptr}, {"_", 2}});
  v["B"] = Json::array({3, "x"});
  // Upper case before "_" before lower case before non-ASCII bytes.
  EXPECT_EQ(EncodeJson(v), R"({"B":[3,"x"],"a":{"Z":false,"_":2,"z":true,"é":null},"b":1})");
}

TEST(JsonEncode, RecordsKeepDeclaredOrder) {
  OrderedJson v = OrderedJson::object();
  v["type"] = "t";
  v["data"] = OrderedJson::object({{"z", 1}, {"a", 2}});
  // Insertion order holds at every depth: the nested "z" stays before "a".
  EXPECT_EQ(EncodeJson(v), R"({"type":"t","data":{"z":1,"a":2}})");
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"line\nret\rtab\t", R"("line\nret\rtab\t")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"ñandú €", "\"ñandú €\""},
      {"\xff", R"("\ufffd")"},                      // stray byte
      {"ab\xc3", R"("ab\ufffd")"},                  // cut inside a 2-byte character
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut inside a 3-byte character
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf0\x9f\x94\xa7", "\"\xf0\x9f\x94\xa7\""},  // 🔧 passes through
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJson(Json(c.in)), c.want) << c.in;
}

TEST(JsonEncode, Numbers) {
  struct Case {
    Json in;
    std::string want;
  };
  const Case cases[] = {
      {Json(0), "0"},         {Json(-5), "-5"},           {Json(1.5), "1.5"},
      {Json(0.1), "0.1"},     {Json(1500000.0), "1500000"}, {Json(2.5e-05), "0.000025"},
      {Json(1e-7), "1e-7"},   {Json(1e21), "1e+21"},      {Json(123456789012.0), "123456789012"},
      {Json(0.7), "0.7"},     {Json(1.0), "1"},
  };
  // Integral doubles print without a fraction (1.0 as "1", 1500000.0 in full); 2.5e-05 is written
  // out while 1e-7 and 1e21 switch to exponent form, and 123456789012.0 stays in full.
  for (const auto& c : cases) EXPECT_EQ(EncodeJson(c.in), c.want);
}

TEST(JsonEncode, IndentedForm) {
  Json v = {{"apiKeys", Json::object()}, {"list", {1, 2}}, {"version", 2}};
  EXPECT_EQ(EncodeJsonIndented(v),
            "{\n  \"apiKeys\": {},\n  \"list\": [\n    1,\n    2\n  ],\n  \"version\": 2\n}");
  // An empty container stays on one line, both at the top and as a member value.
  EXPECT_EQ(EncodeJsonIndented(Json::array()), "[]");
}

TEST(JsonEncode, NullAndEmpty) {
  EXPECT_EQ(EncodeJson(Json()), "null");
  EXPECT_EQ(EncodeJson(Json::object()), "{}");
  EXPECT_EQ(EncodeJson(Json::array()), "[]");
}

TEST(JsonParse, ErrorsCarryTheParserMessage) {
  auto ok = ParseJson(R"({"a":[1,2.5,"x"]})");
  ASSERT_FALSE(ok.err) << ok.err.message;
  EXPECT_EQ(ok.value["a"][1].get<double>(), 2.5);

  auto bad = ParseJson("{nope");
  ASSERT_TRUE(bad.err);
  // The library's "[json.exception" prefix is stripped while its "parse error" wording is kept.
  EXPECT_EQ(bad.err.message.find("[json.exception"), std::string::npos) << bad.err.message;
  EXPECT_NE(bad.err.message.find("parse error"), std::string::npos) << bad.err.message;
  // Empty input is an error, not a null value.
  EXPECT_TRUE(ParseJson("").err);
}

}  // namespace
}  // namespace zumi::util
