/*
 * Checks when MinimizeHeap and FlushMemoryObservers notify the memory-pressure observers. A
 * PressureRecorder registered with the observer service stores the data of each notification,
 * while the main-thread dispatch hook parks events in Queued() instead of running them. A test
 * therefore decides through RunQueued() when a deferred flush happens, and can tell a queued
 * request from a delivered one. The fixture resets the observer service and the MinimizeHeap state
 * before and after each test, so nothing pending carries over.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/MinimizeHeap.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqIRunnable.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane {
namespace {

class PressureRecorder final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override {
    EXPECT_STREQ(aTopic, "memory-pressure");
    EXPECT_EQ(aSubject, static_cast<bqISupports*>(this)) << "the observer is its own subject";
    // A null aData gets a visible marker, since building a u16string from a null pointer is
    // undefined.
    mData.push_back(aData ? std::u16string(aData) : u"(null)");
    return BQ_OK;
  }
  std::vector<std::u16string> mData;

 private:
  ~PressureRecorder() = default;
};
BQ_IMPL_ISUPPORTS(PressureRecorder, bqIObserver)

// The main-thread events the requests queue, run only when the test says so.
std::vector<RefPtr<bqIRunnable>>& Queued() {
  static std::vector<RefPtr<bqIRunnable>> sQueued;
  return sQueued;
}

class MinimizeHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
    services::detail::ResetObserverServiceForTesting();
    detail::ResetMinimizeHeapForTesting();
    Queued().clear();
    MainThreadEventHooks events = DefaultMainThreadEventHooks();
    events.dispatchToMainThread = [](bqIRunnable* aRunnable) {
      // The RefPtr keeps the event alive until it is run or the queue is cleared.
      Queued().push_back(RefPtr<bqIRunnable>(aRunnable));
      return true;
    };
    // Installed before the service is fetched, so that the service's start-up event lands in
    // Queued() and RunQueued() can get it out of the way. Left there, it would upset the tests
    // that count queued events.
    SetMainThreadEventHooks(events);
    mObs = services::GetObserverServiceInstance();
    mRecorder = new PressureRecorder();
    ASSERT_EQ(mObs->AddObserver(mRecorder, "memory-pressure", false), BQ_OK);
    RunQueued();  // the observer service's own start-up event
  }
  void TearDown() override {
    // Events that were not run are dropped here, before the service and the hooks they might use
    // are reset.
    Queued().clear();
    mRecorder = nullptr;
    mObs = nullptr;
    services::detail::ResetObserverServiceForTesting();
    SetMainThreadEventHooks(DefaultMainThreadEventHooks());
    detail::ResetMinimizeHeapForTesting();
  }
  void RunQueued() {
    // The events are moved out before they run, so one that dispatches another appends to Queued()
    // and not to the vector being iterated. The new event waits for the next call.
    std::vector<RefPtr<bqIRunnable>> events = std::move(Queued());
    // A moved-from vector has no specified content, so it is emptied explicitly.
    Queued().clear();
    for (auto& event : events) {
      EXPECT_EQ(event->Run(), BQ_OK);
    }
  }
  // Waits out the window in which requests are folded together.
  static void PastTheCoalescingWindow() {
    const KTIntervalTime start = KT_IntervalNow();
    // Spins until more than 2000 microseconds have passed.
    while (KT_IntervalToMicroseconds(KT_IntervalNow() - start) <= 2000) {
    }
  }

  bqCOMPtr<bqIObserverService> mObs;
  RefPtr<PressureRecorder> mRecorder;
};

TEST_F(MinimizeHeapTest, AnImmediateRequestNotifiesAtOnce) {
  EXPECT_EQ(MinimizeHeap(MinimizeHeapTiming::Immediate), BQ_OK);
  EXPECT_EQ(mRecorder->mData, std::vector<std::u16string>{u"heap-minimize"});
  EXPECT_TRUE(Queued().empty());
}

TEST_F(MinimizeHeapTest, AnImmediateRequestOffTheMainThreadIsRefused) {
  struct Result {
    bqresult mRv = BQ_OK;
  } result;
  KTThread* thread = KT_CreateThread(
      KT_USER_THREAD,
      [](void* aResult) {
        static_cast<Result*>(aResult)->mRv = MinimizeHeap(MinimizeHeapTiming::Immediate);
      },
      &result, KT_PRIORITY_NORMAL, KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
  ASSERT_NE(thread, nullptr);
  // The join comes before result is read, so the two threads do not touch mRv at the same time.
  KT_JoinThread(thread);
  EXPECT_EQ(uint32_t(result.mRv), 0x80004005u);
  EXPECT_TRUE(mRecorder->mData.empty());
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(MinimizeHeap(MinimizeHeapTiming::Immediate), BQ_OK) << "the refusal left no flag";
  EXPECT_EQ(mRecorder->mData.size(), 1u);
}

TEST_F(MinimizeHeapTest, DeferredRequestsCoalesceUntilTheFlushRuns) {
  // A deferred request inside the window of an earlier flush would queue nothing, so the window is
  // waited out first.
  PastTheCoalescingWindow();
  EXPECT_EQ(MinimizeHeap(MinimizeHeapTiming::Deferred), BQ_OK);
  EXPECT_EQ(MinimizeHeap(MinimizeHeapTiming::Deferred), BQ_OK);
  EXPECT_EQ(Queued().size(), 1u) << "the second request adds no event";
  // An immediate request while the flush is queued does not flush either.
  EXPECT_EQ(MinimizeHeap(MinimizeHeapTiming::Immediate), BQ_OK);
  EXPECT_TRUE(mRecorder->mData.empty());
  // One event answers all three requests, which is why a single notification is expected.
  RunQueued();
  EXPECT_EQ(mRecorder->mData, std::vector<std::u16string>{u"heap-minimize"});
  // Without this wait the next request would be folded into the flush that just ran.
  PastTheCoalescingWindow();
  EXPECT_EQ(MinimizeHeap(MinimizeHeapTiming::Deferred), BQ_OK);
  EXPECT_EQ(Queued().size(), 1u) << "a later request queues a new flush";
}

TEST_F(MinimizeHeapTest, ARequestRightAfterAFlushDoesNotBlockLaterOnes) {
  const KTIntervalTime start = KT_IntervalNow();
  EXPECT_EQ(MinimizeHeap(MinimizeHeapTiming::Immediate), BQ_OK);
  EXPECT_EQ(MinimizeHeap(MinimizeHeapTiming::Deferred), BQ_OK);  // folded into the flush
  // The elapsed time covers both calls. If they took too long, the deferred request may rightly
  // have queued an event, so the expectations below would not apply.
  if (KT_IntervalToMicroseconds(KT_IntervalNow() - start) > 900) {
    GTEST_SKIP() << "the machine took longer than the coalescing window between the two calls";
  }
  EXPECT_TRUE(Queued().empty());
  // Immediate requests are not folded by the window: this one notifies although a flush has only
  // just run.
  EXPECT_EQ(MinimizeHeap(MinimizeHeapTiming::Immediate), BQ_OK);
  EXPECT_EQ(mRecorder->mData.size(), 2u) << "the folded request left no stuck flag";
}

TEST_F(MinimizeHeapTest, WithoutAnObserverServiceTheFlagIsStillCleared) {
  // The test gives up its own references before the service is shut down.
  mObs = nullptr;
  mRecorder = nullptr;
  services::ShutdownObserverService();
  // Having nobody to notify counts as success, not as an error.
  EXPECT_EQ(FlushMemoryObservers(u"heap-minimize"), BQ_OK);
  EXPECT_EQ(MinimizeHeap(MinimizeHeapTiming::Immediate), BQ_OK);
  EXPECT_EQ(MinimizeHeap(MinimizeHeapTiming::Immediate), BQ_OK);
}

}  // namespace
}  // namespace halvane
