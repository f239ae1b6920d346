/*
 * Checks that a catalog started from its cache plus a side index answers exactly as one that
 * decodes the whole cache. It also checks that a cut, altered, stale or misaligned index is
 * ignored and written again, and that the index encoding round-trips and rejects any truncation.
 * Each fixture writes the cache document before the test, so the first Load decodes it whole and
 * writes the index, and the second Load starts from that index.
 */
#include "config/catalog_index.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zumi::config {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Ids before, between and after the built-ins; one built-in replaced; a
// duplicate (the later wins), a null entry, an escaped id; one model offered
// by two providers.
const char kDocument[] = R"j({
  "aaa": {"name": "A", "api": "http://a.test/v1", "models": {"shared": {"limit": {"context": 1000}}}},
  "mmm": {"name": "M first", "models": {}},
  "nu\u006cl": null,
  "mmm": {"name": "M", "api": "http://m.test/v1",
          "models": {"m-1": {"limit": {"context": 2000}}, "shared": {}}},
  "openai": {"name": "OpenAI (cached)", "env": ["OPENAI_API_KEY"], "api": "https://o.test/v1",
             "models": {"o9": {"limit": {"context": 64000}}}},
  "line\nbreak": {"name": "odd id", "models": {"odd": {}}},
  "zzz": {"name": "Z", "models": {"z-1": {"limit": {"context": 3000}}}}
})j";

class CatalogIndexTest : public ::testing::Test {
 protected:
  // The index file does not exist yet at this point; only the first Load of a test creates it.
  CatalogIndexTest() { dir_.WriteFile("cache/catalog.json", kDocument); }

  std::string Cache() const { return dir_.Join("cache"); }
  std::string IndexFile() const { return dir_.Join("cache/catalog.index"); }
  bool IndexExists() const { return std::filesystem::exists(IndexFile()); }

  // With a cache present no request is made, as the catalog tests check by counting requests, so
  // this address only guards against a fetch; a failed fetch is logged and not returned, so Load
  // is expected to report no error.
  std::unique_ptr<Catalog> Load() {
    auto catalog = std::make_unique<Catalog>(Cache());
    EXPECT_FALSE(catalog->Load("http://127.0.0.1:1"));
    return catalog;
  }

  // What a catalog answers, as text: every provider asked for by id, and the
  // provider offering each model.
  static std::string Answers(const Catalog& catalog) {
    std::string out;
    for (const char* id : {"aaa", "mmm", "null", "openai", "opencode", "google", "anthropic",
                           "line\nbreak", "zzz", "none"}) {
      auto p = catalog.FindProvider(id);
      out += std::string(id) + "=";
      if (p) {
        out += p->name + "|" + p->api + "|";
        for (const auto& [model_id, model] : p->models) out += model_id + ",";
      }
      out += "\n";
    }
    // "gpt-4o" belongs only to the built-in openai, which the cache replaces. "missing" is offered
    // by nobody, so both show an empty owner and the default limit.
    for (const char* model : {"shared", "m-1", "o9", "gpt-4o", "deepseek-v4-flash-free",
                              "gemini-2.5-pro", "odd", "z-1", "missing"}) {
      out += std::string(model) + "@" + catalog.ProviderOffering(model) + " " +
             std::to_string(catalog.GetModelContextLimit(model, "", "")) + "\n";
    }
    return out;
  }

  // Lists raw() in map order; asking for every provider shows whether an index-started catalog can
  // still reach all of them.
  static std::string Ids(const Catalog& catalog) {
    std::string out;
    for (const auto& [id, p] : catalog.raw()) out += id + ";";
    return out;
  }

  TempDir dir_;
};

TEST_F(CatalogIndexTest, IndexedStartAnswersAsTheWholeDecode) {
  LogCapture first_log;
  auto whole = Load();
  // The first start has no index, so it decodes the whole file and then writes the index beside
  // it.
  ASSERT_TRUE(IndexExists()) << "a whole decode of the cache writes the index";
  const std::string want = Answers(*whole);
  // "mmm" is given twice, and the later entry's name, address and models are the ones kept.
  EXPECT_NE(want.find("mmm=M|http://m.test/v1|m-1,shared,"), std::string::npos) << want;
  // "shared" is offered by both aaa and mmm; the answer expected is aaa, with aaa's limit of 1000.
  EXPECT_NE(want.find("shared@aaa 1000"), std::string::npos) << want;
  EXPECT_NE(want.find("gpt-4o@ 128000"), std::string::npos)
      << "the cache's openai replaces the built-in";

  LogCapture log;
  auto lazy = Load();
  // Starting from the index must log the same line as the whole decode.
  EXPECT_EQ(log.Lines(), first_log.Lines()) << "the same start-up line";
  EXPECT_EQ(Answers(*lazy), want);
  // raw() needs every provider, so this call goes past what the index alone answered.
  EXPECT_EQ(Ids(*lazy), Ids(*whole)) << "the whole listing still sees every provider";
  // The answers are checked again after the whole listing, so reaching every provider must not
  // change them.
  EXPECT_EQ(Answers(*lazy), want) << "and answers the same after the whole decode";
}

TEST_F(CatalogIndexTest, StaleOrDamagedIndexIsIgnoredAndMadeAgain) {
  Load();
  const std::string good_index = dir_.ReadFile("cache/catalog.index");

  struct Case {
    const char* name;
    std::string index;  // written before the start; "" keeps the file's
    std::string document;
  };
  std::string flipped = good_index;
  // XOR with 1 flips the lowest bit of the middle byte and leaves the length unchanged.
  flipped[flipped.size() / 2] ^= 1;
  const Case cases[] = {
      {"cut", good_index.substr(0, good_index.size() - 3), kDocument},
      {"flipped byte", flipped, kDocument},
      {"garbage", "not an index", kDocument},
      {"catalog replaced", "", R"({"qqq": {"name": "Q", "models": {"shared": {}}}})"},
  };
  for (const auto& c : cases) {
    // An empty index keeps the file the previous case's second Load wrote, which matched the
    // document of that moment.
    if (!c.index.empty()) dir_.WriteFile("cache/catalog.index", c.index);
    // Renaming a new document over the cache changes its stamp, so the index made for kDocument
    // becomes stale.
    if (c.document != kDocument) {
      // A new version of the file: written aside and renamed, as the cache is.
      dir_.WriteFile("cache/next.json", c.document);
      std::filesystem::rename(dir_.Join("cache/next.json"), dir_.Join("cache/catalog.json"));
    }
    auto catalog = Load();
    const std::string want_owner = c.document == kDocument ? "aaa" : "qqq";
    EXPECT_EQ(catalog->ProviderOffering("shared"), want_owner) << c.name;
    auto again = Load();  // from the index made anew
    EXPECT_EQ(again->ProviderOffering("shared"), want_owner) << c.name;
    EXPECT_EQ(Ids(*again), Ids(*catalog)) << c.name;
    // The index must have been rewritten with the current file's stamp, not just ignored.
    auto index = DecodeCatalogIndex(dir_.ReadFile("cache/catalog.index"));
    ASSERT_TRUE(index.has_value()) << c.name;
    EXPECT_EQ(index->stamp, *StampOf(dir_.Join("cache/catalog.json"))) << c.name;
  }
}

TEST_F(CatalogIndexTest, RangeThatNoLongerDecodesFallsBackToTheWholeFile) {
  Load();
  auto index = DecodeCatalogIndex(dir_.ReadFile("cache/catalog.index"));
  ASSERT_TRUE(index.has_value());
  // Shifting each range by one byte makes every provider's text start mid-value, so each one must
  // be decoded from the whole file instead.
  for (auto& p : index->providers) p.offset += 1;  // every range now starts inside a value
  dir_.WriteFile("cache/catalog.index", EncodeCatalogIndex(*index));
  auto catalog = Load();
  auto zzz = catalog->FindProvider("zzz");
  ASSERT_NE(zzz, nullptr);
  EXPECT_EQ(zzz->name, "Z");
  EXPECT_EQ(catalog->GetModelContextLimit("z-1", "zzz", ""), 3000);
}

TEST(CatalogIndexEncoding, RoundTripAndEveryCutFails) {
  CatalogIndex index;
  index.stamp = {1472859, 1797438671020941087, 42};
  // An empty record, and ids holding colons, newlines and digit-colon runs, test that separators
  // inside strings are not mistaken for structure.
  index.providers.push_back({"", 0, 0, {}});
  index.providers.push_back({"a:b\n3:c", 10, 20, {"x", "", "y\n:z"}});
  const std::string text = EncodeCatalogIndex(index);
  auto back = DecodeCatalogIndex(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->stamp, index.stamp);
  ASSERT_EQ(back->providers.size(), 2u);
  EXPECT_EQ(back->providers[1].id, "a:b\n3:c");
  EXPECT_EQ(back->providers[1].offset, 10u);
  EXPECT_EQ(back->providers[1].length, 20u);
  EXPECT_EQ(back->providers[1].model_ids, (std::vector<std::string>{"x", "", "y\n:z"}));

  // Every proper prefix must fail, and so must one extra byte, so the end of the encoding has to
  // be exact.
  for (size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(DecodeCatalogIndex(text.substr(0, n)).has_value()) << n;
  }
  EXPECT_FALSE(DecodeCatalogIndex(text + "x").has_value());
}

}  // namespace
}  // namespace zumi::config
