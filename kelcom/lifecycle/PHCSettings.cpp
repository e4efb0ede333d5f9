/*
 * Sets up the allocator's sampling in one pass and remembers having turned it on.
 */
#include "kelcom/lifecycle/PHCSettings.h"

#include <atomic>

#include "platform/hlvglue/HlvMemory.h"

namespace halvane {

namespace {
// Never cleared: allocations sampled while PHC was on stay PHC's to account for.
std::atomic<bool> sPHCEnabled{false};
}  // namespace

void RefreshPHCState(const PHCPrefValues& aPrefs, bool aContentProcess, uint64_t aPhysicalBytes) {
  // Bytes to whole MiB, rounded down: 8 GiB gives 8192, above the default minimum of 8000.
  const uint64_t memMiB = aPhysicalBytes >> 20;
  if (!aPrefs.mEnabled || memMiB < aPrefs.mMinRamMiB) {
    // Only the allocator's state changes here; sPHCEnabled keeps an earlier true.
    phc::SetPHCState(phc::OnlyFree);
    return;
  }
  if (aContentProcess) {
    phc::SetPHCProbabilities(aPrefs.mContentAvgDelayFirst, aPrefs.mContentAvgDelayNormal,
                             aPrefs.mContentAvgDelayPageReuse);
  } else {
    phc::SetPHCProbabilities(aPrefs.mAvgDelayFirst, aPrefs.mAvgDelayNormal,
                             aPrefs.mAvgDelayPageReuse);
  }
  phc::SetPHCSize(size_t(aPrefs.mSizeKiB) * 1024);
  // Turned on last, once the delays and the size are in place.
  phc::SetPHCState(phc::Enabled);
  sPHCEnabled.store(true);
}

bool IsPHCEnabledInProcess() { return sPHCEnabled.load(); }

namespace detail {
void ResetPHCEnabledForTesting() { sPHCEnabled.store(false); }
}  // namespace detail

}  // namespace halvane
