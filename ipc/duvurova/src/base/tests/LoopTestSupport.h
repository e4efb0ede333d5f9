// Helpers of the base layer's tests: runnables from lambdas, a runnable whose releases are
// counted without freeing it, a function run on a raw thread, and a frozen tick clock.
#ifndef IPC_DUVUROVA_SRC_BASE_TESTS_LOOPTESTSUPPORT_H_
#define IPC_DUVUROVA_SRC_BASE_TESTS_LOOPTESTSUPPORT_H_

#include <atomic>
#include <functional>
#include <utility>

#include "ipc/duvurova/src/base/ThreadPrimitives.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/win/core/HostSettings.h"

namespace base::test {

class LambdaRunnable final : public halvane::RunnableBase {
 public:
  explicit LambdaRunnable(std::function<void()> aFunction) : mFunction(std::move(aFunction)) {}
  bqresult Run() override {
    mFunction();
    return BQ_OK;
  }

 private:
  std::function<void()> mFunction;
};

inline RefPtr<bqIRunnable> Task(std::function<void()> aFunction) {
  return RefPtr<bqIRunnable>(new LambdaRunnable(std::move(aFunction)));
}

// Lives on the test's stack: a count reaching zero calls OnLastRelease instead of freeing.
class CountedRunnable : public bqIRunnable {
 public:
  bqresult QueryInterface(const bqIID&, void** aResult) override {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override {
    const uint32_t count = --mRefCnt;
    if (count == 0) {
      ++mLastReleases;
      OnLastRelease();
    }
    return count;
  }
  bqresult Run() override {
    ++mRuns;
    return BQ_OK;
  }
  virtual void OnLastRelease() {}

  std::atomic<uint32_t> mRefCnt{0};
  int mLastReleases = 0;
  int mRuns = 0;
};

// Runs aFunction on a new raw thread and waits for it.
inline void RunOnOtherThread(std::function<void()> aFunction) {
  struct Runner final : PlatformThread::Delegate {
    explicit Runner(std::function<void()> aFunction) : mFunction(std::move(aFunction)) {}
    void ThreadMain() override { mFunction(); }
    std::function<void()> mFunction;
  } runner(std::move(aFunction));
  HANDLE handle = nullptr;
  if (PlatformThread::Create(0, &runner, &handle)) {
    PlatformThread::Join(handle);
  }
}

// Freezes the monotonic clock under TimeTicks at a value that only the test moves.
class FrozenClock {
 public:
  explicit FrozenClock(int64_t aStartMs) : mNowNs(aStartMs * 1000000) {
    winpal::SetMonotonicClock([this] { return mNowNs.load(); });
  }
  ~FrozenClock() { winpal::SetMonotonicClock(nullptr); }
  void AdvanceMs(int64_t aMs) { mNowNs += aMs * 1000000; }

 private:
  std::atomic<int64_t> mNowNs;
};

}  // namespace base::test

#endif  // IPC_DUVUROVA_SRC_BASE_TESTS_LOOPTESTSUPPORT_H_
