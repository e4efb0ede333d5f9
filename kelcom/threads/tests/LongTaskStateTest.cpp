#include <gtest/gtest.h>

#include "kelcom/threads/LongTaskState.h"

namespace halvane {
namespace {

constexpr uint64_t kMs = 1'000'000;  // ticks per millisecond
uint64_t sNowTicks = 0;
TimeStamp FakeNow() { return TimeStamp::FromRawTicks(sNowTicks); }

class LongTaskStateTest : public ::testing::Test {
 protected:
  void SetUp() override { sNowTicks = 1000 * kMs; }
  LongTaskState Make(LongTaskState::IsMainThread aMain = LongTaskState::IsMainThread::Yes,
                     uint32_t aThresholdMs = LongTaskState::kMainThreadThresholdMs,
                     LongTaskState::Measure aMeasure = LongTaskState::Measure::Yes) {
    return LongTaskState(&mDepth, aMain, aThresholdMs, aMeasure, &FakeNow);
  }
  // Runs one runnable of aMs milliseconds at the current depth.
  void Run(LongTaskState& aState, uint64_t aMs, bool aIdle = false) {
    auto snapshot = aState.BeginRunnable(FakeNow(), aIdle);
    sNowTicks += aMs * kMs;
    aState.EndRunnable(snapshot);
  }
  uint32_t mDepth = 0;
};

TEST_F(LongTaskStateTest, WhichRunnablesAreLongTasks) {
  const struct {
    const char* mName;
    uint64_t mMs;
    bool mIdle;
    uint32_t mThresholdMs;
    LongTaskState::Measure mMeasure;
    bool mMovesLongTaskEnd;
    bool mMovesNonIdleEnd;
  } kCases[] = {
      {"at the threshold", 50, false, 50, LongTaskState::Measure::Yes, true, true},
      {"just below", 49, false, 50, LongTaskState::Measure::Yes, false, false},
      {"idle", 60, true, 50, LongTaskState::Measure::Yes, true, false},
      {"not measured", 500, false, 50, LongTaskState::Measure::No, false, false},
      {"zero threshold", 0, false, 0, LongTaskState::Measure::Yes, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    LongTaskState state = Make(LongTaskState::IsMainThread::Yes, c.mThresholdMs, c.mMeasure);
    const TimeStamp created = FakeNow();
    Run(state, c.mMs, c.mIdle);
    EXPECT_EQ(state.LongTaskEnd(), c.mMovesLongTaskEnd ? FakeNow() : created);
    EXPECT_EQ(state.NonIdleLongTaskEnd(), c.mMovesNonIdleEnd ? FakeNow() : created);
  }
}

// The outer runnable's time before the first nested runnable is one slice, and after each nested
// runnable it starts a new one: 30 + 30 ms around a nested 10 ms runnable is no long task.
TEST_F(LongTaskStateTest, NestedLoopSplitsTheOuterRunnable) {
  LongTaskState state = Make();
  const TimeStamp created = FakeNow();
  auto outer = state.BeginRunnable(FakeNow(), false);
  sNowTicks += 30 * kMs;
  ++mDepth;
  Run(state, 10);
  sNowTicks += 30 * kMs;
  --mDepth;
  state.EndRunnable(outer);
  EXPECT_EQ(state.LongTaskEnd(), created);

  // A nested runnable that is long on its own counts, and the outer slice after it does too.
  outer = state.BeginRunnable(FakeNow(), false);
  ++mDepth;
  Run(state, 70);
  const TimeStamp nestedEnd = FakeNow();
  EXPECT_EQ(state.LongTaskEnd(), nestedEnd);
  sNowTicks += 55 * kMs;
  --mDepth;
  state.EndRunnable(outer);
  EXPECT_EQ(state.LongTaskEnd(), FakeNow());
}

// Off the main thread a nested runnable does not end the outer slice when it starts.
TEST_F(LongTaskStateTest, OtherThreadsDoNotCutAtNestedStarts) {
  LongTaskState state = Make(LongTaskState::IsMainThread::No);
  const TimeStamp created = FakeNow();
  auto outer = state.BeginRunnable(FakeNow(), false);
  sNowTicks += 60 * kMs;
  ++mDepth;
  Run(state, 1);
  EXPECT_EQ(state.LongTaskEnd(), created) << "the outer 60 ms were never measured";
  --mDepth;
  state.EndRunnable(outer);
}

}  // namespace
}  // namespace halvane
