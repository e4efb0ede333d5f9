// Shared set-up of the file-service tests: a running main thread with the background pools, a
// scratch directory on drive C:, a native promise that records how it was settled, and helpers
// that run blocking operations off the main thread and wait for promises.
#ifndef DOM_SYSTEM_TESTS_SYSTEMTESTSUPPORT_H_
#define DOM_SYSTEM_TESTS_SYSTEMTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dom/system/IOUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/tests/IoTestSupport.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/lifecycle/AsyncShutdown.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::dom::testing {

using halvane::io::testing::Narrow;
using halvane::io::testing::U;

// A promise settled natively: it keeps the value or the exception it was given. Settled() may
// be asked from another thread than the one settling it; settling off the main thread wakes the
// main thread so that a test spinning there sees it.
class RecordingPromise final : public IOUtilsPromise {
 public:
  bool HasScriptObject() override { return mAlive; }
  void MaybeResolve(ScriptValue&& aValue) override {
    EXPECT_FALSE(Settled()) << "settled twice";
    mValue.emplace(std::move(aValue));
    MarkSettled();
  }
  void MaybeReject(const DOMErrorResult& aError) override {
    EXPECT_FALSE(Settled()) << "settled twice";
    mErrorName = aError.Name();
    mErrorMessage = std::string(aError.Message().get(), aError.Message().Length());
    mRejected = true;
    MarkSettled();
  }
  void MaybeRejectWithCode(bqresult aCode) override {
    EXPECT_FALSE(Settled()) << "settled twice";
    mRejectCode = aCode;
    mRejected = true;
    MarkSettled();
  }
  bool Settled() const { return mSettled.load(std::memory_order_acquire); }
  // "Name: message" of a rejection.
  std::string Error() const { return mErrorName + ": " + mErrorMessage; }

  std::atomic<bool> mAlive{true};
  std::optional<ScriptValue> mValue;
  bool mRejected = false;
  std::string mErrorName;
  std::string mErrorMessage;
  bqresult mRejectCode = BQ_OK;

 private:
  void MarkSettled() {
    mSettled.store(true, std::memory_order_release);
    if (!BQ_IsMainThread()) {
      (void)DispatchToMainThread(NewRunnableFunction("wake the test", [] {}));  // only a wake-up
    }
  }
  std::atomic<bool> mSettled{false};
};

inline bqresult CreateRecordingPromise(RefPtr<IOUtilsPromise>* aPromise) {
  *aPromise = new RecordingPromise();
  return BQ_OK;
}
inline bool AlwaysParent() { return true; }

inline RecordingPromise* Recorded(const RefPtr<IOUtilsPromise>& aPromise) {
  return static_cast<RecordingPromise*>(aPromise.get());
}

// Runs aFunction on a thread of its own and waits for it.
inline void RunOffMain(std::function<void()> aFunction) {
  KTThread* thread = KT_CreateThread(
      KT_USER_THREAD, [](void* aArg) { (*static_cast<std::function<void()>*>(aArg))(); },
      &aFunction, KT_PRIORITY_NORMAL, KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(KT_JoinThread(thread), KT_SUCCESS);
}

// A scratch directory, a main thread, the background pools and the native promise hooks.
class SystemTest : public halvane::io::testing::ScratchTest {
 public:
  void SetUp() override {
    static bool sLogging = [] {
      LogModuleManager::Init(0, nullptr);
      return true;
    }();
    (void)sLogging;
    ScratchTest::SetUp();
    mThreads.SetUpForTest();
    ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
    halvane::detail::ResetAppShutdownForTesting();
    halvane::detail::ResetAsyncShutdownForTesting();
    IOUtils::ResetForTesting();
    IOUtilsScriptHooks hooks = GetIOUtilsScriptHooks();
    hooks.createPromise = CreateRecordingPromise;
    hooks.isParentProcess = AlwaysParent;
    mHooks.emplace(IOUtilsScriptSeam(), hooks);
  }
  void TearDown() override {
    mKept.clear();
    IOUtils::ResetForTesting();
    mHooks.reset();
    BackgroundEventTarget::ShutdownBackgroundPools();
    halvane::detail::ResetAsyncShutdownForTesting();
    mThreads.TearDownForTest();
    ScratchTest::TearDown();
  }

  // Spins the main thread until aPromise is settled (the time-out only catches hangs).
  RecordingPromise* Wait(const RefPtr<IOUtilsPromise>& aPromise) {
    EXPECT_NE(aPromise, nullptr);
    if (!aPromise) return nullptr;
    mKept.push_back(aPromise);  // the caller may hold the promise only for this call
    RecordingPromise* promise = Recorded(aPromise);
    EXPECT_TRUE(SpinEventLoopUntil("test promise", [&] { return promise->Settled(); }));
    return promise;
  }

 private:
  std::vector<RefPtr<IOUtilsPromise>> mKept;
  struct Threads : halvane::testing::ThreadSystemTest {
    void SetUpForTest() { SetUp(); }
    void TearDownForTest() { TearDown(); }
    void TestBody() override {}
  } mThreads;
  std::optional<AutoSeamOverride<IOUtilsScriptHooks>> mHooks;
};

}  // namespace halvane::dom::testing

#endif  // DOM_SYSTEM_TESTS_SYSTEMTESTSUPPORT_H_
