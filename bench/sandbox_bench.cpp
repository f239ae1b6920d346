// What the sandbox costs a command the model starts.
//
//   sandbox_bench                  Google Benchmark figures: the parent's set-up
//                                  of the default policy (ruleset + filter), a
//                                  `bash -c true` unconfined and confined, and a
//                                  whole engine run whose model calls `bash true`
//                                  once, unconfined and confined.
//   sandbox_bench --run confined|unconfined
//                                  one whole run in a fresh process (home,
//                                  database, catalog, scripted model on
//                                  loopback, the run, close), for pairing the
//                                  two modes as whole processes with an
//                                  outside timer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <string>

#include "app/startup.h"
#include "sandbox/confinement.h"
#include "sandbox/policy.h"
#include "sandbox/support.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "tools/shell.h"
#include "util/file.h"

namespace {

using namespace zumi;

sandbox::Policy DefaultPolicyHere(const std::string& work) {
  return sandbox::DefaultPolicy(work, util::UserHomeDir(), "", {});
}

void BM_PrepareDefaultPolicy(benchmark::State& state) {
  testing::TempDir work;
  const sandbox::Policy policy = DefaultPolicyHere(work.path());
  const sandbox::Support support = sandbox::Probe();
  if (!support.Available()) return state.SkipWithError("no Landlock");
  for (auto _ : state) {
    auto prepared = sandbox::Confinement::Prepare(policy, support);
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(BM_PrepareDefaultPolicy)->Unit(benchmark::kMicrosecond);

void BM_BashTrue(benchmark::State& state) {
  testing::TempDir work;
  const sandbox::Policy policy = DefaultPolicyHere(work.path());
  const bool confined = state.range(0) != 0;
  for (auto _ : state) {
    auto run = tools::RunCommand("true", work.path(), std::chrono::seconds(30), {},
                                 confined ? &policy : nullptr);
    if (!run.failure.empty() || run.refused) state.SkipWithError("bash true failed");
  }
  state.SetLabel(confined ? "confined" : "unconfined");
}
BENCHMARK(BM_BashTrue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A home with a catalog whose "opencode" is the scripted server, and a work
// folder, outside the temp folder as a real home is (a hidden folder inside
// /tmp would make the ruleset grant each of its entries one by one); each run
// stores a session there.
class RunFixture {
 public:
  RunFixture() {
    dir_.WriteFile("home/cache/catalog.json",
                   R"({"opencode":{"id":"opencode","name":"OpenCode","api":")" + server_.BaseUrl() +
                       R"(/v1","env":[],"models":{"m":{"id":"m","name":"M","tool_call":true,)"
                       R"("limit":{"context":200000,"output":8192}}}}})");
    dir_.WriteFile("work/README.md", "x\n");
    app::StartupOptions options;
    options.home = dir_.Join("home");
    options.catalog_endpoint = server_.BaseUrl();
    options.work_dir = dir_.Join("work");
    opened_ = std::move(app::Startup::Open(std::move(options)).value);
  }

  // One run whose model calls `bash true` and then answers. False when it
  // did not complete.
  bool Run(bool confined) {
    server_.Enqueue(testing::ChatToolCallReply("c1", "bash", R"({"command":"true"})"));
    server_.Enqueue(testing::ChatTextReply({"listo"}));
    auto session = opened_->store().Create("zumi-cli", session::ModelRef{"m", "", ""}, "");
    opened_->store().AddMessage(session->id, "user", "ejecuta true");
    agent::RunRequest request = opened_->NewRunRequest(session->id, {"m", "", ""});
    if (!confined) request.sandbox.reset();
    agent::Agent agent;
    agent.id = "zumi-cli";
    agent.name = "ZUMI CLI";
    Quiet quiet;
    auto result = agent.Run(request, quiet);
    return result.status == agent::RunStatus::kCompleted && result.tool_calls.size() == 1 &&
           !result.tool_calls[0].failed;
  }

 private:
  struct Quiet : agent::RunObserver {
    void OnEvent(const agent::RunEvent&) override {}
  };
  testing::TempDir dir_{"/var/tmp"};
  testing::ScriptedServer server_;
  std::unique_ptr<app::Startup> opened_;
};

void BM_ModelRunsBashTrue(benchmark::State& state) {
  const bool confined = state.range(0) != 0;
  RunFixture fixture;
  for (auto _ : state) {
    if (!fixture.Run(confined)) state.SkipWithError("the run did not complete");
  }
  state.SetLabel(confined ? "confined" : "unconfined");
}
BENCHMARK(BM_ModelRunsBashTrue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--run") == 0) {
    RunFixture fixture;
    return fixture.Run(std::strcmp(argv[2], "confined") == 0) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
