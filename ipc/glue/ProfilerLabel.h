// The profiler's label frames and instant markers as the generated actors use them: every send
// and every handled message pushes its message name as one frame for its duration (category
// pair 1, flags 0x10001), and a synchronous send marks its start and its end (category pair 58).
// Both go through the IPC layer's profiler hooks, so nothing happens until a profiler is there.
#ifndef IPC_GLUE_PROFILERLABEL_H_
#define IPC_GLUE_PROFILERLABEL_H_

#include <stdint.h>

#include "ipc/glue/IPCProfilerHooks.h"

namespace halvane {

class AutoProfilerLabel {
 public:
  AutoProfilerLabel(const char* aLabel, const char* aDynamicText, uint32_t aFlags)
      : mPushed(IPC::GetIpcProfilerHooks().pushLabel(aLabel, aDynamicText, this, aFlags)) {}
  ~AutoProfilerLabel() {
    if (mPushed) IPC::GetIpcProfilerHooks().popLabel();
  }
  AutoProfilerLabel(const AutoProfilerLabel&) = delete;
  AutoProfilerLabel& operator=(const AutoProfilerLabel&) = delete;

 private:
  bool mPushed;
};

// An instant marker on the calling thread while the profiler is active.
void AddMarkerWithCurrentTime(const char* aName, uint32_t aCategoryPair);

}  // namespace halvane

#endif  // IPC_GLUE_PROFILERLABEL_H_
