#include "codesearch/stemmer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zumi::codesearch {
namespace {

class StemmerTest : public ::testing::Test {
 protected:
  StemmerTest() {
    sqlite3_open(":memory:", &db_);
    stemmer_ = Stemmer::Create(db_);
  }
  ~StemmerTest() override {
    stemmer_.reset();
    sqlite3_close(db_);
  }
  std::string Tokens(std::string_view text) {
    std::string out;
    stemmer_->AppendTokens(text, out);
    return out;
  }

  sqlite3* db_ = nullptr;
  std::unique_ptr<Stemmer> stemmer_;
};

TEST_F(StemmerTest, CutsFoldsAndStemsLikeTheSearchTable) {
  ASSERT_TRUE(stemmer_);
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Sessions are SAVED", "session ar save "},
      {"snake_case, ñandú — Ünïcode!", "snake case nandu unicod "},
      {"", ""},
      {"  ;;; ", ""},
      // A token counts at most three times in one call; other tokens go on.
      {"run runs running run run ran run", "run run run ran "},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text), c.want) << c.text;
  // Counts start afresh with every call, also on a long text whose table
  // fills up (new tokens are then kept without counting).
  EXPECT_EQ(Tokens("run run run run"), "run run run ");
  std::string many;
  for (int i = 0; i < 10000; ++i) many += std::to_string(i) + " ";
  const std::string cut = Tokens(many + " run run run run");
  EXPECT_EQ(cut.substr(0, 6), "0 1 2 ");
  EXPECT_NE(cut.find(" 9999 run run run run "), std::string::npos);
}

TEST_F(StemmerTest, QuestionTerms) {
  ASSERT_TRUE(stemmer_);
  EXPECT_EQ(stemmer_->Tokens("Refreshed"), std::vector<std::string>{"refresh"});
  EXPECT_EQ(stemmer_->Tokens("c++"), std::vector<std::string>{"c"});
  EXPECT_EQ(stemmer_->Tokens("files file"), std::vector<std::string>{"file"});
  EXPECT_TRUE(stemmer_->Tokens("--").empty());
}

}  // namespace
}  // namespace zumi::codesearch
