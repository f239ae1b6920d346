/*
 * Tests fuzzy model-name matching and the choice of a model from a catalog. CloseNames returns the
 * candidates close to a wanted name, best first, and InfixDistance is the edit distance of a
 * pattern that may start and end anywhere in the text at no cost, which is what lets a mistyped
 * part of a long name match. DefaultModelOf picks a provider's model when none is named, and
 * ChooseModel builds on it and on CloseNames to pick a model or explain with an error message why
 * none fits.
 */
#include "app/model_choice.h"

#include <gtest/gtest.h>

namespace zumi::app {
namespace {

TEST(CloseNames, Ranking) {
  const std::vector<std::string> names = {"gpt-4o", "gpt-4o-mini", "claude-sonnet-4", "o3",
                                          "gemini-2.5-pro"};
  // Uppercase letters and a missing hyphen still match, and gpt-4o ranks ahead of gpt-4o-mini.
  EXPECT_EQ(CloseNames("GPT4o", names), (std::vector<std::string>{"gpt-4o", "gpt-4o-mini"}));
  EXPECT_EQ(CloseNames("claude-sonet-4", names), (std::vector<std::string>{"claude-sonnet-4"}));
  EXPECT_EQ(CloseNames("gemini", names), (std::vector<std::string>{"gemini-2.5-pro"}));
  EXPECT_TRUE(CloseNames("zzzzzz", names).empty());
}

// A mistyped part of a long name finds it, where the whole names are too far
// apart for the plain edit distance; short or unrelated words still find
// nothing.
TEST(CloseNames, MistypedPartOfALongerName) {
  const std::vector<std::string> names = {"deepseek-v4-flash-free", "gpt-4o-mini",
                                          "claude-sonnet-4", "gemini-2.5-pro"};
  struct Case {
    const char* wanted;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"deepsek-v4", {"deepseek-v4-flash-free"}},
      {"deepseek-v4-flash-fre", {"deepseek-v4-flash-free"}},
      {"DeepSeek-V4-Flash", {"deepseek-v4-flash-free"}},
      {"gpt-mini", {"gpt-4o-mini"}},
      {"claude-sonet", {"claude-sonnet-4"}},
      {"claude-sonnet-4-20250514", {"claude-sonnet-4"}},  // longer than the name
      {"gem", {"gemini-2.5-pro"}},
      {"mistral", {}},
      {"v5", {}},
      {"llama-3.1-70b", {}},
  };
  // Streaming the wanted name labels which case failed.
  for (const auto& c : cases) EXPECT_EQ(CloseNames(c.wanted, names), c.want) << c.wanted;
}

TEST(InfixDistance, FreeBeforeAndAfter) {
  // Worked values: "seek" lies inside the text, so 0; "sek-v4" needs one inserted 'e', so 1; an
  // empty pattern costs 0; an empty text costs the whole pattern, 3; no shared letters costs 3
  // substitutions.
  EXPECT_EQ(InfixDistance("seek", "deepseek-v4"), 0u);
  EXPECT_EQ(InfixDistance("sek-v4", "deepseek-v4-flash"), 1u);
  EXPECT_EQ(InfixDistance("", "abc"), 0u);
  EXPECT_EQ(InfixDistance("abc", ""), 3u);
  EXPECT_EQ(InfixDistance("abc", "xyz"), 3u);
}

// Ids go both into the models map and, in the given order, into model_order, so the catalog's
// order is the order listed here and not the map's key order.
config::CatalogProvider Provider(std::vector<std::pair<std::string, bool>> models) {
  config::CatalogProvider p;
  for (const auto& [id, tools] : models) {
    config::CatalogModel m;
    m.id = id;
    m.tool_call = tools;
    p.models[id] = m;
    p.model_order.push_back(id);
  }
  return p;
}

// Without --model a provider runs the configured model when it has it, else
// its first model that can call tools in the catalog's order (not the ids'
// order), else its first model.
TEST(DefaultModelOf, ConfiguredThenFirstToolCapableInCatalogOrder) {
  struct Case {
    const char* label;
    config::CatalogProvider provider;
    std::string configured, want;
  };
  // In the second case y-tools wins over a-tools because it comes first in catalog order; with no
  // tool-capable model the first listed, z, is taken; a provider with no models gives an empty id.
  const Case cases[] = {
      {"configured offered", Provider({{"z", true}, {"dflt", false}}), "dflt", "dflt"},
      {"first with tools", Provider({{"z-chat", false}, {"y-tools", true}, {"a-tools", true}}),
       "dflt", "y-tools"},
      {"none with tools", Provider({{"z", false}, {"a", false}}), "dflt", "z"},
      {"no models", Provider({}), "dflt", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DefaultModelOf(c.provider, c.configured), c.want) << c.label;
}

TEST(ChooseModel, ProviderAloneTakesItsDefault) {
  // The catalog is given a path that does not exist, and SetRaw supplies its providers directly.
  config::Catalog catalog("/nonexistent");
  config::ProviderMap raw;
  raw["localp"] =
      std::make_shared<config::CatalogProvider>(Provider({{"chat-only", false}, {"coder", true}}));
  raw["empty"] = std::make_shared<config::CatalogProvider>(Provider({}));
  catalog.SetRaw(raw);
  // With no model named, the configured default is not offered by localp, so its first
  // tool-capable model, coder, is chosen over chat-only.
  auto chosen = ChooseModel(catalog, "", "localp", "deepseek-v4-flash-free");
  ASSERT_FALSE(chosen.err) << chosen.err.message;
  EXPECT_EQ(chosen.value.id, "coder");
  EXPECT_EQ(chosen.value.provider_id, "localp");
  EXPECT_EQ(ChooseModel(catalog, "", "empty", "x").err.message,
            "Provider \"empty\" offers no models.");
  // With no provider given and no close name anywhere in the catalog, the message has no list of
  // close names.
  EXPECT_EQ(ChooseModel(catalog, "deepsek-v4", "", "x").err.message,
            "Unknown model \"deepsek-v4\".");
  // With a provider given, the message names that provider and lists its close names.
  EXPECT_EQ(ChooseModel(catalog, "codr", "localp", "x").err.message,
            "Provider \"localp\" has no model \"codr\". Close names: coder.");
}

}  // namespace
}  // namespace zumi::app
