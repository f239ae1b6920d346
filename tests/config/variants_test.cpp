/*
 * Tests how the catalog asks provider plug-ins for model variants, keeps their answers in a JSON
 * cache file and reads that file back on the next start. Each catalog test builds a fresh catalog
 * over a temporary folder, registers a table-driven plug-in that counts its calls, runs the
 * discovery pass, and then checks the call count, the captured log lines and the exact file text.
 * The cache tests drive VariantCache directly. They check that malformed files load as empty, that
 * Save writes only after a Set, and that a Set racing a Save still reaches the disk.
 */
#include "config/variants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config/catalog.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zumi::config {
namespace {

using testing::LogCapture;
using testing::TempDir;

// A plug-in that answers from a table and counts the questions.
class TablePlugin : public ProviderPlugin {
 public:
  // answers_ maps a model name to the exact result handed back, so one table can hold a variant
  // map, an empty map or a failure.
  TablePlugin(std::string id, std::map<std::string, Result<std::optional<VariantMap>>> answers)
      : id_(std::move(id)), answers_(std::move(answers)) {}

  Result<std::optional<VariantMap>> DiscoverVariants(const util::Context&,
                                                     const std::string& provider,
                                                     const std::string& model) override {
    // Every call is counted, including calls for models absent from the table, and the check fails
    // the test if the catalog asks this plug-in about another provider.
    ++asked;
    EXPECT_EQ(provider, id_);
    auto it = answers_.find(model);
    // A model missing from the table gets a default Result: no value and no error, the same
    // "nothing found" answer the empty-table test relies on.
    return it == answers_.end() ? Result<std::optional<VariantMap>>{} : it->second;
  }
  std::string ProviderID() const override { return id_; }

  // Atomic because it is read and reset from the test body while the catalog may call from its own
  // code paths; tests compare it with exact counts.
  std::atomic<int> asked{0};

 private:
  std::string id_;
  std::map<std::string, Result<std::optional<VariantMap>>> answers_;
};

class VariantsTest : public ::testing::Test {
 protected:
  // The file name VariantCache uses inside its folder; MakeCatalog gives the catalog this same
  // cache folder, so catalog and test agree on the path.
  std::string CacheFile() const { return dir_.Join("cache/variants-cache.json"); }

  // The built-ins plus provider "p" with models a, b, c.
  std::unique_ptr<Catalog> MakeCatalog() {
    auto catalog = std::make_unique<Catalog>(dir_.Join("cache"));
    auto parsed = ParseCatalog(R"({"p": {"models": {"a": {}, "b": {}, "c": {}}}})");
    // SetRaw installs provider p before MergeBuiltins adds the built-in providers, so the catalog
    // holds both p and the built-ins.
    catalog->SetRaw(parsed.value);
    catalog->MergeBuiltins();
    return catalog;
  }

  TempDir dir_;
  LogCapture log_;
  util::Context ctx_ = util::NewContext();
};

TEST_F(VariantsTest, NothingFoundWritesNothing) {
  auto catalog = MakeCatalog();
  auto plugin = std::make_shared<TablePlugin>(
      "opencode", std::map<std::string, Result<std::optional<VariantMap>>>{});
  catalog->RegisterPlugin(plugin);
  catalog->DiscoverPluginVariants(ctx_);
  // With an empty table every answer is "none", so nothing is logged and no cache file is created.
  EXPECT_EQ(plugin->asked, 1) << "once per opencode model";
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_FALSE(std::filesystem::exists(CacheFile()));

  // The do-nothing plug-in itself answers none without an error.
  NoopPlugin noop("opencode");
  // The do-nothing plug-in's answer for any model is no value together with no error.
  auto r = noop.DiscoverVariants(ctx_, "opencode", "x");
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(noop.ProviderID(), "opencode");
}

TEST_F(VariantsTest, PassCachesAnswersAndWritesTheFile) {
  using Answer = Result<std::optional<VariantMap>>;
  auto plugin = std::make_shared<TablePlugin>(
      "p",
      std::map<std::string, Answer>{
          {"a",
           Answer{VariantMap{{"low", {{"reasoningEffort", "low"}}}, {"high", {{"x", "<&>"}}}}, {}}},
          {"b", Answer{VariantMap{}, {}}},
          {"c", Answer::Fail("plug-in failed")},
      });
  {
    auto catalog = MakeCatalog();
    catalog->RegisterPlugin(plugin);
    catalog->DiscoverPluginVariants(ctx_);
    // One call each for a, b and c during the pass.
    EXPECT_EQ(plugin->asked, 3);
    auto lines = log_.Lines();
    // Sorted because the two log lines need not come in a fixed order; c failed, so it logs
    // nothing.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"[Plugin] discovered 0 variants for p/b",
                                               "[Plugin] discovered 2 variants for p/a"}));

    // Listed at once: the empty answer means no variants.
    const auto listing = catalog->BuildResponseWithContext(ctx_, {}, nullptr);
    EXPECT_EQ(listing.at("p").models.at("a").variants.size(), 2u);
    EXPECT_TRUE(listing.at("p").models.at("b").variants.empty());
    // Building the listing asks only about c: its failed answer was not cached, while a and b are
    // served from memory.
    EXPECT_EQ(plugin->asked, 4) << "the failed model is asked again";
  }
  EXPECT_EQ(dir_.ReadFile("cache/variants-cache.json"),
            "{\n  \"p/a\": {\n    \"high\": {\n      \"x\": \"\\u003c\\u0026\\u003e\"\n    },\n"
            "    \"low\": {\n      \"reasoningEffort\": \"low\"\n    }\n  },\n  \"p/b\": {}\n}");

  // The next start reads the file and asks only about what it lacks.
  plugin->asked = 0;
  auto next = MakeCatalog();
  next->RegisterPlugin(plugin);
  next->DiscoverPluginVariants(ctx_);
  // Of the three models, a and b come from the file, so only c is asked about: 3 - 2 = 1.
  EXPECT_EQ(plugin->asked, 1);
}

TEST_F(VariantsTest, CacheFileLoadAndSave) {
  // Malformed files are ignored at load.
  const char* bad[] = {"not json", "[]", R"({"p/a": 5})", R"({"p/a": {"x": 1}, "p/b": []})"};
  for (const char* text : bad) {
    dir_.WriteFile("cache/variants-cache.json", text);
    VariantCache cache(dir_.Join("cache"));
    EXPECT_FALSE(cache.Get("p", "a")) << text;
    cache.Save();
    // With no Set since loading, Save leaves each malformed file exactly as it was.
    EXPECT_EQ(dir_.ReadFile("cache/variants-cache.json"), text) << "saved only when changed";
  }

  // ... and replaced by the next save after a change.
  VariantCache cache(dir_.Join("cache"));
  cache.Set("p", "a", {{"v", {{"temperature", 1}}}});
  cache.Save();
  EXPECT_EQ(dir_.ReadFile("cache/variants-cache.json"),
            "{\n  \"p/a\": {\n    \"v\": {\n      \"temperature\": 1\n    }\n  }\n}");

  // A clean cache does not write again, even over a changed file.
  dir_.WriteFile("cache/variants-cache.json", "{}");
  // The cache is clean after the previous Save, so this Save does not overwrite the file the test
  // replaced.
  cache.Save();
  EXPECT_EQ(dir_.ReadFile("cache/variants-cache.json"), "{}");

  // Null members read as missing entries; other members load.
  dir_.WriteFile("cache/variants-cache.json", R"({"p/a": null, "p/b": {"v": {}}})");
  VariantCache loaded(dir_.Join("cache"));
  EXPECT_FALSE(loaded.Get("p", "a"));
  ASSERT_TRUE(loaded.Get("p", "b"));
  EXPECT_EQ(loaded.Get("p", "b")->count("v"), 1u);

  // Save creates the folder.
  VariantCache fresh(dir_.Join("new/deeper"));
  fresh.Set("q", "m", {});
  fresh.Save();
  // Save makes both nested folders, and an entry with an empty variant map is still written.
  EXPECT_EQ(dir_.ReadFile("new/deeper/variants-cache.json"), "{\n  \"q/m\": {}\n}");
}

// A saver thread calls Save in a loop while the main thread makes 200 Sets. A Set landing during a
// Save must leave the cache dirty so the final Save writes it; the reread checks every key.
TEST_F(VariantsTest, SetDuringSaveStaysDirty) {
  VariantCache cache(dir_.Join("cache"));
  std::atomic<bool> stop{false};
  std::thread saver([&] {
    while (!stop) cache.Save();
  });
  for (int i = 0; i < 200; ++i) cache.Set("p", "m" + std::to_string(i), {});
  stop = true;
  saver.join();
  cache.Save();
  VariantCache reread(dir_.Join("cache"));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(reread.Get("p", "m" + std::to_string(i))) << i;
}

TEST_F(VariantsTest, RegisteringAgainReplacesThePlugin) {
  using Answer = Result<std::optional<VariantMap>>;
  auto first = std::make_shared<TablePlugin>("p", std::map<std::string, Answer>{});
  auto second = std::make_shared<TablePlugin>(
      "p", std::map<std::string, Answer>{{"a", Answer{VariantMap{{"v", {}}}, {}}}});
  auto catalog = MakeCatalog();
  // No registry exists until the first plug-in is registered, and a discovery pass then does
  // nothing.
  EXPECT_EQ(catalog->plugin_registry(), nullptr);
  catalog->DiscoverPluginVariants(ctx_);  // no registry: nothing happens
  catalog->RegisterPlugin(first);
  catalog->RegisterPlugin(second);
  ASSERT_NE(catalog->plugin_registry(), nullptr);
  // A second plug-in with the same provider id replaces the first rather than adding an entry.
  EXPECT_EQ(catalog->plugin_registry()->plugins().size(), 1u);
  auto found = catalog->plugin_registry()->DiscoverVariants(ctx_, "p", "a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->count("v"), 1u);
  // The lookup reached only the second plug-in; the first was never asked.
  EXPECT_EQ(first->asked, 0);
  // An unregistered provider id yields no result.
  EXPECT_FALSE(catalog->plugin_registry()->DiscoverVariants(ctx_, "nobody", "a"));
  catalog->plugin_registry()->DiscoverAll(ctx_, nullptr);  // no catalog: nothing happens
}

TEST_F(VariantsTest, StartCatalogRunsTheStartUp) {
  dir_.WriteFile("cache/catalog.json", "{}");
  auto catalog = StartCatalog(dir_.Join("cache"), "http://127.0.0.1:1");
  // With an empty catalog.json already in the cache folder, start-up ends with four raw entries
  // and a registry that holds the built-in plug-in.
  EXPECT_EQ(catalog->raw().size(), 4u);
  ASSERT_NE(catalog->plugin_registry(), nullptr);
  EXPECT_EQ(catalog->plugin_registry()->plugins().count("opencode"), 1u);
}

}  // namespace
}  // namespace zumi::config
