#include "app/model_choice.h"

#include <gtest/gtest.h>

namespace zumi::app {
namespace {

TEST(CloseNames, Ranking) {
  const std::vector<std::string> names = {"gpt-4o", "gpt-4o-mini", "claude-sonnet-4", "o3",
                                          "gemini-2.5-pro"};
  EXPECT_EQ(CloseNames("GPT4o", names), (std::vector<std::string>{"gpt-4o", "gpt-4o-mini"}));
  EXPECT_EQ(CloseNames("claude-sonet-4", names), (std::vector<std::string>{"claude-sonnet-4"}));
  EXPECT_EQ(CloseNames("gemini", names), (std::vector<std::string>{"gemini-2.5-pro"}));
  EXPECT_TRUE(CloseNames("zzzzzz", names).empty());
}

}  // namespace
}  // namespace zumi::app
