/*
 * Creates, waits on and destroys the KTMonitor behind ReentrantMonitor; a failed allocation
 * crashes in the constructor, so the other methods need no null check.
 */
#include "kelcom/threads/ReentrantMonitor.h"

#include "platform/hlvglue/Assertions.h"

namespace halvane {

ReentrantMonitor::ReentrantMonitor(const char*) : mReentrantMonitor(KT_NewMonitor()) {
  if (!mReentrantMonitor) {
    HLV_CRASH("Can't allocate halvane::ReentrantMonitor");
  }
}

ReentrantMonitor::~ReentrantMonitor() { KT_DestroyMonitor(mReentrantMonitor); }

void ReentrantMonitor::Wait() { KT_Wait(mReentrantMonitor, KT_INTERVAL_NO_TIMEOUT); }

}  // namespace halvane
