#include "util/json_pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/json.h"

namespace zumi::util {
namespace {

// A long answer is written in pieces: every cut, whatever the piece size,
// must give the text the whole string gives, broken sequences included.
TEST(JsonPieces, EncodeAsTheWholeAtEveryPieceSize) {
  const std::string texts[] = {
      "",
      "plain ascii with \"quotes\" and <tags> & more",
      "ñandú € \xf0\x9f\x94\xa7 \xe2\x80\xa8 end",
      "\xff\xfe stray \xc3 cut \xe2\x82 short \xed\xa0\x80 surrogate \xc0\xaf overlong",
      "\x80\x80\x80\x80\x80\x80 continuation bytes alone \xe2\x82\xac\x80\x80",
  };
  for (const std::string& text : texts) {
    std::string whole;
    AppendJsonString(whole, text);
    for (size_t piece : {1, 2, 3, 4, 5, 7, 64}) {
      std::string joined;
      size_t writes = 0;
      EXPECT_TRUE(WriteJsonString(text, piece, [&](std::string_view bytes) {
        joined += bytes;
        ++writes;
        return true;
      }));
      EXPECT_EQ(joined, whole) << "piece " << piece << ": " << text;
      // The quotes, and at least one write per piece of the text.
      EXPECT_GE(writes, 2 + (text.size() + piece - 1) / (piece + 3)) << "piece " << piece;
    }
  }
}

TEST(JsonPieces, AFailedWriteStopsTheWriting) {
  size_t calls = 0;
  EXPECT_FALSE(WriteJsonString("abcdef", 1, [&](std::string_view) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3u);
}

}  // namespace
}  // namespace zumi::util
