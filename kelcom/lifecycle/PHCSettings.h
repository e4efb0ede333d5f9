// The settings of PHC, the allocator's sampling mode for catching memory errors: switched on only
// on machines with enough physical memory, with the sampling delays of the process's kind.
#ifndef KELCOM_LIFECYCLE_PHCSETTINGS_H_
#define KELCOM_LIFECYCLE_PHCSETTINGS_H_

#include <stdint.h>

namespace halvane {

// The "memory.phc." preferences.
struct PHCPrefValues {
  bool mEnabled = true;
  uint32_t mMinRamMiB = 8000;
  int64_t mAvgDelayFirst = 65536;
  int64_t mAvgDelayNormal = 16384;
  int64_t mAvgDelayPageReuse = 262144;
  int64_t mContentAvgDelayFirst = 16384;
  int64_t mContentAvgDelayNormal = 4096;
  int64_t mContentAvgDelayPageReuse = 262144;
  uint32_t mSizeKiB = 1152;
};

// Applies aPrefs to the allocator: PHC off when disabled or below the physical-memory minimum,
// otherwise the delays (the content ones in a content process), the size, and on.
void RefreshPHCState(const PHCPrefValues& aPrefs, bool aContentProcess, uint64_t aPhysicalBytes);

// Whether PHC has been switched on in this process at any time.
bool IsPHCEnabledInProcess();

namespace detail {
void ResetPHCEnabledForTesting();
}

}  // namespace halvane

#endif  // KELCOM_LIFECYCLE_PHCSETTINGS_H_
