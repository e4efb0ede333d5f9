// kernel32's handle basics over the layer's one handle table: the thread's last error, closing and
// duplicating handles of every kind (files, events, timers, processes, threads, mappings, waits).
#ifndef PLATFORM_WIN_KERNEL32_HANDLES_H_
#define PLATFORM_WIN_KERNEL32_HANDLES_H_

#include "platform/win/wintypes.h"

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

extern "C" {

// Sets the calling thread's last error.
void SetLastError(DWORD dwErrCode);
// The calling thread's last error, as the most recent failing call left it.
DWORD GetLastError();

// Closes one handle; the object goes with its last handle. Pseudo-handles close as a no-op
// success, as on Windows; anything else unknown fails with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE hObject);

// Flags of a live handle as SetHandleInformation recorded them; FALSE with
// ERROR_INVALID_HANDLE for a handle that names nothing.
BOOL GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags);

// Makes a second, independent handle to the same object. Only the current process (its
// pseudo-handle or a handle to it) is accepted as source and target: handles cannot cross
// processes here (ERROR_ACCESS_DENIED otherwise). Access rights are the source's, except that a
// file mapping duplicated without DUPLICATE_SAME_ACCESS for a non-zero access without write gets
// a read-only handle and can never be mapped writable again by anyone; DUPLICATE_CLOSE_SOURCE
// closes the source.
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                     DWORD dwOptions);

}  // extern "C"

#endif  // PLATFORM_WIN_KERNEL32_HANDLES_H_
