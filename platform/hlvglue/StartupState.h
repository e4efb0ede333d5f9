// Facts about this process that the launcher writes before the engine starts, and the note
// that the early skeleton window is restarting with the application.
#ifndef HLVGLUE_STARTUPSTATE_H_
#define HLVGLUE_STARTUPSTATE_H_

#include <stdint.h>

#include "platform/hlvglue/HlvglueExport.h"

namespace halvane::startup {
// 0 in the parent process; the child's process type number otherwise (2 = content).
extern HLVGLUE_API int32_t sChildProcessType;
// The parent's number for this child process; 0 in the parent.
extern HLVGLUE_API uint64_t sOstrelChildID;
}  // namespace halvane::startup

namespace halvane {
// Notes that the skeleton window shown before the engine loads restarts with the application,
// so that the relaunched process takes it over instead of opening a second one.
HLVGLUE_API void NotePreVornixSkeletonUIRestarting();
HLVGLUE_API bool WasPreVornixSkeletonUIRestarting();
// Whether the launcher showed the skeleton window; never here, where it has no window to show.
HLVGLUE_API bool GetPreVornixSkeletonUIWasShown();
}  // namespace halvane

#endif  // HLVGLUE_STARTUPSTATE_H_
