/*
 * Compares the engine's event queue, its dispatch target included, with a deque behind a mutex,
 * and also times a full thread object. The queue benchmarks are templates over a type with Put and
 * Get, where Get has to wait for an event and hand over ownership: a runnable goes in on a
 * producer, comes out on the consumer and is run there. In the latency and thread-object
 * benchmarks an atomic counter, raised with release and read with acquire, tells the posting side
 * how far the other has got. Helper threads use the benchmark's locals by reference, so they are
 * joined before those locals are destroyed.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/ThreadEventQueue.h"
#include "kelcom/threads/bqThreadManager.h"
#include "platform/hlvglue/Locks.h"
#include "platform/wardlock3/kerntime.h"

namespace {

using halvane::SinkEventTarget;
using halvane::ThreadEventQueue;
using halvane::ThreadEventQueueStore;

class NoopRunnable final : public halvane::RunnableBase {
 public:
  bqresult Run() override { return BQ_OK; }
};

// A joinable runtime thread running a function.
class Thread {
 public:
  // mBody is set before the thread is created, as Start reads it through this, possibly before the
  // constructor returns. The address must stay fixed, so the callers hold a Thread by unique_ptr.
  explicit Thread(std::function<void()> aBody) : mBody(std::move(aBody)) {
    mThread = KT_CreateThread(KT_USER_THREAD, &Thread::Start, this, KT_PRIORITY_NORMAL,
                              KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
  }
  // Waits for the body to return, so destroying a Thread is how the benchmarks join it.
  ~Thread() { KT_JoinThread(mThread); }

 private:
  static void Start(void* aSelf) { static_cast<Thread*>(aSelf)->mBody(); }
  std::function<void()> mBody;
  KTThread* mThread;
};

// The obvious peer: a deque of owned runnables behind a plain mutex and condition variable.
class PlainQueue {
 public:
  void Put(RefPtr<bqIRunnable>&& aRunnable) {
    mMutex.lock();
    mQueue.push_back(std::move(aRunnable));
    mMutex.unlock();
    mChanged.notify_one();
  }
  RefPtr<bqIRunnable> Get() {
    mMutex.lock();
    while (mQueue.empty()) {
      mChanged.wait(mMutex);
    }
    RefPtr<bqIRunnable> result = std::move(mQueue.front());
    mQueue.pop_front();
    mMutex.unlock();
    return result;
  }

 private:
  halvane::detail::MutexImpl mMutex;
  halvane::detail::ConditionVariableImpl mChanged;
  std::deque<RefPtr<bqIRunnable>> mQueue;
};

struct EngineQueue {
  // Dispatch traces on the "events" module, so logging must be set up first.
  static bool InitLogging() {
    halvane::LogModuleManager::Init(0, nullptr);
    return true;
  }

  EngineQueue()
      : mLoggingReady(InitLogging()),
        mQueue(
            new ThreadEventQueue(new ThreadEventQueueStore(), ThreadEventQueue::ForMainThread::No)),
        mTarget(new SinkEventTarget(mQueue, nullptr, SinkEventTarget::BlockDispatch::No)) {}
  void Put(RefPtr<bqIRunnable>&& aRunnable) {
    BENCH_CHECK(mTarget->Dispatch(std::move(aRunnable), bqIEventTarget::DISPATCH_FALLIBLE));
  }
  RefPtr<bqIRunnable> Get() { return mQueue->GetEvent(true); }

  // Members are initialised in declaration order, whatever the constructor's list says, so this
  // order matters: logging first, then the queue, then the target, which is built from mQueue.
  bool mLoggingReady;
  RefPtr<ThreadEventQueue> mQueue;
  RefPtr<SinkEventTarget> mTarget;
};

// Round trip: the producer posts one runnable and waits until the consumer has taken it.
template <class Queue>
void BM_DispatchToRunLatency(benchmark::State& aState) {
  Queue queue;
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> stop{false};
  auto consumer = std::make_unique<Thread>([&] {
    while (true) {
      RefPtr<bqIRunnable> event = queue.Get();
      BENCH_CHECK(event->Run());
      // Tested before the count is raised. The benchmark sets stop only after it has seen the last
      // count, so the consumer is then past this test and on its way back to Get, and one more
      // runnable is posted to bring it round.
      if (stop.load(std::memory_order_acquire)) {
        return;
      }
      taken.fetch_add(1, std::memory_order_release);
    }
  });
  uint64_t posted = 0;
  for (auto _ : aState) {
    queue.Put(RefPtr<bqIRunnable>(new NoopRunnable()));
    ++posted;
    while (taken.load(std::memory_order_acquire) != posted) {
    }
  }
  stop.store(true, std::memory_order_release);
  queue.Put(RefPtr<bqIRunnable>(new NoopRunnable()));
  consumer.reset();
}

// Throughput: aState.range(0) producers post while one consumer drains.
template <class Queue>
void BM_Throughput(benchmark::State& aState) {
  const int producers = int(aState.range(0));
  constexpr int kPerProducer = 20000;
  for (auto _ : aState) {
    Queue queue;
    std::vector<std::unique_ptr<Thread>> threads;
    for (int p = 0; p < producers; ++p) {
      threads.push_back(std::make_unique<Thread>([&] {
        for (int i = 0; i < kPerProducer; ++i) {
          queue.Put(RefPtr<bqIRunnable>(new NoopRunnable()));
        }
      }));
    }
    // This thread is the consumer and takes a known number, for 4 producers 80,000, so no stop
    // signal is needed.
    for (int i = 0; i < producers * kPerProducer; ++i) {
      RefPtr<bqIRunnable> event = queue.Get();
      BENCH_CHECK(event->Run());
    }
    // Joins the producers before the queue goes out of scope: taking the last runnable shows it
    // was queued, not that its Put has returned.
    threads.clear();
  }
  aState.SetItemsProcessed(aState.iterations() * producers * kPerProducer);
}

// The whole road through a thread object: Dispatch to a bqThread, which runs the runnable in its
// own loop (observers, direct tasks, long-task accounting and the trace check included).
class CountingRunnable final : public halvane::RunnableBase {
 public:
  explicit CountingRunnable(std::atomic<uint64_t>* aCount) : mCount(aCount) {}
  bqresult Run() override {
    mCount->fetch_add(1, std::memory_order_release);
    return BQ_OK;
  }

 private:
  std::atomic<uint64_t>* mCount;
};

RefPtr<bqIThread> StartEngineThread() {
  // Runs on the first call only; a failed start is remembered, so each later call also returns
  // null and its benchmark is skipped.
  static const bool sInitialized = [] {
    EngineQueue::InitLogging();
    halvane::MarkCurrentThreadAsMain();
    return halvane::bqThreadManager::get().Init() == BQ_OK;
  }();
  RefPtr<bqIThread> thread;
  if (sInitialized) {
    BENCH_CHECK(halvane::bqThreadManager::get().NewThread(
        bqCString("Bench"), halvane::ThreadOptions(), getter_AddRefs(thread)));
  }
  return thread;
}

void BM_ThreadDispatchToRunLatency(benchmark::State& aState) {
  RefPtr<bqIThread> thread = StartEngineThread();
  if (!thread) {
    aState.SkipWithError("no thread");
    return;
  }
  std::atomic<uint64_t> ran{0};
  uint64_t posted = 0;
  for (auto _ : aState) {
    BENCH_CHECK(thread->Dispatch(RefPtr<bqIRunnable>(new CountingRunnable(&ran)),
                                 bqIEventTarget::DISPATCH_FALLIBLE));
    ++posted;
    while (ran.load(std::memory_order_acquire) != posted) {
    }
  }
  BENCH_CHECK(thread->Shutdown());
}

void BM_ThreadThroughput(benchmark::State& aState) {
  const int producers = int(aState.range(0));
  constexpr int kPerProducer = 20000;
  RefPtr<bqIThread> thread = StartEngineThread();
  if (!thread) {
    aState.SkipWithError("no thread");
    return;
  }
  std::atomic<uint64_t> ran{0};
  // ran is never reset, so the target accumulates: with 4 producers it is 80,000 after the first
  // pass and 160,000 after the second.
  uint64_t expected = 0;
  for (auto _ : aState) {
    {
      std::vector<std::unique_ptr<Thread>> threads;
      for (int p = 0; p < producers; ++p) {
        threads.push_back(std::make_unique<Thread>([&] {
          for (int i = 0; i < kPerProducer; ++i) {
            BENCH_CHECK(thread->Dispatch(RefPtr<bqIRunnable>(new CountingRunnable(&ran)),
                                         bqIEventTarget::DISPATCH_FALLIBLE));
          }
        }));
      }
    }
    expected += uint64_t(producers) * kPerProducer;
    // All dispatches have returned here, as the scope above joined the producers; what remains is
    // waiting for the thread to run them.
    while (ran.load(std::memory_order_acquire) != expected) {
    }
  }
  aState.SetItemsProcessed(aState.iterations() * producers * kPerProducer);
  BENCH_CHECK(thread->Shutdown());
}

// Much of the work is on other threads, so elapsed time is used instead of this thread's CPU time.
BENCHMARK(BM_ThreadDispatchToRunLatency)->UseRealTime();
BENCHMARK(BM_ThreadThroughput)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_DispatchToRunLatency, EngineQueue)->UseRealTime();
BENCHMARK_TEMPLATE(BM_DispatchToRunLatency, PlainQueue)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Throughput, EngineQueue)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Throughput, PlainQueue)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
