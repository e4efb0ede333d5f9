// SpinEventLoopUntil over posted runnables, against a loop calling ProcessNextEventOn directly:
// the cost of the annotation and the profiler and watchdog bracket around a spin.
#include <benchmark/benchmark.h>

#include "bench/BenchCheck.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace {

constexpr int kRunnables = 100000;

// The main thread's thread object for the benchmark's run.
class ThreadSystem {
 public:
  ThreadSystem() {
    halvane::LogModuleManager::Init(0, nullptr);
    halvane::MarkCurrentThreadAsMain();
    BENCH_CHECK(halvane::bqThreadManager::get().Init());
  }
};

void Post(int& aRan) {
  for (int i = 0; i < kRunnables; ++i) {
    BENCH_CHECK(halvane::DispatchToCurrentThreadQueue(
        halvane::NewRunnableFunction("bench", [&aRan] { ++aRan; })));
  }
}

void BM_SpinEventLoopUntil(benchmark::State& aState) {
  static ThreadSystem sThreads;
  for (auto _ : aState) {
    aState.PauseTiming();
    int ran = 0;
    Post(ran);
    aState.ResumeTiming();
    if (!halvane::SpinEventLoopUntil("bench", [&] { return ran == kRunnables; })) abort();
  }
  aState.SetItemsProcessed(aState.iterations() * kRunnables);
}
BENCHMARK(BM_SpinEventLoopUntil)->Unit(benchmark::kMillisecond);

void BM_ProcessNextEventOnLoop(benchmark::State& aState) {
  static ThreadSystem sThreads;
  for (auto _ : aState) {
    aState.PauseTiming();
    int ran = 0;
    Post(ran);
    aState.ResumeTiming();
    while (ran != kRunnables) {
      if (!halvane::ProcessNextEventOn(nullptr, true)) abort();
    }
  }
  aState.SetItemsProcessed(aState.iterations() * kRunnables);
}
BENCHMARK(BM_ProcessNextEventOnLoop)->Unit(benchmark::kMillisecond);

}  // namespace
