/*
 * Checks how timer events use their timer and their block allocator. Events are built by hand in
 * allocator blocks around a timer that records what reaches it, then run, discarded or dropped.
 * The allocator exists only while it has users, so a test acquires one before allocating, and live
 * events keep it going after that user is released.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/TimerEvent.h"

namespace halvane {
namespace {

class RecordingTimer final : public TimerEventTimer {
 public:
  bqresult QueryInterface(const bqIID&, void** aResult) override {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override {
    const uint32_t count = --mRefCnt;
    // The count starts at 0 and the destructor is private, so a timer must live on the heap and be
    // held by a reference.
    if (count == 0) {
      delete this;
    }
    return count;
  }
  void Fire(uint64_t aGeneration) override { mFired.push_back(aGeneration); }
  bqresult Cancel() override {
    ++mCanceled;
    return BQ_OK;
  }
  std::vector<uint64_t> mFired;
  int mCanceled = 0;

 private:
  ~RecordingTimer() = default;
  uint32_t mRefCnt = 0;
};

RefPtr<bqIRunnable> PostEvent(RecordingTimer* aTimer, uint64_t aGeneration, void** aBlock) {
  void* block = TimerEventAllocator::Alloc(sizeof(TimerEvent));
  *aBlock = block;
  // Placement new must not be given null, so a refused allocation ends here and the caller sees a
  // null event.
  if (!block) {
    return nullptr;
  }
  return RefPtr<bqIRunnable>(new (block)
                                 TimerEvent(RefPtr<TimerEventTimer>(aTimer), aGeneration, 0));
}

TEST(TimerEventTest, FiresWithItsGenerationAndRecyclesItsBlock) {
  void* block = nullptr;
  RefPtr<RecordingTimer> timer = new RecordingTimer();
  EXPECT_EQ(PostEvent(timer, 1, &block), nullptr) << "no allocator before the timer thread";

  TimerEventUsersAcquire();  // the timer thread
  RefPtr<bqIRunnable> first = PostEvent(timer, 7, &block);
  ASSERT_TRUE(first);
  // The next PostEvent overwrites block, so the first address is saved for the reuse checks.
  void* firstBlock = block;
  EXPECT_EQ(first->Run(), BQ_OK);
  EXPECT_EQ(timer->mFired, std::vector<uint64_t>{7});

  // Dropping an event unrun cancels its timer.
  bqIDiscardableRunnable* discard = nullptr;
  ASSERT_EQ(CallQueryInterface(first.get(), &discard), BQ_OK);
  discard->OnDiscard();
  // The query added a reference; unless it is dropped, clearing first below would not free the
  // block.
  discard->Release();
  EXPECT_EQ(timer->mCanceled, 1);

  RefPtr<bqIRunnable> second = PostEvent(timer, 8, &block);
  EXPECT_NE(block, firstBlock);
  first = nullptr;
  RefPtr<bqIRunnable> third = PostEvent(timer, 9, &block);
  EXPECT_EQ(block, firstBlock) << "a freed block is reused first";

  // The allocator outlives the timer thread while events are alive.
  TimerEventUsersRelease();
  EXPECT_EQ(third->Run(), BQ_OK);
  // Generation 8 is absent because the second event is dropped without being run.
  EXPECT_EQ(timer->mFired, (std::vector<uint64_t>{7, 9}));
  second = nullptr;
  third = nullptr;
  EXPECT_EQ(PostEvent(timer, 10, &block), nullptr) << "the last user destroyed the allocator";
}

TEST(TimerEventTest, LargeRequestsGetAChunkOfTheirOwn) {
  TimerEventUsersAcquire();
  void* small = TimerEventAllocator::Alloc(64);
  void* large = TimerEventAllocator::Alloc(8000);
  void* next = TimerEventAllocator::Alloc(64);
  ASSERT_TRUE(small && large && next);
  // A distance of exactly 64 shows that the 8000-byte request took no space between the two small
  // blocks.
  EXPECT_EQ(static_cast<char*>(next) - static_cast<char*>(small), 64);
  TimerEventUsersRelease();
}

TEST(TimerEventDeathTest, ZeroSizeStops) {
  // The statement runs in a child process, so its acquire leaves this process's user count alone.
  EXPECT_DEATH(
      {
        TimerEventUsersAcquire();
        TimerEventAllocator::Alloc(0);
      },
      "HLV_RELEASE_ASSERT\\(aSize\\) \\(Allocation size must be non-zero\\)");
}

}  // namespace
}  // namespace halvane
