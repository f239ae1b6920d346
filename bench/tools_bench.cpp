// Search tools: in-process micro benchmarks, and a one-shot driver that the
// timing script runs against GNU grep and find on the same tree.
//
//   tools_bench --tool grep|glob ROOT '{"pattern":...}'   runs one call with
//       ROOT as the work directory and prints the result text;
//   tools_bench [benchmark flags]                         runs the benchmarks
//       (the tree ones when ZUMI_BENCH_TREE names a tree from
//       bench/tools/gen_tree.py).
//
// Goals (bench/tools/run_bench.py prints them side by side): grep at most
// 1.0x the time of `grep -rna` for the same hits, peak memory bounded by the
// largest file plus the hits; glob at most 1.0x the time of `find`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "tools/line_search.h"
#include "tools/search.h"
#include "tools/wildcard.h"
#include "tools/workspace.h"

namespace zumi::tools {
namespace {

std::string SyntheticText(size_t bytes) {
  static const char* kWords[] = {"return", "value",  "buffer", "int",    "error",
                                 "count",  "static", "parser", "client", "ValueError"};
  std::mt19937 rng(3);
  std::string out;
  while (out.size() < bytes) {
    int words = 2 + static_cast<int>(rng() % 8);
    for (int i = 0; i < words; ++i) {
      out += kWords[rng() % 10];
      out += ' ';
    }
    out += '\n';
  }
  return out;
}

void RunLineSearch(benchmark::State& state, const char* pattern) {
  static const std::string text = SyntheticText(8 << 20);
  auto searcher = LineSearcher::Compile(pattern);
  if (searcher.err) {
    state.SkipWithError(searcher.err.message.c_str());
    return;
  }
  for (auto _ : state) {
    size_t pos = 0, start = 0, end = 0, hits = 0;
    while (searcher.value->NextLine(text, pos, start, end)) {
      ++hits;
      pos = end + 1;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LineSearchRareLiteral(benchmark::State& s) { RunLineSearch(s, "zumi_rare_marker"); }
void BM_LineSearchCommonWord(benchmark::State& s) { RunLineSearch(s, "return"); }
void BM_LineSearchClassWithLiteral(benchmark::State& s) { RunLineSearch(s, "[A-Z][a-z]*Error"); }
void BM_LineSearchClassOnly(benchmark::State& s) { RunLineSearch(s, "[A-Z]{3}[0-9]"); }
BENCHMARK(BM_LineSearchRareLiteral);
BENCHMARK(BM_LineSearchCommonWord);
BENCHMARK(BM_LineSearchClassWithLiteral);
BENCHMARK(BM_LineSearchClassOnly);

void BM_CountNewlines(benchmark::State& state) {
  static const std::string text = SyntheticText(8 << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CountNewlines(text.data(), text.data() + text.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountNewlines);

void BM_WildcardMatch(benchmark::State& state) {
  WildcardPattern p("src/*/*.[ch]");
  const char* paths[] = {"src/mod01/file00010.c", "src/mod01/sub3/file00123.py", "README.md",
                         "src/mod02/file00020.h"};
  for (auto _ : state) {
    for (const char* path : paths) benchmark::DoNotOptimize(p.Match(path));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 4));
}
BENCHMARK(BM_WildcardMatch);

const char* Tree() { return std::getenv("ZUMI_BENCH_TREE"); }

void RunGrepTree(benchmark::State& state, const char* pattern) {
  if (Tree() == nullptr) {
    state.SkipWithError("set ZUMI_BENCH_TREE to a tree from bench/tools/gen_tree.py");
    return;
  }
  Workspace ws(Tree(), "");
  for (auto _ : state) {
    auto r = GrepHandler(ws, {{"pattern", pattern}});
    benchmark::DoNotOptimize(r.value.size());
  }
}
void BM_GrepTreeRareLiteral(benchmark::State& s) { RunGrepTree(s, "zumi_rare_marker_42"); }
void BM_GrepTreeCommonWord(benchmark::State& s) { RunGrepTree(s, "return"); }
void BM_GrepTreeClass(benchmark::State& s) { RunGrepTree(s, "[A-Z][a-z]*Error"); }
BENCHMARK(BM_GrepTreeRareLiteral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepTreeCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepTreeClass)->Unit(benchmark::kMillisecond);

void BM_GlobTree(benchmark::State& state) {
  if (Tree() == nullptr) {
    state.SkipWithError("set ZUMI_BENCH_TREE to a tree from bench/tools/gen_tree.py");
    return;
  }
  Workspace ws(Tree(), "");
  for (auto _ : state) {
    auto r = GlobHandler(ws, {{"pattern", "**/*.go"}});
    benchmark::DoNotOptimize(r.value.size());
  }
}
BENCHMARK(BM_GlobTree)->Unit(benchmark::kMillisecond);

int RunTool(const char* tool, const char* root, const char* json) {
  auto args = util::Json::parse(json, nullptr, false);
  if (args.is_discarded()) {
    std::fprintf(stderr, "bad JSON arguments\n");
    return 2;
  }
  Workspace ws(root, "");
  Result<std::string> r;
  const auto start = std::chrono::steady_clock::now();
  if (std::strcmp(tool, "grep") == 0) {
    r = GrepHandler(ws, args);
  } else if (std::strcmp(tool, "glob") == 0) {
    r = GlobHandler(ws, args);
  } else {
    std::fprintf(stderr, "unknown tool %s\n", tool);
    return 2;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The call alone, without process start-up: what the agent pays.
  std::fprintf(stderr, "tool_seconds %.6f\n", std::chrono::duration<double>(took).count());
  if (r.err) {
    std::fprintf(stderr, "%s\n", r.err.message.c_str());
    return 1;
  }
  std::fwrite(r.value.data(), 1, r.value.size(), stdout);
  return 0;
}

}  // namespace
}  // namespace zumi::tools

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--tool") == 0) {
    return zumi::tools::RunTool(argv[2], argv[3], argv[4]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
