// Start-up cost of the model catalog: Load of a cached public catalog of
// about 100 providers and 1.5 MB, beside the bare generic parse of the same
// bytes by the JSON library.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "config/catalog.h"
#include "support/temp_dir.h"
#include "util/file.h"
#include "util/json.h"
#include "util/log.h"

namespace {

using zumi::util::OrderedJson;

// A catalog shaped like the public one: ~100 providers, ~33 models each,
// with the members that catalog carries (most of them passed over on load).
std::string MakeCatalog() {
  uint64_t seed = 42;
  auto next = [&seed](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  const char* families[] = {"gpt",  "claude",   "gemini",  "llama",
                            "qwen", "deepseek", "mistral", "glm"};
  const int64_t contexts[] = {32768, 128000, 200000, 262144, 1000000};
  OrderedJson doc = OrderedJson::object();
  for (int p = 0; p < 100; ++p) {
    const std::string pid = "provider-" + std::to_string(p);
    OrderedJson provider = OrderedJson::object();
    provider["id"] = pid;
    provider["env"] = {"PROVIDER_" + std::to_string(p) + "_API_KEY"};
    provider["npm"] = "@ai-sdk/openai-compatible";
    provider["api"] = "https://api." + pid + ".example.com/v1";
    provider["name"] = "Provider " + std::to_string(p);
    provider["doc"] = "https://docs." + pid + ".example.com/models";
    OrderedJson models = OrderedJson::object();
    for (int m = 0; m < 33; ++m) {
      const std::string family = families[next(8)];
      const std::string mid = family + "-" + std::to_string(m) + "." + std::to_string(next(9)) +
                              "-" + std::to_string(8 * (1 + next(50))) + "b-instruct";
      OrderedJson model = OrderedJson::object();
      model["id"] = mid;
      model["name"] = family + " " + std::to_string(m) + " Instruct";
      model["family"] = family;
      model["attachment"] = next(2) == 0;
      model["reasoning"] = next(2) == 0;
      model["tool_call"] = true;
      model["temperature"] = true;
      model["knowledge"] = "2024-" + std::to_string(1 + next(12));
      model["release_date"] = "2025-0" + std::to_string(1 + next(9)) + "-15";
      model["last_updated"] = "2025-06-01";
      model["modalities"] = {{"input", {"text", "image"}}, {"output", {"text"}}};
      model["open_weights"] = next(3) == 0;
      model["cost"] = {{"input", static_cast<double>(next(10000)) / 1000},
                       {"output", static_cast<double>(next(30000)) / 1000},
                       {"cache_read", 0.1}};
      model["limit"] = {{"context", contexts[next(5)]}, {"output", 32768}};
      if (next(5) == 0) model["interleaved"] = {{"field", "reasoning_content"}};
      models[mid] = std::move(model);
    }
    provider["models"] = std::move(models);
    doc[pid] = std::move(provider);
  }
  return zumi::util::EncodeJson(doc);
}

struct Fixture {
  zumi::testing::TempDir dir;
  std::string bytes;
  Fixture() {
    bytes = MakeCatalog();
    (void)zumi::util::WriteFile(dir.Join("catalog.json"), bytes, 0644);
    zumi::util::SetLogSink([](std::string_view) {});
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_CatalogLoadFromCache(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    zumi::config::Catalog catalog(f.dir.path());
    auto err = catalog.Load("http://127.0.0.1:1");
    if (err || catalog.raw().size() != 104) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(catalog.raw().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
  state.counters["bytes"] = static_cast<double>(f.bytes.size());
}
BENCHMARK(BM_CatalogLoadFromCache)->Unit(benchmark::kMillisecond);

void BM_ParseCatalogOnly(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    auto parsed = zumi::config::ParseCatalog(f.bytes);
    benchmark::DoNotOptimize(parsed.value.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_ParseCatalogOnly)->Unit(benchmark::kMillisecond);

// The reference: the JSON library's generic parse of the same bytes.
void BM_NlohmannParse(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(f.bytes);
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
