/*
 * Builds an instant marker for the calling thread and hands it to the profiler hooks.
 */
#include "ipc/glue/ProfilerLabel.h"

namespace halvane {

void AddMarkerWithCurrentTime(const char* aName, uint32_t aCategoryPair) {
  const IPC::IpcProfilerHooks& hooks = IPC::GetIpcProfilerHooks();
  // The marker is dropped, not delayed, when this thread holds the profiler's lock.
  if (!hooks.isActiveWithFeatures(0xFFFFFFFF) || hooks.threadHoldsProfilerLock()) return;
  IPC::IpcMarkerRecord record{aName,
                              aCategoryPair,
                              baseprofiler::profiler_current_thread_id(),
                              TimeStamp::Now(),
                              0,
                              nullptr,
                              0};
  hooks.addMarker(record);
}

}  // namespace halvane
