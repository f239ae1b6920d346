// Publish throughput of the event bus.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bus/event_bus.h"

namespace {

using zumi::bus::EventBus;
using zumi::util::Json;

// Readers drain their queues on their own threads while the benchmark thread
// publishes small text-delta events.
void BM_PublishToReadingSubscribers(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  EventBus bus;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    auto sub = bus.Subscribe();
    threads.emplace_back([sub, &stop] {
      while (!stop) sub.events->PopFor(std::chrono::milliseconds(10));
      while (sub.events->TryPop()) {
      }
    });
  }
  const Json data = {{"sessionId", "ses_0123456789abcdef01234567"}, {"delta", "hola "}};
  for (auto _ : state) bus.Publish("session_next_text_delta", data);
  state.SetItemsProcessed(state.iterations());
  stop = true;
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_PublishToReadingSubscribers)->Arg(1)->Arg(16)->UseRealTime();

// One subscriber never reads. Until its 4096 places are full it costs nothing
// extra; the benchmark publishes exactly that many events per round.
void BM_PublishBesideStalledSubscriberUntilFull(benchmark::State& state) {
  const Json data = {{"sessionId", "ses_0123456789abcdef01234567"}, {"delta", "hola "}};
  int64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EventBus bus;
    auto stalled = bus.Subscribe();
    auto reading = bus.Subscribe();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop) reading.events->PopFor(std::chrono::milliseconds(10));
    });
    state.ResumeTiming();
    for (size_t i = 0; i < zumi::bus::kSubscriberQueueSize; ++i) {
      bus.Publish("session_next_text_delta", data);
    }
    state.PauseTiming();
    events += static_cast<int64_t>(zumi::bus::kSubscriberQueueSize);
    stop = true;
    reader.join();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_PublishBesideStalledSubscriberUntilFull)->UseRealTime();

// Past the 4096 places, each publication waits the 100 ms bound.
void BM_PublishBesideFullStalledSubscriber(benchmark::State& state) {
  const Json data = {{"delta", "x"}};
  EventBus bus;
  auto stalled = bus.Subscribe();
  for (size_t i = 0; i < zumi::bus::kSubscriberQueueSize; ++i) bus.Publish("e", data);
  for (auto _ : state) bus.Publish("e", data);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishBesideFullStalledSubscriber)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
