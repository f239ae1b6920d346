// One home under many writers (tests/e2e/store_stress.h) at full size: two
// `zumi serve` and six one-shot runs of 500 tool results each, 20 rounds,
// once from the home folder itself and once from another folder. Prints
// every round and every problem; exits 1 when any round lost a write or
// failed the integrity check.
//
//   build-bench/store_stress [--binary PATH] [--rounds N] [--one-shot N]
//       [--server-runs N] [--tool-results N] [--only home|elsewhere] [--seed N]
#include "e2e/store_stress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "support/temp_dir.h"

namespace {

using zumi::e2e::RoundResult;

int Usage() {
  std::fprintf(stderr,
               "usage: store_stress [--binary PATH] [--rounds N] [--one-shot N] "
               "[--server-runs N] [--tool-results N] [--only home|elsewhere] [--seed N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zumi::e2e::StressSetup setup;
  setup.binary = ZUMI_BINARY;
  setup.seed = std::random_device{}();
  zumi::e2e::StressSize size;
  size.rounds = 20;
  size.one_shot_runs = 6;
  size.server_runs = 2;
  size.tool_results = 500;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (arg == "--binary") {
      setup.binary = value;
    } else if (arg == "--rounds") {
      size.rounds = std::atoi(value);
    } else if (arg == "--one-shot") {
      size.one_shot_runs = std::atoi(value);
    } else if (arg == "--server-runs") {
      size.server_runs = std::atoi(value);
    } else if (arg == "--tool-results") {
      size.tool_results = std::atoi(value);
    } else if (arg == "--only") {
      only = value;
    } else if (arg == "--seed") {
      setup.seed = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else {
      return Usage();
    }
  }
  std::printf(
      "binary %s, seed %u, %d rounds of %d one-shot runs and 2x%d server runs, %d tool "
      "results each\n",
      setup.binary.c_str(), setup.seed, size.rounds, size.one_shot_runs, size.server_runs,
      size.tool_results);
  int bad_rounds = 0;
  for (const bool home : {true, false}) {
    if (!only.empty() && only != (home ? "home" : "elsewhere")) continue;
    std::printf("%s\n", home ? "work folder: the home folder" : "work folder: another folder");
    zumi::testing::TempDir dir;
    setup.root = dir.path();
    setup.work_in_home = home;
    int intact = 0;
    const auto rounds = RunStoreStress(setup, size, [&](const RoundResult& r) {
      std::printf("  %s\n", zumi::e2e::Describe(r).c_str());
      for (const auto& problem : r.problems) std::printf("    %s\n", problem.c_str());
      std::fflush(stdout);
      if (r.integrity == "ok" && r.problems.empty()) ++intact;
    });
    std::printf("  %d of %zu rounds intact\n", intact, rounds.size());
    bad_rounds += static_cast<int>(rounds.size()) - intact;
  }
  return bad_rounds == 0 ? 0 : 1;
}
