// What the support library tells the sandbox code about this process: whether its Win32k calls
// are locked down, and the native loader's entry thunks cached for children's DLL blocklists.
#ifndef HLVGLUE_SANDBOXSUPPORT_H_
#define HLVGLUE_SANDBOXSUPPORT_H_

#include "platform/hlvglue/HlvglueExport.h"

namespace halvane {

// False here: this host has no Win32k to lock down.
HLVGLUE_API bool IsWin32kLockedDown();

// Null here: children of this host are no Windows images, so no loader thunk is cached for them.
HLVGLUE_API const void* GetCachedNtDllThunk();

}  // namespace halvane

#endif  // HLVGLUE_SANDBOXSUPPORT_H_
