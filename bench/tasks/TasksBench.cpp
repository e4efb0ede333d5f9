/*
 * Times arming and cancelling 10,000 timers, arming and firing them, and passing one value between
 * two threads through a promise, with a mutex-guarded multimap and std::promise as yardsticks. All
 * but the multimap benchmark first call EnsureThreadSystem, which does its work once, and skip
 * with an error if it failed; worker threads are made after that. Callbacks write to locals of the
 * benchmark function, so each pass waits for their results before it ends, and the worker threads
 * are shut down while the shared locals still exist.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/HlvPromise.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"

namespace {

constexpr int kTimers = 10000;

// The thread system and the timer thread, started once on the benchmark's main thread.
bool EnsureThreadSystem() {
  // The static's initialiser runs on the first call only and its result is kept: a failed start is
  // not retried, and later callers get false again.
  static const bool sReady = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    halvane::MarkCurrentThreadAsMain();
    if (halvane::bqThreadManager::get().Init() != BQ_OK) {
      return false;
    }
    BENCH_CHECK(halvane::bqTimerImpl::Startup());
    return true;
  }();
  return sReady;
}

RefPtr<bqIThread> NewThread(const char* aName) {
  RefPtr<bqIThread> thread;
  BENCH_CHECK(BQ_NewNamedThread(bqCString(aName), getter_AddRefs(thread)));
  return thread;
}

void NoopCallback(bqITimer*, void*) {}

void BM_TimerArmAndCancel(benchmark::State& aState) {
  if (!EnsureThreadSystem()) {
    aState.SkipWithError("no thread system");
    return;
  }
  std::vector<RefPtr<halvane::bqTimer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(halvane::NewTimerObject());
  }
  for (auto _ : aState) {
    for (int i = 0; i < kTimers; ++i) {
      // Delays run from 60,000 to 69,999 ms, so no two timers share one. The timer objects were
      // made before the loop and are armed again in later passes.
      BENCH_CHECK(timers[i]->InitWithNamedFuncCallback(&NoopCallback, nullptr, 60000 + uint32_t(i),
                                                       0, "bench"));
    }
    for (int i = 0; i < kTimers; ++i) {
      BENCH_CHECK(timers[i]->Cancel());
    }
  }
  aState.SetItemsProcessed(aState.iterations() * kTimers);
}
BENCHMARK(BM_TimerArmAndCancel)->Unit(benchmark::kMillisecond);

// The peer: the same deadlines in a sorted multimap, inserted and erased under a mutex.
void BM_MultimapArmAndCancel(benchmark::State& aState) {
  std::multimap<uint64_t, int> deadlines;
  // Inserting or erasing other entries leaves multimap iterators valid, so each is kept and its
  // entry erased without a search.
  std::vector<std::multimap<uint64_t, int>::iterator> entries(kTimers);
  halvane::detail::MutexImpl lock;
  for (auto _ : aState) {
    const uint64_t now = halvane::TimeStamp::Now().RawTicks();
    for (int i = 0; i < kTimers; ++i) {
      lock.lock();
      entries[i] = deadlines.emplace(now + 60000000000ull + uint64_t(i), i);
      lock.unlock();
    }
    for (int i = 0; i < kTimers; ++i) {
      lock.lock();
      deadlines.erase(entries[i]);
      lock.unlock();
    }
  }
  aState.SetItemsProcessed(aState.iterations() * kTimers);
}
BENCHMARK(BM_MultimapArmAndCancel)->Unit(benchmark::kMillisecond);

// 10,000 one-shot timers due within 10 ms, fired on a worker thread.
void BM_TimerArmAndFire(benchmark::State& aState) {
  if (!EnsureThreadSystem()) {
    aState.SkipWithError("no thread system");
    return;
  }
  RefPtr<bqIThread> target = NewThread("TimerBenchTarget");
  std::atomic<int> fired{0};
  std::vector<RefPtr<halvane::bqTimer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(halvane::NewTimerObjectFor(target));
  }
  for (auto _ : aState) {
    // Must come before arming: a timer with delay 0 may fire while later ones are still being
    // armed, and a reset after that would lose its count and leave the wait below short of 10,000
    // for ever.
    fired = 0;
    for (int i = 0; i < kTimers; ++i) {
      // A lambda without captures converts to a plain function pointer, so the counter travels as
      // the closure argument. i % 10 gives delays of 0 to 9 ms, 1000 timers each.
      BENCH_CHECK(timers[i]->InitWithNamedFuncCallback(
          [](bqITimer*, void* aCount) { ++*static_cast<std::atomic<int>*>(aCount); }, &fired,
          uint32_t(i % 10), 0, "bench"));
    }
    while (fired.load() < kTimers) {
      halvane::ProcessNextEventOn(nullptr, false);
    }
  }
  aState.SetItemsProcessed(aState.iterations() * kTimers);
  timers.clear();
  BENCH_CHECK(target->Shutdown());
}
BENCHMARK(BM_TimerArmAndFire)->Unit(benchmark::kMillisecond);

using IntPromise = halvane::HlvPromise<int, bqresult, /* IsExclusive = */ true>;

// Resolved on one thread, consumed on another, one round trip at a time.
void BM_PromiseResolveThenAcrossThreads(benchmark::State& aState) {
  if (!EnsureThreadSystem()) {
    aState.SkipWithError("no thread system");
    return;
  }
  RefPtr<bqIThread> producer = NewThread("PromiseBenchProducer");
  RefPtr<bqIThread> consumer = NewThread("PromiseBenchConsumer");
  halvane::detail::MutexImpl lock;
  halvane::detail::ConditionVariableImpl done;
  for (auto _ : aState) {
    // The consumer writes this local by reference, and the wait below keeps it alive until then.
    // After unlocking, the consumer touches only done, which outlives the pass; a notification
    // that arrives late, in the next pass, merely makes the wait test its flag again.
    bool finished = false;
    RefPtr<IntPromise::Private> promise = new IntPromise::Private("bench");
    promise->Then(
        consumer, "bench",
        [&](int aValue) {
          if (aValue != 1) abort();
          lock.lock();
          finished = true;
          lock.unlock();
          done.notify_one();
        },
        [](bqresult) {});
    BENCH_CHECK(producer->Dispatch(
        halvane::NewRunnableFunction("resolve", [promise] { promise->Resolve(1, "bench"); }),
        bqIEventTarget::DISPATCH_NORMAL));
    lock.lock();
    // If the consumer has already finished, the flag is true and there is no wait, so a
    // notification sent earlier is not missed; the loop also absorbs spurious wakeups.
    while (!finished) {
      done.wait(lock);
    }
    lock.unlock();
  }
  BENCH_CHECK(producer->Shutdown());
  BENCH_CHECK(consumer->Shutdown());
}
BENCHMARK(BM_PromiseResolveThenAcrossThreads)->UseRealTime();

// The peer: a standard promise set on the producer thread, its future waited for on the
// consumer thread, which then wakes this one: the same two hops as the promise's Then.
void BM_StdPromiseAcrossThreads(benchmark::State& aState) {
  if (!EnsureThreadSystem()) {
    aState.SkipWithError("no thread system");
    return;
  }
  RefPtr<bqIThread> producer = NewThread("StdPromiseProducer");
  RefPtr<bqIThread> consumer = NewThread("StdPromiseConsumer");
  halvane::detail::MutexImpl lock;
  halvane::detail::ConditionVariableImpl done;
  for (auto _ : aState) {
    bool finished = false;
    // std::promise and std::future cannot be copied, so both lambdas hold shared pointers by
    // value. That also keeps the promise alive while set_value is still returning on the producer,
    // even if this pass has ended.
    auto promise = std::make_shared<std::promise<int>>();
    auto future = std::make_shared<std::future<int>>(promise->get_future());
    BENCH_CHECK(consumer->Dispatch(halvane::NewRunnableFunction("consume",
                                                                [&, future] {
                                                                  if (future->get() != 1) abort();
                                                                  lock.lock();
                                                                  finished = true;
                                                                  lock.unlock();
                                                                  done.notify_one();
                                                                }),
                                   bqIEventTarget::DISPATCH_NORMAL));
    BENCH_CHECK(producer->Dispatch(
        halvane::NewRunnableFunction("resolve", [promise] { promise->set_value(1); }),
        bqIEventTarget::DISPATCH_NORMAL));
    lock.lock();
    while (!finished) {
      done.wait(lock);
    }
    lock.unlock();
  }
  BENCH_CHECK(producer->Shutdown());
  BENCH_CHECK(consumer->Shutdown());
}
BENCHMARK(BM_StdPromiseAcrossThreads)->UseRealTime();

}  // namespace
