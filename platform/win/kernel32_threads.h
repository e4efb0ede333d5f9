// kernel32 thread creation and sleeping: threads are host threads, and a thread handle is
// signalled (for the waits) when its thread has returned.
#ifndef PLATFORM_WIN_KERNEL32_THREADS_H_
#define PLATFORM_WIN_KERNEL32_THREADS_H_

#include "platform/win/wintypes.h"

extern "C" {

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID aParameter);

#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

// Starts aStart(aParameter) on a new thread with aStackSize bytes of stack (0: the host default;
// a reservation is taken as the size). The handle becomes signalled when the thread returns; its
// exit code is then readable. Security attributes are ignored; CREATE_SUSPENDED is not supported
// (ERROR_NOT_SUPPORTED), other flags fail with ERROR_INVALID_PARAMETER. A thread that cannot be
// started fails with ERROR_NOT_ENOUGH_MEMORY.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES aAttributes, SIZE_T aStackSize,
                    LPTHREAD_START_ROUTINE aStart, LPVOID aParameter, DWORD aCreationFlags,
                    LPDWORD aThreadId);
// STILL_ACTIVE while a thread made by CreateThread runs, then what its routine returned.
BOOL GetExitCodeThread(HANDLE aThread, LPDWORD aExitCode);
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu

// A thread-local slot of the process (a host thread key), initially null on every thread;
// TLS_OUT_OF_INDEXES with ERROR_NO_MORE_ITEMS when none is left.
DWORD TlsAlloc();
// The calling thread's value of a slot; clears the last error on success, as callers test it to
// tell a stored null from a failure. An index not allocated gives null with
// ERROR_INVALID_PARAMETER.
LPVOID TlsGetValue(DWORD aIndex);
// Stores the calling thread's value; ERROR_INVALID_PARAMETER for an index not allocated.
BOOL TlsSetValue(DWORD aIndex, LPVOID aValue);
// Frees a slot (values stored in it are forgotten, never destroyed); ERROR_INVALID_PARAMETER for
// an index not allocated.
BOOL TlsFree(DWORD aIndex);

// Names the calling thread (GetCurrentThread() only; the host keeps the first 15 bytes of the
// UTF-8 name). Other threads' handles give E_NOTIMPL; a null description E_INVALIDARG.
HRESULT SetThreadDescription(HANDLE aThread, PCWSTR aDescription);
// Suspends the calling thread for at least aMilliseconds; 0 yields, INFINITE never returns.
void Sleep(DWORD aMilliseconds);
// Milliseconds of the layer's monotonic clock, cut to 32 bits (wraps after 49.7 days); a test
// shifts it with the multimedia timer's offset of core/HostSettings.h.
DWORD GetTickCount();

}  // extern "C"

#endif  // PLATFORM_WIN_KERNEL32_THREADS_H_
