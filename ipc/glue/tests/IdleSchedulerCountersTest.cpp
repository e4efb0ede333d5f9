// The idle scheduler's shared counters and limits on the parent's side.
#include <gtest/gtest.h>

#include "ipc/glue/IdleSchedulerCounters.h"

namespace halvane::ipc {
namespace {

// Checks the limit arithmetic on its own, then one counter region through its owner. EnsureRegion
// comes before the first id is handed out, and ids go back through ReleaseChildId. A second
// mapping of the same region plays the part of a child.
TEST(IdleSchedulerCounters, LimitsFromProcessorsAndPreferences) {
  struct Row {
    const char* name;
    uint32_t processors;
    int32_t maxPref, divisorPref;
    uint32_t idle, collections;
  };
  // With 64 processors and a divisor of 4 the quotient is 16 collections, which a maximum of 3
  // lowers to 3. With 2 processors, 2 / 4 is 0 and is raised to 1.
  const Row rows[] = {
      {"8 processors and the defaults", 8, 0, 4, 8, 2},
      {"a maximum of 0 is unlimited", 64, 0, 4, 64, 16},
      {"a divisor of 0 is 4", 16, 0, 0, 16, 4},
      {"the maximum caps", 64, 3, 4, 64, 3},
      {"at least one collection", 2, 0, 4, 2, 1},
      {"at least one idle task", 0, 0, 4, 1, 1},
  };
  for (const Row& row : rows) {
    const IdleSchedulerLimits limits =
        CalculateIdleSchedulerLimits(row.processors, row.maxPref, row.divisorPref);
    EXPECT_EQ(row.idle, limits.mMaxIdleTasks) << row.name;
    EXPECT_EQ(row.collections, limits.mMaxCollections) << row.name;
  }
}

TEST(IdleSchedulerCounters, IdsFromTwoUpLowestFreeFirst) {
  IdleSchedulerCounters counters;
  ASSERT_TRUE(counters.EnsureRegion(2));
  // Counter 1 holds the limit given to EnsureRegion and counter 0 the active total, which is why
  // child ids start at 2.
  EXPECT_EQ(2, counters.Counter(1)->load());
  EXPECT_EQ(0, counters.ActiveCount());
  // 1,022 children take every id; the next gets 0.
  for (uint32_t expected = 2; expected < kIdleSchedulerCounterCount; ++expected) {
    ASSERT_EQ(expected, counters.AllocateChildId());
  }
  EXPECT_EQ(0u, counters.AllocateChildId());
  // Released in the order 7, 5 so that reuse by most recent release and reuse by lowest id can be
  // told apart from first-in order: 5 has to come back first.
  counters.ReleaseChildId(7);
  counters.ReleaseChildId(5);
  EXPECT_EQ(5u, counters.AllocateChildId());
  EXPECT_EQ(7u, counters.AllocateChildId());
  counters.ReleaseChildId(0);  // a child without a counter
  EXPECT_EQ(0u, counters.AllocateChildId());
}

TEST(IdleSchedulerCounters, ADepartingBusyChildLeavesCounterZero) {
  IdleSchedulerCounters counters;
  ASSERT_TRUE(counters.EnsureRegion(1));
  const uint32_t busy = counters.AllocateChildId(), idle = counters.AllocateChildId();
  // What a child does through its own mapping when it becomes active.
  MutableSharedMemoryHandle handle = counters.CloneHandle();
  ASSERT_TRUE(handle);
  SharedMemoryMapping child = handle.Map();
  ASSERT_TRUE(child);
  auto* shared = reinterpret_cast<std::atomic<int32_t>*>(child.Bytes());
  shared[0].fetch_add(1);
  // A child adds to the total and to its own counter. The release takes the child's own count off
  // the total, so the idle child changes nothing and the busy one brings 1 down to 0.
  shared[busy].fetch_add(1);
  EXPECT_EQ(1, counters.ActiveCount());
  counters.ReleaseChildId(idle);
  EXPECT_EQ(1, counters.ActiveCount());
  counters.ReleaseChildId(busy);
  EXPECT_EQ(0, counters.ActiveCount());
  EXPECT_EQ(0, shared[busy].load());
}

}  // namespace
}  // namespace halvane::ipc
