// What the engine adds per streamed fragment beyond the bus: a run that
// streams 100,000 text fragments from an in-process client to one reading
// subscriber, against publishing the same number of events on the bus alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "agent/agent.h"
#include "config/catalog.h"
#include "db/database.h"
#include "session/store.h"
#include "support/temp_dir.h"
#include "tools/registry.h"
#include "tools/workspace.h"

namespace {

using namespace zumi;

constexpr int kFragments = 100000;

// Streams kFragments short text chunks as fast as the reader takes them.
class StreamingClient : public llm::Client {
 public:
  // Joins every producer thread before the vector is destroyed, so no joinable std::thread is left
  // behind when the client goes out of scope at the end of a round.
  ~StreamingClient() override {
    for (auto& t : threads_) t.join();
  }
  // Each call makes a fresh queue and a new producer thread that sends kFragments chunks and then
  // closes the queue, which marks the end of the stream.
  Result<std::shared_ptr<llm::ChunkQueue>> CallWithToolsContext(const util::Context&,
                                                                const llm::ModelCall&) override {
    auto queue = std::make_shared<llm::ChunkQueue>(llm::kChunkQueueSize);
    // The thread captures only the shared queue, so it keeps the queue alive on its own and never
    // touches the client.
    threads_.emplace_back([queue] {
      for (int i = 0; i < kFragments; ++i) queue->Send(llm::LLMChunk::Text("tok "));
      queue->Close();
    });
    return {queue, {}};
  }

 private:
  std::vector<std::thread> threads_;
};

// A subscriber that drains its queue on its own thread.
struct Reader {
  explicit Reader(bus::EventBus& bus) : bus(bus), sub(bus.Subscribe()) {
    // Polls with a 5 ms timeout so the stop flag is seen within about 5 ms, then drains with
    // TryPop, so events already queued when stop is set are still counted.
    thread = std::thread([this] {
      while (!stop) {
        if (sub.events->PopFor(std::chrono::milliseconds(5))) ++received;
      }
      while (sub.events->TryPop()) ++received;
    });
  }
  // Stops and joins the thread before unsubscribing, so the thread is finished with sub.events
  // first.
  ~Reader() {
    stop = true;
    thread.join();
    bus.Unsubscribe(sub.id);
  }
  bus::EventBus& bus;
  bus::EventBus::Subscription sub;
  // Atomic because the benchmark thread sets stop and the reader thread reads it.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> received{0};
  std::thread thread;
};

// Both the bus and the reader are built inside the timed loop. The reader's destructor, which
// waits out the final drain, is timed too.
void BM_BusAlone(benchmark::State& state) {
  const util::Json data = {{"sessionId", "ses_0123456789abcdef01234567"}, {"delta", "tok "}};
  for (auto _ : state) {
    bus::EventBus bus;
    Reader reader(bus);
    for (int i = 0; i < kFragments; ++i) bus.Publish("session_next_text_delta", data);
  }
  // Rate plus invert turns the fragment total into time per fragment: 5 rounds of 100,000 taking 1
  // s in all give 2 µs.
  state.counters["ns_per_fragment"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFragments,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Real time, because the reading happens on other threads.
BENCHMARK(BM_BusAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_EngineRun(benchmark::State& state) {
  testing::TempDir dir;
  auto database = db::NewDatabase(dir.Join("data/zumi.db")).value;
  session::SQLiteSessionStore store(database);
  config::Catalog catalog(dir.Join("cache"));
  auto provider = std::make_shared<config::CatalogProvider>();
  provider->api = "http://127.0.0.1:9/v1";
  provider->models["m1"] = config::CatalogModel{};
  catalog.SetRaw({{"prov", provider}});
  tools::Workspace workspace(dir.path(), "");
  tools::Registry registry;
  codesearch::CodeSearch code_search("", "");
  tools::RegisterBuiltinTools(registry, workspace, code_search);
  session::RunStateManager run_states;
  agent::RunEnvironment env;
  env.registry = &registry;
  env.work_dir = dir.path();
  env.run_states = &run_states;
  agent::Agent agent;
  agent.id = "zumi-cli";
  agent.name = "ZUMI CLI";

  // Each round gets a new session holding one user message, plus a new client, bus and reader;
  // only their construction is left out of the timing.
  for (auto _ : state) {
    state.PauseTiming();
    auto session = store.Create("zumi-cli", session::ModelRef{"m1", "", ""}, "");
    store.AddMessage(session->id, "user", "hola");
    StreamingClient client;
    bus::EventBus bus;
    Reader reader(bus);
    state.ResumeTiming();
    agent::RunRequest request;
    request.session_id = session->id;
    request.model = {"m1", "", ""};
    request.api_keys = {{"prov", "k"}};
    request.store = &store;
    request.client = &client;
    request.catalog = &catalog;
    request.env = env;
    agent::BusPublisher publisher(bus);
    // The client's queue is consumed here and the events go through BusPublisher to the reader.
    // The client and reader destructors at the end of the scope run while timing is on.
    agent.Run(request, publisher);
  }
  state.counters["ns_per_fragment"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFragments,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Closed once, after every round has used the shared store.
  database->Close();
}
BENCHMARK(BM_EngineRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
