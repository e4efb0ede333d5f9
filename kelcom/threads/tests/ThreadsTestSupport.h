// Small runnables and thread helpers shared by the threading tests.
#ifndef KELCOM_THREADS_TESTS_THREADSTESTSUPPORT_H_
#define KELCOM_THREADS_TESTS_THREADSTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "kelcom/threads/RunnableBase.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::testing {

// The file that the process's log lines go to.
std::string LogFilePath();

// Runs a function; counts its destruction in *aDestroyed when given.
class FunctionRunnable : public RunnableBase {
 public:
  explicit FunctionRunnable(std::function<void()> aFunction, std::atomic<int>* aDestroyed = nullptr)
      : mFunction(std::move(aFunction)), mDestroyed(aDestroyed) {}
  bqresult Run() override {
    mFunction();
    return BQ_OK;
  }

 private:
  ~FunctionRunnable() override {
    if (mDestroyed) {
      ++*mDestroyed;
    }
  }
  std::function<void()> mFunction;
  std::atomic<int>* mDestroyed;
};

class FixedPriorityRunnable : public PriorityRunnableBase {
 public:
  explicit FixedPriorityRunnable(uint32_t aPriority) : PriorityRunnableBase(aPriority) {}
  bqresult Run() override { return BQ_OK; }
};

// Starts a joinable runtime thread running aBody.
class TestThread {
 public:
  explicit TestThread(std::function<void()> aBody) : mBody(std::move(aBody)) {
    mThread = KT_CreateThread(KT_USER_THREAD, &TestThread::Start, this, KT_PRIORITY_NORMAL,
                              KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
  }
  ~TestThread() { Join(); }
  void Join() {
    if (mThread) {
      KT_JoinThread(mThread);
      mThread = nullptr;
    }
  }
  bool Started() const { return mThread != nullptr; }

 private:
  static void Start(void* aSelf) { static_cast<TestThread*>(aSelf)->mBody(); }
  std::function<void()> mBody;
  KTThread* mThread = nullptr;
};

// Pauses the calling thread.
void SleepMs(uint32_t aMilliseconds);

// Starts the thread system on the test's thread as the main thread and ends it afterwards, the
// way the component model's start-up and shutdown do.
class ThreadSystemTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace halvane::testing

#endif  // KELCOM_THREADS_TESTS_THREADSTESTSUPPORT_H_
