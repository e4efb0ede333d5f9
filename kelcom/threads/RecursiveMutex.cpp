#include "kelcom/threads/RecursiveMutex.h"

#include "platform/hlvglue/Assertions.h"

namespace halvane {

void RecursiveMutex::Init() {
  // Spin briefly before blocking: most holds are short.
  const BOOL r = InitializeCriticalSectionEx(&mMutex, 100, CRITICAL_SECTION_NO_DEBUG_INFO);
  HLV_RELEASE_ASSERT(r);
}

}  // namespace halvane
