/*
 * Turns the processor count and two preferences into limits, and keeps the shared region and the
 * ids that give children their own counters in it. Until EnsureRegion succeeds, the busy count
 * reads as 0 and a new limit is not stored, which is why the limit is passed in when the region is
 * made.
 */
#include "ipc/glue/IdleSchedulerCounters.h"

#include <string.h>

#include <algorithm>

#include "modules/libpref/store/Preferences.h"

namespace halvane::ipc {

IdleSchedulerLimits CalculateIdleSchedulerLimits(uint32_t aProcessors, int32_t aMaxCollectionsPref,
                                                 int32_t aCpuDivisorPref) {
  const uint32_t maximum =
      aMaxCollectionsPref <= 0 ? kNoMaximumCollections : uint32_t(aMaxCollectionsPref);
  const uint32_t divisor = aCpuDivisorPref <= 0 ? 4 : uint32_t(aCpuDivisorPref);
  IdleSchedulerLimits limits;
  limits.mMaxIdleTasks = std::max(aProcessors, 1u);
  // With 8 processors, no maximum and a divisor of 4 this gives 2 collections; with 2 processors,
  // 2 / 4 rounds down to 0 and is raised to 1.
  limits.mMaxCollections = std::min(maximum, std::max(aProcessors / divisor, 1u));
  return limits;
}

IdleSchedulerLimits IdleSchedulerLimitsFromPrefs(uint32_t aProcessors) {
  return CalculateIdleSchedulerLimits(
      aProcessors, Preferences::GetIntOr("javascript.options.concurrent_multiprocess_gcs.max", 0),
      Preferences::GetIntOr("javascript.options.concurrent_multiprocess_gcs.cpu_divisor", 4));
}

bool IdleSchedulerCounters::EnsureRegion(uint32_t aMaxIdleTasks) {
  if (mMapping) return true;
  MutableSharedMemoryHandle handle = MutableSharedMemoryHandle::Create(kIdleSchedulerRegionBytes);
  if (!handle) return false;
  SharedMemoryMapping mapping = handle.Map();
  if (!mapping) return false;
  memset(mapping.Address(), 0, kIdleSchedulerRegionBytes);
  // Stored only once both steps have worked, so a later call can try again after a failure.
  mHandle = std::move(handle);
  mMapping = std::move(mapping);
  mInUse.set(0);
  mInUse.set(1);
  SetMaxIdleTasks(aMaxIdleTasks);
  return true;
}

MutableSharedMemoryHandle IdleSchedulerCounters::CloneHandle() const {
  return mHandle ? mHandle.Clone() : MutableSharedMemoryHandle();
}

uint32_t IdleSchedulerCounters::AllocateChildId() {
  for (uint32_t id = 2; id < kIdleSchedulerCounterCount; ++id) {
    if (!mInUse.test(id)) {
      mInUse.set(id);
      return id;
    }
  }
  return 0;
}

void IdleSchedulerCounters::ReleaseChildId(uint32_t aId) {
  if (aId == 0 || aId >= kIdleSchedulerCounterCount) return;
  mInUse.reset(aId);
  if (!mMapping) return;
  std::atomic<int32_t>* own = Counter(aId);
  // A child that went away while busy still counts in counter 0; clearing its own counter lets the
  // next holder of the id start from 0.
  if (own->load() != 0) {
    Counter(0)->fetch_sub(1);
    own->store(0);
  }
}

int32_t IdleSchedulerCounters::ActiveCount() const { return mMapping ? Counter(0)->load() : 0; }

void IdleSchedulerCounters::SetMaxIdleTasks(uint32_t aMaxIdleTasks) {
  if (mMapping) Counter(1)->store(int32_t(aMaxIdleTasks));
}

// Checks neither mapping nor index, so callers must have a region and pass an index below 1,024.
std::atomic<int32_t>* IdleSchedulerCounters::Counter(uint32_t aIndex) const {
  // The region is a plain array of 32-bit words that every process updates atomically.
  return reinterpret_cast<std::atomic<int32_t>*>(mMapping.Bytes()) + aIndex;
}

}  // namespace halvane::ipc
