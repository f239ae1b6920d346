/*
 * Tests the provider-key helpers: FindProviderKey chooses between a stored key and environment
 * variables, MaskKey hides most of a key, and KeyAdvice tells the user how to supply one. The
 * environment is passed in as a function, so no case reads the real process environment.
 */
#include "config/provider_key.h"

#include <gtest/gtest.h>

#include <map>

namespace zumi::config {
namespace {

Environment FakeEnvironment(std::map<std::string, std::string> values) {
  // A name that is not in the map reads as an empty string.
  return [values = std::move(values)](const std::string& name) {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  };
}

// A non-empty stored key under the provider's own id wins, and variable is then empty. Otherwise
// the first variable in vars order that has a value is used. set_variables lists every set
// variable from vars, even when the stored key wins. Variables not named in vars are ignored.
TEST(FindProviderKey, StoredWinsThenTheFirstVariableSet) {
  const std::vector<std::string> vars = {"LOCALP_API_KEY", "LOCALP_KEY"};
  struct Case {
    const char* label;
    KeyMap stored;
    std::map<std::string, std::string> env;
    KeySource source;
    std::string key, variable;
    std::vector<std::string> set_variables;
  };
  const Case cases[] = {
      {"nothing", {}, {}, KeySource::kNone, "", "", {}},
      {"variable",
       {},
       {{"LOCALP_KEY", "e2"}},
       KeySource::kEnvironment,
       "e2",
       "LOCALP_KEY",
       {"LOCALP_KEY"}},
      {"first named variable",
       {},
       {{"LOCALP_KEY", "e2"}, {"LOCALP_API_KEY", "e1"}},
       KeySource::kEnvironment,
       "e1",
       "LOCALP_API_KEY",
       {"LOCALP_API_KEY", "LOCALP_KEY"}},
      {"stored over variable",
       {{"localp", "s"}},
       {{"LOCALP_API_KEY", "e1"}},
       KeySource::kStored,
       "s",
       "",
       {"LOCALP_API_KEY"}},
      {"empty slot is no key",
       {{"localp", ""}},
       {{"LOCALP_API_KEY", "e1"}},
       KeySource::kEnvironment,
       "e1",
       "LOCALP_API_KEY",
       {"LOCALP_API_KEY"}},
      {"another provider's key", {{"openai", "s"}}, {}, KeySource::kNone, "", "", {}},
      {"unnamed variable", {}, {{"OPENAI_API_KEY", "x"}}, KeySource::kNone, "", "", {}},
  };
  for (const auto& c : cases) {
    const ProviderKey got = FindProviderKey("localp", vars, c.stored, FakeEnvironment(c.env));
    EXPECT_EQ(got.source, c.source) << c.label;
    EXPECT_EQ(got.key, c.key) << c.label;
    EXPECT_EQ(got.variable, c.variable) << c.label;
    EXPECT_EQ(got.set_variables, c.set_variables) << c.label;
  }
}

// Keys of eight characters or fewer mask to a lone ellipsis. Longer keys keep their first three
// and last four code points, so the nine-character case gives three plus four around the ellipsis.
TEST(MaskKey, NeverShowsAShortKeyOrTheMiddle) {
  struct Case {
    std::string key, want;
  };
  const Case cases[] = {
      {"", ""},
      {"12345678", "…"},
      {"sk-abcdefghi", "sk-…fghi"},
      {"sk-proj-0123456789abcdef", "sk-…cdef"},
      {"ñañañañañ", "ñañ…añañ"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(MaskKey(c.key), c.want) << c.key;
}

// Only the first variable is named. With no variables, only the command is suggested.
TEST(KeyAdvice, NamesTheVariableAndTheCommand) {
  EXPECT_EQ(KeyAdvice("localp", {"LOCALP_API_KEY", "OTHER"}),
            "set LOCALP_API_KEY or run: zumi keys set localp");
  EXPECT_EQ(KeyAdvice("p", {}), "run: zumi keys set p");
}

}  // namespace
}  // namespace zumi::config
