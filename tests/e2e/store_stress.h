// One home folder under many writers, the load that once corrupted the
// database: two `zumi serve` and several one-shot runs of the built binary at
// once, each storing hundreds of tool results (bash, read, code_rag, glob,
// grep) that a scripted model on loopback asks for, some of them killed
// (SIGKILL) at random moments. After every round, with every process gone,
// the database must pass "PRAGMA integrity_check" and hold every write that
// was acknowledged so far: all the rows of each one-shot run that exited 0,
// each session a server answered 2xx for, the message of each prompt it
// accepted, and all the rows of each server run it reported complete.
//
// The end-to-end test runs it at a size for CI; bench/store_stress.cpp at
// full size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zumi::e2e {

struct StressSize {
  int rounds = 3;
  int one_shot_runs = 6;      // started at random moments of each round
  int server_runs = 2;        // one after the other on each of the two servers, per round
  int tool_results = 300;     // asked for by the model in every run
  int kill_one_shot_in = 3;   // one in this many one-shot runs is killed; 0: none
  bool kill_a_server = true;  // in every other round a server is killed during its run
};

struct StressSetup {
  std::string binary;         // the zumi executable
  std::string root;           // an empty folder: the home and the work folder go in it
  bool work_in_home = false;  // the runs start in the home folder itself
  uint32_t seed = 0;          // chooses the runs to kill and the moments
};

struct RoundResult {
  int round = 0;
  std::string integrity;  // "ok", or SQLite's report
  int one_shot_completed = 0;
  int one_shot_killed = 0;
  int server_runs_completed = 0;
  bool server_killed = false;
  int64_t rows_checked = 0;           // acknowledged rows found, all rounds so far
  std::vector<std::string> problems;  // lost writes, failed runs, database errors logged
  double seconds = 0;
};

// Runs the rounds one after the other on one home; `progress` hears each
// round's result as soon as it is known.
std::vector<RoundResult> RunStoreStress(
    const StressSetup& setup, const StressSize& size,
    const std::function<void(const RoundResult&)>& progress = {});

// One line: the round, its integrity, what ran, what was checked, the time.
std::string Describe(const RoundResult& round);

}  // namespace zumi::e2e
