// ws2_32 as the system sees it: the few Windows socket calls the engine makes beside the portable
// runtime. A SOCKET is the host socket descriptor (what KT_FileDesc2NativeHandle gives for a
// socket). Failures set the thread's last error to a Windows socket error (WSAGetLastError).
#ifndef PLATFORM_WIN_WS2_32_H_
#define PLATFORM_WIN_WS2_32_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/win/wintypes.h"

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET (~(SOCKET)0)
#define SOCKET_ERROR (-1)

// The Windows value; the host's own FIONBIO, when its headers define it first, is accepted too.
#ifndef FIONBIO
#define FIONBIO 0x8004667eL
#endif
#define WINPAL_WINDOWS_FIONBIO 0x8004667eL
#define SIO_KEEPALIVE_VALS 0x98000004UL

// Times in milliseconds.
struct tcp_keepalive {
  ULONG onoff;
  ULONG keepalivetime;
  ULONG keepaliveinterval;
};

#define WSAEINTR 10004
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAENOTSOCK 10038
#define WSAEMSGSIZE 10040
#define WSAEOPNOTSUPP 10045
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETUNREACH 10051
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAENOTCONN 10057
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSAEAFNOSUPPORT 10047

// The Windows address families of inet_ntop.
#define WINPAL_AF_INET 2
#define WINPAL_AF_INET6 23

// C++ linkage: the host C library has a gethostname of its own (with a size_t length).
// Sets (aArg non-zero) or clears the socket's non-blocking mode; FIONBIO is the only command.
int ioctlsocket(SOCKET aSocket, long aCommand, ULONG* aArg);
// SIO_KEEPALIVE_VALS only: a tcp_keepalive in aIn turns keepalive on or off, with its idle time
// and probe interval (whole seconds here: TCP_KEEPIDLE and TCP_KEEPINTVL, at least 1 s).
// The overlapped and completion arguments must be null.
int WSAIoctl(SOCKET aSocket, DWORD aCode, void* aIn, DWORD aInLength, void* aOut, DWORD aOutLength,
             DWORD* aReturned, void* aOverlapped, void* aCompletion);
// The Windows levels and option numbers the engine sets.
#define WINPAL_IPPROTO_IPV6 41
#define WINPAL_IPV6_V6ONLY 27
// Only IPV6_V6ONLY at level IPPROTO_IPV6 (Windows numbers 41 and 27), with a 4-byte integer;
// every other option gives WSAENOPROTOOPT.
int setsockopt(SOCKET aSocket, int aLevel, int aOption, const char* aValue, int aLength);
#define WSAENOPROTOOPT 10042
// The host name, terminated; WSAEFAULT when it does not fit in aLength bytes.
int gethostname(char* aName, int aLength);
// The numeric text of an IPv4 (family 2, 4 bytes) or IPv6 (family 23, 16 bytes) address at
// aAddr, terminated, in aBuffer; aBuffer on success, null with WSAEAFNOSUPPORT for another family
// or ERROR_INVALID_PARAMETER for a null argument or a buffer the text does not fit (the host's
// own inet_ntop takes a socklen_t size and the host's family numbers).
PCSTR inet_ntop(INT aFamily, const void* aAddr, PSTR aBuffer, size_t aSize);
// The calling thread's last error: a Windows socket error after one of the calls above.
int WSAGetLastError();

#endif  // PLATFORM_WIN_WS2_32_H_
