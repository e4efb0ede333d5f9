/*
 * Drives MemoryTelemetry with a fake clock, a counting gather and a timer factory that records
 * delays and arms nothing. The fixture installs all three and starts the telemetry; a test then
 * moves sNowMs, pokes, and reads sDelays and sGathers. That state sits in globals which the
 * factory function and the captureless lambdas can reach, so SetUp resets it for each test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/lifecycle/MemoryTelemetry.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/tests/TimerDouble.h"

namespace halvane {
namespace {

class NullTimer final : public testing::TimerDouble {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult Cancel() override { return BQ_OK; }

 private:
  ~NullTimer() = default;
};
BQ_IMPL_ISUPPORTS(NullTimer, bqITimer)

uint64_t sNowMs = 0;
std::vector<uint32_t> sDelays;
int sGathers = 0;

bqresult RecordingTimerFactory(bqITimerCallback*, uint32_t aDelayMs, uint32_t aType,
                               bqIEventTarget*, bqITimer** aResult) {
  EXPECT_EQ(aType, MemoryTelemetry::kTimerTypeIdle);
  sDelays.push_back(aDelayMs);
  RefPtr<bqITimer> timer = new NullTimer();
  *aResult = timer.forget();
  return BQ_OK;
}

class MemoryTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    sNowMs = 100000;
    sDelays.clear();
    sGathers = 0;
    SetTimerFactory(RecordingTimerFactory);
    // Starting from the defaults keeps hooks that are not replaced below working.
    MemoryTelemetryHooks hooks = MemoryTelemetrySeam().Defaults();
    hooks.nowMs = [] { return sNowMs; };
    hooks.gatherReports = [](bqIRunnable*) {
      ++sGathers;
      return BQ_OK;
    };
    mHooks.emplace(MemoryTelemetrySeam(), hooks);
    mTelemetry = MemoryTelemetry::Get();
    mTelemetry->StartDelayed();  // the first poke
  }
  void TearDown() override {
    // Shutdown runs while the fake clock and timer factory are still installed; they are removed
    // only afterwards.
    mTelemetry->Shutdown();
    mTelemetry = nullptr;
    mHooks.reset();
    SetTimerFactory(nullptr);
  }
  // aCount pokes, 100 ms apart.
  void Pokes(int aCount) {
    for (int i = 0; i < aCount; ++i) {
      // The clock moves before the poke, so the first poke comes 100 ms after the start's.
      sNowMs += 100;
      mTelemetry->Poke();
    }
  }
  std::optional<AutoSeamOverride<MemoryTelemetryHooks>> mHooks;
  bqCOMPtr<MemoryTelemetry> mTelemetry;
};

TEST_F(MemoryTelemetryTest, TenPokesWithinASecondScheduleOneGather) {
  Pokes(8);  // nine within the second, counting the start's
  EXPECT_TRUE(sDelays.empty());
  Pokes(1);
  EXPECT_EQ(sDelays, std::vector<uint32_t>{60000});
  Pokes(10);
  EXPECT_EQ(sDelays.size(), 1u) << "a pending gather is not scheduled twice";
}

TEST_F(MemoryTelemetryTest, PokesOlderThanASecondAreForgotten) {
  Pokes(5);
  // The six earlier pokes end at 100500 and the next nine run from 102600 to 103400, so no second
  // holds ten.
  sNowMs += 2000;
  Pokes(9);
  EXPECT_TRUE(sDelays.empty());
}

TEST_F(MemoryTelemetryTest, DelayCountsFromTheLastGather) {
  struct Case {
    // The tenth poke lands exactly this long after the gather. 25000 leaves 60000 - 25000 = 35000,
    // while 55000 would leave 5000 and gets 10000 instead.
    uint64_t mSinceGatherMs;
    uint32_t mDelay;  // 0: nothing is scheduled
  } cases[] = {{5000, 0}, {25000, 35000}, {55000, 10000}, {90000, 10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mSinceGatherMs);
    TearDown();
    SetUp();
    ASSERT_EQ(mTelemetry->GatherReports(nullptr), BQ_OK);
    sNowMs += c.mSinceGatherMs - 1000;
    Pokes(10);
    EXPECT_EQ(sDelays, c.mDelay ? std::vector<uint32_t>{c.mDelay} : std::vector<uint32_t>{});
  }
}

TEST_F(MemoryTelemetryTest, TheTimerGathersAndPokesBeforeStartDoNothing) {
  Pokes(9);
  ASSERT_TRUE(mTelemetry->HasPendingTimerForTesting());
  // Called by hand, because a NullTimer does not fire.
  EXPECT_EQ(mTelemetry->Notify(nullptr), BQ_OK);
  EXPECT_EQ(sGathers, 1);
  EXPECT_FALSE(mTelemetry->HasPendingTimerForTesting());

  mTelemetry->Shutdown();
  bqCOMPtr<MemoryTelemetry> fresh = MemoryTelemetry::Get();
  EXPECT_NE(fresh, mTelemetry);
  // Twenty pokes would be enough to schedule a gather had StartDelayed() been called on this
  // instance.
  for (int i = 0; i < 20; ++i) fresh->Poke();
  EXPECT_EQ(sDelays.size(), 1u);
  fresh->Shutdown();
}

}  // namespace
}  // namespace halvane
