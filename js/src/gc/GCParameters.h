// The collector's numbered parameters (JSGCParamKey): the tunables record, the entry points that
// set, reset and read a parameter, the names the testing functions accept, and the computation of
// a zone's heap thresholds from the tunables.
#ifndef JS_SRC_GC_GCPARAMETERS_H_
#define JS_SRC_GC_GCPARAMETERS_H_

#include <stddef.h>
#include <stdint.h>

struct JSContext;

enum JSGCParamKey : uint32_t {
  JSGC_MAX_BYTES = 0,
  JSGC_MAX_NURSERY_BYTES = 2,
  JSGC_BYTES = 3,
  JSGC_NUMBER = 4,
  JSGC_INCREMENTAL_GC_ENABLED = 5,
  JSGC_PER_ZONE_GC_ENABLED = 6,
  JSGC_UNUSED_CHUNKS = 7,
  JSGC_TOTAL_CHUNKS = 8,
  JSGC_SLICE_TIME_BUDGET_MS = 9,
  JSGC_HIGH_FREQUENCY_TIME_LIMIT = 11,
  JSGC_SMALL_HEAP_SIZE_MAX = 12,
  JSGC_LARGE_HEAP_SIZE_MIN = 13,
  JSGC_HIGH_FREQUENCY_SMALL_HEAP_GROWTH = 14,
  JSGC_HIGH_FREQUENCY_LARGE_HEAP_GROWTH = 15,
  JSGC_LOW_FREQUENCY_HEAP_GROWTH = 16,
  JSGC_BALANCED_HEAP_LIMITS_ENABLED = 17,
  JSGC_HEAP_GROWTH_FACTOR = 18,
  JSGC_ALLOCATION_THRESHOLD = 19,
  JSGC_MIN_EMPTY_CHUNK_COUNT = 21,
  JSGC_COMPACTING_ENABLED = 23,
  JSGC_PARALLEL_MARKING_ENABLED = 24,
  JSGC_SMALL_HEAP_INCREMENTAL_LIMIT = 25,
  JSGC_LARGE_HEAP_INCREMENTAL_LIMIT = 26,
  JSGC_NURSERY_EAGER_COLLECTION_THRESHOLD_KB = 27,
  JSGC_NURSERY_EAGER_COLLECTION_THRESHOLD_PERCENT = 30,
  JSGC_MIN_NURSERY_BYTES = 31,
  JSGC_MIN_LAST_DITCH_GC_PERIOD = 32,
  JSGC_ZONE_ALLOC_DELAY_KB = 33,
  JSGC_NURSERY_BYTES = 34,
  JSGC_MALLOC_THRESHOLD_BASE = 35,
  JSGC_INCREMENTAL_WEAKMAP_ENABLED = 37,
  JSGC_CHUNK_BYTES = 38,
  JSGC_HELPER_THREAD_RATIO = 39,
  JSGC_MAX_HELPER_THREADS = 40,
  JSGC_HELPER_THREAD_COUNT = 41,
  JSGC_MAJOR_GC_NUMBER = 44,
  JSGC_MINOR_GC_NUMBER = 45,
  JSGC_NURSERY_EAGER_COLLECTION_TIMEOUT_MS = 46,
  JSGC_SYSTEM_PAGE_SIZE_KB = 47,
  JSGC_URGENT_THRESHOLD_MB = 48,
  JSGC_MARKING_THREAD_COUNT = 49,
  JSGC_PARALLEL_MARKING_THRESHOLD_MB = 50,
  JSGC_SEMISPACE_NURSERY_ENABLED = 51,
  JSGC_MAX_MARKING_THREADS = 52,
  JSGC_GENERATE_MISSING_ALLOC_SITES = 53,
  JSGC_SLICE_NUMBER = 54,
  JSGC_NURSERY_ENABLED = 55,
  JSGC_HIGH_FREQUENCY_MODE = 56,
  JSGC_NURSERY_MAX_TIME_GOAL_MS = 57,
  JSGC_STORE_BUFFER_ENTRIES = 58,
  JSGC_STORE_BUFFER_SCALING = 59,
  JSGC_CONCURRENT_MARKING_ENABLED = 60,
};
constexpr uint32_t kGCParamKeyLimit = 61;

namespace js::gc {

// The tunables; durations in milliseconds.
struct GcTunables {
  uint64_t maxBytes = 0xFFFFFFFF;
  uint64_t minNurseryBytes = 0x40000;
  uint64_t maxNurseryBytes = 0x4000000;
  uint64_t allocationThreshold = 0x1B00000;
  uint64_t smallHeapSizeMax = 0x6400000;
  uint64_t largeHeapSizeMin = 0x1F400000;
  double smallHeapIncrementalLimit = 1.7;
  double largeHeapIncrementalLimit = 1.1;
  double highFrequencyTimeLimitMs = 1000;
  double lowFrequencyHeapGrowth = 1.5;
  double highFrequencySmallHeapGrowth = 3.0;
  double highFrequencyLargeHeapGrowth = 1.5;
  uint64_t mallocThresholdBase = 0x2600000;
  uint64_t zoneAllocDelay = 0x100000;
  uint64_t urgentThreshold = 0x1000000;
  uint64_t nurseryEagerCollectionThreshold = 0x40000;
  double nurseryEagerCollectionThresholdPercent = 0.25;
  double nurseryEagerCollectionTimeoutMs = 5000;
  bool balancedHeapLimitsEnabled = false;
  double heapGrowthFactor = 50.0;
  double minLastDitchGCPeriodMs = 60000;
  uint64_t parallelMarkingThreshold = 0x400000;
  bool generateMissingAllocSites = false;
  double nurseryMaxTimeGoalMs = 4;
  uint64_t storeBufferEntries = 0x4000;
  double storeBufferScaling = 0.25;

  // False when the value is outside the key's range (nothing changes then); keys without a
  // tunable stop with "Unknown GC parameter.".
  bool setParameter(uint32_t aKey, uint32_t aValue);
  void resetParameter(uint32_t aKey);
  // Keys without a tunable stop with "Unknown parameter key".
  uint32_t getParameter(uint32_t aKey) const;
};

// A zone's start threshold and incremental limit of its GC heap from aHeapBytes.
struct HeapThreshold {
  uint64_t start;
  uint64_t incrementalLimit;
};
HeapThreshold ComputeStartThreshold(uint64_t aHeapBytes, bool aHighFrequency,
                                    const GcTunables& aTunables, double aAllocationRate,
                                    double aCollectionRate);
HeapThreshold ComputeMallocStartThreshold(uint64_t aHeapBytes, bool aHighFrequency,
                                          const GcTunables& aTunables);

// The slice threshold of a counter at aHeapBytes below its incremental limit.
uint64_t ComputeSliceThreshold(uint64_t aHeapBytes, uint64_t aIncrementalLimit,
                               const GcTunables& aTunables, bool aWaitingOnBackgroundTask);
// A smoothed rate: the mean of the new value and the previous one when there is one (>= 0).
inline double SmoothRate(double aPrevious, double aNew) {
  return aPrevious >= 0 ? 0.5 * aNew + 0.5 * aPrevious : aNew;
}

// The size at which a zone is collected early, with other zones' collections or at a safe point:
// 85 % of its start threshold in high-frequency mode, 90 % otherwise.
inline size_t EagerAllocTrigger(size_t aStartThreshold, bool aHighFrequency) {
  return size_t(double(aStartThreshold) * (aHighFrequency ? 0.85 : 0.9));
}

// The name of a parameter as the testing functions take it; null for numbers outside the table.
const char* GCParameterName(uint32_t aKey);
// The names in the order the testing interface's help lists them.
size_t GCParameterNameCount();
const char* GCParameterNameAt(size_t aIndex);

}  // namespace js::gc

namespace js {
// The key of a name (exact, case-sensitive) and whether it may be set; false for unknown names,
// which leave the outputs alone.
bool LookupGCParameterName(const char* aName, uint32_t* aKey, bool* aWritable);
}  // namespace js

// The embedding's entry points; every change first finishes a running collection (FINISH_GC).
bool JS_SetGCParameter(JSContext* aCx, JSGCParamKey aKey, uint32_t aValue);
void JS_ResetGCParameter(JSContext* aCx, JSGCParamKey aKey);
uint32_t JS_GetGCParameter(JSContext* aCx, JSGCParamKey aKey);

#endif  // JS_SRC_GC_GCPARAMETERS_H_
