/*
 * Checks the built-in configuration text and the default system prompt. Parsing
 * DefaultProvidersJSON into an OrderedJson lets the tests assert the order of members as well as
 * their content. They pin the top-level members, each agent's fields, the single skill, and the
 * model-variant table and how it is looked up. They also check that configured variants take
 * precedence over the defaults, and that the prompt's section headings appear in order. Each test
 * parses the text again, so no state is shared between tests.
 */
#include "config/default_config.h"

#include <gtest/gtest.h>

#include "config/default_prompt.h"

namespace zumi::config {
namespace {

// The Agents test matches items() by position against a table written in document order, so it
// relies on OrderedJson keeping the text's member order.
util::OrderedJson Document() { return util::OrderedJson::parse(DefaultProvidersJSON()); }

TEST(DefaultConfig, DocumentShape) {
  const auto doc = Document();
  std::vector<std::string> members;
  // Keys are gathered in iteration order, so the expected list fixes both the set of members and
  // their sequence.
  for (const auto& [key, value] : doc.items()) members.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"agents", "apiKeys", "modelVariants", "skills", "version"}));
  EXPECT_EQ(doc["version"], 2);
  // Every provider slot is present, each with an empty value.
  EXPECT_EQ(doc["apiKeys"],
            util::OrderedJson::parse(R"({"anthropic":"","google":"","openai":"","opencode":"",)"
                                     R"("opencode-go":"","requesty":"","test":""})"));
  // The raw text's formatting is fixed here, not just its parsed value: no trailing newline, and
  // two-space indentation starting at the build agent. rfind(x, 0) == 0 is a prefix test.
  EXPECT_NE(DefaultProvidersJSON().back(), '\n');
  EXPECT_EQ(DefaultProvidersJSON().rfind("{\n  \"agents\": {\n    \"build\": {\n", 0), 0u);
}

TEST(DefaultConfig, Agents) {
  const auto doc = Document();
  // One row per agent, in document order; tools is compared only as a count, while skills must
  // match exactly.
  struct Want {
    const char* id;
    const char* name;
    size_t tools;
    std::vector<std::string> skills;
    int delegate;  // -1 absent, 0 false, 1 true
  };
  const Want want[] = {
      {"build", "Build Agent", 4, {}, -1},
      {"chat", "Chat", 0, {}, -1},
      {"zumi", "ZUMI Agent", 10, {"git"}, 1},
      {"prototyper", "Prototyper", 9, {}, 1},
      {"builder", "Builder", 10, {"git"}, 1},
      {"sweeper", "Sweeper", 9, {}, 0},
      {"grower", "Grower", 7, {}, 0},
      {"maintainer", "Maintainer", 5, {"git"}, 0},
      {"mason", "Mason", 10, {"git", "effect"}, 1},
      {"gardener", "Gardener", 7, {}, 0},
      {"blacksmith", "Blacksmith", 9, {"git"}, 0},
      {"bear-killer", "Bear Killer", 5, {"git"}, 0},
      {"chef", "Chef", 10, {"git"}, 1},
      {"teacher", "Teacher", 4, {}, 0},
      {"philosopher", "Philosopher", 0, {}, 0},
      {"guide", "Guide", 0, {}, 1},
      {"designer", "Designer", 6, {}, 0},
      {"writer", "Writer", 4, {}, 0},
  };
  const auto& agents = doc["agents"];
  // ASSERT stops the test before want[i++] could run past the table when the agent count differs.
  ASSERT_EQ(agents.size(), std::size(want));
  size_t i = 0;
  for (const auto& [id, agent] : agents.items()) {
    const Want& w = want[i++];
    SCOPED_TRACE(id);
    EXPECT_EQ(id, w.id);
    EXPECT_EQ(agent["name"], w.name);
    EXPECT_FALSE(agent["description"].get<std::string>().empty());
    EXPECT_FALSE(agent["systemPrompt"].get<std::string>().empty());
    // A missing tools or skills member compares as zero or empty, so rows such as chat match
    // whether the key is absent or an empty list.
    EXPECT_EQ(agent.contains("tools") ? agent["tools"].size() : 0u, w.tools);
    EXPECT_EQ(agent.contains("skills") ? agent["skills"].get<std::vector<std::string>>()
                                       : std::vector<std::string>{},
              w.skills);
    EXPECT_EQ(agent.contains("canDelegate") ? int(agent["canDelegate"].get<bool>()) : -1,
              w.delegate);
    // Every agent except the first three must carry a model and provider pair, all the same. Those
    // three must have no model key at all.
    const bool named =
        std::string(w.id) != "build" && std::string(w.id) != "chat" && std::string(w.id) != "zumi";
    EXPECT_EQ(agent.contains("model"), named);
    if (named) {
      EXPECT_EQ(agent["model"], "deepseek-v4-flash-free");
      EXPECT_EQ(agent["provider"], "opencode-go");
    }
  }
  // That agent's prompt is the whole DefaultSystemPrompt text, while chat carries a fixed one-line
  // prompt.
  EXPECT_EQ(agents["zumi"]["systemPrompt"], std::string(DefaultSystemPrompt()));
  EXPECT_EQ(agents["chat"]["systemPrompt"], "You are a helpful assistant.");
  // The delegate tool must come first in that agent's tool list.
  EXPECT_EQ(agents["zumi"]["tools"][0], "delegate");
  EXPECT_EQ(agents["bear-killer"]["tools"],
            util::OrderedJson::parse(R"(["bash","read","grep","glob","code_rag"])"));
}

TEST(DefaultConfig, GitSkill) {
  const auto doc = Document();
  // Exactly one skill exists, and all four of its tools use the bash handler. Only git_log uses
  // command_template, whose {count} placeholder names its numeric parameter; the others have a
  // fixed command.
  EXPECT_EQ(doc["skills"], util::OrderedJson::parse(R"({"git": {
    "name": "Git", "description": "Git operations for repository management", "tools": [
      {"name": "git_status", "description": "Show working tree status",
       "parameters": {"type": "object", "properties": {}}, "handler": "bash", "command": "git status"},
      {"name": "git_log", "description": "Show commit log",
       "parameters": {"type": "object", "properties": {"count": {"type": "number",
                      "description": "Number of commits to show"}}},
       "handler": "bash", "command_template": "git log --oneline -{count}"},
      {"name": "git_diff", "description": "Show unstaged diff",
       "parameters": {"type": "object", "properties": {}}, "handler": "bash", "command": "git diff"},
      {"name": "git_branches", "description": "List local branches",
       "parameters": {"type": "object", "properties": {}}, "handler": "bash", "command": "git branch"}
    ]}})"));
}

TEST(DefaultConfig, VariantLookup) {
  // The table is keyed by provider, then by model, and holds exactly two providers.
  const util::Json& table = DefaultModelVariants();
  EXPECT_EQ(table.size(), 2u);
  struct Case {
    const char* provider;
    const char* model;
    std::vector<std::string> want;  // empty: none
  };
  // The same model name can have variants under one provider and none under another. A provider
  // missing from the table yields no result.
  const Case cases[] = {
      {"opencode", "deepseek-v4-flash-free", {"high", "low", "max", "medium"}},
      {"opencode", "north-mini-code-free", {"high", "none"}},
      {"opencode", "hy3-free", {"high", "low", "medium"}},
      {"opencode-go", "deepseek-v4-flash", {"high", "low", "max", "medium"}},
      {"opencode-go", "deepseek-v4-flash-free", {}},
      {"openai", "gpt-4o", {}},
  };
  for (const auto& c : cases) {
    auto found = LookupVariants(table, c.provider, c.model);
    std::vector<std::string> names;
    if (found) {
      // Each variant name maps to an empty settings object. Names come back in sorted order, as
      // the expected lists show.
      for (const auto& [name, settings] : *found) {
        names.push_back(name);
        EXPECT_EQ(settings, util::Json::object());
      }
    }
    // A found but empty map would fail this check, so "none" must mean an empty optional.
    EXPECT_EQ(found.has_value(), !c.want.empty()) << c.provider << "/" << c.model;
    EXPECT_EQ(names, c.want);
  }
  // Malformed shapes also yield an empty optional rather than an error: a model value that is an
  // array, a provider value that is a number, or a null table.
  EXPECT_FALSE(LookupVariants(util::Json::parse(R"({"p": {"m": []}})"), "p", "m"));
  EXPECT_FALSE(LookupVariants(util::Json::parse(R"({"p": 1})"), "p", "m"));
  EXPECT_FALSE(LookupVariants(util::Json(), "p", "m"));
}

// Variants from the ConfigFile replace the defaults per model. Models with no configured entry
// fall back to the defaults, an unknown provider yields nothing, and a null configuration uses the
// defaults alone.
TEST(DefaultConfig, ConfiguredVariantsComeFirst) {
  ConfigFile file;
  file.model_variants["opencode"]["deepseek-v4-flash-free"] = {};
  file.model_variants["opencode"]["hy3-free"] = {{"mine", util::Json::object()}};
  auto keys = std::make_shared<Configuration>(file);
  auto source = ConfiguredOrDefaultVariants(keys);
  // An explicitly empty configured map is returned as is; it does not fall back to the four
  // default variants.
  EXPECT_EQ(source("opencode", "deepseek-v4-flash-free"), VariantMap{});
  EXPECT_EQ(source("opencode", "hy3-free")->count("mine"), 1u);
  EXPECT_EQ(source("opencode", "mimo-v2.5-free")->size(), 3u);
  EXPECT_FALSE(source("openai", "gpt-4o"));
  EXPECT_EQ(ConfiguredOrDefaultVariants(nullptr)("opencode", "hy3-free")->size(), 3u);
}

TEST(DefaultPrompt, Sections) {
  const std::string prompt(DefaultSystemPrompt());
  const char* sections[] = {"Agente de Ingeniería",         "LEY FUNDAMENTAL",
                            "1. IDENTIDAD Y FUNDAMENTOS",   "ETHOS",
                            "2. COMUNICACIÓN Y FLUJO",      "3. OPERACIONES",
                            "4. HERRAMIENTAS Y DELEGACIÓN", "5. SEGURIDAD Y CONTROL"};
  // Each search starts at the previous match, so headings that are present but out of order still
  // fail.
  size_t at = 0;
  for (const char* s : sections) {
    const size_t found = prompt.find(s, at);
    ASSERT_NE(found, std::string::npos) << s;
    at = found;
  }
  // The prompt must open with its top heading and must not end in a newline.
  EXPECT_EQ(prompt.rfind("# ZUMI", 0), 0u);
  EXPECT_NE(prompt.back(), '\n');
}

}  // namespace
}  // namespace zumi::config
