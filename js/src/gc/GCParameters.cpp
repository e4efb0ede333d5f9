/*
 * Names, validates, stores and reports the collector's tuning parameters, and derives from them
 * the heap sizes at which zones start and continue collecting. A set or reset first checks the key
 * against the name table, finishes an incremental collection in progress, then either changes a
 * field of the runtime itself or goes through GcTunables. Changes to the tunables are followed by
 * applyTunables, which refreshes the runtime's copies and recomputes every zone's start thresholds
 * and incremental limits. Slice thresholds are computed separately from those limits, so the
 * limits have to be in place first. Thread parameters instead lead to updateThreadCounts, which
 * may restart parallel marking.
 */
#include "js/src/gc/GCParameters.h"

#include <math.h>
#include <string.h>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Memory.h"
#include "js/src/gc/Nursery.h"
#include "platform/hlvglue/Assertions.h"

namespace js::gc {

// Applied by resetGCParameter when the nursery key is reset.
const bool kNurseryEnabledByDefault = true;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kKiB = 1024;
// About 1.176, so with whole percentages the smallest growth accepted is 118; 117 gives 1.17 and
// is refused.
constexpr double kMinHeapGrowth = 1.0 / 0.85;

// The names the testing functions and the preferences use, in the order the testing
// interface's help lists them.
struct ParamName {
  const char* name;
  uint32_t key;
  // When false, setting or resetting the key halts the process, while reading it still works.
  bool writable;
};
// Rows are not sorted by key, and GCParameterNameAt exposes their order. A new writable key needs
// more than a row: without a matching case in the set, reset and get switches it passes the table
// check and then halts in the default branch.
constexpr ParamName kParamNames[] = {
    {"maxBytes", 0, true},
    {"minNurseryBytes", 31, true},
    {"maxNurseryBytes", 2, true},
    {"gcBytes", 3, false},
    {"nurseryBytes", 34, false},
    {"gcNumber", 4, false},
    {"majorGCNumber", 44, false},
    {"minorGCNumber", 45, false},
    {"sliceNumber", 54, false},
    {"incrementalGCEnabled", 5, true},
    {"perZoneGCEnabled", 6, true},
    {"unusedChunks", 7, false},
    {"totalChunks", 8, false},
    {"sliceTimeBudgetMS", 9, true},
    {"highFrequencyTimeLimit", 11, true},
    {"smallHeapSizeMax", 12, true},
    {"largeHeapSizeMin", 13, true},
    {"highFrequencySmallHeapGrowth", 14, true},
    {"highFrequencyLargeHeapGrowth", 15, true},
    {"lowFrequencyHeapGrowth", 16, true},
    {"balancedHeapLimitsEnabled", 17, true},
    {"heapGrowthFactor", 18, true},
    {"allocationThreshold", 19, true},
    {"smallHeapIncrementalLimit", 25, true},
    {"largeHeapIncrementalLimit", 26, true},
    {"minEmptyChunkCount", 21, true},
    {"compactingEnabled", 23, true},
    {"nurseryEnabled", 55, true},
    {"parallelMarkingEnabled", 24, true},
    {"concurrentMarkingEnabled", 60, true},
    {"parallelMarkingThresholdMB", 50, true},
    {"minLastDitchGCPeriod", 32, true},
    {"nurseryEagerCollectionThresholdKB", 27, true},
    {"nurseryEagerCollectionThresholdPercent", 30, true},
    {"nurseryEagerCollectionTimeoutMS", 46, true},
    {"nurseryMaxTimeGoalMS", 57, true},
    {"zoneAllocDelayKB", 33, true},
    {"mallocThresholdBase", 35, true},
    {"urgentThreshold", 48, true},
    {"chunkBytes", 38, false},
    {"helperThreadRatio", 39, true},
    {"maxHelperThreads", 40, true},
    {"helperThreadCount", 41, false},
    {"maxMarkingThreads", 52, true},
    {"markingThreadCount", 49, false},
    {"systemPageSizeKB", 47, false},
    {"semispaceNurseryEnabled", 51, true},
    {"generateMissingAllocSites", 53, true},
    {"highFrequencyMode", 56, false},
    {"storeBufferEntries", 58, true},
    {"storeBufferScaling", 59, true},
    {"incrementalWeakMapMarkingEnabled", 37, true},
};

// Linear scan of the table; null means that the key has no row.
const ParamName* FindParam(uint32_t aKey) {
  for (const ParamName& entry : kParamNames) {
    if (entry.key == aKey) return &entry;
  }
  return nullptr;
}

// An unknown key also yields false here, so callers test FindParam separately.
bool IsReadOnly(uint32_t aKey) {
  const ParamName* entry = FindParam(aKey);
  return entry && !entry->writable;
}

// Being noreturn, it lets the switches below end in a default branch that returns no value.
[[noreturn]] void UnknownParameter() { HLV_STOP_("Unknown GC parameter."); }

// Rounds to the nearest multiple of the page size, or of 1 MiB from 1 MiB upwards, with halves
// going up. With 4 KiB pages 6000 becomes 4096, and 1.5 MiB becomes 2 MiB. The sum is done in 64
// bits so that values near the top of uint32_t do not wrap.
bool NurserySize(uint32_t aValue, uint64_t* aOut) {
  uint64_t step = aValue >= kMiB ? kMiB : SystemPageSize();
  uint64_t rounded = uint64_t(aValue) + step / 2 - ((uint64_t(aValue) + step / 2) % step);
  // The limits apply after rounding: an input under half a page rounds to 0 and is refused, and
  // the largest size accepted is 128 MiB.
  if (rounded < SystemPageSize() || rounded > 0x8000000) {
    return false;
  }
  *aOut = rounded;
  return true;
}

// Converts a count of MiB to bytes. Counts stop at 4095, which keeps the result below 4 GiB; on
// refusal the output is left as it was.
bool Megabytes(uint32_t aValue, uint32_t aMin, uint64_t* aOut) {
  if (aValue < aMin || aValue >= 4096) return false;
  *aOut = uint64_t(aValue) * kMiB;
  return true;
}

// Turns a percentage into a factor, so 150 becomes 1.5. The upper bound is inclusive, and
// aMinExclusive decides whether the lower bound itself is accepted. The output is written only on
// success, which lets setters pass a live field directly.
bool Factor(uint32_t aValue, double aMin, bool aMinExclusive, double aMax, double* aOut) {
  double f = double(aValue) / 100.0;
  if ((aMinExclusive ? f <= aMin : f < aMin) || f > aMax) return false;
  *aOut = f;
  return true;
}

double Interpolate(double aFrom, double aTo, double aFraction) {
  return aFrom + (aTo - aFrom) * aFraction;
}

// Gives aSmall below the small size, aLarge from the large size upwards, and a straight line
// between. With sizes of 100 and 500 MiB and factors 3.0 and 1.5, a 200 MiB heap lies a quarter of
// the way along and gets 2.625.
double LinearBetween(uint64_t aBytes, const GcTunables& aT, double aSmall, double aLarge) {
  if (aBytes < aT.smallHeapSizeMax) return aSmall;
  if (aBytes >= aT.largeHeapSizeMin) return aLarge;
  // Past both tests the small size is at most aBytes and the large size is above it, so the
  // divisor is at least 1.
  double fraction = double(aBytes - aT.smallHeapSizeMax) /
                    double(aT.largeHeapSizeMin - aT.smallHeapSizeMax);
  return Interpolate(aSmall, aLarge, fraction);
}

double GrowthFactor(uint64_t aBytes, bool aHighFrequency, const GcTunables& aT) {
  // A heap under 1 MiB takes the low-frequency factor even in high-frequency mode.
  if (aBytes >= kMiB && aHighFrequency) {
    return LinearBetween(aBytes, aT, aT.highFrequencySmallHeapGrowth,
                         aT.highFrequencyLargeHeapGrowth);
  }
  return aT.lowFrequencyHeapGrowth;
}

// The limit lies above the start by the interpolated factor or by one maximum-size nursery,
// whichever gives more. From a start of 10 MiB with factor 1.4 and a 64 MiB nursery, the
// candidates are 14 and 74 MiB, so the limit is 74 MiB.
uint64_t IncrementalLimit(uint64_t aStart, const GcTunables& aT) {
  double factor = LinearBetween(aStart, aT, aT.smallHeapIncrementalLimit,
                                aT.largeHeapIncrementalLimit);
  double limit = fmax(double(aStart) * factor, double(aStart + aT.maxNurseryBytes));
  return uint64_t(limit);
}

}  // namespace

// Handles the keys stored in GcTunables; the runtime's own keys are dealt with before this is
// called. Returns false for a value out of range, with the fields unchanged, and halts on a key it
// has no case for. Paired fields keep their order by moving the partner, so the value set last
// wins.
bool GcTunables::setParameter(uint32_t aKey, uint32_t aValue) {
  switch (aKey) {
    case 0:
      maxBytes = aValue;
      return true;
    case 2:
      if (!NurserySize(aValue, &maxNurseryBytes)) return false;
      // Keeps the minimum at or below the maximum by lowering the minimum to match.
      if (maxNurseryBytes < minNurseryBytes) minNurseryBytes = maxNurseryBytes;
      return true;
    case 31:
      if (!NurserySize(aValue, &minNurseryBytes)) return false;
      if (maxNurseryBytes < minNurseryBytes) maxNurseryBytes = minNurseryBytes;
      return true;
    case 11:
      highFrequencyTimeLimitMs = aValue;
      return true;
    case 12:
      if (!Megabytes(aValue, 0, &smallHeapSizeMax)) return false;
      // The small size has to stay strictly below the large one. Setting it to 500 while the large
      // size is 400 MiB moves the large size to 500 MiB plus one byte.
      if (smallHeapSizeMax >= largeHeapSizeMin) largeHeapSizeMin = smallHeapSizeMax + 1;
      return true;
    case 13:
      // The minimum of 1 keeps the subtraction on the next line from wrapping below zero.
      if (!Megabytes(aValue, 1, &largeHeapSizeMin)) return false;
      if (smallHeapSizeMax >= largeHeapSizeMin) smallHeapSizeMax = largeHeapSizeMin - 1;
      return true;
    case 14:
      if (!Factor(aValue, kMinHeapGrowth, false, 100, &highFrequencySmallHeapGrowth)) return false;
      // Small heaps must grow at least as fast as large ones, so a lower small factor pulls the
      // large one down with it.
      if (highFrequencySmallHeapGrowth < highFrequencyLargeHeapGrowth) {
        highFrequencyLargeHeapGrowth = highFrequencySmallHeapGrowth;
      }
      return true;
    case 15:
      if (!Factor(aValue, kMinHeapGrowth, false, 100, &highFrequencyLargeHeapGrowth)) return false;
      if (highFrequencySmallHeapGrowth < highFrequencyLargeHeapGrowth) {
        highFrequencySmallHeapGrowth = highFrequencyLargeHeapGrowth;
      }
      return true;
    case 16:
      return Factor(aValue, kMinHeapGrowth, false, 100, &lowFrequencyHeapGrowth);
    case 17:
      balancedHeapLimitsEnabled = aValue != 0;
      return true;
    case 18:
      // Taken as a plain multiplier, not as a percentage like the other growth factors.
      heapGrowthFactor = double(aValue);
      return true;
    case 19:
      return Megabytes(aValue, 0, &allocationThreshold);
    case 25:
      if (!Factor(aValue, 1, false, 100, &smallHeapIncrementalLimit)) return false;
      // Same ordering as for growth: the factor for small heaps never falls below the one for
      // large heaps.
      if (smallHeapIncrementalLimit < largeHeapIncrementalLimit) {
        largeHeapIncrementalLimit = smallHeapIncrementalLimit;
      }
      return true;
    case 26:
      if (!Factor(aValue, 1, false, 100, &largeHeapIncrementalLimit)) return false;
      if (smallHeapIncrementalLimit < largeHeapIncrementalLimit) {
        smallHeapIncrementalLimit = largeHeapIncrementalLimit;
      }
      return true;
    case 27:
      // The value is in KiB, and this bound keeps the byte count below 4 GiB.
      if (aValue >= 0x400000) return false;
      nurseryEagerCollectionThreshold = uint64_t(aValue) * kKiB;
      return true;
    case 30:
      // The lower bound is exclusive, so 1 to 100 percent is accepted and 0 is refused.
      return Factor(aValue, 0, true, 1, &nurseryEagerCollectionThresholdPercent);
    case 32:
      // The parameter is in seconds and the field in milliseconds.
      minLastDitchGCPeriodMs = double(aValue) * 1000.0;
      return true;
    case 33:
      // Zero is refused because the delay is what spaces slices apart in ComputeSliceThreshold.
      if (aValue < 1 || aValue > 0x3FFFFF) return false;
      zoneAllocDelay = uint64_t(aValue) * kKiB;
      return true;
    case 35:
      return Megabytes(aValue, 0, &mallocThresholdBase);
    case 46:
      nurseryEagerCollectionTimeoutMs = aValue;
      return true;
    case 48:
      return Megabytes(aValue, 0, &urgentThreshold);
    case 50:
      return Megabytes(aValue, 0, &parallelMarkingThreshold);
    case 53:
      generateMissingAllocSites = aValue != 0;
      return true;
    case 57:
      nurseryMaxTimeGoalMs = aValue;
      return true;
    case 58:
      if (aValue == 0) return false;
      storeBufferEntries = aValue;
      return true;
    case 59:
      return Factor(aValue, 0, true, 1, &storeBufferScaling);
    default:
      UnknownParameter();
  }
}

// Takes defaults from a freshly constructed GcTunables and then restores the same pair ordering as
// setParameter. Resetting one half of a pair can therefore move the other half away from the value
// it was set to.
void GcTunables::resetParameter(uint32_t aKey) {
  GcTunables defaults;
  switch (aKey) {
    case 0: maxBytes = defaults.maxBytes; break;
    case 2:
      maxNurseryBytes = defaults.maxNurseryBytes;
      if (maxNurseryBytes < minNurseryBytes) minNurseryBytes = maxNurseryBytes;
      break;
    case 31:
      minNurseryBytes = defaults.minNurseryBytes;
      if (maxNurseryBytes < minNurseryBytes) maxNurseryBytes = minNurseryBytes;
      break;
    case 11: highFrequencyTimeLimitMs = defaults.highFrequencyTimeLimitMs; break;
    case 12:
      smallHeapSizeMax = defaults.smallHeapSizeMax;
      if (smallHeapSizeMax >= largeHeapSizeMin) largeHeapSizeMin = smallHeapSizeMax + 1;
      break;
    case 13:
      largeHeapSizeMin = defaults.largeHeapSizeMin;
      if (smallHeapSizeMax >= largeHeapSizeMin) smallHeapSizeMax = largeHeapSizeMin - 1;
      break;
    case 14:
      highFrequencySmallHeapGrowth = defaults.highFrequencySmallHeapGrowth;
      if (highFrequencySmallHeapGrowth < highFrequencyLargeHeapGrowth) {
        highFrequencyLargeHeapGrowth = highFrequencySmallHeapGrowth;
      }
      break;
    case 15:
      highFrequencyLargeHeapGrowth = defaults.highFrequencyLargeHeapGrowth;
      if (highFrequencySmallHeapGrowth < highFrequencyLargeHeapGrowth) {
        highFrequencySmallHeapGrowth = highFrequencyLargeHeapGrowth;
      }
      break;
    case 16: lowFrequencyHeapGrowth = defaults.lowFrequencyHeapGrowth; break;
    case 17: balancedHeapLimitsEnabled = false; break;
    case 18: heapGrowthFactor = defaults.heapGrowthFactor; break;
    case 19: allocationThreshold = defaults.allocationThreshold; break;
    case 25:
      smallHeapIncrementalLimit = defaults.smallHeapIncrementalLimit;
      if (smallHeapIncrementalLimit < largeHeapIncrementalLimit) {
        largeHeapIncrementalLimit = smallHeapIncrementalLimit;
      }
      break;
    case 26:
      largeHeapIncrementalLimit = defaults.largeHeapIncrementalLimit;
      if (smallHeapIncrementalLimit < largeHeapIncrementalLimit) {
        smallHeapIncrementalLimit = largeHeapIncrementalLimit;
      }
      break;
    case 27: nurseryEagerCollectionThreshold = defaults.nurseryEagerCollectionThreshold; break;
    case 30:
      nurseryEagerCollectionThresholdPercent = defaults.nurseryEagerCollectionThresholdPercent;
      break;
    case 32: minLastDitchGCPeriodMs = defaults.minLastDitchGCPeriodMs; break;
    case 33: zoneAllocDelay = defaults.zoneAllocDelay; break;
    case 35: mallocThresholdBase = defaults.mallocThresholdBase; break;
    case 46: nurseryEagerCollectionTimeoutMs = defaults.nurseryEagerCollectionTimeoutMs; break;
    case 48: urgentThreshold = defaults.urgentThreshold; break;
    case 50: parallelMarkingThreshold = defaults.parallelMarkingThreshold; break;
    case 53: generateMissingAllocSites = false; break;
    case 57: nurseryMaxTimeGoalMs = defaults.nurseryMaxTimeGoalMs; break;
    case 58: storeBufferEntries = defaults.storeBufferEntries; break;
    case 59: storeBufferScaling = defaults.storeBufferScaling; break;
    default:
      UnknownParameter();
  }
}

// Converts back to the units that setParameter takes, dropping fractions. A small size moved to
// one byte below 500 MiB by its partner reads as 499.
uint32_t GcTunables::getParameter(uint32_t aKey) const {
  switch (aKey) {
    case 0: return uint32_t(maxBytes);
    case 2: return uint32_t(maxNurseryBytes);
    case 31: return uint32_t(minNurseryBytes);
    case 11: return uint32_t(highFrequencyTimeLimitMs);
    case 12: return uint32_t(smallHeapSizeMax >> 20);
    case 13: return uint32_t(largeHeapSizeMin >> 20);
    case 14: return uint32_t(highFrequencySmallHeapGrowth * 100);
    case 15: return uint32_t(highFrequencyLargeHeapGrowth * 100);
    case 16: return uint32_t(lowFrequencyHeapGrowth * 100);
    case 17: return balancedHeapLimitsEnabled;
    case 18: return uint32_t(heapGrowthFactor);
    case 19: return uint32_t(allocationThreshold >> 20);
    case 25: return uint32_t(smallHeapIncrementalLimit * 100);
    case 26: return uint32_t(largeHeapIncrementalLimit * 100);
    case 27: return uint32_t(nurseryEagerCollectionThreshold >> 10);
    case 30: return uint32_t(nurseryEagerCollectionThresholdPercent * 100);
    case 32: return uint32_t(minLastDitchGCPeriodMs / 1000);
    case 33: return uint32_t(zoneAllocDelay >> 10);
    case 35: return uint32_t(mallocThresholdBase >> 20);
    case 46: return uint32_t(nurseryEagerCollectionTimeoutMs);
    case 48: return uint32_t(urgentThreshold >> 20);
    case 50: return uint32_t(parallelMarkingThreshold >> 20);
    case 53: return generateMissingAllocSites;
    case 57: return uint32_t(nurseryMaxTimeGoalMs);
    case 58: return uint32_t(storeBufferEntries);
    case 59: return uint32_t(storeBufferScaling * 100);
    default:
      HLV_STOP_("Unknown parameter key");
  }
}

// Computes the heap size that starts a collection and the incremental limit above it. The balanced
// mode works from the measured rates, the other from a growth factor; both results pass through
// the same cap.
HeapThreshold ComputeStartThreshold(uint64_t aHeapBytes, bool aHighFrequency,
                                    const GcTunables& aT, double aAllocationRate,
                                    double aCollectionRate) {
  double limit;
  if (aT.balancedHeapLimitsEnabled) {
    double h = double(aHeapBytes) / double(kMiB);
    double a = aAllocationRate;
    // Without a measured collection rate 200 stands in, which also avoids dividing by zero.
    double c = aCollectionRate > 0 ? aCollectionRate : 200.0;
    // Growth follows the square root of heap size times allocation rate over collection rate,
    // capped at three times the heap. With h 20, a 32, c 200 and a growth factor of 10, the root
    // is 2 and growth is 20, giving a limit of 40 MiB.
    double grow = fmin(3 * h, aT.heapGrowthFactor * sqrt((h + 5) * a / c));
    // The limit is at least 3 MiB above the heap and never under 10 MiB, so a tiny or idle heap
    // does not collect continually.
    limit = fmax(10.0, fmax(h + 3, h + grow)) * double(kMiB);
  } else {
    // A small heap is treated as if it had allocationThreshold bytes, but the growth factor is
    // still chosen by its real size.
    double base = double(aHeapBytes > aT.allocationThreshold ? aHeapBytes : aT.allocationThreshold);
    limit = base * GrowthFactor(aHeapBytes, aHighFrequency, aT);
  }
  // Leaves room below maxBytes for growth by the large-heap incremental factor: with maxBytes at
  // 3000 MiB and a factor of 1.5, the start is at most 2000 MiB.
  double start = fmin(limit, double(aT.maxBytes) / aT.largeHeapIncrementalLimit);
  uint64_t startBytes = uint64_t(start);
  return {startBytes, IncrementalLimit(startBytes, aT)};
}

// Malloc memory uses its own base and the same growth factors, but neither the balanced mode nor
// the maxBytes cap applies.
HeapThreshold ComputeMallocStartThreshold(uint64_t aHeapBytes, bool aHighFrequency,
                                          const GcTunables& aT) {
  double base = double(aHeapBytes > aT.mallocThresholdBase ? aHeapBytes : aT.mallocThresholdBase);
  uint64_t start = uint64_t(base * GrowthFactor(aHeapBytes, aHighFrequency, aT));
  return {start, IncrementalLimit(start, aT)};
}

// Returns the heap size at which the next slice is due, never above the incremental limit. The
// nearer the heap is to that limit, the shorter the delay, so slices come more often as room runs
// out.
uint64_t ComputeSliceThreshold(uint64_t aHeapBytes, uint64_t aIncrementalLimit,
                               const GcTunables& aT, bool aWaitingOnBackgroundTask) {
  // The comparison comes first because the unsigned subtraction would wrap for a heap already past
  // its limit.
  uint64_t remaining = aHeapBytes >= aIncrementalLimit ? 0 : aIncrementalLimit - aHeapBytes;
  uint64_t delay;
  if (remaining < aT.urgentThreshold) {
    // Scales the delay by the room left: with 8 MiB remaining, an urgent threshold of 16 MiB and a
    // delay of 1 MiB, the next slice comes after 0.5 MiB. An urgent threshold of zero never gets
    // here, so it is never a divisor.
    delay = uint64_t(double(aT.zoneAllocDelay) * double(remaining) / double(aT.urgentThreshold));
  } else {
    // While a background task is awaited, the next slice is put off until the urgent zone begins.
    // A 50 MiB heap with a limit of 100 and an urgent threshold of 16 waits until 84 MiB.
    delay = aWaitingOnBackgroundTask ? remaining - aT.urgentThreshold : aT.zoneAllocDelay;
  }
  uint64_t slice = aHeapBytes + delay;
  return slice < aIncrementalLimit ? slice : aIncrementalLimit;
}

// The GC, malloc and JIT heaps are each paced against their own incremental limit, which must
// already be set on the zone.
void ZoneHeap::setGCSliceThresholds(const GcTunables& aT, bool aWaiting) {
  gcSliceThreshold = size_t(ComputeSliceThreshold(heapSize.load(std::memory_order_relaxed),
                                                  gcIncrementalLimit, aT, aWaiting));
  mallocSliceThreshold = size_t(ComputeSliceThreshold(
      mallocHeapSize.load(std::memory_order_relaxed), mallocIncrementalLimit, aT, aWaiting));
  jitSliceThreshold = size_t(ComputeSliceThreshold(jitHeapSize.load(std::memory_order_relaxed),
                                                   jitIncrementalLimit, aT, aWaiting));
}

const char* GCParameterName(uint32_t aKey) {
  const ParamName* entry = FindParam(aKey);
  return entry ? entry->name : nullptr;
}

size_t GCParameterNameCount() { return sizeof(kParamNames) / sizeof(kParamNames[0]); }

// The index is a table position, not a parameter key: index 1 is minNurseryBytes, whose key is 31.
// Past the end the result is null.
const char* GCParameterNameAt(size_t aIndex) {
  return aIndex < GCParameterNameCount() ? kParamNames[aIndex].name : nullptr;
}

}  // namespace js::gc

namespace js {

// Matches the whole name, case-sensitively. On a miss both outputs are left unwritten.
bool LookupGCParameterName(const char* aName, uint32_t* aKey, bool* aWritable) {
  for (const gc::ParamName& entry : gc::kParamNames) {
    if (strcmp(entry.name, aName) == 0) {
      *aKey = entry.key;
      *aWritable = entry.writable;
      return true;
    }
  }
  return false;
}

}  // namespace js

namespace js::gc {

// ---- The runtime's side ---------------------------------------------------------------------------

void GCRuntime::updateGCStartThresholds() {
  // Negative rates are passed on as zero. A zero collection rate then selects the fallback in
  // ComputeStartThreshold, and a zero allocation rate gives no growth beyond the fixed minimums.
  forEachZone([this](ZoneHeap* aZone) {
    HeapThreshold gcHeap = ComputeStartThreshold(
        aZone->heapSize.load(std::memory_order_relaxed), highFrequencyGC, tunables,
        aZone->allocationRate < 0 ? 0 : aZone->allocationRate,
        aZone->collectionRate < 0 ? 0 : aZone->collectionRate);
    aZone->gcStartThreshold = gcHeap.start;
    aZone->gcIncrementalLimit = gcHeap.incrementalLimit;
    HeapThreshold malloc = ComputeMallocStartThreshold(
        aZone->mallocHeapSize.load(std::memory_order_relaxed), highFrequencyGC, tunables);
    aZone->mallocStartThreshold = malloc.start;
    aZone->mallocIncrementalLimit = malloc.incrementalLimit;
    // A slice threshold never lies above the incremental limit.
    if (aZone->gcSliceThreshold != SIZE_MAX && aZone->gcSliceThreshold > gcHeap.incrementalLimit) {
      aZone->gcSliceThreshold = size_t(gcHeap.incrementalLimit);
    }
    if (aZone->mallocSliceThreshold != SIZE_MAX &&
        aZone->mallocSliceThreshold > malloc.incrementalLimit) {
      aZone->mallocSliceThreshold = size_t(malloc.incrementalLimit);
    }
  });
}

// Must follow each change to tunables, because the runtime and the marking state hold their own
// copies of these values, which would otherwise stay stale.
void GCRuntime::applyTunables() {
  maxBytes = size_t(tunables.maxBytes);
  urgentThreshold = size_t(tunables.urgentThreshold);
  minLastDitchGCPeriod =
      halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(tunables.minLastDitchGCPeriodMs);
  marking->parallelMarkingThreshold = size_t(tunables.parallelMarkingThreshold);
  updateGCStartThresholds();
}

// The flag is recorded even when no nursery object exists yet.
void GCRuntime::setNurseryEnabled(bool aEnabled) {
  nurseryEnabled = aEnabled;
  if (!nursery) return;
  if (aEnabled) {
    // Without a first chunk the nursery stays off and every cell is tenured.
    (void)nursery->enable();
    return;
  }
  if (!nursery->isEnabled()) return;
  // Live cells have to be moved out before disable() gives up the nursery's memory.
  nursery->collect(JS::GCOptions::Normal, JS::GCReason::EVICT_NURSERY);
  nursery->disable();
}

// Returns false when the value is refused; an unknown or read-only key halts instead.
bool GCRuntime::setGCParameter(uint32_t aKey, uint32_t aValue) {
  if (!FindParam(aKey) || IsReadOnly(aKey)) {
    UnknownParameter();
  }
  // Finishing first means that no collection sees its limits or marking setup change halfway
  // through.
  if (isIncrementalGCInProgress()) {
    finishIncremental(JS::GCReason::FINISH_GC);
  }
  if (aKey == JSGC_NURSERY_ENABLED) {
    // Switching takes and returns nursery chunks under the GC lock itself.
    setNurseryEnabled(aValue != 0);
    return true;
  }
  AutoLockGC lock(this);
  // Keys held by the runtime return from inside this switch without recomputing thresholds; those
  // that fall out of it belong to the tunables.
  switch (aKey) {
    case 5: incrementalGCEnabled = aValue != 0; return true;
    case 6: perZoneGCEnabled = aValue != 0; return true;
    case 23: compactingEnabled = aValue != 0; return true;
    case 9: defaultTimeBudgetMS_ = aValue; return true;
    case 21: minEmptyChunkCount = aValue; return true;
    case 24: {
      bool enable = aValue != 0;
      if (enable == marking->parallelMarkingEnabled) return true;
      // Parallel marking stays on only if there is at least one extra marker. Otherwise it is
      // switched off again and the call still returns true, so a caller has to read the parameter
      // back to learn the outcome.
      if (!SetParallelMarking(this, enable, markingThreadCount) ||
          marking->extraMarkers.Length() == 0) {
        (void)SetParallelMarking(this, false, 1);  // switching off always succeeds
      }
      return true;
    }
    case 37: incrementalWeakMapMarking = aValue != 0; return true;
    case 39:
      // A runtime with a parent may not change the thread settings, and a ratio of zero is
      // refused.
      if (rt->parentRuntime || aValue == 0) return false;
      helperThreadRatio = double(aValue) / 100.0;
      updateThreadCounts();
      return true;
    case 40:
      if (rt->parentRuntime || aValue == 0) return false;
      maxHelperThreads = aValue;
      updateThreadCounts();
      return true;
    case 52:
      if (rt->parentRuntime) return false;
      // Values above 8 are cut to 8 rather than refused. Zero is accepted, since
      // updateThreadCounts still yields one marking thread.
      maxMarkingThreads = aValue < 8 ? aValue : 8;
      updateThreadCounts();
      return true;
    case 51:
      semispaceNurseryEnabled = aValue != 0;
      return true;
    case 60:
      // Concurrent marking cannot be turned on: 0 is accepted as a no-op and other values are
      // refused.
      return aValue == 0;
    default:
      break;
  }
  if (!tunables.setParameter(aKey, aValue)) {
    return false;
  }
  applyTunables();
  return true;
}

// Follows the same steps as setGCParameter, but has no result: a runtime with a parent silently
// keeps its thread settings.
void GCRuntime::resetGCParameter(uint32_t aKey) {
  if (!FindParam(aKey) || IsReadOnly(aKey)) {
    UnknownParameter();
  }
  if (isIncrementalGCInProgress()) {
    finishIncremental(JS::GCReason::FINISH_GC);
  }
  if (aKey == JSGC_NURSERY_ENABLED) {
    setNurseryEnabled(kNurseryEnabledByDefault);
    return;
  }
  AutoLockGC lock(this);
  // Runtime fields have their reset values written here as literals, unlike the tunables, whose
  // defaults come from GcTunables.
  switch (aKey) {
    case 5: incrementalGCEnabled = false; return;
    case 6: perZoneGCEnabled = false; return;
    case 9: defaultTimeBudgetMS_ = 0; return;
    case 21: minEmptyChunkCount = 1; return;
    case 23: compactingEnabled = true; return;
    case 24:
      if (marking->parallelMarkingEnabled) (void)SetParallelMarking(this, false, 1);
      return;
    case 37: incrementalWeakMapMarking = true; return;
    case 39: case 40: case 52:
      if (rt->parentRuntime) return;
      if (aKey == 39) helperThreadRatio = 0.5;
      if (aKey == 40) maxHelperThreads = 8;
      if (aKey == 52) maxMarkingThreads = 2;
      updateThreadCounts();
      return;
    case 51: semispaceNurseryEnabled = false; return;
    case 60: return;
    default:
      break;
  }
  tunables.resetParameter(aKey);
  applyTunables();
}

// Reads under the GC lock and, unlike the setter, leaves an incremental collection running.
// Read-only keys are answered here, and keys without a case go on to the tunables. Wide counters
// are narrowed to their low 32 bits.
uint32_t GCRuntime::getGCParameter(uint32_t aKey) {
  AutoLockGC lock(this);
  switch (aKey) {
    case 3: return uint32_t(heapSize.load(std::memory_order_relaxed));
    case 4: return uint32_t(number);
    case 5: return incrementalGCEnabled;
    case 6: return perZoneGCEnabled;
    case 7: return uint32_t(emptyCount);
    case 8: return mappedChunkCount.load(std::memory_order_relaxed);
    case 9:
      // Both bounds are checked before the narrowing cast, which could not represent a budget
      // outside them.
      HLV_RELEASE_ASSERT(defaultTimeBudgetMS_ >= 0);
      HLV_RELEASE_ASSERT(defaultTimeBudgetMS_ <= 0xffffffff);
      return uint32_t(defaultTimeBudgetMS_);
    case 21: return minEmptyChunkCount;
    case 23: return compactingEnabled;
    case 24: return marking->parallelMarkingEnabled;
    case 34: return 0;  // no nursery yet
    case 37: return incrementalWeakMapMarking;
    case 38: return uint32_t(kChunkSize);
    case 39: return uint32_t(helperThreadRatio * 100);
    case 40: return maxHelperThreads;
    case 41: return helperThreadCount;
    case 44: return uint32_t(majorGCNumber);
    case 45: return uint32_t(minorGCNumber);
    case 47: return uint32_t(SystemPageSize() / 1024);
    case 49: return markingThreadCount;
    case 51: return semispaceNurseryEnabled;
    case 52: return maxMarkingThreads;
    case 54: return uint32_t(sliceNumber);
    case 55: return nurseryEnabled;
    case 56: return highFrequencyGC;
    case 60: return 0;
    default:
      return tunables.getParameter(aKey);
  }
}

// Derives helpers from the CPU count and ratio, then markers from the helpers. With a count of 8,
// a ratio of 0.5, at most 8 helpers and at most 2 markers, the result is 4 helpers and 2 markers.
void GCRuntime::updateThreadCounts() {
  size_t cpus = HelperThreadStateOrNull() ? HelperThreadCount() : 1;
  double wanted = ceil(double(cpus) * helperThreadRatio);
  uint32_t helpers = uint32_t(wanted < 1 ? 1 : wanted);
  helperThreadCount = helpers < maxHelperThreads ? helpers : maxHelperThreads;
  uint32_t markers = helperThreadCount < maxMarkingThreads ? helperThreadCount : maxMarkingThreads;
  markingThreadCount = markers < 1 ? 1 : markers;
  // Active parallel marking is set up again with the new count; when it is off, the count is only
  // stored for a later switch-on.
  if (marking->parallelMarkingEnabled &&
      (!SetParallelMarking(this, true, markingThreadCount) ||
       marking->extraMarkers.Length() == 0)) {
    (void)SetParallelMarking(this, false, 1);  // switching off always succeeds
  }
}

}  // namespace js::gc

// A false result means a refused value, and the previous setting stays in force.
bool JS_SetGCParameter(JSContext* aCx, JSGCParamKey aKey, uint32_t aValue) {
  return aCx->runtime()->gc->setGCParameter(aKey, aValue);
}

void JS_ResetGCParameter(JSContext* aCx, JSGCParamKey aKey) {
  aCx->runtime()->gc->resetGCParameter(aKey);
}

uint32_t JS_GetGCParameter(JSContext* aCx, JSGCParamKey aKey) {
  return aCx->runtime()->gc->getGCParameter(aKey);
}
