// The sandbox pool over a counting test sandbox and a timer factory the test fires by hand.
#include <gtest/gtest.h>

#include <vector>

#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/lifecycle/SandboxPool.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/tests/TimerDouble.h"

namespace halvane {
namespace {

struct Counts {
  int made = 0;
  int deleted = 0;
};

class TestSandbox final : public RLBoxSandboxDataBase {
 public:
  TestSandbox(uint64_t aSize, Counts* aCounts) : RLBoxSandboxDataBase(aSize), mCounts(aCounts) {
    ++mCounts->made;
  }
  ~TestSandbox() override { ++mCounts->deleted; }

 private:
  Counts* mCounts;
};

class TestPool final : public RLBoxSandboxPool {
 public:
  explicit TestPool(Counts* aCounts) : RLBoxSandboxPool(10), mCounts(aCounts) {}

 protected:
  RLBoxSandboxDataBase* MakeSandboxData(uint64_t aMinSize) override {
    return mFail ? nullptr : new TestSandbox(aMinSize, mCounts);
  }

 public:
  bool mFail = false;

 private:
  ~TestPool() override = default;
  Counts* mCounts;
};

// Timers are recorded rather than run; the test fires the last armed one.
class FakeTimer final : public testing::TimerDouble {
  BQ_DECL_ISUPPORTS
 public:
  explicit FakeTimer(bqITimerCallback* aCallback) : mCallback(aCallback) {}
  bqresult Cancel() override {
    mCanceled = true;
    return BQ_OK;
  }
  RefPtr<bqITimerCallback> mCallback;
  bool mCanceled = false;

 private:
  ~FakeTimer() = default;
};
BQ_IMPL_ISUPPORTS(FakeTimer, bqITimer)

std::vector<RefPtr<FakeTimer>>* sTimers = nullptr;
std::vector<uint32_t>* sDelays = nullptr;

bqresult FakeTimerFactory(bqITimerCallback* aCallback, uint32_t aDelayMs, uint32_t, bqIEventTarget*,
                          bqITimer** aResult) {
  RefPtr<FakeTimer> timer = new FakeTimer(aCallback);
  sTimers->push_back(timer);
  sDelays->push_back(aDelayMs);
  *aResult = RefPtr<bqITimer>(timer.get()).forget();
  return BQ_OK;
}

class SandboxPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sTimers = &mTimers;
    sDelays = &mDelays;
    SetTimerFactory(FakeTimerFactory);
    mPool = new TestPool(&mCounts);
  }
  void TearDown() override {
    mPool = nullptr;
    SetTimerFactory(nullptr);
    for (RefPtr<FakeTimer>& timer : mTimers) {
      timer->mCallback = nullptr;  // the timers hold the pool
    }
    detail::ResetAppShutdownForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }
  // Makes sandboxes of the given sizes and returns them to the pool in that order.
  void Pool(std::initializer_list<uint64_t> aSizes) {
    std::vector<std::unique_ptr<RLBoxSandboxPoolData>> held;
    for (uint64_t size : aSizes) {
      held.push_back(mPool->TakeOrCreate(size));
    }
    held.clear();
  }
  Counts mCounts;
  std::vector<RefPtr<FakeTimer>> mTimers;
  std::vector<uint32_t> mDelays;
  RefPtr<TestPool> mPool;
};

constexpr uint64_t MiB = 1024 * 1024;

TEST_F(SandboxPoolTest, ReusesTheLastSandboxThatIsLargeEnough) {
  Pool({4 * MiB, 16 * MiB, 8 * MiB});
  ASSERT_EQ(mCounts.made, 3);
  std::unique_ptr<RLBoxSandboxPoolData> taken = mPool->TakeOrCreate(6 * MiB);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->SandboxData()->mSize, 8 * MiB);
  EXPECT_EQ(mCounts.made, 3);
  EXPECT_EQ(mPool->PooledCountForTesting(), 2u);

  std::unique_ptr<RLBoxSandboxPoolData> large = mPool->TakeOrCreate(32 * MiB);
  EXPECT_EQ(large->SandboxData()->mSize, 32 * MiB);
  EXPECT_EQ(mCounts.made, 4);
  EXPECT_EQ(mPool->PooledCountForTesting(), 2u);

  mPool->mFail = true;
  EXPECT_EQ(mPool->TakeOrCreate(64 * MiB), nullptr);
}

TEST_F(SandboxPoolTest, IdleTimeoutDestroysThePooledSandboxes) {
  Pool({4 * MiB, 8 * MiB});
  ASSERT_FALSE(mTimers.empty());
  EXPECT_EQ(mDelays.back(), 10000u);
  // A take restarts the idle period: the old timer is cancelled, a new one armed.
  const size_t before = mTimers.size();
  std::unique_ptr<RLBoxSandboxPoolData> taken = mPool->TakeOrCreate(1);
  EXPECT_TRUE(mTimers[before - 1]->mCanceled);
  ASSERT_EQ(mTimers.size(), before + 1);
  EXPECT_EQ(mTimers.back()->mCallback->Notify(mTimers.back()), BQ_OK);
  EXPECT_EQ(mCounts.deleted, 1);
  EXPECT_EQ(mPool->PooledCountForTesting(), 0u);
  // The sandbox in use survives and comes back to an empty pool, arming a timer again.
  taken = nullptr;
  EXPECT_EQ(mPool->PooledCountForTesting(), 1u);
  EXPECT_EQ(mTimers.size(), before + 2);
  RefPtr<bqINamed> named = mPool.get();
  bqCString name;
  EXPECT_EQ(named->GetName(name), BQ_OK);
  EXPECT_STREQ(name.get(), "RLBoxSandboxPool");
}

TEST_F(SandboxPoolTest, AfterShutdownBeganReturnedSandboxesAreDestroyedAtOnce) {
  std::unique_ptr<RLBoxSandboxPoolData> first = mPool->TakeOrCreate(MiB);
  std::unique_ptr<RLBoxSandboxPoolData> second = mPool->TakeOrCreate(MiB);
  MarkCurrentThreadAsMain();  // shutdown phases advance on the main thread
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::AppShutdownConfirmed);
  first = nullptr;
  EXPECT_EQ(mCounts.deleted, 1);
  EXPECT_EQ(mPool->PooledCountForTesting(), 0u);
  EXPECT_TRUE(mTimers.empty());
  second = nullptr;
  EXPECT_EQ(mCounts.deleted, 2);
}

}  // namespace
}  // namespace halvane
