#include "util/json_reader.h"

#include <gtest/gtest.h>

namespace zumi::util {
namespace {

// The texts on which the configuration's reader and the general parser used
// to disagree: the lenient reader keeps what a stored file holds, the strict
// one refuses what RFC 8259 refuses, as the general parser does.
TEST(JsonReader, StrictnessDecidesOnInvalidUtf8AndLoneSurrogates) {
  struct Case {
    const char* name;
    std::string text;
    const char* lenient;       // the string read; nullptr: an error
    const char* strict_error;  // nullptr: reads as lenient does
  };
  const char* kBadUtf8 = "invalid UTF-8 in string literal";
  const char* kSurrogate = "invalid \\u escape of a lone surrogate";
  const Case cases[] = {
      {"plain multibyte", "\"a\xc3\xb1o \xe2\x82\xac\"", "a\xc3\xb1o \xe2\x82\xac", nullptr},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", nullptr},
      {"byte that starts nothing", "\"a\xff\"", "a\xff", kBadUtf8},
      {"overlong slash", "\"\xc0\xaf\"", "\xc0\xaf", kBadUtf8},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\xed\xa0\x80", kBadUtf8},
      {"cut sequence", "\"\xe2\x82\"", "\xe2\x82", kBadUtf8},
      {"lone high half", R"("\ud800")", "\xef\xbf\xbd", kSurrogate},
      {"lone low half", R"("x\udc00y")", "x\xef\xbf\xbdy", kSurrogate},
      {"high half then another escape", R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A",
       kSurrogate},
  };
  for (const auto& c : cases) {
    auto lenient = ReadJsonDocument(c.text);
    ASSERT_FALSE(lenient.err) << c.name << ": " << lenient.err.message;
    EXPECT_EQ(lenient.value.get<std::string>(), c.lenient) << c.name;

    auto strict = ReadJsonDocument(c.text, {.strict_utf8 = true});
    if (c.strict_error == nullptr) {
      ASSERT_FALSE(strict.err) << c.name << ": " << strict.err.message;
      EXPECT_EQ(strict.value, lenient.value) << c.name;
      EXPECT_FALSE(ParseJson(c.text).err) << c.name;
    } else {
      EXPECT_EQ(strict.err.message, c.strict_error) << c.name;
      EXPECT_TRUE(ParseJson(c.text).err) << c.name << ": the general parser refuses it too";
    }
  }
}

TEST(JsonReader, DocumentErrorsAndTrailingContent) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    for (bool strict : {false, true}) {
      const Error err = ReadJsonDocument(c.text, {.strict_utf8 = strict}).err;
      EXPECT_EQ(err.message, c.error) << c.text << (strict ? " (strict)" : "");
      EXPECT_EQ(err.kind, ErrorKind::kInvalidArgument) << c.text;
    }
  }
  auto doc = ReadJsonDocument(R"( {"b":[1,2.5,true,null],"a":"x"} )");
  ASSERT_FALSE(doc.err) << doc.err.message;
  EXPECT_EQ(doc.value, Json::parse(R"({"a":"x","b":[1,2.5,true,null]})"));
}

// Lines split at "\n" only; columns count characters, so an accented letter
// before the fault does not push the column out.
TEST(PositionOf, LineAndColumnOfAByte) {
  struct Case {
    std::string_view text;
    size_t offset;
    size_t line, column;
  };
  const Case cases[] = {
      {"", 0, 1, 1},
      {"abc", 0, 1, 1},
      {"abc", 2, 1, 3},
      {"ab\ncd", 3, 2, 1},
      {"ab\ncd", 4, 2, 2},
      {"a\r\nb", 3, 2, 1},
      {"{\n  \"ñandú\": 1,\n}", 18, 3, 1},
      {"ñx", 2, 1, 2},     // after the two bytes of ñ
      {"ab\n", 99, 2, 1},  // past the end: just after the last character
  };
  for (const auto& c : cases) {
    const TextPosition at = PositionOf(c.text, c.offset);
    EXPECT_EQ(at.line, c.line) << c.text << " @" << c.offset;
    EXPECT_EQ(at.column, c.column) << c.text << " @" << c.offset;
  }
}

TEST(JsonKindName, OneNamePerKind) {
  struct Case {
    Json value;
    const char* want;
  };
  const Case cases[] = {{Json(), "null"},           {Json(true), "boolean"}, {Json(5), "number"},
                        {Json(-5), "number"},       {Json(1.5), "number"},   {Json("s"), "string"},
                        {Json::object(), "object"}, {Json::array(), "array"}};
  for (const auto& c : cases) EXPECT_STREQ(JsonKindName(c.value), c.want) << c.value.dump();
  EXPECT_STREQ(JsonKindName(JsonReader::Kind::kInvalid), "invalid value");
}

}  // namespace
}  // namespace zumi::util
