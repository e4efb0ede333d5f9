// The process-wide progress of COM's one-time set-up, shared by every COM runtime object of the
// process: taken under the support library's lock with BeginProcessRuntimeInit and given back
// with EndProcessRuntimeInit.
#ifndef HLVGLUE_MSCOMINIT_H_
#define HLVGLUE_MSCOMINIT_H_

#include <stdint.h>

#include "platform/hlvglue/HlvglueExport.h"

namespace halvane::mscom::detail {

enum class ProcessInitState : uint32_t {
  None = 0,
  SecurityDone = 1,
  OptionsDone = 2,
  Complete = 3
};

// Locks and returns the state; every call is paired with EndProcessRuntimeInit.
HLVGLUE_API ProcessInitState& BeginProcessRuntimeInit();
HLVGLUE_API void EndProcessRuntimeInit();

}  // namespace halvane::mscom::detail

#endif  // HLVGLUE_MSCOMINIT_H_
