// Start-up cost of the model catalog: Load of a cached public catalog of
// about 100 providers and 1.5 MB, beside the bare generic parse of the same
// bytes by the JSON library.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "catalog_fixture.h"
#include "config/catalog.h"
#include "support/temp_dir.h"
#include "util/file.h"
#include "util/json.h"
#include "util/log.h"

namespace {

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
