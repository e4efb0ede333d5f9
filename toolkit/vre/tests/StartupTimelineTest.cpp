// The start-up timeline's once-only events, its wall-clock conversion and the module-load layout
// version.
#include <gtest/gtest.h>

#include "platform/wardlock3/kerntime.h"
#include "toolkit/vre/StartupTimeline.h"

namespace {

using halvane::StartupMilestones;
using halvane::TimeStamp;

TEST(StartupTimeline, MarkOnceKeepsTheFirstTimeAndMarkTheLast) {
  const TimeStamp early = TimeStamp::FromRawTicks(1000);
  const TimeStamp late = TimeStamp::FromRawTicks(2000);
  StartupMilestones::Set(StartupMilestones::FIRST_PAINT, TimeStamp());
  StartupMilestones::MarkOnce(StartupMilestones::FIRST_PAINT, early);
  StartupMilestones::MarkOnce(StartupMilestones::FIRST_PAINT, late);
  StartupMilestones::MarkOnce(StartupMilestones::FIRST_PAINT);
  EXPECT_EQ(StartupMilestones::Get(StartupMilestones::FIRST_PAINT).RawTicks(), 1000u);

  StartupMilestones::Set(StartupMilestones::SESSION_RESTORED, early);
  StartupMilestones::Mark(StartupMilestones::SESSION_RESTORED);
  EXPECT_GT(StartupMilestones::Get(StartupMilestones::SESSION_RESTORED).RawTicks(), 1000u);
  // Unknown events are ignored, not stored past the table.
  StartupMilestones::MarkOnce(StartupMilestones::MAX_EVENT_ID, early);
  EXPECT_TRUE(StartupMilestones::Get(StartupMilestones::MAX_EVENT_ID).IsNull());
}

TEST(StartupTimeline, WallClockFollowsTheMonotonicOrder) {
  const int64_t before = KT_Now();
  const TimeStamp first = TimeStamp::Now(true);
  const int64_t firstWall = StartupMilestones::ToWallClock(first);
  const TimeStamp second = TimeStamp::Now(true);
  const int64_t secondWall = StartupMilestones::ToWallClock(second);
  const int64_t after = KT_Now();
  EXPECT_LE(firstWall, secondWall);
  // Within the wall-clock window the two readings span, give or take a clock step.
  EXPECT_GE(firstWall, before - 1000000);
  EXPECT_LE(secondWall, after + 1000000);
}

TEST(StartupTimeline, ModuleLoadLayoutVersionIsTwo) { EXPECT_EQ(ModuleLoadInfoLayoutVersion(), 2u); }

}  // namespace
