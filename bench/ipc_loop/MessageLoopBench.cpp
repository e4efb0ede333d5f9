/*
 * Compares posting tasks to a MessageLoop on its own thread with a plain queue guarded by a mutex
 * and drained by one thread. Both queue classes offer the same Post, so the two benchmark
 * templates run unchanged on either. A task does nothing but add one to an atomic counter, and the
 * benchmark thread spins on that counter until it reaches the number of tasks posted so far. The
 * counter is never reset, so the target grows from one iteration to the next.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/duvurova/src/base/Thread.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/hlvglue/Locks.h"

namespace {

// Holds a plain pointer to the counter, so the counter must outlive the task. The release
// increment pairs with the acquire loads in the benchmarks' waiting loops.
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

// A raw thread running a function, joined on destruction.
class RawThread final : public base::PlatformThread::Delegate {
 public:
  explicit RawThread(std::function<void()> aBody) : mBody(std::move(aBody)) {
    (void)base::PlatformThread::Create(0, this, &mHandle);  // a failure shows as a stuck run
  }
  // The join finishes before the members are destroyed, so mBody stays valid for as long as the
  // thread runs it.
  ~RawThread() { base::PlatformThread::Join(mHandle); }
  void ThreadMain() override { mBody(); }

 private:
  std::function<void()> mBody;
  HANDLE mHandle = nullptr;
};

// Ours: a base::Thread running a default loop; producers post with MessageLoop::PostTask.
class LoopQueue {
 public:
  LoopQueue() : mThread("Bench loop") {
    // A LoopQueue is made each time a benchmark function is entered, while the static makes the
    // logging setup run once per process.
    static const bool sLogging = [] {
      halvane::LogModuleManager::Init(0, nullptr);
      return true;
    }();
    (void)sLogging;
    mThread.Start();
  }
  void Post(std::atomic<uint64_t>* aCount) {
    mThread.message_loop()->PostTask(RefPtr<bqIRunnable>(new CountingRunnable(aCount)), 0);
  }

 private:
  base::Thread mThread;
};

// The obvious peer: a deque behind a plain mutex and condition variable, drained by one thread.
class PlainQueue {
 public:
  PlainQueue()
      : mConsumer(std::make_unique<RawThread>([this] {
          for (;;) {
            mMutex.lock();
            // Tested again after each wake, since a condition variable may wake without a
            // notification.
            while (mQueue.empty()) {
              mChanged.wait(mMutex);
            }
            RefPtr<bqIRunnable> event = std::move(mQueue.front());
            mQueue.pop_front();
            // The lock is given up before the task runs, so producers can go on adding meanwhile.
            mMutex.unlock();
            // A null entry is the stop mark. It is queued behind the earlier tasks, so those run
            // first.
            if (!event) {
              return;
            }
            (void)event->Run();  // the peer's runnables only count
          }
        })) {}
  // Queues the stop mark and then joins the consumer, while the mutex and the queue it uses still
  // exist.
  ~PlainQueue() {
    Put(nullptr);
    mConsumer.reset();
  }
  void Post(std::atomic<uint64_t>* aCount) { Put(RefPtr<bqIRunnable>(new CountingRunnable(aCount))); }

 private:
  void Put(RefPtr<bqIRunnable>&& aRunnable) {
    mMutex.lock();
    mQueue.push_back(std::move(aRunnable));
    mMutex.unlock();
    mChanged.notify_one();
  }

  halvane::detail::MutexImpl mMutex;
  halvane::detail::ConditionVariableImpl mChanged;
  std::deque<RefPtr<bqIRunnable>> mQueue;
  // Declared last because its thread starts during construction and uses the mutex, the condition
  // and the queue at once.
  std::unique_ptr<RawThread> mConsumer;
};

// Round trip: post one task and wait until the loop thread has run it.
template <class Queue>
void BM_DispatchToRunLatency(benchmark::State& aState) {
  Queue queue;
  std::atomic<uint64_t> ran{0};
  uint64_t posted = 0;
  for (auto _ : aState) {
    queue.Post(&ran);
    ++posted;
    // Spins instead of sleeping, so the time to wake this thread does not enter the latency.
    while (ran.load(std::memory_order_acquire) != posted) {
    }
  }
}

// Throughput: aState.range(0) producer threads post while the loop thread runs the tasks.
template <class Queue>
void BM_Throughput(benchmark::State& aState) {
  const int producers = int(aState.range(0));
  constexpr int kPerProducer = 20000;
  Queue queue;
  std::atomic<uint64_t> ran{0};
  uint64_t expected = 0;
  for (auto _ : aState) {
    {
      // Leaving this scope destroys the threads and thereby joins them, so every post has been
      // made before the wait below. Starting and joining the producers is part of the measured
      // time.
      std::vector<std::unique_ptr<RawThread>> threads;
      for (int p = 0; p < producers; ++p) {
        threads.push_back(std::make_unique<RawThread>([&] {
          for (int i = 0; i < kPerProducer; ++i) {
            queue.Post(&ran);
          }
        }));
      }
    }
    // With 8 producers an iteration adds 160000, so the second one waits for 320000 in all.
    expected += uint64_t(producers) * kPerProducer;
    while (ran.load(std::memory_order_acquire) != expected) {
    }
  }
  aState.SetItemsProcessed(int64_t(expected));
}

BENCHMARK(BM_DispatchToRunLatency<LoopQueue>)->Name("Latency/MessageLoop");
BENCHMARK(BM_DispatchToRunLatency<PlainQueue>)->Name("Latency/PlainQueue");
// Wall-clock time is used because most of the work happens on threads other than the one being
// timed.
BENCHMARK(BM_Throughput<LoopQueue>)->Name("Throughput/MessageLoop")->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_Throughput<PlainQueue>)->Name("Throughput/PlainQueue")->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
