// One home under many writers (store_stress.h), at a size CI affords: from
// the home folder itself, where code search walks past the database's own
// files, and from another folder.
#include "e2e/store_stress.h"

#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "support/temp_dir.h"

namespace zumi::e2e {
namespace {

void ExpectEveryRoundIntact(bool work_in_home) {
  testing::TempDir dir;
  StressSetup setup;
  setup.binary = ZUMI_BINARY;
  setup.root = dir.path();
  setup.work_in_home = work_in_home;
  setup.seed = std::random_device{}();
  StressSize size;  // 3 rounds: 6 one-shot and 4 server runs of 300 tool results
#if defined(__SANITIZE_ADDRESS__)
  // Every process runs several times slower under the sanitizers (a case
  // took four minutes at the size above): under a third of the load.
  size.one_shot_runs = 4;
  size.server_runs = 1;
  size.tool_results = 150;
#endif
  const auto rounds = RunStoreStress(setup, size, [](const RoundResult& round) {
    std::cout << "  " << Describe(round) << std::endl;
  });
  ASSERT_EQ(rounds.size(), static_cast<size_t>(size.rounds));
  for (const auto& round : rounds) {
    SCOPED_TRACE(Describe(round) + ", seed " + std::to_string(setup.seed));
    EXPECT_EQ(round.integrity, "ok");
    for (const auto& problem : round.problems) ADD_FAILURE() << problem;
    EXPECT_GT(round.one_shot_completed, 0);
  }
}

TEST(StoreStress, WorkFolderIsTheHome) { ExpectEveryRoundIntact(true); }

TEST(StoreStress, WorkFolderElsewhere) { ExpectEveryRoundIntact(false); }

}  // namespace
}  // namespace zumi::e2e
