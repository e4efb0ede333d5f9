// Not a Windows interface. Windows moves a handle into another process with DuplicateHandle; here
// a handle cannot reach another process that way, so a pipe end carries handles beside its bytes
// instead (their descriptors travel as SCM_RIGHTS, at most kMaxHandlesPerSend per send; larger
// sets go over successive sends of the same write). The receiving layer keeps what arrived with
// each read, tagged with the pipe's stream offset at the end of that read, until its owner takes
// it as new handles whose kinds come from kernel facts about the descriptors.
#ifndef PLATFORM_WIN_WINPAL_HANDLE_PASSING_H_
#define PLATFORM_WIN_WINPAL_HANDLE_PASSING_H_

#include <stdint.h>

#include <vector>

#include "platform/win/wintypes.h"

namespace winpal {

constexpr DWORD kMaxHandlesPerSend = 253;

// WriteFile on a pipe end that also hands over a copy of each handle (the caller keeps its own).
// The bytes must number at least one per kMaxHandlesPerSend handles (ERROR_INVALID_PARAMETER
// otherwise); a handle without a descriptor (a thread, a wait) gives ERROR_INVALID_HANDLE.
// Overlapped writes complete as WriteFile's do.
BOOL WriteFileWithHandles(HANDLE aPipe, LPCVOID aBuffer, DWORD aBytes, const HANDLE* aHandles,
                          DWORD aHandleCount, LPDWORD aWritten, LPOVERLAPPED aOverlapped);

// Takes, in arrival order, the handles that arrived with bytes up to stream offset aUpTo (the
// count of bytes read from this pipe end since it was made). *aTruncated is set when a read
// found its control data cut short (what did arrive is still handed out). False with
// ERROR_INVALID_HANDLE for a handle that is no pipe end.
BOOL TakeArrivedHandles(HANDLE aPipe, uint64_t aUpTo, std::vector<HANDLE>* aHandles,
                        bool* aTruncated);

// Whether a handle is one of the layer's pipe ends (a connected Unix stream socket).
bool IsPipeEndHandle(HANDLE aHandle);

// The number of open descriptors of this process (for leak checks).
size_t OpenDescriptorCount();

}  // namespace winpal

#endif  // PLATFORM_WIN_WINPAL_HANDLE_PASSING_H_
