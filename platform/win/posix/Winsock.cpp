// The Windows socket calls over the host's sockets.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/LastError.h"
#include "platform/win/ws2_32.h"

namespace {

// Several host errors share one Windows code: a bad descriptor and a non-socket are both
// WSAENOTSOCK, and a broken pipe counts as a reset. Unlisted errors become WSAEINVAL.
int WsaErrorFromErrno(int aErrno) {
  switch (aErrno) {
    case EINTR:
      return WSAEINTR;
    case EFAULT:
      return WSAEFAULT;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EBADF:
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case ENOTCONN:
      return WSAENOTCONN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      return WSAEINVAL;
  }
}

// Stores the code in the thread's last error, where WSAGetLastError reads it, and returns
// SOCKET_ERROR so that callers can fail in one statement.
int Fail(int aWsaError) {
  winpal::SetThreadLastError(DWORD(aWsaError));
  return SOCKET_ERROR;
}

int FailFromErrno(int aErrno) { return Fail(WsaErrorFromErrno(aErrno)); }

// The socket's descriptor, or -1 when the value cannot be one.
int HostSocket(SOCKET aSocket) { return aSocket > SOCKET(0x7fffffff) ? -1 : int(aSocket); }

}  // namespace

int ioctlsocket(SOCKET aSocket, long aCommand, ULONG* aArg) {
  if (winpal::FailIfInjected("ioctlsocket")) return FailFromErrno(errno);
  // Callers may use either the host's or the Windows value of FIONBIO.
  if (aCommand != long(FIONBIO) && aCommand != long(WINPAL_WINDOWS_FIONBIO)) {
    return Fail(WSAEINVAL);
  }
  if (!aArg) return Fail(WSAEFAULT);
  int fd = HostSocket(aSocket);
  // The flags are read first so that only O_NONBLOCK changes and the others survive. An impossible
  // socket value skips fcntl and is reported as EBADF, which becomes WSAENOTSOCK.
  int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
  if (flags < 0) return FailFromErrno(fd < 0 ? EBADF : errno);
  int wanted = *aArg ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(fd, F_SETFL, wanted) != 0) return FailFromErrno(errno);
  return 0;
}

int WSAIoctl(SOCKET aSocket, DWORD aCode, void* aIn, DWORD aInLength, void*, DWORD,
             DWORD* aReturned, void* aOverlapped, void* aCompletion) {
  if (winpal::FailIfInjected("WSAIoctl")) return FailFromErrno(errno);
  if (aCode != SIO_KEEPALIVE_VALS || aOverlapped || aCompletion) return Fail(WSAEINVAL);
  if (!aIn || aInLength < sizeof(tcp_keepalive)) return Fail(WSAEFAULT);
  tcp_keepalive values;
  memcpy(&values, aIn, sizeof(values));
  int fd = HostSocket(aSocket);
  if (fd < 0) return Fail(WSAENOTSOCK);
  int on = values.onoff ? 1 : 0;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) return FailFromErrno(errno);
  if (on) {
    // The host counts whole seconds; Windows milliseconds.
    int idle = int(values.keepalivetime / 1000) > 0 ? int(values.keepalivetime / 1000) : 1;
    // Anything below a second is raised to 1, as the host refuses 0: 500 ms gives 1, 1500 ms gives
    // 1 and 7200000 ms gives 7200.
    int interval =
        int(values.keepaliveinterval / 1000) > 0 ? int(values.keepaliveinterval / 1000) : 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0) {
      return FailFromErrno(errno);
    }
  }
  if (aReturned) *aReturned = 0;
  return 0;
}

int setsockopt(SOCKET aSocket, int aLevel, int aOption, const char* aValue, int aLength) {
  if (winpal::FailIfInjected("setsockopt")) return FailFromErrno(errno);
  if (aLevel != WINPAL_IPPROTO_IPV6 || aOption != WINPAL_IPV6_V6ONLY) return Fail(WSAENOPROTOOPT);
  if (!aValue || aLength < int(sizeof(int))) return Fail(WSAEFAULT);
  int fd = HostSocket(aSocket);
  if (fd < 0) return Fail(WSAENOTSOCK);
  int value;
  memcpy(&value, aValue, sizeof(value));
  value = value ? 1 : 0;
  // This function shares its name with the host's, and the argument types pick between them: an
  // int pointer does not convert to const char*, so the host's version is called.
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof(value)) != 0) {
    return FailFromErrno(errno);
  }
  return 0;
}

int gethostname(char* aName, int aLength) {
  if (winpal::FailIfInjected("gethostname")) return FailFromErrno(errno);
  if (!aName || aLength <= 0) return Fail(WSAEFAULT);
  char name[256];
  // The type of sizeof selects the host's function, which takes a size_t; an int length would call
  // this function again.
  if (::gethostname(name, sizeof(name)) != 0) return FailFromErrno(errno);
  // The host may leave a cut name without a terminator, which strlen below needs.
  name[sizeof(name) - 1] = '\0';
  size_t length = strlen(name);
  // The name is never cut for the caller: "host" needs a buffer of 5.
  if (length + 1 > size_t(aLength)) return Fail(WSAEFAULT);
  memcpy(aName, name, length + 1);
  return 0;
}

PCSTR inet_ntop(INT aFamily, const void* aAddr, PSTR aBuffer, size_t aSize) {
  int hostFamily;
  if (aFamily == WINPAL_AF_INET) {
    hostFamily = AF_INET;
  } else if (aFamily == WINPAL_AF_INET6) {
    hostFamily = AF_INET6;
  } else {
    Fail(WSAEAFNOSUPPORT);
    return nullptr;
  }
  if (!aAddr || !aBuffer || aSize == 0) {
    Fail(int(ERROR_INVALID_PARAMETER));
    return nullptr;
  }
  // Limits the size instead of letting the conversion drop its upper bits, which would turn
  // 0x100000010 into 0x10. The socklen_t type also matters in the call below: it selects the
  // host's function, where a size_t would select this one again.
  const socklen_t size = aSize > 0xFFFFFFFFu ? socklen_t(0xFFFFFFFFu) : socklen_t(aSize);
  if (!::inet_ntop(hostFamily, aAddr, aBuffer, size)) {
    Fail(int(ERROR_INVALID_PARAMETER));  // ENOSPC: the text does not fit
    return nullptr;
  }
  return aBuffer;
}

// Reads the same per-thread value as the other Windows calls, so a later call that sets the last
// error replaces a socket error not yet fetched.
int WSAGetLastError() { return int(winpal::GetThreadLastError()); }
