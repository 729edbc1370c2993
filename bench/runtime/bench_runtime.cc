// Costs of the runtime support: channel hand-off between threads, an uncontended poisoning lock
// next to a plain std::mutex, and a log call whose level is disabled.
#include <benchmark/benchmark.h>

#include <mutex>

#include "morvane-common/channel.h"
#include "morvane-common/log.h"
#include "morvane-common/sync.h"
#include "morvane-common/thread.h"

namespace morvane::common {
namespace {

// One producer thread sends state.range(0) integers; the benchmark thread receives them.
void BM_ChannelHandOff(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::size_t capacity = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    auto [tx, rx] = capacity == 0 ? channel<std::int64_t>() : bounded_channel<std::int64_t>(capacity);
    JoinHandle producer = spawn("bench-producer", [tx = std::move(tx), n]() mutable {
      for (std::int64_t i = 0; i < n; ++i) (void)tx.send(i);
    });
    std::int64_t sum = 0;
    for (;;) {
      auto r = rx.recv();
      if (!r.ok()) break;
      sum += *r;
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ChannelHandOff)->Args({100000, 0})->Args({100000, 64})->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MutexLockUnlock(benchmark::State& state) {
  Mutex<std::int64_t> m(0);
  for (auto _ : state) {
    auto g = m.lock();
    ++*g;
  }
  benchmark::DoNotOptimize(*m.lock());
}
BENCHMARK(BM_MutexLockUnlock);

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mu;
  std::int64_t v = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> l(mu);
    ++v;
  }
  benchmark::DoNotOptimize(v);
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_DisabledLog(benchmark::State& state) {
  LogLevel before = set_max_log_level(LogLevel::Warn);
  std::int64_t i = 0;
  for (auto _ : state) {
    KEL_LOG_DEBUG("morvane::indexer::segment_updater", "merged {} segments into {}", ++i, "abc");
  }
  set_max_log_level(before);
}
BENCHMARK(BM_DisabledLog);

}  // namespace
}  // namespace morvane::common

BENCHMARK_MAIN();
