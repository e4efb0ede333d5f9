// kernel32 named pipes over Unix-domain sockets in a private per-user directory (0700, under
// $XDG_RUNTIME_DIR, else under the layer's temp root). "\\.\pipe\<name>" names a socket file
// there; byte pipes are SOCK_STREAM sockets and message pipes SOCK_SEQPACKET ones. One instance
// per name: the socket file exists only from CreateNamedPipeW until ConnectNamedPipe has paired
// the two ends. Pipe ends are file handles, so ReadFile, WriteFile, completion ports and
// CancelIoEx work on them.
#ifndef PLATFORM_WIN_KERNEL32_PIPES_H_
#define PLATFORM_WIN_KERNEL32_PIPES_H_

#include "platform/win/wintypes.h"

#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u
#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u
#define PIPE_UNLIMITED_INSTANCES 255u
#define SECURITY_SQOS_PRESENT 0x00100000u
#define SECURITY_ANONYMOUS 0x00000000u

extern "C" {

// Binds and listens on the name's socket file. Only one instance per name: a name whose socket
// file exists fails with ERROR_ACCESS_DENIED under FILE_FLAG_FIRST_PIPE_INSTANCE, else with
// ERROR_PIPE_BUSY. Buffer sizes, the time-out and security attributes are ignored; the access is
// always duplex. A name outside "\\.\pipe\" gives ERROR_INVALID_NAME.
HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Accepts the one client: a client of another user, or (when this process opened a client end of
// the name) of another process, is closed and does not count. TRUE after waiting for the client;
// FALSE with ERROR_PIPE_CONNECTED when it was already queued or connected. The socket file is
// unlinked once the pair is made. An OVERLAPPED record is not supported here (the call waits).
BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);
// Only the read mode is served: PIPE_READMODE_MESSAGE needs a message pipe
// (ERROR_INVALID_PARAMETER otherwise); the collection count and time-out are ignored.
BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout);

}  // extern "C"

#endif  // PLATFORM_WIN_KERNEL32_PIPES_H_
