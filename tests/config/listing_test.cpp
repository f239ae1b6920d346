/*
 * Tests how a Catalog turns provider documents into a Listing. The cases cover CostText
 * formatting, which providers count as connected, exact JSON encodings of model and provider
 * entries, and the precedence among variant sources. The fixture roots each Catalog at a temporary
 * folder, merges the built-ins and, by default, registers a no-op plugin. Without that plugin no
 * variants are read from variants-cache.json in the folder. BuildResponseWithContext takes the
 * fixture's context, a key map and an optional VariantSource; tests pass either nullptr or a
 * lambda over provider/model keys.
 */
#include <gtest/gtest.h>

#include "config/catalog.h"
#include "config/default_config.h"
#include "config/variants.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zumi::config {
namespace {

using testing::TempDir;

// Whole numbers print without a decimal point, and fractions print with the shortest digits that
// round-trip, as with 0.1 + 0.2. Values of 1e6 and above, or below 1e-4, switch to exponent form
// with at least two exponent digits, so 1000000 prints as 1e+06 while 999999.5 stays plain.
// Strings pass through, booleans print as words and null prints as <nil>. Objects become compact
// JSON with sorted keys and < escaped.
TEST(CostText, Forms) {
  struct Case {
    util::Json value;
    const char* want;
  };
  const Case cases[] = {
      {15, "15"},
      {15.0, "15"},
      {0.15, "0.15"},
      {0.6, "0.6"},
      {2.5e-05, "2.5e-05"},
      {0.0001, "0.0001"},
      {0.00009, "9e-05"},
      {1.5e+06, "1.5e+06"},
      {999999, "999999"},
      {999999.5, "999999.5"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {1e100, "1e+100"},
      {-0.5, "-0.5"},
      {0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {"free", "free"},
      {"", ""},
      {true, "true"},
      {false, "false"},
      {nullptr, "<nil>"},
      {util::Json::parse(R"({"b": 1, "a": "<"})"), R"({"a":"\u003c","b":1})"},
  };
  // The dumped value labels any failing case.
  for (const auto& c : cases) EXPECT_EQ(CostText(c.value), c.want) << c.value.dump();
}

class ListingTest : public ::testing::Test {
 protected:
  // A catalog from `doc` plus the built-ins, with variant discovery over a
  // cache in the temporary folder.
  std::unique_ptr<Catalog> Make(const char* doc, bool with_registry = true) {
    // The variant cache file is looked up in this temporary folder.
    auto catalog = std::make_unique<Catalog>(dir_.path());
    auto parsed = ParseCatalog(doc);
    // A parse error is only reported; Make still returns a catalog.
    EXPECT_FALSE(parsed.err) << parsed.err.message;
    catalog->SetRaw(parsed.value);
    // Built-in providers are added even when the document is "{}", which several tests rely on.
    catalog->MergeBuiltins();
    // Passing false leaves no plugin registered, so a test can show that discovery then finds
    // nothing.
    if (with_registry) catalog->RegisterPlugin(std::make_shared<NoopPlugin>("opencode"));
    return catalog;
  }

  // A missing "provider/model" key returns nullopt, so later variant sources are tried. A present
  // but empty map is returned as an empty result and wins over them.
  static VariantSource Configured(std::map<std::string, VariantMap> by_model) {
    return [by_model](const std::string& provider,
                      const std::string& model) -> std::optional<VariantMap> {
      auto it = by_model.find(provider + "/" + model);
      if (it == by_model.end()) return std::nullopt;
      return it->second;
    };
  }

  // Holds the variant cache file that Make points the catalog at.
  TempDir dir_;
  testing::LogCapture log_;
  // Shared by every BuildResponseWithContext call in the fixture.
  util::Context ctx_ = util::NewContext();
};

// Only a non-empty stored key connects a provider, and connected ids come out sorted. One built-in
// provider is connected in every case, even with no key or an empty one.
TEST_F(ListingTest, ConnectedProviders) {
  auto catalog = Make("{}");
  struct Case {
    KeyMap keys;
    std::vector<std::string> want_connected;
  };
  const Case cases[] = {
      {{}, {"opencode"}},
      {{{"openai", "sk"}}, {"openai", "opencode"}},
      {{{"openai", ""}, {"google", "g"}}, {"google", "opencode"}},
      {{{"opencode", ""}}, {"opencode"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> connected;
    for (const auto& [id, p] : catalog->BuildResponseWithContext(ctx_, c.keys, nullptr)) {
      if (p.connected) connected.push_back(id);
    }
    EXPECT_EQ(connected, c.want_connected);
  }
}

// The model encoding has a fixed key order: id, name, family, the capability flags, then the
// limits. inputMax appears as 0 even when unset. For the provider entry only a prefix is compared:
// id, name, api from the settings constant, connected, and the start of its first model.
TEST_F(ListingTest, BuiltinModelEntryEncodesExactly) {
  auto catalog = Make("{}");
  const Listing listing = catalog->BuildResponseWithContext(ctx_, {}, nullptr);
  const ProviderEntry& openai = listing.at("openai");
  EXPECT_EQ(util::EncodeJson(ToJson(openai.models.at("gpt-4o"))),
            R"({"id":"gpt-4o","name":"GPT-4o","family":"gpt4","attachment":true,"reasoning":false,)"
            R"("tool_call":true,"temperature":true,"structured_output":true,"context":128000,)"
            R"("outputMax":4096,"inputMax":0})");
  const std::string provider = util::EncodeJson(ToJson(listing.at("anthropic")));
  EXPECT_EQ(provider.rfind(R"({"id":"anthropic","name":"Anthropic","api":")" +
                               std::string(settings::kAnthropicAPIBase) +
                               R"(","connected":false,"models":{"claude-haiku-3":{)",
                           0),
            0u)
      << provider;
}

// Numeric costs go through CostText, and a missing output cost becomes "<nil>" just like an
// explicit null. The limit members fill context and output_max. The "no-cost" model has an empty
// id, since id comes from the model's own id field rather than its map key. Its encoding has no
// cost or structured_output keys.
TEST_F(ListingTest, CostsLimitsAndIds) {
  auto catalog = Make(R"({"p": {"name": "P", "env": ["K"], "models": {
    "both": {"id": "both", "cost": {"input": 0.15, "output": 0.6}},
    "input-only": {"id": "input-only", "cost": {"input": 3}, "limit": {"context": 1000, "output": 10}},
    "no-cost": {"name": "No id"},
    "text": {"cost": {"input": "free", "output": null}}}}})");
  const auto models = catalog->BuildResponseWithContext(ctx_, {}, nullptr).at("p").models;
  EXPECT_EQ(models.at("both").cost_input, "0.15");
  EXPECT_EQ(models.at("both").cost_output, "0.6");
  EXPECT_EQ(models.at("input-only").cost_input, "3");
  EXPECT_EQ(models.at("input-only").cost_output, "<nil>");
  EXPECT_EQ(models.at("input-only").context, 1000);
  EXPECT_EQ(models.at("input-only").output_max, 10);
  EXPECT_EQ(models.at("text").cost_input, "free");
  EXPECT_EQ(models.at("text").cost_output, "<nil>");
  EXPECT_EQ(util::EncodeJson(ToJson(models.at("no-cost"))),
            R"({"id":"","name":"No id","attachment":false,"reasoning":false,"tool_call":false,)"
            R"("temperature":false,"context":0,"outputMax":0,"inputMax":0})");
}

// Precedence, highest first: the configured source, then the catalog's variants, then the
// discovery cache, then effort-type reasoning_options. A source that yields an empty set still
// wins. Configured variants that are not objects are dropped, and a non-numeric temperature is
// dropped from a variant that is kept. The "discovered" variant id comes from the cache's inner
// key, which only happens to equal the model name.
TEST_F(ListingTest, VariantSourcesInOrder) {
  // The discovery cache knows variants for every model of "p".
  dir_.WriteFile("variants-cache.json", R"({
    "p/configured": {"discovered": {}}, "p/catalog": {"discovered": {}},
    "p/discovered": {"discovered": {"temperature": 0.3}}, "p/empty-configured": {"discovered": {}}
  })");
  auto catalog = Make(R"({"p": {"env": [], "models": {
    "configured": {"variants": {"from-catalog": {}}},
    "catalog": {"variants": {"from-catalog": {"temperature": 0.7, "reasoningEffort": "x"}}},
    "discovered": {"reasoning_options": [{"type": "effort", "values": ["low"]}]},
    "effort": {"reasoning_options": [{"type": "verbosity", "values": ["v"]},
                                     {"type": "effort", "values": []},
                                     {"type": "effort", "values": ["low", "high"]}]},
    "empty-configured": {"reasoning_options": [{"type": "effort", "values": ["low"]}]},
    "empty-catalog": {"variants": {}, "reasoning_options": [{"type": "effort", "values": ["low"]}]},
    "mixed": {},
    "none": {}}}})");
  auto source = Configured({
      {"p/configured",
       {{"creative", {{"temperature", 0.9}}}, {"bad", "text"}, {"plain", util::Json::object()}}},
      {"p/empty-configured", {}},
      {"p/mixed", {{"n", {{"temperature", "hot"}}}, {"list", util::Json::array()}}},
  });
  const auto models = catalog->BuildResponseWithContext(ctx_, {}, source).at("p").models;

  // Encodes the model's variant list as one JSON array so each expectation compares id, label and
  // settings exactly.
  auto variants = [&](const char* model) {
    return util::EncodeJson([&] {
      util::OrderedJson list = util::OrderedJson::array();
      for (const auto& v : models.at(model).variants) list.push_back(ToJson(v));
      return list;
    }());
  };
  EXPECT_EQ(
      variants("configured"),
      R"([{"id":"creative","label":"creative","temperature":0.9},{"id":"plain","label":"plain"}])");
  EXPECT_EQ(variants("catalog"),
            R"([{"id":"from-catalog","label":"from-catalog","temperature":0.7}])");
  EXPECT_EQ(variants("discovered"),
            R"([{"id":"discovered","label":"discovered","temperature":0.3}])");
  // Only effort-type options count, and their values become sorted variant ids; the verbosity
  // option and the empty effort list add nothing.
  EXPECT_EQ(variants("effort"), R"([{"id":"high","label":"high"},{"id":"low","label":"low"}])");
  EXPECT_EQ(variants("empty-configured"), "[]");
  // An empty catalog variants object still blocks the fallback to reasoning_options.
  EXPECT_EQ(variants("empty-catalog"), "[]");
  EXPECT_EQ(variants("mixed"), R"([{"id":"n","label":"n"}])");
  EXPECT_EQ(variants("none"), "[]");
  // An empty variant list is left out of the model's encoding entirely.
  EXPECT_EQ(util::EncodeJson(ToJson(models.at("empty-configured"))).find("variants"),
            std::string::npos);
}

TEST_F(ListingTest, DiscoveredVariantsFromTheCacheFile) {
  // The cache maps "provider/model" to variant names and their settings. It applies to a built-in
  // model even with an empty catalog document.
  dir_.WriteFile("variants-cache.json",
                 R"({"google/gemini-2.5-pro": {"fast": {"temperature": 0.2}}})");
  auto catalog = Make("{}");
  const auto listing = catalog->BuildResponseWithContext(ctx_, {}, nullptr);
  const auto& gemini = listing.at("google").models.at("gemini-2.5-pro");
  ASSERT_EQ(gemini.variants.size(), 1u);
  EXPECT_EQ(gemini.variants[0].id, "fast");
  EXPECT_EQ(gemini.variants[0].temperature, 0.2);

  // Without a registry nothing is discovered.
  auto bare = Make("{}", false);
  EXPECT_TRUE(bare->BuildResponseWithContext(ctx_, {}, nullptr)
                  .at("google")
                  .models.at("gemini-2.5-pro")
                  .variants.empty());
}

// Run through a full listing, a model with no configured entry gets the four default ids, sorted.
// A configured model shows only its configured variant. Snapshot supplies the key map.
TEST_F(ListingTest, DefaultVariantsBehindTheConfiguration) {
  auto catalog = Make(R"({"opencode": {"env": [], "models": {
    "deepseek-v4-flash-free": {"id": "deepseek-v4-flash-free"}, "hy3-free": {"id": "hy3-free"}}}})");
  ConfigFile file;
  file.model_variants["opencode"]["hy3-free"] = {{"mine", {{"temperature", 0.5}}}};
  auto keys = std::make_shared<Configuration>(file);
  const auto models =
      catalog->BuildResponseWithContext(ctx_, keys->Snapshot(), ConfiguredOrDefaultVariants(keys))
          .at("opencode")
          .models;
  std::vector<std::string> ids;
  for (const auto& v : models.at("deepseek-v4-flash-free").variants) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"high", "low", "max", "medium"}));
  ASSERT_EQ(models.at("hy3-free").variants.size(), 1u);
  EXPECT_EQ(models.at("hy3-free").variants[0].id, "mine");
}

}  // namespace
}  // namespace zumi::config
