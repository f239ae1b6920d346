/*
 * Tests the provider catalog, which takes the cache first, then a download, and fills every
 * missing provider from the built-ins. A download is saved byte for byte and privately, and only
 * when it parses. ParseCatalog rejects any member of the wrong kind and reports syntax errors with
 * a fixed wording. It also keeps the document's model order, drops null entries and resolves limit
 * aliases. GetModelContextLimit finds a model across providers and falls back to a default.
 */
#include "config/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/loopback.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zumi::config {
namespace {

using testing::CatalogEndpoint;
using testing::ClosedEndpoint;
using testing::LogCapture;
using testing::RawEndpoint;
using testing::TempDir;

// One provider whose id is a built-in one, with one model, so the cached record can be told apart
// from the built-in.
const char kOpenAIOnly[] =
    R"j({"openai": {"id": "openai", "name": "OpenAI (cached)", "env": ["OPENAI_API_KEY"],
        "api": "https://example.test/v1",
        "models": {"o9": {"id": "o9", "name": "O9", "limit": {"context": 64000}}}}})j";

// Collects keys in the map's iteration order; kBuiltinIds is sorted to match that order.
std::vector<std::string> Ids(const ProviderMap& raw) {
  std::vector<std::string> out;
  for (const auto& [id, p] : raw) out.push_back(id);
  return out;
}

const std::vector<std::string> kBuiltinIds = {"anthropic", "google", "openai", "opencode"};

// log_ captures log lines for the whole test, so later checks can compare counts and the last
// line.
class CatalogTest : public ::testing::Test {
 protected:
  std::string CacheDir() const { return dir_.Join("home/cache"); }
  std::string CacheFile() const { return dir_.Join("home/cache/catalog.json"); }
  bool CacheExists() const { return std::filesystem::exists(CacheFile()); }

  TempDir dir_;
  LogCapture log_;
};

TEST_F(CatalogTest, NoCacheNoNetworkGivesTheBuiltins) {
  Catalog catalog(CacheDir());
  const std::string endpoint = ClosedEndpoint();
  // A failed fetch is logged, not returned, and the built-ins alone make the catalog.
  EXPECT_FALSE(catalog.Load(endpoint));
  EXPECT_EQ(Ids(catalog.raw()), kBuiltinIds);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The line starts with the request's address, which is the endpoint with "/api.json" appended.
  EXPECT_EQ(lines[0].rfind("[Catalog] fetch failed: Get \"" + endpoint + "/api.json\": ", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find(", using builtins"), std::string::npos);
  // Nothing fetched means nothing cached: the cache file is not created.
  EXPECT_FALSE(CacheExists());

  auto opencode = catalog.FindProvider("opencode");
  ASSERT_NE(opencode, nullptr);
  EXPECT_EQ(opencode->api, settings::kOpencodeAPIBase);
  EXPECT_TRUE(opencode->env.empty());
  const CatalogModel& free = opencode->models.at("deepseek-v4-flash-free");
  EXPECT_EQ(free.name, "DeepSeek v4 Flash (Free)");
  EXPECT_TRUE(free.reasoning && free.attachment && free.tool_call && free.temperature);
  // The built-in limit record is present here and gives 8192 for output_max.
  EXPECT_EQ(free.limit->output_max, 8192);
  EXPECT_EQ(catalog.FindProvider("google")->api, settings::kGoogleAPIBase);
}

TEST_F(CatalogTest, CacheIsUsedWithoutNetworkAndBuiltinsFillTheGaps) {
  // The server would answer, but a usable cache means it is never asked (zero requests).
  CatalogEndpoint server(200, "{}");
  std::filesystem::create_directories(CacheDir());
  dir_.WriteFile("home/cache/catalog.json", kOpenAIOnly);

  Catalog catalog(CacheDir());
  EXPECT_FALSE(catalog.Load(server.url()));
  EXPECT_EQ(server.requests(), 0);
  // The cache holds only openai; the other three come from the built-ins, making 4.
  EXPECT_EQ(Ids(catalog.raw()), kBuiltinIds);
  const auto& openai = *catalog.FindProvider("openai");
  EXPECT_EQ(openai.name, "OpenAI (cached)");
  // A cached provider replaces the built-in record whole; no built-in models are added to it.
  EXPECT_EQ(openai.models.size(), 1u) << "built-in models are not merged into a cached provider";
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"[Catalog] loaded 4 providers from cache"});
}

TEST_F(CatalogTest, DownloadIsCachedByteForByteAndReadNextTime) {
  // Trailing whitespace checks that the raw body is stored, not a re-encoding of it.
  const std::string body = std::string(kOpenAIOnly) + "\n  ";
  {
    CatalogEndpoint server(200, body);
    Catalog catalog(CacheDir());
    EXPECT_FALSE(catalog.Load(server.url()));
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(catalog.FindProvider("openai")->name, "OpenAI (cached)");
    EXPECT_EQ(Ids(catalog.raw()), kBuiltinIds);
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"[Catalog] loaded 4 providers from network"});
  }
  EXPECT_EQ(dir_.ReadFile("home/cache/catalog.json"), body);
  struct stat st {};
  ASSERT_EQ(::stat(CacheFile().c_str(), &st), 0);
  // 0022 masks the group and other write bits; both must be clear.
  EXPECT_EQ(st.st_mode & 0022, 0) << "not writable by others";

  Catalog next(CacheDir());
  // The second start reads the cache, so the closed endpoint is never needed.
  EXPECT_FALSE(next.Load(ClosedEndpoint()));
  EXPECT_EQ(next.FindProvider("openai")->models.count("o9"), 1u);
  EXPECT_EQ(log_.Lines().back(), "[Catalog] loaded 4 providers from cache");
}

TEST_F(CatalogTest, BrokenCacheFallsBackToTheDownload) {
  std::filesystem::create_directories(CacheDir());
  // "env" must be a list, so this cache fails to parse; the download is used instead and
  // overwrites it.
  dir_.WriteFile("home/cache/catalog.json", R"({"openai": {"env": "OPENAI_API_KEY"}})");
  CatalogEndpoint server(200, kOpenAIOnly);
  Catalog catalog(CacheDir());
  EXPECT_FALSE(catalog.Load(server.url()));
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(dir_.ReadFile("home/cache/catalog.json"), kOpenAIOnly);
}

// A download that arrives but cannot be used: the error is returned, the
// built-ins still make a usable catalog, and nothing is cached.
TEST_F(CatalogTest, UnusableDownloads) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* content_type;
    const char* want;
  };
  // A 502 body is still parsed, so its HTML fails on '<'. A quoted "128k" context and a top-level
  // array are wrong kinds, and an empty body ends early.
  const Case cases[] = {
      {"error page", 502, "<!DOCTYPE html><html>Bad gateway</html>", "text/html",
       "parsing catalog: invalid character '<' looking for beginning of value"},
      {"wrong kind", 200, R"({"openai": {"models": {"gpt-4o": {"limit": {"context": "128k"}}}}})",
       "application/json",
       "parsing catalog: provider \"openai\", model \"gpt-4o\": \"limit.context\" must be an "
       "integer, not string"},
      {"not an object", 200, "[1]", "application/json",
       "parsing catalog: the catalog must be an object, not array"},
      {"empty body", 200, "", "application/json", "parsing catalog: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    CatalogEndpoint server(c.status, c.body, c.content_type);
    Catalog catalog(CacheDir());
    // Unlike a failed fetch, a download that arrives but does not parse is returned as an error.
    Error err = catalog.Load(server.url());
    EXPECT_EQ(err.message, c.want) << c.name;
    EXPECT_EQ(Ids(catalog.raw()), kBuiltinIds) << c.name;
    EXPECT_FALSE(CacheExists()) << c.name;
  }
}

TEST_F(CatalogTest, BodyCutShortIsAReadingError) {
  // The header promises 5000 bytes and far fewer follow, so reading fails before any parsing.
  RawEndpoint server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
      "5000\r\n\r\n{\"openai\":");
  Catalog catalog(CacheDir());
  Error err = catalog.Load(server.url());
  EXPECT_EQ(err.message.rfind("reading response: ", 0), 0u) << err.message;
  EXPECT_EQ(Ids(catalog.raw()), kBuiltinIds);
  EXPECT_FALSE(CacheExists());
}

TEST_F(CatalogTest, NullDocumentIsAnEmptyCatalog) {
  {
    // "null" is a valid empty catalog: it is cached as is, and the built-ins still fill all four
    // ids.
    CatalogEndpoint server(200, "null");
    Catalog catalog(CacheDir());
    EXPECT_FALSE(catalog.Load(server.url()));
    EXPECT_EQ(Ids(catalog.raw()), kBuiltinIds);
  }
  EXPECT_EQ(dir_.ReadFile("home/cache/catalog.json"), "null");
  Catalog again(CacheDir());
  EXPECT_FALSE(again.Load(ClosedEndpoint()));
  EXPECT_EQ(Ids(again.raw()), kBuiltinIds);
  EXPECT_EQ(log_.Lines().back(), "[Catalog] loaded 4 providers from cache");
}

TEST(ParseCatalog, WrongKindAnywhereFailsTheDocument) {
  // Each document has one member of the wrong kind. 1.5 and 1e3 are not integers,
  // 99999999999999999999 is out of the integer range, and a string or array stands where an object
  // or list is needed.
  const char* docs[] = {
      R"({"p": 5})",
      R"({"p": {"id": 1}})",
      R"({"p": {"env": "KEY"}})",
      R"({"p": {"env": ["A", 1]}})",
      R"({"p": {"models": []}})",
      R"({"p": {"models": {"m": "x"}}})",
      R"({"p": {"models": {"m": {"attachment": "yes"}}}})",
      R"({"p": {"models": {"m": {"tool_call": 1}}}})",
      R"({"p": {"models": {"m": {"limit": {"context": 1.5}}}}})",
      R"({"p": {"models": {"m": {"limit": {"output_max": 1e3}}}}})",
      R"({"p": {"models": {"m": {"limit": {"output": "8k"}}}}})",
      R"({"p": {"models": {"m": {"limit": {"context": 99999999999999999999}}}}})",
      R"({"p": {"models": {"m": {"limit": []}}}})",
      R"({"p": {"models": {"m": {"cost": 3}}}})",
      R"({"p": {"models": {"m": {"modalities": {"input": "text"}}}}})",
      R"({"p": {"models": {"m": {"reasoning_options": {"type": "effort"}}}}})",
      R"({"p": {"models": {"m": {"reasoning_options": [{"values": "low"}]}}}})",
      R"({"p": {"models": {"m": {"variants": ["fast"]}}}})",
      R"({"p": {"models": {"m": {"release_date": 2024}}}})",
  };
  // The error is truthy when set; any one bad member fails the whole document.
  for (const char* doc : docs) EXPECT_TRUE(ParseCatalog(doc).err) << doc;
}

TEST(ParseCatalog, ReadsTheRecords) {
  // "future" is unknown and skipped whatever its shape. "gone" and "dropped" are null, so the
  // model and the provider they name are left out.
  auto parsed = ParseCatalog(R"({
    "p": {"id": "p-doc", "name": "P", "api": "https://p/v1", "npm": "@p/sdk", "doc": "https://p/doc",
          "env": ["P_KEY"], "future": {"nested": [1, {"x": null}]},
          "models": {
            "m": {"id": "m-id", "name": "M", "description": "desc", "family": "fam",
                  "attachment": true, "reasoning": true, "tool_call": false, "temperature": true,
                  "interleaved": {"field": "reasoning_content"}, "structured_output": true,
                  "modalities": {"input": ["text", "image"], "output": ["text"]},
                  "cost": {"input": 1.25, "output": "free", "cache_read": 0.1},
                  "limit": {"context": 400000, "output": 128000, "input": 272000},
                  "release_date": "2025-08-07", "knowledge": "2024-09", "open_weights": true,
                  "reasoning_options": [{"type": "effort", "values": ["low", "high"]}],
                  "variants": {"fast": {"temperature": 0.1}, "odd": 3},
                  "status": "beta"},
            "both": {"limit": {"output_max": 10, "output": 20, "input_max": 0, "input": 30}},
            "nulls": {"id": null, "attachment": null, "limit": null, "cost": null, "variants": null},
            "gone": null
          }},
    "dropped": null
  })");
  ASSERT_FALSE(parsed.err) << parsed.err.message;
  ASSERT_EQ(Ids(parsed.value), std::vector<std::string>{"p"});
  // The map holds shared pointers to provider records, hence the dereference.
  const CatalogProvider& p = *parsed.value.at("p");
  EXPECT_EQ(p.id, "p-doc");
  EXPECT_EQ(p.npm, "@p/sdk");
  EXPECT_EQ(p.env, std::vector<std::string>{"P_KEY"});
  ASSERT_EQ(p.models.size(), 3u);

  const CatalogModel& m = p.models.at("m");
  EXPECT_EQ(m.id, "m-id");
  EXPECT_EQ(m.description, "desc");
  EXPECT_TRUE(m.attachment && m.reasoning && !m.tool_call && m.temperature);
  EXPECT_EQ(m.interleaved, util::Json::parse(R"({"field": "reasoning_content"})"));
  EXPECT_TRUE(m.structured_output && m.open_weights);
  EXPECT_EQ(m.modalities->input, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(m.cost->input, 1.25);
  // Cost members accept a string as well as a number.
  EXPECT_EQ(m.cost->output, "free");
  // The public catalog's "output" and "input" stand in for the _max members.
  EXPECT_EQ(m.limit->context, 400000);
  EXPECT_EQ(m.limit->output_max, 128000);
  EXPECT_EQ(m.limit->input_max, 272000);
  EXPECT_EQ(m.release_date, "2025-08-07");
  ASSERT_EQ(m.reasoning_options.size(), 1u);
  EXPECT_EQ(m.reasoning_options[0].values, (std::vector<std::string>{"low", "high"}));
  ASSERT_TRUE(m.variants);
  // Variant values stay as raw JSON, even a bare number.
  EXPECT_EQ(m.variants->at("odd"), 3);

  const CatalogModel& both = p.models.at("both");
  EXPECT_EQ(both.limit->output_max, 10) << "output_max wins over output";
  // An explicit input_max of 0 still beats "input": 30, so presence decides, not value.
  EXPECT_EQ(both.limit->input_max, 0) << "input_max wins over input, even when 0";

  const CatalogModel& nulls = p.models.at("nulls");
  // A null limit, cost or variants leaves the optional member empty rather than default-filled.
  EXPECT_FALSE(nulls.limit);
  EXPECT_FALSE(nulls.cost);
  EXPECT_FALSE(nulls.variants);
}

// A provider's default model is its first one the document lists, so the
// document's order is kept beside the map; a model given again keeps its
// place, one given as null leaves the order.
TEST(ParseCatalog, KeepsTheModelsInTheDocumentsOrder) {
  // "zeta" is given again and keeps its first place but takes the later record (Z2); "alfa" given
  // as null leaves both the order and the map.
  auto parsed = ParseCatalog(R"({"p":{"models":{
      "zeta":{"name":"Z"}, "alfa":{}, "mu":{}, "zeta":{"name":"Z2"}, "alfa":null}}})");
  ASSERT_FALSE(parsed.err) << parsed.err.message;
  const CatalogProvider& p = *parsed.value.at("p");
  EXPECT_EQ(p.model_order, (std::vector<std::string>{"zeta", "mu"}));
  EXPECT_EQ(p.models.size(), 2u);
  EXPECT_EQ(p.models.at("zeta").name, "Z2");

  const auto builtins = BuildBuiltinCatalog();
  // Built-in providers carry a model order too, so they have a first model.
  EXPECT_EQ(builtins.at("openai").model_order, (std::vector<std::string>{"gpt-4o", "gpt-4o-mini"}));
}

TEST(ParseCatalog, Syntax) {
  struct Case {
    const char* text;
    const char* want;  // "" for success
  };
  // 1e999 inside an unknown member is only skipped, so it passes; inside "interleaved", which is
  // kept as JSON, it must be converted and fails. 1e-999 underflows and is accepted.
  const Case cases[] = {
      {R"({"p": {"name": "a\"b\\c\/d\u00e9\ud83d\ude00\n"}})", ""},
      {R"({"p": {"name": "lone \ud800 half"}})", ""},
      {"{}", ""},
      {" \n\t{ } ", ""},
      {R"({"p": {"models": {"m": {"cost": {"input": -1.5e-3, "output": 12345678901234567890}}}}})",
       ""},
      {R"({"p": {"future": [true, false, null, 0, -0, 1E+2, "x", {}, []]}})", ""},
      {R"({"p": {}} {})", "invalid character '{' after top-level value"},
      {R"({"p": {},})", "invalid character '}' looking for beginning of object key string"},
      {R"({"p": {"future": [1,]}})", "invalid character ']' looking for beginning of value"},
      {R"({"p": {"future": [1 2]}})", "invalid character '2' after array element"},
      {R"({"p" {}})", "invalid character '{' after object key"},
      {R"({"p": {"future": 01}})", "invalid character '1' after object key:value pair"},
      {R"({"p": {"future": 1.}})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"p": {"future": tru}})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"p": {"name": "a\qb"}})", "invalid character 'q' in string escape code"},
      {"{\"p\": {\"name\": \"a\tb\"}}", "invalid character '\\x09' in string literal"},
      {R"({"p": {"name": "abc)", "unexpected end of JSON input"},
      {R"({"p": {"future": 1e999}})", ""},  // passed over, never converted
      {R"({"p": {"models": {"m": {"interleaved": 1e999}}}})", "number 1e999 is out of range"},
      {R"({"p": {"models": {"m": {"interleaved": [1e-999]}}}})", ""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCatalog(c.text);
    EXPECT_EQ(parsed.err.message, c.want) << c.text;
  }
  auto named = ParseCatalog(R"({"p": {"name": "a\"b\\c\/d\u00e9\ud83d\ude00\n"}})");
  // Escapes decode to UTF-8: the surrogate pair becomes one four-byte character.
  EXPECT_EQ(named.value.at("p")->name, "a\"b\\c/d\xc3\xa9\xf0\x9f\x98\x80\n");
  auto lone = ParseCatalog(R"({"p": {"name": "lone \ud800 half"}})");
  // A lone high surrogate decodes to U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(lone.value.at("p")->name, "lone \xef\xbf\xbd half");
}

TEST(Catalog, ContextLimits) {
  // An empty cache directory; MergeBuiltins fills the catalog without any Load.
  Catalog catalog("");
  catalog.MergeBuiltins();
  auto extra = std::make_shared<CatalogProvider>();
  extra->models["no-limit"] = CatalogModel{};
  CatalogModel zero;
  zero.limit = LimitRaw{0, 100, 0};
  extra->models["zero-context"] = zero;
  ProviderMap raw = catalog.raw();
  raw["extra"] = extra;
  // SetRaw replaces the whole map, so "extra" sits beside the built-ins.
  catalog.SetRaw(raw);

  struct Case {
    const char* model;
    const char* provider;
    int64_t want;
  };
  // A provider hint that does not offer the model (google for gpt-4o) or is unknown (nope) still
  // finds the model elsewhere. An unknown model, a model with no limit, and a limit record of
  // zeros all get 128000.
  const Case cases[] = {
      {"gemini-2.5-pro", "google", 1000000},
      {"gpt-4o", "", 128000},
      {"deepseek-v4-flash-free", "", 200000},
      {"claude-haiku-3", "anthropic", 200000},
      {"gpt-4o", "google", 128000},
      {"nobody-has-this", "", 128000},
      {"gpt-4o", "nope", 128000},
      {"no-limit", "", 128000},
      {"zero-context", "extra", 128000},
  };
  for (const auto& c : cases) {
    // The third argument is "high" in every case, and none of the expected values depend on it.
    EXPECT_EQ(catalog.GetModelContextLimit(c.model, c.provider, "high"), c.want)
        << c.model << "@" << c.provider;
  }
}

TEST(Catalog, BuiltinsAreFreshRecords) {
  // Each call returns a new map of provider values, so clearing a's models must leave b's two
  // intact.
  auto a = BuildBuiltinCatalog();
  a["openai"].models.clear();
  auto b = BuildBuiltinCatalog();
  EXPECT_EQ(b["openai"].models.size(), 2u);
  EXPECT_EQ(b["anthropic"].env, std::vector<std::string>{"ANTHROPIC_API_KEY"});
  // Every built-in record's id equals its key.
  for (const auto& [id, p] : b) EXPECT_EQ(p.id, id);
}

}  // namespace
}  // namespace zumi::config
