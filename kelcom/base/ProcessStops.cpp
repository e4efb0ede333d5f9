#include "kelcom/base/ProcessStops.h"

#include <unistd.h>

namespace halvane {

void CrashWithReason(const char* aReason) { detail::StopWithReason(aReason, __LINE__); }

void AbortOnOutOfMemory(size_t aRequestedSize) {
  gOOMAllocationSize = aRequestedSize;
  detail::StopWithReason("HLV_CRASH(OOM)", __LINE__);
}

void TerminateAfterCrash(uint32_t aLine) {
  (void)aLine;
  _exit(3);
}

}  // namespace halvane
