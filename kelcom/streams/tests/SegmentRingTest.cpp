/*
 * Checks a growable ring of separately allocated segments: its doubling, the order of segments
 * across the wrap, and how memory is released on the calling thread or through a background task.
 * The fixture counts background tasks and runs them on the spot, so the counts are exact and no
 * thread is involved. Segments taken out of the ring belong to the test, which frees them; those
 * still inside are left to the ring.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>

#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqSegmentRing.h"

namespace {

// Background tasks run at once on the calling thread, and are counted.
std::atomic<int> gBackgroundTasks{0};
// Counts the task and runs it before returning. The local reference keeps the task alive until Run
// is done.
bqresult RunBackgroundTaskNow(RefPtr<bqIRunnable>&& aTask, uint32_t) {
  ++gBackgroundTasks;
  RefPtr<bqIRunnable> task = std::move(aTask);
  return task->Run();
}

class SegmentRingTest : public ::testing::Test {
 protected:
  void SetUp() override { gBackgroundTasks = 0; }
  // The services are shared by the whole process, so without this reset a later test would inherit
  // the background pool.
  void TearDown() override { halvane::ResetStreamServices(); }

  // Tests that don't call this keep the default services, which refuse background work.
  void UseBackgroundPool() {
    halvane::StreamServices services{};
    services.dispatchBackgroundTask = RunBackgroundTaskNow;
    halvane::SetStreamServices(services);
  }

  // Appends a segment whose first byte is aTag.
  void Append(char aTag) {
    // A fatal check in a helper leaves only the helper, so the calling test goes on after a
    // failure.
    char* segment = mRing.AppendNewSegment();
    ASSERT_NE(segment, nullptr);
    segment[0] = aTag;
  }

  bqSegmentRing mRing;
};

TEST_F(SegmentRingTest, ThirtyOneSegmentsFitTheFirstArrayAndTheNextDoublesIt) {
  mRing.Init(16);
  for (int i = 0; i < 31; ++i) {
    Append(static_cast<char>(i));
  }
  EXPECT_EQ(mRing.ArrayCountForTesting(), 32u);
  EXPECT_EQ(mRing.GetSegmentCount(), 31u);
  // The array of 32 slots holds at most 31 segments, so the 32nd doubles it even though one slot
  // is still free.
  Append(31);
  EXPECT_EQ(mRing.ArrayCountForTesting(), 64u);
  EXPECT_EQ(mRing.GetSegmentCount(), 32u);
  for (uint32_t i = 0; i < 32; ++i) {
    EXPECT_EQ(mRing.GetSegment(i)[0], static_cast<char>(i));
  }
}

TEST_F(SegmentRingTest, GrowingAWrappedRingKeepsTheOrder) {
  mRing.Init(8);
  char tag = 0;
  for (int i = 0; i < 20; ++i) {
    Append(tag++);
  }
  // Shrink from the front and fill from the back so that the live range wraps.
  for (int i = 0; i < 15; ++i) {
    // Deleting hands the segment to the caller, who has to free it.
    free(mRing.DeleteFirstSegment());
  }
  // Five segments are live in slots 15 to 19. With 26 more there are 31, in slots 15 to 31 and 0
  // to 13, the most that fit without growing.
  for (int i = 0; i < 26; ++i) {
    Append(tag++);
  }
  ASSERT_GT(mRing.FirstIndexForTesting(), mRing.LastIndexForTesting());
  EXPECT_EQ(mRing.ArrayCountForTesting(), 32u);
  Append(tag++);  // 32 live segments: the array doubles while wrapped
  EXPECT_EQ(mRing.ArrayCountForTesting(), 64u);
  ASSERT_EQ(mRing.GetSegmentCount(), 32u);
  // Tags 0 to 14 were deleted, so index i must carry tag 15 + i, up to 46. A growth that copied
  // the slots without unrolling the wrap would break this order.
  for (uint32_t i = 0; i < 32; ++i) {
    EXPECT_EQ(mRing.GetSegment(i)[0], static_cast<char>(15 + i)) << i;
  }
  // Both ends still work after the move.
  free(mRing.DeleteLastSegment());
  free(mRing.DeleteFirstSegment());
  // Tags 15 and 46 are gone, which leaves 16 to 45.
  EXPECT_EQ(mRing.GetSegment(0)[0], 16);
  EXPECT_EQ(mRing.GetSegment(mRing.GetSegmentCount() - 1)[0], static_cast<char>(45));
}

TEST_F(SegmentRingTest, DeletingTheOnlySegmentLeavesAnEmptyRingAtTheSameIndex) {
  mRing.Init(8);
  Append('a');
  Append('b');
  free(mRing.DeleteFirstSegment());
  // The first deletion moves the index from 0 to 1; the second removes the last segment and must
  // not move it again.
  const int32_t first = mRing.FirstIndexForTesting();
  EXPECT_EQ(first, 1);
  free(mRing.DeleteFirstSegment());
  EXPECT_EQ(mRing.GetSegmentCount(), 0u);
  EXPECT_EQ(mRing.FirstIndexForTesting(), first);
  EXPECT_EQ(mRing.LastIndexForTesting(), first);
  Append('c');
  EXPECT_EQ(mRing.GetSegment(0)[0], 'c');
}

TEST_F(SegmentRingTest, ClearReturnsToTheInitialState) {
  mRing.Init(8);
  mRing.Clear();  // never allocated: nothing to do
  EXPECT_EQ(mRing.ArrayCountForTesting(), 32u);
  // Forty segments exceed the 31 that fit, so Clear has to give up a grown array as well as the
  // segments.
  for (int i = 0; i < 40; ++i) {
    Append('x');
  }
  mRing.Clear();
  EXPECT_EQ(mRing.GetSegmentCount(), 0u);
  EXPECT_EQ(mRing.ArrayCountForTesting(), 32u);
  EXPECT_EQ(gBackgroundTasks, 0);
  Append('y');
  EXPECT_EQ(mRing.GetSegment(0)[0], 'y');
}

TEST_F(SegmentRingTest, ClearOfALargeArrayGoesToTheBackgroundOrFreesInlineWhenRefused) {
  for (bool pool : {true, false}) {
    SCOPED_TRACE(pool);
    halvane::ResetStreamServices();
    gBackgroundTasks = 0;
    if (pool) {
      UseBackgroundPool();
    }
    // A ring of its own for each pass, so that both start with the small array.
    bqSegmentRing ring;
    ring.Init(8);
    // A hundred segments take the array from 32 over 64 to 128 slots.
    for (int i = 0; i < 100; ++i) {
      ASSERT_NE(ring.AppendNewSegment(), nullptr);
    }
    ASSERT_EQ(ring.ArrayCountForTesting(), 128u);
    ring.Clear();
    // Refused dispatches free on this thread; the sanitizer build checks nothing leaks.
    EXPECT_EQ(gBackgroundTasks, pool ? 1 : 0);
  }
}

TEST_F(SegmentRingTest, ReleaseSegmentsGoesToTheBackgroundAbove128) {
  UseBackgroundPool();
  // The limit itself still counts as small: 128 segments are freed directly, 129 go to one
  // background task.
  struct Case {
    size_t mCount;
    int mTasks;
  } cases[] = {{0, 0}, {128, 0}, {129, 1}};
  for (const Case& c : cases) {
    gBackgroundTasks = 0;
    bqSegmentRing::SegmentList<4> list;
    for (size_t i = 0; i < c.mCount; ++i) {
      list.AppendElement(static_cast<char*>(malloc(8)));
    }
    bqSegmentRing::ReleaseSegments(list);
    EXPECT_EQ(gBackgroundTasks, c.mTasks) << c.mCount;
    // The list is emptied on either path, so the caller must not free the segments again.
    EXPECT_TRUE(list.IsEmpty());
  }
}

TEST_F(SegmentRingTest, ARefusedReleaseTaskStillFreesItsSegments) {
  bqSegmentRing::SegmentList<4> list;
  // Two hundred is above the limit of 128, so the release first tries the background and then has
  // to cope with the refusal.
  for (int i = 0; i < 200; ++i) {
    list.AppendElement(static_cast<char*>(malloc(8)));
  }
  bqSegmentRing::ReleaseSegments(list);  // the default services refuse background work
  EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
