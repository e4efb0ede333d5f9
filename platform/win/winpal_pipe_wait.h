// Not a Windows interface. Windows bounds a pipe read by starting it overlapped and waiting for
// its completion with a time-out (GetOverlappedResultEx); overlapped reads here complete before
// ReadFile returns, so a caller that must not wait forever first waits for the pipe end to have
// something to read.
#ifndef PLATFORM_WIN_WINPAL_PIPE_WAIT_H_
#define PLATFORM_WIN_WINPAL_PIPE_WAIT_H_

#include "platform/win/wintypes.h"

namespace winpal {

// TRUE once a read of aPipe would not block (data, or the peer closed its end); FALSE with
// WAIT_TIMEOUT (258) as the last error after aMilliseconds, or ERROR_INVALID_HANDLE for a handle
// that is no pipe end.
BOOL WaitForPipeReadable(HANDLE aPipe, DWORD aMilliseconds);

}  // namespace winpal

#endif  // PLATFORM_WIN_WINPAL_PIPE_WAIT_H_
