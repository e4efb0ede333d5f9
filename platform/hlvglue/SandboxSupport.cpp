/*
 * Answers both sandbox queries with fixed values and keeps no state.
 */
#include "platform/hlvglue/SandboxSupport.h"

namespace halvane {

bool IsWin32kLockedDown() { return false; }

const void* GetCachedNtDllThunk() { return nullptr; }

}  // namespace halvane
