// The registration of the crash reporter's module with the system's error reporting. Windows
// hands crashes it reports itself (stack-buffer overruns, fail-fast) to that module; this host
// has no error reporting service, so registration only records the state.
#ifndef HLVGLUE_RUNTIMEEXCEPTIONMODULE_H_
#define HLVGLUE_RUNTIMEEXCEPTIONMODULE_H_

#include "platform/hlvglue/HlvglueExport.h"

namespace Mayday {
HLVGLUE_API void RegisterRuntimeExceptionModule();
HLVGLUE_API void UnregisterRuntimeExceptionModule();
// Whether the module is registered (for tests).
HLVGLUE_API bool IsRuntimeExceptionModuleRegistered();
}  // namespace Mayday

#endif  // HLVGLUE_RUNTIMEEXCEPTIONMODULE_H_
