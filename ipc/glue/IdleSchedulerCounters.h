// The parent's side of the counters that child processes share for idle time and garbage
// collections: one 4,096-byte region of 1,024 signed 32-bit counters (0: children busy now, 1:
// the limit of concurrent idle tasks, 2 to 1,023: one per child), the set of counter ids in use,
// and the limits computed from the processor count and the collection preferences. Lives on the
// parent's background thread; children change the counters atomically through their mappings.
#ifndef IPC_GLUE_IDLESCHEDULERCOUNTERS_H_
#define IPC_GLUE_IDLESCHEDULERCOUNTERS_H_

#include <stdint.h>

#include <atomic>
#include <bitset>

#include "ipc/glue/SharedMemory.h"

namespace halvane::ipc {

constexpr uint32_t kIdleSchedulerCounterCount = 1024;
constexpr uint32_t kIdleSchedulerRegionBytes = kIdleSchedulerCounterCount * sizeof(int32_t);
constexpr uint32_t kNoMaximumCollections = UINT32_MAX;

struct IdleSchedulerLimits {
  uint32_t mMaxIdleTasks = 1;
  uint32_t mMaxCollections = 1;
};

// aMaxCollectionsPref 0 is unlimited and aCpuDivisorPref 0 is 4, as the preferences
// "javascript.options.concurrent_multiprocess_gcs.max" and "...cpu_divisor" say.
IdleSchedulerLimits CalculateIdleSchedulerLimits(uint32_t aProcessors, int32_t aMaxCollectionsPref,
                                                 int32_t aCpuDivisorPref);
// The same from the preference service's current values.
IdleSchedulerLimits IdleSchedulerLimitsFromPrefs(uint32_t aProcessors);

class IdleSchedulerCounters {
 public:
  // Creates and zeroes the region on first use, with counters 0 and 1 reserved and counter 1 set
  // to aMaxIdleTasks; false when no region can be made (children then get no handle).
  bool EnsureRegion(uint32_t aMaxIdleTasks);
  bool HasRegion() const { return bool(mMapping); }
  // A handle to the region for a child; empty without a region.
  MutableSharedMemoryHandle CloneHandle() const;
  // The lowest free counter id from 2 up, marked in use; 0 when all are taken.
  uint32_t AllocateChildId();
  // Frees aId (0: nothing) and takes a busy child's counter out of counter 0.
  void ReleaseChildId(uint32_t aId);
  int32_t ActiveCount() const;
  void SetMaxIdleTasks(uint32_t aMaxIdleTasks);
  std::atomic<int32_t>* Counter(uint32_t aIndex) const;

 private:
  SharedMemoryMapping mMapping;
  MutableSharedMemoryHandle mHandle;
  std::bitset<kIdleSchedulerCounterCount> mInUse;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_IDLESCHEDULERCOUNTERS_H_
