// kernel32 consoles. A process here always shares its parent's terminal through its standard
// streams, which is what a Windows console program that is already attached to a console sees.
#ifndef PLATFORM_WIN_KERNEL32_CONSOLE_H_
#define PLATFORM_WIN_KERNEL32_CONSOLE_H_

#include "platform/win/wintypes.h"

extern "C" {

#define ATTACH_PARENT_PROCESS ((DWORD)-1)

// The process is attached to its console already: ERROR_ACCESS_DENIED, as Windows answers then.
// A process id other than ATTACH_PARENT_PROCESS that is not running is ERROR_INVALID_HANDLE.
BOOL AttachConsole(DWORD aProcessId);
// A second console cannot be made for an attached process: ERROR_ACCESS_DENIED.
BOOL AllocConsole();

}  // extern "C"

#endif  // PLATFORM_WIN_KERNEL32_CONSOLE_H_
