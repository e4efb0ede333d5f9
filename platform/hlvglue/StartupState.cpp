/*
 * Defines the process-wide startup values with their parent-process defaults, and keeps the
 * restart note in a flag that is set but never cleared.
 */
#include "platform/hlvglue/StartupState.h"

#include <atomic>

namespace halvane::startup {
HLVGLUE_API int32_t sChildProcessType = 0;
HLVGLUE_API uint64_t sOstrelChildID = 0;
}  // namespace halvane::startup

namespace halvane {

namespace {
// Atomic, so one thread may set it while another reads.
std::atomic<bool> sSkeletonUIRestarting{false};
}  // namespace

HLVGLUE_API void NotePreVornixSkeletonUIRestarting() { sSkeletonUIRestarting = true; }

HLVGLUE_API bool WasPreVornixSkeletonUIRestarting() { return sSkeletonUIRestarting; }

HLVGLUE_API bool GetPreVornixSkeletonUIWasShown() { return false; }

}  // namespace halvane
