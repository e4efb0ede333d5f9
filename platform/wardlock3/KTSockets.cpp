// Sockets, poll and I/O layers of the runtime over POSIX sockets. Host sockets are always
// non-blocking; a descriptor the caller left blocking waits in poll, with the call's time-out.
// Layers form a stack per descriptor (see kerntime.h); the default methods hand each call to the
// layer below.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/wardlock3/detail/KTDesc.h"
#include "platform/wardlock3/detail/KTErrors.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/core/FaultInjection.h"

using wardlock::detail::SetErrorFromErrno;

namespace {

// For failures found here, with no host errno behind them, so the OS error part is 0. Where a host
// call failed, SetErrorFromErrno is used instead.
void SetError(KTErrorCode aCode) { KT_SetError(aCode, 0); }

// ---- Identities ----

std::mutex gIdentityLock;
// A deque: its strings never move, so the names handed out stay valid.
std::deque<std::string>& IdentityNames() {
  // A function-local static is built on first use, so an identity can be requested while other
  // static objects are still being set up. The callers hold gIdentityLock around each access,
  // because emplace_back changes the deque.
  static std::deque<std::string> sNames;
  return sNames;
}

// ---- Addresses ----

int HostFamily(int32_t aFamily) {
  // The runtime's family constants are not assumed to equal the host's, so they are mapped one by
  // one. The -1 result lets OpenSocket refuse an unknown family before it reaches socket().
  switch (aFamily) {
    case KT_AF_INET:
      return AF_INET;
    case KT_AF_INET6:
      return AF_INET6;
    case KT_AF_LOCAL:
      return AF_UNIX;
    default:
      return -1;
  }
}

// Builds the host form of an address for connect, bind and sendto. Returns false for a null
// address, an unknown family or a local path that is too long; aLength is then left as it was, so
// a caller must test the result first. Ports and IPv4 addresses are copied without swapping, so
// both sides keep the same byte order.
bool ToHost(const KTNetAddr* aAddr, sockaddr_storage* aOut, socklen_t* aLength) {
  // Clearing first gives zero padding in sockaddr_in and the terminating zero of a local path,
  // which the memcpy below does not copy.
  memset(aOut, 0, sizeof(*aOut));
  if (!aAddr) {
    return false;
  }
  switch (aAddr->raw.family) {
    case KT_AF_INET: {
      auto* in = reinterpret_cast<sockaddr_in*>(aOut);
      in->sin_family = AF_INET;
      in->sin_port = aAddr->inet.port;
      in->sin_addr.s_addr = aAddr->inet.ip;
      *aLength = sizeof(sockaddr_in);
      return true;
    }
    case KT_AF_INET6: {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(aOut);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = aAddr->ipv6.port;
      in6->sin6_flowinfo = aAddr->ipv6.flowinfo;
      memcpy(&in6->sin6_addr, aAddr->ipv6.ip, 16);
      in6->sin6_scope_id = aAddr->ipv6.scope_id;
      *aLength = sizeof(sockaddr_in6);
      return true;
    }
    case KT_AF_LOCAL: {
      auto* un = reinterpret_cast<sockaddr_un*>(aOut);
      un->sun_family = AF_UNIX;
      // strnlen stops at the end of the field, so a path that fills it without a terminator is not
      // read past its end.
      size_t length = strnlen(aAddr->local.path, sizeof(aAddr->local.path));
      // The path needs room for its terminator. With Linux's 108-byte sun_path, 107 characters fit
      // and 108 are refused rather than cut, since a cut path would name another socket.
      if (length >= sizeof(un->sun_path)) {
        return false;
      }
      // The length passed to the host covers the family field, the path and one zero byte. On
      // Linux, where sun_path starts at offset 2, "/tmp/s" gives 2 + 6 + 1 = 9.
      memcpy(un->sun_path, aAddr->local.path, length);
      *aLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
      return true;
    }
    default:
      return false;
  }
}

// The reverse of ToHost, for addresses the host fills in. A family it does not know yields a
// zeroed address marked KT_AF_UNSPEC, so the caller sees "no usable address" instead of stale
// contents.
void FromHost(const sockaddr_storage& aIn, KTNetAddr* aOut) {
  memset(aOut, 0, sizeof(*aOut));
  if (aIn.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&aIn);
    aOut->inet.family = KT_AF_INET;
    aOut->inet.port = in->sin_port;
    aOut->inet.ip = in->sin_addr.s_addr;
  } else if (aIn.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&aIn);
    aOut->ipv6.family = KT_AF_INET6;
    aOut->ipv6.port = in6->sin6_port;
    aOut->ipv6.flowinfo = in6->sin6_flowinfo;
    memcpy(aOut->ipv6.ip, &in6->sin6_addr, 16);
    aOut->ipv6.scope_id = in6->sin6_scope_id;
  } else if (aIn.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&aIn);
    aOut->local.family = KT_AF_LOCAL;
    // Copies at most one byte less than the field holds; the memset above has already zeroed the
    // last byte, so the path stays terminated even when it is cut.
    strncpy(aOut->local.path, un->sun_path, sizeof(aOut->local.path) - 1);
  } else {
    aOut->raw.family = KT_AF_UNSPEC;
  }
}

// ---- Waiting ----

int PollTimeoutMs(KTIntervalTime aTimeout) {
  // poll takes a negative time-out to mean wait without limit.
  if (aTimeout == KT_INTERVAL_NO_TIMEOUT) {
    return -1;
  }
  uint32_t ms = KT_IntervalToMilliseconds(aTimeout);
  // poll's time-out is a signed int. An interval of 3000000000 ms would turn negative in the cast
  // and wait for ever, so it is held at 2147483647 ms instead.
  return ms > 0x7fffffffu ? 0x7fffffff : static_cast<int>(ms);
}

// Waits until the socket is ready for aEvents; false with the error slot set on time-out.
bool WaitFor(int aSocket, short aEvents, KTIntervalTime aTimeout) {
  // A zero wait is answered without calling poll: the caller has just seen the host call refuse to
  // proceed. This is the path by which non-blocking descriptors get KT_WOULD_BLOCK_ERROR.
  if (aTimeout == KT_INTERVAL_NO_WAIT) {
    SetError(KT_WOULD_BLOCK_ERROR);
    return false;
  }
  struct pollfd pfd = {aSocket, aEvents, 0};
  for (;;) {
    int n = poll(&pfd, 1, PollTimeoutMs(aTimeout));
    // Any event counts as ready, including POLLERR and POLLHUP, which the host reports unasked.
    // The caller then repeats its host call, and that call yields the real error or end of stream.
    if (n > 0) {
      return true;
    }
    if (n == 0) {
      SetError(KT_IO_TIMEOUT_ERROR);
      return false;
    }
    // A signal that interrupts poll is no failure of the socket, so EINTR goes round the loop
    // again.
    if (errno != EINTR) {
      SetErrorFromErrno(errno);
      return false;
    }
  }
}

// The time-out a blocking descriptor waits with; a non-blocking one never waits.
KTIntervalTime EffectiveTimeout(KTFileDesc* aFd, KTIntervalTime aTimeout) {
  // The blocking mode lives in this flag and not in the host socket, which is non-blocking either
  // way. Turning the time-out into "no wait" is what makes WaitFor fail at once for a non-blocking
  // descriptor.
  return aFd->secret->mNonBlocking ? KT_INTERVAL_NO_WAIT : aTimeout;
}

// Valid for a base layer, whose secret is the KTFilePrivate. The Sock functions are called with
// that layer, because the default methods pass aFd->lower down at each step.
int SocketOf(KTFileDesc* aFd) { return aFd->secret->mSocket; }

// Runs aCall until it stops failing with EINTR, and, for a blocking descriptor, waits while it
// would block.
template <typename Call>
ssize_t Retry(KTFileDesc* aFd, short aEvents, KTIntervalTime aTimeout, Call&& aCall) {
  // The host call is tried first and poll is used after it reports EAGAIN, so data that is already
  // there costs a single system call. aCall may run several times and must therefore be
  // repeatable; it must also leave errno as the failed host call set it.
  KTIntervalTime timeout = EffectiveTimeout(aFd, aTimeout);
  for (;;) {
    ssize_t n = aCall();
    // Zero is a result too: for recv it is the end of the stream, and it goes back to the caller
    // without a wait.
    if (n >= 0) {
      return n;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(SocketOf(aFd), aEvents, timeout)) {
        return -1;
      }
      // Readiness is a hint: another thread may have taken the data in between. Looping back tries
      // the call again and waits once more if needed.
      continue;
    }
    SetErrorFromErrno(errno);
    return -1;
  }
}

// ---- Bottom-layer socket methods ----

KTStatus SockClose(KTFileDesc* aFd) {
  int result = close(SocketOf(aFd));
  // Saved before FreeDesc, whose deletes or dtor may change errno.
  int error = errno;
  wardlock::detail::FreeDesc(aFd);
  // On Linux the descriptor number is already released when close returns EINTR, so that counts as
  // success. Calling close again could hit a number that another thread has just been given.
  if (result != 0 && error != EINTR) {
    SetErrorFromErrno(error);
    return KT_FAILURE;
  }
  return KT_SUCCESS;
}

int32_t SockRecv(KTFileDesc* aFd, void* aBuf, int32_t aAmount, int32_t aFlags,
                 KTIntervalTime aTimeout) {
  // An injected failure takes the same route as a real one: the cause is read from errno and
  // mapped into the error slot, and the socket is not touched.
  if (winpal::FailIfInjected("recv")) {
    SetErrorFromErrno(errno);
    return -1;
  }
  // Peeking is the one flag passed on; other bits in aFlags have no effect here.
  const int hostFlags = (aFlags & KT_MSG_PEEK) ? MSG_PEEK : 0;
  return static_cast<int32_t>(Retry(aFd, POLLIN, aTimeout, [&] {
    return recv(SocketOf(aFd), aBuf, static_cast<size_t>(aAmount), hostFlags);
  }));
}

int32_t SockSend(KTFileDesc* aFd, const void* aBuf, int32_t aAmount, int32_t aFlags,
                 KTIntervalTime aTimeout) {
  (void)aFlags;
  if (winpal::FailIfInjected("send")) {
    SetErrorFromErrno(errno);
    return -1;
  }
  // A blocking send writes everything, as the runtime's callers expect; a non-blocking one what
  // fits.
  const char* bytes = static_cast<const char*>(aBuf);
  // Counts what the host has accepted so far. Each pass sends from bytes + sent, so for 1000 bytes
  // of which the host first takes 600, the second pass offers the remaining 400. A non-blocking
  // descriptor returns 600 after the first pass.
  int32_t sent = 0;
  // The test stands at the end so that a request for 0 bytes still makes one host call and reports
  // that call's error, if there is one.
  do {
    ssize_t n = Retry(aFd, POLLOUT, aTimeout, [&] {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it the host
      // would raise SIGPIPE, which ends the process by default.
      return send(SocketOf(aFd), bytes + sent, static_cast<size_t>(aAmount - sent), MSG_NOSIGNAL);
    });
    if (n < 0) {
      // Bytes already accepted cannot be taken back, so a failure after them is reported as a
      // short count. A caller of a blocking send must therefore compare the result with the amount
      // it asked for, not just test for -1.
      return sent > 0 ? sent : -1;
    }
    sent += static_cast<int32_t>(n);
  } while (sent < aAmount && !aFd->secret->mNonBlocking);
  return sent;
}

// Plain read has no time-out parameter, so it waits without limit on a blocking descriptor. A
// non-blocking one still returns at once, because Retry replaces the time-out.
int32_t SockRead(KTFileDesc* aFd, void* aBuf, int32_t aAmount) {
  return SockRecv(aFd, aBuf, aAmount, 0, KT_INTERVAL_NO_TIMEOUT);
}

int32_t SockWrite(KTFileDesc* aFd, const void* aBuf, int32_t aAmount) {
  return SockSend(aFd, aBuf, aAmount, 0, KT_INTERVAL_NO_TIMEOUT);
}

int32_t SockRecvFrom(KTFileDesc* aFd, void* aBuf, int32_t aAmount, int32_t aFlags, KTNetAddr* aAddr,
                     KTIntervalTime aTimeout) {
  (void)aFlags;
  sockaddr_storage from;
  socklen_t length = sizeof(from);
  ssize_t n = Retry(aFd, POLLIN, aTimeout, [&] {
    // recvfrom overwrites length with the size of the sender's address, so each attempt must start
    // from the full buffer size.
    length = sizeof(from);
    return recvfrom(SocketOf(aFd), aBuf, static_cast<size_t>(aAmount), 0,
                    reinterpret_cast<sockaddr*>(&from), &length);
  });
  // A datagram may be empty, so n == 0 also carries a sender's address. aAddr may be null when the
  // caller does not want it.
  if (n >= 0 && aAddr) {
    FromHost(from, aAddr);
  }
  return static_cast<int32_t>(n);
}

int32_t SockSendTo(KTFileDesc* aFd, const void* aBuf, int32_t aAmount, int32_t aFlags,
                   const KTNetAddr* aAddr, KTIntervalTime aTimeout) {
  (void)aFlags;
  sockaddr_storage to;
  socklen_t length = 0;
  // The address is converted once, before the retry loop, and each attempt then sends to the same
  // host address. A null aAddr fails here as an unsupported address.
  if (!ToHost(aAddr, &to, &length)) {
    SetError(KT_ADDRESS_NOT_SUPPORTED_ERROR);
    return -1;
  }
  return static_cast<int32_t>(Retry(aFd, POLLOUT, aTimeout, [&] {
    return sendto(SocketOf(aFd), aBuf, static_cast<size_t>(aAmount), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&to), length);
  }));
}

// Asks the host how many bytes wait to be read, without consuming them. On Linux a datagram socket
// reports the size of the next datagram, not of the whole queue.
int64_t SockAvailable64(KTFileDesc* aFd) {
  int pending = 0;
  if (ioctl(SocketOf(aFd), FIONREAD, &pending) != 0) {
    SetErrorFromErrno(errno);
    return -1;
  }
  return pending;
}

// Finishes a connect that was started earlier. aOutFlags are the poll results for the descriptor:
// without a write, except, error or hang-up flag the attempt is still running, which is reported
// as KT_IN_PROGRESS_ERROR, or as a bad descriptor if poll said so.
KTStatus SockConnectContinue(KTFileDesc* aFd, int16_t aOutFlags) {
  if ((aOutFlags & (KT_POLL_WRITE | KT_POLL_EXCEPT | KT_POLL_ERR | KT_POLL_HUP)) == 0) {
    if (aOutFlags & KT_POLL_NVAL) {
      SetError(KT_BAD_DESCRIPTOR_ERROR);
      return KT_FAILURE;
    }
    SetError(KT_IN_PROGRESS_ERROR);
    return KT_FAILURE;
  }
  // Writability says that the attempt has ended, not how. SO_ERROR holds the outcome, 0 for a
  // connection made. Reading it also clears it in the host, so the cause of a failed connect can
  // be fetched this way once.
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(SocketOf(aFd), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    SetErrorFromErrno(errno);
    return KT_FAILURE;
  }
  if (error != 0) {
    SetErrorFromErrno(error);
    return KT_FAILURE;
  }
  return KT_SUCCESS;
}

// Starts the connect on the non-blocking host socket. A non-blocking descriptor gets
// KT_IN_PROGRESS_ERROR and goes on through KT_Poll and KT_ConnectContinue; a blocking one waits
// here and then runs the same final check itself.
KTStatus SockConnect(KTFileDesc* aFd, const KTNetAddr* aAddr, KTIntervalTime aTimeout) {
  sockaddr_storage to;
  socklen_t length = 0;
  if (!ToHost(aAddr, &to, &length)) {
    SetError(KT_ADDRESS_NOT_SUPPORTED_ERROR);
    return KT_FAILURE;
  }
  if (winpal::FailIfInjected("connect")) {
    SetErrorFromErrno(errno);
    return KT_FAILURE;
  }
  int result;
  do {
    result = connect(SocketOf(aFd), reinterpret_cast<const sockaddr*>(&to), length);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    return KT_SUCCESS;
  }
  // EINPROGRESS is the normal answer of a non-blocking host socket. Any other error means the
  // attempt has already failed.
  if (errno != EINPROGRESS) {
    SetErrorFromErrno(errno);
    return KT_FAILURE;
  }
  if (aFd->secret->mNonBlocking) {
    SetError(KT_IN_PROGRESS_ERROR);
    return KT_FAILURE;
  }
  if (!WaitFor(SocketOf(aFd), POLLOUT, aTimeout)) {
    // WaitFor reports a general I/O time-out. Here it becomes the connect time-out code, so
    // callers can tell it from a slow read or write; other causes stay as they are.
    if (KT_GetError() == KT_IO_TIMEOUT_ERROR) {
      SetError(KT_CONNECT_TIMEOUT_ERROR);
    }
    return KT_FAILURE;
  }
  // The wait ended with the socket ready, so the write flag is passed to get past the in-progress
  // test and read SO_ERROR.
  return SockConnectContinue(aFd, KT_POLL_WRITE);
}

// Declared ahead because of a cycle: SockAccept makes a descriptor through NewSocketDesc, which
// needs the method table, which in turn holds SockAccept.
KTFileDesc* NewSocketDesc(int aSocket, KTDescType aType, bool aNonBlocking);

// Waits for a connection with POLLIN on the listening socket and wraps it in a base descriptor of
// its own. Layers pushed on the listener are not copied to the new descriptor; a layer that wants
// that must supply its own accept.
KTFileDesc* SockAccept(KTFileDesc* aFd, KTNetAddr* aAddr, KTIntervalTime aTimeout) {
  sockaddr_storage from;
  socklen_t length = sizeof(from);
  ssize_t s = Retry(aFd, POLLIN, aTimeout, [&] {
    // accept4 overwrites length too, so it is reset for each attempt. The flags set non-blocking
    // mode and close-on-exec as the socket is created, which leaves no gap in which another
    // thread's fork and exec could inherit it.
    length = sizeof(from);
    return static_cast<ssize_t>(accept4(SocketOf(aFd), reinterpret_cast<sockaddr*>(&from), &length,
                                        SOCK_NONBLOCK | SOCK_CLOEXEC));
  });
  if (s < 0) {
    return nullptr;
  }
  if (aAddr) {
    FromHost(from, aAddr);
  }
  // The accepted socket inherits the listener's blocking mode, as on the other hosts.
  return NewSocketDesc(static_cast<int>(s), KT_DESC_SOCKET_TCP, aFd->secret->mNonBlocking);
}

KTStatus SockBind(KTFileDesc* aFd, const KTNetAddr* aAddr) {
  sockaddr_storage at;
  socklen_t length = 0;
  if (!ToHost(aAddr, &at, &length)) {
    SetError(KT_ADDRESS_NOT_SUPPORTED_ERROR);
    return KT_FAILURE;
  }
  if (bind(SocketOf(aFd), reinterpret_cast<const sockaddr*>(&at), length) != 0) {
    SetErrorFromErrno(errno);
    return KT_FAILURE;
  }
  return KT_SUCCESS;
}

KTStatus SockListen(KTFileDesc* aFd, int32_t aBacklog) {
  if (listen(SocketOf(aFd), aBacklog) != 0) {
    SetErrorFromErrno(errno);
    return KT_FAILURE;
  }
  return KT_SUCCESS;
}

KTStatus SockShutdown(KTFileDesc* aFd, int32_t aHow) {
  // Any value other than the receive and send constants shuts down both directions.
  int how = aHow == KT_SHUTDOWN_RCV ? SHUT_RD : aHow == KT_SHUTDOWN_SEND ? SHUT_WR : SHUT_RDWR;
  if (shutdown(SocketOf(aFd), how) != 0) {
    SetErrorFromErrno(errno);
    return KT_FAILURE;
  }
  return KT_SUCCESS;
}

// Serves both getsockname and getpeername; aPeer picks the host call. The two differ in nothing
// else, and the method table wraps them in small lambdas.
KTStatus SockName(KTFileDesc* aFd, KTNetAddr* aAddr, bool aPeer) {
  if (!aAddr) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return KT_FAILURE;
  }
  sockaddr_storage addr;
  socklen_t length = sizeof(addr);
  int result = aPeer ? getpeername(SocketOf(aFd), reinterpret_cast<sockaddr*>(&addr), &length)
                     : getsockname(SocketOf(aFd), reinterpret_cast<sockaddr*>(&addr), &length);
  if (result != 0) {
    SetErrorFromErrno(errno);
    return KT_FAILURE;
  }
  FromHost(addr, aAddr);
  return KT_SUCCESS;
}

// A bare socket holds no buffered data of its own, so it reports nothing as ready and returns the
// flags unchanged. KT_Poll then asks the host for exactly those. A layer above may answer
// differently, for instance when it has decoded bytes waiting.
int16_t SockPoll(KTFileDesc*, int16_t aInFlags, int16_t* aOutFlags) {
  *aOutFlags = 0;
  return aInFlags;
}

// getsockname gives the family even for a socket that is not bound yet. If the call fails, the
// answer is false and the option code below uses the IPv4 names.
bool IsIPv6Socket(int aSocket) {
  sockaddr_storage addr;
  socklen_t length = sizeof(addr);
  return getsockname(aSocket, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
         addr.ss_family == AF_INET6;
}

// Sets one int-sized host option. On failure the mapped error is already in the slot, so callers
// need only pass the false on.
bool SetInt(int aSocket, int aLevel, int aName, int aValue) {
  if (setsockopt(aSocket, aLevel, aName, &aValue, sizeof(aValue)) != 0) {
    SetErrorFromErrno(errno);
    return false;
  }
  return true;
}

// The counterpart of SetInt. The callers start aValue at 0, so a failed call leaves a defined
// value behind.
bool GetInt(int aSocket, int aLevel, int aName, int* aValue) {
  socklen_t length = sizeof(*aValue);
  if (getsockopt(aSocket, aLevel, aName, aValue, &length) != 0) {
    SetErrorFromErrno(errno);
    return false;
  }
  return true;
}

// Joins or leaves a multicast group. The group address decides between the IPv4 and IPv6 request,
// not the socket's own family. The interface is optional: if its family does not match the
// group's, the host chooses one.
bool Membership(int aSocket, const KTMcastRequest& aRequest, bool aAdd) {
  if (aRequest.mcaddr.raw.family == KT_AF_INET) {
    ip_mreq request;
    request.imr_multiaddr.s_addr = aRequest.mcaddr.inet.ip;
    request.imr_interface.s_addr =
        aRequest.ifaddr.raw.family == KT_AF_INET ? aRequest.ifaddr.inet.ip : htonl(INADDR_ANY);
    if (setsockopt(aSocket, IPPROTO_IP, aAdd ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                   sizeof(request)) != 0) {
      SetErrorFromErrno(errno);
      return false;
    }
    return true;
  }
  if (aRequest.mcaddr.raw.family == KT_AF_INET6) {
    ipv6_mreq request;
    memcpy(&request.ipv6mr_multiaddr, aRequest.mcaddr.ipv6.ip, 16);
    // IPv6 names an interface by its index, which travels in the scope id of the interface
    // address; 0 lets the host choose.
    request.ipv6mr_interface =
        aRequest.ifaddr.raw.family == KT_AF_INET6 ? aRequest.ifaddr.ipv6.scope_id : 0;
    if (setsockopt(aSocket, IPPROTO_IPV6, aAdd ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request,
                   sizeof(request)) != 0) {
      SetErrorFromErrno(errno);
      return false;
    }
    return true;
  }
  SetError(KT_INVALID_ARGUMENT_ERROR);
  return false;
}

// Maps a runtime option to the host's level and name. Each branch leaves its result in ok and its
// error in the slot. IP-level options exist separately for IPv4 and IPv6, so the socket's family
// selects the pair; a local socket takes the IPv4 branch and the host decides whether to accept
// it.
KTStatus SockSetOption(KTFileDesc* aFd, const KTSocketOptionData* aData) {
  if (!aData) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return KT_FAILURE;
  }
  int s = SocketOf(aFd);
  bool v6 = IsIPv6Socket(s);
  bool ok = true;
  switch (aData->option) {
    case KT_SockOpt_Nonblocking:
      // Changes the runtime's flag and leaves the host socket alone, since that is non-blocking in
      // either mode. The next call sees the change through EffectiveTimeout.
      aFd->secret->mNonBlocking = aData->value.non_blocking != 0;
      break;
    case KT_SockOpt_Linger: {
      struct linger value;
      value.l_onoff = aData->value.linger.polarity ? 1 : 0;
      // The host counts the linger time in whole seconds, while the runtime passes an interval.
      value.l_linger = static_cast<int>(KT_IntervalToSeconds(aData->value.linger.linger));
      if (setsockopt(s, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) != 0) {
        SetErrorFromErrno(errno);
        ok = false;
      }
      break;
    }
    case KT_SockOpt_Reuseaddr:
      ok = SetInt(s, SOL_SOCKET, SO_REUSEADDR, aData->value.reuse_addr ? 1 : 0);
      break;
    case KT_SockOpt_Reuseport:
      ok = SetInt(s, SOL_SOCKET, SO_REUSEPORT, aData->value.reuse_port ? 1 : 0);
      break;
    case KT_SockOpt_Keepalive:
      ok = SetInt(s, SOL_SOCKET, SO_KEEPALIVE, aData->value.keep_alive ? 1 : 0);
      break;
    case KT_SockOpt_RecvBufferSize:
      ok = SetInt(s, SOL_SOCKET, SO_RCVBUF, static_cast<int>(aData->value.recv_buffer_size));
      break;
    case KT_SockOpt_SendBufferSize:
      ok = SetInt(s, SOL_SOCKET, SO_SNDBUF, static_cast<int>(aData->value.send_buffer_size));
      break;
    case KT_SockOpt_IpTimeToLive:
      ok = v6 ? SetInt(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, int(aData->value.ip_ttl))
              : SetInt(s, IPPROTO_IP, IP_TTL, int(aData->value.ip_ttl));
      break;
    case KT_SockOpt_IpTypeOfService:
      ok = v6 ? SetInt(s, IPPROTO_IPV6, IPV6_TCLASS, int(aData->value.tos))
              : SetInt(s, IPPROTO_IP, IP_TOS, int(aData->value.tos));
      break;
    case KT_SockOpt_AddMember:
      ok = Membership(s, aData->value.add_member, true);
      break;
    case KT_SockOpt_DropMember:
      ok = Membership(s, aData->value.drop_member, false);
      break;
    case KT_SockOpt_McastInterface:
      // The interface address picks the form here, not the socket's family: IPv6 takes an
      // interface index, IPv4 the address of the local interface.
      if (aData->value.mcast_if.raw.family == KT_AF_INET6) {
        ok = SetInt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, int(aData->value.mcast_if.ipv6.scope_id));
      } else {
        in_addr address;
        address.s_addr = aData->value.mcast_if.inet.ip;
        if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address)) != 0) {
          SetErrorFromErrno(errno);
          ok = false;
        }
      }
      break;
    case KT_SockOpt_McastTimeToLive:
      ok = v6 ? SetInt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, int(aData->value.mcast_ttl))
              : SetInt(s, IPPROTO_IP, IP_MULTICAST_TTL, int(aData->value.mcast_ttl));
      break;
    case KT_SockOpt_McastLoopback:
      ok = v6 ? SetInt(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, aData->value.mcast_loopback ? 1 : 0)
              : SetInt(s, IPPROTO_IP, IP_MULTICAST_LOOP, aData->value.mcast_loopback ? 1 : 0);
      break;
    case KT_SockOpt_NoDelay:
      ok = SetInt(s, IPPROTO_TCP, TCP_NODELAY, aData->value.no_delay ? 1 : 0);
      break;
    case KT_SockOpt_MaxSegment:
      ok = SetInt(s, IPPROTO_TCP, TCP_MAXSEG, int(aData->value.max_segment));
      break;
    case KT_SockOpt_Broadcast:
      ok = SetInt(s, SOL_SOCKET, SO_BROADCAST, aData->value.broadcast ? 1 : 0);
      break;
    // The option is expressed through path MTU discovery. The DO setting puts the don't-fragment
    // bit on outgoing packets, and a datagram larger than the known path MTU is then refused; DONT
    // allows fragmenting.
    case KT_SockOpt_DontFrag:
      ok = v6 ? SetInt(s, IPPROTO_IPV6, IPV6_MTU_DISCOVER,
                       aData->value.dont_fragment ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT)
              : SetInt(s, IPPROTO_IP, IP_MTU_DISCOVER,
                       aData->value.dont_fragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT);
      break;
    default:
      SetError(KT_INVALID_ARGUMENT_ERROR);
      ok = false;
  }
  return ok ? KT_SUCCESS : KT_FAILURE;
}

// Reads options back with the same level and name pairs as SockSetOption. Simple options go
// through value, which starts at 0, so when the host call fails the field in aData is still
// written with 0 or false. Callers must go by the returned status.
KTStatus SockGetOption(KTFileDesc* aFd, KTSocketOptionData* aData) {
  if (!aData) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return KT_FAILURE;
  }
  int s = SocketOf(aFd);
  bool v6 = IsIPv6Socket(s);
  int value = 0;
  bool ok = true;
  switch (aData->option) {
    case KT_SockOpt_Nonblocking:
      // Answered from the runtime's flag. Asking the host would say non-blocking for each socket,
      // whatever the caller had chosen.
      aData->value.non_blocking = aFd->secret->mNonBlocking ? 1 : 0;
      break;
    case KT_SockOpt_Linger: {
      struct linger current;
      socklen_t length = sizeof(current);
      if (getsockopt(s, SOL_SOCKET, SO_LINGER, &current, &length) != 0) {
        SetErrorFromErrno(errno);
        ok = false;
      } else {
        // Here the caller's structure is filled on success alone; the seconds are turned back into
        // an interval.
        aData->value.linger.polarity = current.l_onoff;
        aData->value.linger.linger = KT_SecondsToInterval(uint32_t(current.l_linger));
      }
      break;
    }
    case KT_SockOpt_Reuseaddr:
      ok = GetInt(s, SOL_SOCKET, SO_REUSEADDR, &value);
      aData->value.reuse_addr = value != 0;
      break;
    case KT_SockOpt_Reuseport:
      ok = GetInt(s, SOL_SOCKET, SO_REUSEPORT, &value);
      aData->value.reuse_port = value != 0;
      break;
    case KT_SockOpt_Keepalive:
      ok = GetInt(s, SOL_SOCKET, SO_KEEPALIVE, &value);
      aData->value.keep_alive = value != 0;
      break;
    case KT_SockOpt_RecvBufferSize:
      ok = GetInt(s, SOL_SOCKET, SO_RCVBUF, &value);
      // The value is the host's own figure and need not equal what was set: Linux doubles a
      // requested buffer size for its bookkeeping, so 65536 reads back as 131072 when the system
      // limit allows it.
      aData->value.recv_buffer_size = uint32_t(value);
      break;
    case KT_SockOpt_SendBufferSize:
      ok = GetInt(s, SOL_SOCKET, SO_SNDBUF, &value);
      aData->value.send_buffer_size = uint32_t(value);
      break;
    case KT_SockOpt_IpTimeToLive:
      ok = v6 ? GetInt(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value)
              : GetInt(s, IPPROTO_IP, IP_TTL, &value);
      aData->value.ip_ttl = uint32_t(value);
      break;
    case KT_SockOpt_IpTypeOfService:
      ok =
          v6 ? GetInt(s, IPPROTO_IPV6, IPV6_TCLASS, &value) : GetInt(s, IPPROTO_IP, IP_TOS, &value);
      aData->value.tos = uint32_t(value);
      break;
    case KT_SockOpt_McastTimeToLive:
      ok = v6 ? GetInt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &value)
              : GetInt(s, IPPROTO_IP, IP_MULTICAST_TTL, &value);
      aData->value.mcast_ttl = uint32_t(value);
      break;
    case KT_SockOpt_McastLoopback:
      ok = v6 ? GetInt(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &value)
              : GetInt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &value);
      aData->value.mcast_loopback = value != 0;
      break;
    case KT_SockOpt_NoDelay:
      ok = GetInt(s, IPPROTO_TCP, TCP_NODELAY, &value);
      aData->value.no_delay = value != 0;
      break;
    case KT_SockOpt_MaxSegment:
      ok = GetInt(s, IPPROTO_TCP, TCP_MAXSEG, &value);
      aData->value.max_segment = uint32_t(value);
      break;
    case KT_SockOpt_Broadcast:
      ok = GetInt(s, SOL_SOCKET, SO_BROADCAST, &value);
      aData->value.broadcast = value != 0;
      break;
    default:
      // Memberships and the multicast interface cannot be read back.
      SetError(KT_INVALID_ARGUMENT_ERROR);
      ok = false;
  }
  return ok ? KT_SUCCESS : KT_FAILURE;
}

// Starts from a copy of the pass-through table and replaces its entries with the bottom-layer
// functions. An entry left as it was would find no lower layer and fail with
// KT_NOT_IMPLEMENTED_ERROR instead of jumping through a null pointer, so a method newly added to
// the table still has defined behaviour here.
KTIOMethods MakeSocketMethods(KTDescType aType) {
  KTIOMethods methods = *KT_GetDefaultIOMethods();
  methods.file_type = aType;
  methods.close = SockClose;
  methods.read = SockRead;
  methods.write = SockWrite;
  methods.available64 = SockAvailable64;
  // A socket has no file contents to flush, so syncing succeeds without doing anything.
  methods.fsync = [](KTFileDesc*) -> KTStatus { return KT_SUCCESS; };
  // A stream of bytes has no position, so seeking is refused.
  methods.seek64 = [](KTFileDesc*, int64_t, KTSeekWhence) -> int64_t {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return -1;
  };
  methods.fileInfo64 = [](KTFileDesc*, KTFileInfo64* aInfo) -> KTStatus {
    if (!aInfo) {
      SetError(KT_INVALID_ARGUMENT_ERROR);
      return KT_FAILURE;
    }
    // A socket has no size or times to report, so all fields are zero apart from the type.
    memset(aInfo, 0, sizeof(*aInfo));
    aInfo->type = KT_FILE_OTHER;
    return KT_SUCCESS;
  };
  methods.connect = SockConnect;
  methods.connectcontinue = SockConnectContinue;
  methods.accept = SockAccept;
  methods.bind = SockBind;
  methods.listen = SockListen;
  methods.shutdown = SockShutdown;
  methods.recv = SockRecv;
  methods.send = SockSend;
  methods.recvfrom = SockRecvFrom;
  methods.sendto = SockSendTo;
  methods.poll = SockPoll;
  methods.getsockname = [](KTFileDesc* aFd, KTNetAddr* aAddr) {
    return SockName(aFd, aAddr, false);
  };
  methods.getpeername = [](KTFileDesc* aFd, KTNetAddr* aAddr) {
    return SockName(aFd, aAddr, true);
  };
  methods.getsocketoption = SockGetOption;
  methods.setsocketoption = SockSetOption;
  return methods;
}

// One table per type, built on first use and shared by all sockets of that type. Descriptors keep
// the address, so the tables are static and const. A type other than UDP gets the TCP table; the
// two differ in file_type alone.
const KTIOMethods* SocketMethods(KTDescType aType) {
  static const KTIOMethods sTcp = MakeSocketMethods(KT_DESC_SOCKET_TCP);
  static const KTIOMethods sUdp = MakeSocketMethods(KT_DESC_SOCKET_UDP);
  return aType == KT_DESC_SOCKET_UDP ? &sUdp : &sTcp;
}

// Takes ownership of aSocket: if either allocation fails, the socket is closed here, and the
// caller must not close it again.
KTFileDesc* NewSocketDesc(int aSocket, KTDescType aType, bool aNonBlocking) {
  KTFilePrivate* secret = new (std::nothrow) KTFilePrivate;
  if (!secret) {
    close(aSocket);
    KT_SetError(KT_OUT_OF_MEMORY_ERROR, ENOMEM);
    return nullptr;
  }
  secret->mType = aType;
  secret->mSocket = aSocket;
  secret->mNonBlocking = aNonBlocking;
  KTFileDesc* fd = wardlock::detail::NewBottomDesc(SocketMethods(aType), secret);
  // NewBottomDesc has already deleted secret and set the error, so the host socket is all that is
  // left to release.
  if (!fd) {
    close(aSocket);
  }
  return fd;
}

// Opens the host socket and wraps it. The host side is non-blocking and closed on exec from the
// start, while the descriptor itself begins in blocking mode, the false passed at the end.
KTFileDesc* OpenSocket(int32_t aFamily, int aType, KTDescType aDescType) {
  int family = HostFamily(aFamily);
  if (family < 0) {
    SetError(KT_ADDRESS_NOT_SUPPORTED_ERROR);
    return nullptr;
  }
  if (winpal::FailIfInjected("socket")) {
    SetErrorFromErrno(errno);
    return nullptr;
  }
  int s = socket(family, aType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    SetErrorFromErrno(errno);
    return nullptr;
  }
  return NewSocketDesc(s, aDescType, false);
}

// ---- Default (pass-through) methods ----

#define LOWER_OR_FAIL(fd, failValue)    \
  if (!(fd)->lower) {                   \
    SetError(KT_NOT_IMPLEMENTED_ERROR); \
    return failValue;                   \
  }

// The table for layers that change nothing: each method passes the call and its arguments to the
// layer below. A layer's author copies this table and replaces the entries of interest. The
// lambdas capture nothing, which is what lets them convert to plain function pointers. A layer
// with nothing beneath it fails with KT_NOT_IMPLEMENTED_ERROR, except for close and poll.
KTIOMethods MakeDefaultMethods() {
  KTIOMethods m;
  memset(&m, 0, sizeof(m));
  m.file_type = KT_DESC_LAYERED;
  // Closes from the top down: this layer is unlinked and freed, then the layer below closes
  // itself, until the bottom closes the socket. The result is the one from below. lower is saved
  // first because aFd is gone after FreeDesc.
  m.close = [](KTFileDesc* aFd) -> KTStatus {
    KTFileDesc* lower = aFd->lower;
    if (lower) {
      // The layer below becomes the top of what remains, so its link must not point at memory
      // about to be freed.
      lower->higher = nullptr;
    }
    aFd->lower = nullptr;
    wardlock::detail::FreeDesc(aFd);
    return lower ? lower->methods->close(lower) : KT_SUCCESS;
  };
  m.read = [](KTFileDesc* aFd, void* aBuf, int32_t aAmount) -> int32_t {
    LOWER_OR_FAIL(aFd, -1);
    return aFd->lower->methods->read(aFd->lower, aBuf, aAmount);
  };
  m.write = [](KTFileDesc* aFd, const void* aBuf, int32_t aAmount) -> int32_t {
    LOWER_OR_FAIL(aFd, -1);
    return aFd->lower->methods->write(aFd->lower, aBuf, aAmount);
  };
  m.available64 = [](KTFileDesc* aFd) -> int64_t {
    LOWER_OR_FAIL(aFd, -1);
    return aFd->lower->methods->available64(aFd->lower);
  };
  m.fsync = [](KTFileDesc* aFd) -> KTStatus {
    LOWER_OR_FAIL(aFd, KT_FAILURE);
    return aFd->lower->methods->fsync(aFd->lower);
  };
  m.seek64 = [](KTFileDesc* aFd, int64_t aOffset, KTSeekWhence aWhence) -> int64_t {
    LOWER_OR_FAIL(aFd, -1);
    return aFd->lower->methods->seek64(aFd->lower, aOffset, aWhence);
  };
  m.fileInfo64 = [](KTFileDesc* aFd, KTFileInfo64* aInfo) -> KTStatus {
    LOWER_OR_FAIL(aFd, KT_FAILURE);
    return aFd->lower->methods->fileInfo64(aFd->lower, aInfo);
  };
  m.connect = [](KTFileDesc* aFd, const KTNetAddr* aAddr, KTIntervalTime aTimeout) -> KTStatus {
    LOWER_OR_FAIL(aFd, KT_FAILURE);
    return aFd->lower->methods->connect(aFd->lower, aAddr, aTimeout);
  };
  m.connectcontinue = [](KTFileDesc* aFd, int16_t aOutFlags) -> KTStatus {
    LOWER_OR_FAIL(aFd, KT_FAILURE);
    return aFd->lower->methods->connectcontinue(aFd->lower, aOutFlags);
  };
  m.accept = [](KTFileDesc* aFd, KTNetAddr* aAddr, KTIntervalTime aTimeout) -> KTFileDesc* {
    LOWER_OR_FAIL(aFd, nullptr);
    return aFd->lower->methods->accept(aFd->lower, aAddr, aTimeout);
  };
  m.bind = [](KTFileDesc* aFd, const KTNetAddr* aAddr) -> KTStatus {
    LOWER_OR_FAIL(aFd, KT_FAILURE);
    return aFd->lower->methods->bind(aFd->lower, aAddr);
  };
  m.listen = [](KTFileDesc* aFd, int32_t aBacklog) -> KTStatus {
    LOWER_OR_FAIL(aFd, KT_FAILURE);
    return aFd->lower->methods->listen(aFd->lower, aBacklog);
  };
  m.shutdown = [](KTFileDesc* aFd, int32_t aHow) -> KTStatus {
    LOWER_OR_FAIL(aFd, KT_FAILURE);
    return aFd->lower->methods->shutdown(aFd->lower, aHow);
  };
  m.recv = [](KTFileDesc* aFd, void* aBuf, int32_t aAmount, int32_t aFlags,
              KTIntervalTime aTimeout) -> int32_t {
    LOWER_OR_FAIL(aFd, -1);
    return aFd->lower->methods->recv(aFd->lower, aBuf, aAmount, aFlags, aTimeout);
  };
  m.send = [](KTFileDesc* aFd, const void* aBuf, int32_t aAmount, int32_t aFlags,
              KTIntervalTime aTimeout) -> int32_t {
    LOWER_OR_FAIL(aFd, -1);
    return aFd->lower->methods->send(aFd->lower, aBuf, aAmount, aFlags, aTimeout);
  };
  m.recvfrom = [](KTFileDesc* aFd, void* aBuf, int32_t aAmount, int32_t aFlags, KTNetAddr* aAddr,
                  KTIntervalTime aTimeout) -> int32_t {
    LOWER_OR_FAIL(aFd, -1);
    return aFd->lower->methods->recvfrom(aFd->lower, aBuf, aAmount, aFlags, aAddr, aTimeout);
  };
  m.sendto = [](KTFileDesc* aFd, const void* aBuf, int32_t aAmount, int32_t aFlags,
                const KTNetAddr* aAddr, KTIntervalTime aTimeout) -> int32_t {
    LOWER_OR_FAIL(aFd, -1);
    return aFd->lower->methods->sendto(aFd->lower, aBuf, aAmount, aFlags, aAddr, aTimeout);
  };
  // With no layer below this is no error: nothing is ready, and the flags go back as they came,
  // just as SockPoll does.
  m.poll = [](KTFileDesc* aFd, int16_t aInFlags, int16_t* aOutFlags) -> int16_t {
    if (!aFd->lower) {
      *aOutFlags = 0;
      return aInFlags;
    }
    return aFd->lower->methods->poll(aFd->lower, aInFlags, aOutFlags);
  };
  m.getsockname = [](KTFileDesc* aFd, KTNetAddr* aAddr) -> KTStatus {
    LOWER_OR_FAIL(aFd, KT_FAILURE);
    return aFd->lower->methods->getsockname(aFd->lower, aAddr);
  };
  m.getpeername = [](KTFileDesc* aFd, KTNetAddr* aAddr) -> KTStatus {
    LOWER_OR_FAIL(aFd, KT_FAILURE);
    return aFd->lower->methods->getpeername(aFd->lower, aAddr);
  };
  m.getsocketoption = [](KTFileDesc* aFd, KTSocketOptionData* aData) -> KTStatus {
    LOWER_OR_FAIL(aFd, KT_FAILURE);
    return aFd->lower->methods->getsocketoption(aFd->lower, aData);
  };
  m.setsocketoption = [](KTFileDesc* aFd, const KTSocketOptionData* aData) -> KTStatus {
    LOWER_OR_FAIL(aFd, KT_FAILURE);
    return aFd->lower->methods->setsocketoption(aFd->lower, aData);
  };
  return m;
}

// The entry points call through methods, so both pointers are tested before any table lookup.
bool CheckDesc(KTFileDesc* aFd) {
  if (!aFd || !aFd->methods) {
    SetError(KT_BAD_DESCRIPTOR_ERROR);
    return false;
  }
  return true;
}

// The socket calls on a file descriptor's bottom layer: not a socket.
bool IsSocketStack(KTFileDesc* aFd) {
  // Refuses a stack only if its base is known to be a file. A stack of custom layers with no base
  // counts as a socket stack, so that its own methods get the chance to answer.
  KTFileDesc* bottom = wardlock::detail::BottomOf(aFd);
  return !bottom || !bottom->secret || bottom->secret->mType != KT_DESC_FILE;
}

std::mutex gOnceLock;

}  // namespace

namespace wardlock::detail {

// Takes ownership of aSecret: it is deleted here if the descriptor cannot be allocated, and
// otherwise by FreeDesc. The base identity set below is what marks the secret as a KTFilePrivate
// for BottomOf and FreeDesc.
KTFileDesc* NewBottomDesc(const KTIOMethods* aMethods, KTFilePrivate* aSecret) {
  KTFileDesc* fd = new (std::nothrow) KTFileDesc;
  if (!fd) {
    delete aSecret;
    KT_SetError(KT_OUT_OF_MEMORY_ERROR, ENOMEM);
    return nullptr;
  }
  fd->methods = aMethods;
  fd->secret = aSecret;
  fd->lower = nullptr;
  fd->higher = nullptr;
  fd->dtor = nullptr;
  fd->identity = KT_NSPR_IO_LAYER;
  return fd;
}

// Frees one layer's memory without touching its neighbours or the host socket; unlinking and
// closing belong to the caller.
void FreeDesc(KTFileDesc* aFd) {
  // A dtor takes over completely: it must release the descriptor as well as the secret, since
  // nothing more is done after it.
  if (aFd->dtor) {
    aFd->dtor(aFd);
    return;
  }
  // Only the base layer's secret is known to be a KTFilePrivate. In another layer it is that
  // layer's own data, of a type not known here, so it is left to the layer.
  if (aFd->identity == KT_NSPR_IO_LAYER) {
    delete aFd->secret;
  }
  delete aFd;
}

// Walks down from the given layer to the lowest one. Returns null unless that layer has the base
// identity, so callers may read its secret as a KTFilePrivate once they have checked it for null.
KTFileDesc* BottomOf(KTFileDesc* aFd) {
  KTFileDesc* fd = aFd;
  while (fd && fd->lower) {
    fd = fd->lower;
  }
  return fd && fd->identity == KT_NSPR_IO_LAYER ? fd : nullptr;
}

}  // namespace wardlock::detail

extern "C" {

KTDescIdentity KT_GetUniqueIdentity(const char* aName) {
  if (!aName) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return KT_INVALID_IO_LAYER;
  }
  std::lock_guard<std::mutex> lock(gIdentityLock);
  // The name is copied, and the identity is its 1-based position: the first call returns 1, the
  // second 2. Names are not compared, so registering the same name twice gives two different
  // identities.
  IdentityNames().emplace_back(aName);
  return static_cast<KTDescIdentity>(IdentityNames().size());
}

const char* KT_GetNameForIdentity(KTDescIdentity aIdentity) {
  // The base layer has a fixed identity that is not in the list, so it is answered before the lock
  // is taken.
  if (aIdentity == KT_NSPR_IO_LAYER) {
    return "KT base";
  }
  std::lock_guard<std::mutex> lock(gIdentityLock);
  // Identities run from 1 to the size of the list. With three names registered, 3 is the last
  // valid one and is found at index 2.
  if (aIdentity < 1 || static_cast<size_t>(aIdentity) > IdentityNames().size()) {
    return nullptr;
  }
  // The pointer is used after the lock is released. That holds because names are added but not
  // changed or removed, and the strings do not move.
  return IdentityNames()[static_cast<size_t>(aIdentity) - 1].c_str();
}

KTDescIdentity KT_GetLayersIdentity(KTFileDesc* aFd) {
  if (!CheckDesc(aFd)) {
    return KT_INVALID_IO_LAYER;
  }
  return aFd->identity;
}

// Searches the whole stack whichever layer is passed in: it climbs to the top first and then looks
// downwards. If two layers share an identity, the upper one is found. A miss returns null without
// setting the error slot; push and pop set it themselves.
KTFileDesc* KT_GetIdentitiesLayer(KTFileDesc* aFd, KTDescIdentity aIdentity) {
  if (!aFd) {
    return nullptr;
  }
  KTFileDesc* top = aFd;
  while (top->higher) {
    top = top->higher;
  }
  if (aIdentity == KT_TOP_IO_LAYER) {
    return top;
  }
  for (KTFileDesc* layer = top; layer; layer = layer->lower) {
    if (layer->identity == aIdentity) {
      return layer;
    }
  }
  return nullptr;
}

const KTIOMethods* KT_GetDefaultIOMethods(void) {
  static const KTIOMethods sDefault = MakeDefaultMethods();
  return &sDefault;
}

// Makes a loose layer that is in no stack yet. The reserved identities are refused because they
// have meanings of their own: the base identity would make FreeDesc delete the secret as a
// KTFilePrivate. aMethods is kept by address and must outlive the layer.
KTFileDesc* KT_CreateIOLayerStub(KTDescIdentity aIdentity, const KTIOMethods* aMethods) {
  if (aIdentity == KT_NSPR_IO_LAYER || aIdentity == KT_INVALID_IO_LAYER ||
      aIdentity == KT_TOP_IO_LAYER || !aMethods) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return nullptr;
  }
  KTFileDesc* fd = new (std::nothrow) KTFileDesc;
  if (!fd) {
    KT_SetError(KT_OUT_OF_MEMORY_ERROR, ENOMEM);
    return nullptr;
  }
  fd->methods = aMethods;
  fd->secret = nullptr;
  fd->lower = nullptr;
  fd->higher = nullptr;
  fd->dtor = nullptr;
  fd->identity = aIdentity;
  return fd;
}

// Inserts aLayer directly above the layer named by aWhere. aLayer must be a single loose layer, so
// one with a neighbour on either side is refused. The stack takes over aLayer, and closing the
// stack closes it too.
KTStatus KT_PushIOLayer(KTFileDesc* aStack, KTDescIdentity aWhere, KTFileDesc* aLayer) {
  if (!aStack || !aLayer || aLayer->lower || aLayer->higher) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return KT_FAILURE;
  }
  KTFileDesc* below = KT_GetIdentitiesLayer(aStack, aWhere);
  if (!below) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return KT_FAILURE;
  }
  // Take a single base layer at address S and a new layer at address L. After the push, S holds
  // the new layer's contents and L those of the base, with S->lower == L. Callers go on using S,
  // but a pointer kept to a particular layer now finds other contents there.
  if (below == aStack && aStack->higher == nullptr) {
    // On top: the caller's pointer must stay the top, so the two descriptors trade contents
    // and aLayer's memory now holds what used to be the top.
    KTFileDesc old = *aStack;
    *aStack = *aLayer;
    *aLayer = old;
    // The swap copied the link fields along with the rest, so both descriptors need their links
    // set again for their new places.
    aStack->lower = aLayer;
    aStack->higher = nullptr;
    aLayer->higher = aStack;
    // If the old top had a layer beneath it, that layer still points up at aStack's address. Its
    // contents have moved to aLayer, so the link must follow.
    if (aLayer->lower) {
      aLayer->lower->higher = aLayer;
    }
    return KT_SUCCESS;
  }
  // In the middle: aLayer goes right above `below`.
  aLayer->lower = below;
  // below->higher must be read here and in the next test before it is overwritten at the end, or
  // the upper part of the stack would be lost.
  aLayer->higher = below->higher;
  if (below->higher) {
    below->higher->lower = aLayer;
  }
  below->higher = aLayer;
  return KT_SUCCESS;
}

// Takes the layer named by aWhere out of the stack and returns it unfreed, for the caller to
// dispose of. The lowest layer cannot be popped, as that would leave the caller with no stack; a
// null stack or unknown identity also ends in the invalid-argument error.
KTFileDesc* KT_PopIOLayer(KTFileDesc* aStack, KTDescIdentity aWhere) {
  KTFileDesc* layer = KT_GetIdentitiesLayer(aStack, aWhere);
  if (!layer || !layer->lower) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return nullptr;
  }
  if (layer == aStack) {
    // Popping the top: the caller's pointer takes over the contents of the layer below.
    KTFileDesc* below = aStack->lower;
    // With the top at address T and the layer below at B, the swap leaves the lower layer's
    // contents at T and the popped ones at B. The function returns B, so the result is not the
    // address the caller passed in, though it holds the layer asked for.
    KTFileDesc top = *aStack;
    *aStack = *below;
    *below = top;
    // The copied contents carry links meant for the old position: higher pointed at aStack itself,
    // and the next layer down still points at below. Both are put right here.
    aStack->higher = nullptr;
    if (aStack->lower) {
      aStack->lower->higher = aStack;
    }
    // The popped layer leaves with no links, which is also what KT_PushIOLayer requires before it
    // can be pushed again.
    below->lower = nullptr;
    below->higher = nullptr;
    return below;
  }
  if (layer->higher) {
    layer->higher->lower = layer->lower;
  }
  layer->lower->higher = layer->higher;
  layer->lower = nullptr;
  layer->higher = nullptr;
  return layer;
}

// Gives the type of the layer passed in, not of the bottom. Once a layer built from the default
// table is on top, the answer is KT_DESC_LAYERED.
KTDescType KT_GetDescType(KTFileDesc* aFd) {
  if (!CheckDesc(aFd)) {
    return KT_DESC_LAYERED;
  }
  return aFd->methods->file_type;
}

KTFileDesc* KT_OpenTCPSocket(int32_t aFamily) {
  return OpenSocket(aFamily, SOCK_STREAM, KT_DESC_SOCKET_TCP);
}

KTFileDesc* KT_OpenUDPSocket(int32_t aFamily) {
  return OpenSocket(aFamily, SOCK_DGRAM, KT_DESC_SOCKET_UDP);
}

// Makes two connected blocking descriptors. The host pair is a local stream pair, as AF_INET has
// no socketpair on Linux; the descriptors still use the TCP methods. aFds is written on success
// alone, so a failure leaves the caller's array as it was.
KTStatus KT_NewTCPSocketPair(KTFileDesc* aFds[2]) {
  if (!aFds) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return KT_FAILURE;
  }
  if (winpal::FailIfInjected("socketpair")) {
    SetErrorFromErrno(errno);
    return KT_FAILURE;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    SetErrorFromErrno(errno);
    return KT_FAILURE;
  }
  KTFileDesc* first = NewSocketDesc(pair[0], KT_DESC_SOCKET_TCP, false);
  // NewSocketDesc has closed pair[0] by now, so just the other end remains to be closed. In the
  // second failure below it is pair[1] that is already closed, and first is released through
  // KT_Close.
  if (!first) {
    close(pair[1]);
    return KT_FAILURE;
  }
  KTFileDesc* second = NewSocketDesc(pair[1], KT_DESC_SOCKET_TCP, false);
  if (!second) {
    (void)KT_Close(first);  // the pair fails as a whole; the error slot holds the cause
    // Set again after the close, which may itself have written to the error slot.
    KT_SetError(KT_OUT_OF_MEMORY_ERROR, ENOMEM);
    return KT_FAILURE;
  }
  aFds[0] = first;
  aFds[1] = second;
  return KT_SUCCESS;
}

// The common opening of the socket entry points: a bad descriptor and a stack over a file get
// different error codes, and the calling function returns failValue. After it, the call goes to
// the top layer's method and moves down the stack from there.
#define SOCKET_CALL(fd, failValue) \
  if (!CheckDesc(fd)) {            \
    return failValue;              \
  }                                \
  if (!IsSocketStack(fd)) {        \
    SetError(KT_NOT_SOCKET_ERROR); \
    return failValue;              \
  }

KTStatus KT_Connect(KTFileDesc* aFd, const KTNetAddr* aAddr, KTIntervalTime aTimeout) {
  SOCKET_CALL(aFd, KT_FAILURE);
  return aFd->methods->connect(aFd, aAddr, aTimeout);
}

KTStatus KT_ConnectContinue(KTFileDesc* aFd, int16_t aOutFlags) {
  SOCKET_CALL(aFd, KT_FAILURE);
  return aFd->methods->connectcontinue(aFd, aOutFlags);
}

// The result comes from whichever layer handles the accept. The caller owns it and must close it
// separately from the listener.
KTFileDesc* KT_Accept(KTFileDesc* aFd, KTNetAddr* aAddr, KTIntervalTime aTimeout) {
  SOCKET_CALL(aFd, nullptr);
  return aFd->methods->accept(aFd, aAddr, aTimeout);
}

KTStatus KT_Bind(KTFileDesc* aFd, const KTNetAddr* aAddr) {
  SOCKET_CALL(aFd, KT_FAILURE);
  return aFd->methods->bind(aFd, aAddr);
}

KTStatus KT_Listen(KTFileDesc* aFd, int32_t aBacklog) {
  SOCKET_CALL(aFd, KT_FAILURE);
  return aFd->methods->listen(aFd, aBacklog);
}

KTStatus KT_Shutdown(KTFileDesc* aFd, KTShutdownHow aHow) {
  SOCKET_CALL(aFd, KT_FAILURE);
  return aFd->methods->shutdown(aFd, aHow);
}

int32_t KT_Recv(KTFileDesc* aFd, void* aBuf, int32_t aAmount, int32_t aFlags,
                KTIntervalTime aTimeout) {
  SOCKET_CALL(aFd, -1);
  // A negative amount would become a huge size_t in the bottom layer's casts. A null buffer is
  // allowed when the amount is 0.
  if (aAmount < 0 || (!aBuf && aAmount > 0)) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return -1;
  }
  return aFd->methods->recv(aFd, aBuf, aAmount, aFlags, aTimeout);
}

int32_t KT_Send(KTFileDesc* aFd, const void* aBuf, int32_t aAmount, int32_t aFlags,
                KTIntervalTime aTimeout) {
  SOCKET_CALL(aFd, -1);
  if (aAmount < 0 || (!aBuf && aAmount > 0)) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return -1;
  }
  return aFd->methods->send(aFd, aBuf, aAmount, aFlags, aTimeout);
}

int32_t KT_RecvFrom(KTFileDesc* aFd, void* aBuf, int32_t aAmount, int32_t aFlags, KTNetAddr* aAddr,
                    KTIntervalTime aTimeout) {
  SOCKET_CALL(aFd, -1);
  if (aAmount < 0 || (!aBuf && aAmount > 0)) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return -1;
  }
  return aFd->methods->recvfrom(aFd, aBuf, aAmount, aFlags, aAddr, aTimeout);
}

int32_t KT_SendTo(KTFileDesc* aFd, const void* aBuf, int32_t aAmount, int32_t aFlags,
                  const KTNetAddr* aAddr, KTIntervalTime aTimeout) {
  SOCKET_CALL(aFd, -1);
  // A datagram sent this way needs a destination, so a null address is stopped here as an invalid
  // argument, before any layer sees it.
  if (aAmount < 0 || (!aBuf && aAmount > 0) || !aAddr) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return -1;
  }
  return aFd->methods->sendto(aFd, aBuf, aAmount, aFlags, aAddr, aTimeout);
}

int32_t KT_Available(KTFileDesc* aFd) {
  int64_t available = KT_Available64(aFd);
  // The 64-bit count is held at 2147483647 so that it does not turn negative in the narrower type.
  // A failure's -1 passes through unchanged.
  return available > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(available);
}

KTStatus KT_GetSockName(KTFileDesc* aFd, KTNetAddr* aAddr) {
  SOCKET_CALL(aFd, KT_FAILURE);
  return aFd->methods->getsockname(aFd, aAddr);
}

KTStatus KT_GetPeerName(KTFileDesc* aFd, KTNetAddr* aAddr) {
  SOCKET_CALL(aFd, KT_FAILURE);
  return aFd->methods->getpeername(aFd, aAddr);
}

KTStatus KT_GetSocketOption(KTFileDesc* aFd, KTSocketOptionData* aData) {
  SOCKET_CALL(aFd, KT_FAILURE);
  return aFd->methods->getsocketoption(aFd, aData);
}

KTStatus KT_SetSocketOption(KTFileDesc* aFd, const KTSocketOptionData* aData) {
  SOCKET_CALL(aFd, KT_FAILURE);
  return aFd->methods->setsocketoption(aFd, aData);
}

// Works on the host socket directly, not through the method table, so no layer takes part. Sockets
// are opened with close-on-exec set, which means a child program gets one only after this call
// with a nonzero value.
KTStatus KT_SetFDInheritable(KTFileDesc* aFd, int32_t aInheritable) {
  SOCKET_CALL(aFd, KT_FAILURE);
  KTFileDesc* bottom = wardlock::detail::BottomOf(aFd);
  if (!bottom || !bottom->secret) {
    SetError(KT_BAD_DESCRIPTOR_ERROR);
    return KT_FAILURE;
  }
  int s = bottom->secret->mSocket;
  // The present flags are read first so that the close-on-exec bit alone changes.
  int flags = fcntl(s, F_GETFD);
  if (flags < 0 ||
      fcntl(s, F_SETFD, aInheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC)) != 0) {
    SetErrorFromErrno(errno);
    return KT_FAILURE;
  }
  return KT_SUCCESS;
}

// Polls in three steps: ask each stack's layers what they need, wait in the host for the sockets
// that need it, then translate the host's answers into the caller's terms. Returns the number of
// entries with a nonzero out_flags, 0 on time-out and -1 on error.
int32_t KT_Poll(KTPollDesc* aDescs, int32_t aCount, KTIntervalTime aTimeout) {
  if (aCount < 0 || (aCount > 0 && !aDescs)) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return -1;
  }
  if (winpal::FailIfInjected("poll")) {
    SetErrorFromErrno(errno);
    return -1;
  }
  // Host entries for the descriptors that have a host socket; hostIndex maps back.
  std::vector<struct pollfd> host;
  // host, hostIndex and asked grow together, so one index k reads all three. They can be shorter
  // than aDescs: if entry 0 has no descriptor, entry 1 lands at k = 0 and hostIndex[0] is 1.
  std::vector<int32_t> hostIndex;
  host.reserve(static_cast<size_t>(aCount));
  hostIndex.reserve(static_cast<size_t>(aCount));
  // What each entry's layers asked of the host for the caller's read and write requests.
  std::vector<std::pair<int16_t, int16_t>> asked;
  asked.reserve(static_cast<size_t>(aCount));
  int32_t ready = 0;
  for (int32_t i = 0; i < aCount; ++i) {
    KTPollDesc& desc = aDescs[i];
    desc.out_flags = 0;
    // An empty entry is allowed and skipped. Its out_flags are already cleared, so the caller
    // finds no old result there.
    if (!desc.fd || !desc.fd->methods) {
      continue;
    }
    // A layer may need the other direction from the host to serve a request (a handshake
    // reads before the caller can write): it is asked for reading and for writing apart, and
    // the host's readiness is reported as the request it serves.
    int16_t layerOut = 0;
    int16_t forRead = 0;
    int16_t forWrite = 0;
    const int16_t readWrite = KT_POLL_READ | KT_POLL_WRITE;
    // With neither read nor write requested there is nothing to tell apart, so one question with
    // the original flags is enough. Its answer is kept in forRead.
    if (!(desc.in_flags & readWrite)) {
      forRead = desc.fd->methods->poll(desc.fd, desc.in_flags, &layerOut);
    } else {
      if (desc.in_flags & KT_POLL_READ) {
        int16_t out = 0;
        forRead = desc.fd->methods->poll(
            desc.fd, static_cast<int16_t>(desc.in_flags & ~KT_POLL_WRITE), &out);
        layerOut |= out;
      }
      if (desc.in_flags & KT_POLL_WRITE) {
        int16_t out = 0;
        forWrite = desc.fd->methods->poll(
            desc.fd, static_cast<int16_t>(desc.in_flags & ~KT_POLL_READ), &out);
        layerOut |= out;
      }
    }
    const int16_t lowerFlags = static_cast<int16_t>(forRead | forWrite);
    // A layer that is ready by its own account, say with data already buffered, needs no host
    // wait. The entry is counted here and left out of the host list, so it cannot be counted a
    // second time below.
    if (layerOut) {
      desc.out_flags = layerOut;
      ++ready;
      continue;
    }
    KTFileDesc* bottom = wardlock::detail::BottomOf(desc.fd);
    if (!bottom || !bottom->secret || bottom->secret->mType == KT_DESC_FILE) {
      // A stack without a host socket answers from its own state alone.
      continue;
    }
    // The events come from what the layers need, not from the caller's in_flags. Errors and
    // hang-ups need no bit, since the host reports them in any case.
    short events = 0;
    if (lowerFlags & KT_POLL_READ) events |= POLLIN;
    if (lowerFlags & KT_POLL_WRITE) events |= POLLOUT;
    if (lowerFlags & KT_POLL_EXCEPT) events |= POLLPRI;
    host.push_back({bottom->secret->mSocket, events, 0});
    hostIndex.push_back(i);
    asked.push_back({forRead, forWrite});
  }
  // If aTimeout is KT_INTERVAL_NO_WAIT, the code goes on instead, and poll with no entries and a
  // zero time-out returns 0 at once.
  if (host.empty() && ready == 0 && aTimeout != KT_INTERVAL_NO_WAIT) {
    // Nothing the host could wake us for: sleep out a time-out; waiting for ever would hang.
    if (aTimeout == KT_INTERVAL_NO_TIMEOUT) {
      SetError(KT_INVALID_ARGUMENT_ERROR);
      return -1;
    }
    (void)KT_Sleep(aTimeout);  // always succeeds
    return 0;
  }
  // Once an entry is ready the call must not block, but the host is still asked with a zero
  // time-out, so sockets that are ready at the same moment are reported in the same call.
  int timeout = ready > 0 ? 0 : PollTimeoutMs(aTimeout);
  int n;
  do {
    n = poll(host.data(), host.size(), timeout);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetErrorFromErrno(errno);
    return -1;
  }
  for (size_t k = 0; k < host.size(); ++k) {
    short revents = host[k].revents;
    if (!revents) {
      continue;
    }
    KTPollDesc& desc = aDescs[hostIndex[k]];
    int16_t out = 0;
    const int16_t forRead = asked[k].first;
    const int16_t forWrite = asked[k].second;
    // Translates host readiness back into the request it serves. For a caller that wants to write
    // while a layer must first read, forWrite is KT_POLL_READ and events is POLLIN; when POLLIN
    // arrives, the second test below sets KT_POLL_WRITE, and the caller then writes, which lets
    // the layer carry on.
    if (((revents & POLLIN) && (forRead & KT_POLL_READ)) ||
        ((revents & POLLOUT) && (forRead & KT_POLL_WRITE))) {
      out |= KT_POLL_READ;
    }
    if (((revents & POLLIN) && (forWrite & KT_POLL_READ)) ||
        ((revents & POLLOUT) && (forWrite & KT_POLL_WRITE))) {
      out |= KT_POLL_WRITE;
    }
    if (revents & POLLPRI) out |= KT_POLL_EXCEPT;
    if (revents & POLLERR) out |= KT_POLL_ERR;
    if (revents & POLLNVAL) out |= KT_POLL_NVAL;
    if (revents & POLLHUP) out |= KT_POLL_HUP;
    // Readiness is reported as asked for; the error flags always.
    out &= static_cast<int16_t>(desc.in_flags | KT_POLL_ERR | KT_POLL_NVAL | KT_POLL_HUP);
    // The mask can leave nothing, for example when the host reports an event the caller did not
    // ask for. Such an entry keeps out_flags at 0 and is not counted.
    if (out) {
      desc.out_flags = out;
      ++ready;
    }
  }
  return ready;
}

// Runs aFunc once for each aOnce and gives later callers the stored status. A failure is
// remembered like a success: aFunc is not tried again.
KTStatus KT_CallOnce(KTCallOnceType* aOnce, KTStatus (*aFunc)(void)) {
  if (!aOnce || !aFunc) {
    SetError(KT_INVALID_ARGUMENT_ERROR);
    return KT_FAILURE;
  }
  // The fast path, without the lock. The acquire load pairs with the release store below, so a
  // thread that sees initialized set also sees the status and all that aFunc wrote.
  auto* initialized = reinterpret_cast<std::atomic<int32_t>*>(&aOnce->initialized);
  if (initialized->load(std::memory_order_acquire)) {
    return aOnce->status;
  }
  // One lock for every once-block: the functions run here are short set-up steps, and one of
  // them must not start another once-block.
  std::lock_guard<std::mutex> lock(gOnceLock);
  // Tested again under the lock, because another thread may have finished the work while this one
  // waited. The mutex already orders the memory here, so a relaxed load is enough.
  if (!initialized->load(std::memory_order_relaxed)) {
    aOnce->inProgress = 1;
    aOnce->status = aFunc();
    aOnce->inProgress = 0;
    // Must come last: setting it before status is written would let the fast path return a status
    // that is not there yet.
    initialized->store(1, std::memory_order_release);
  }
  return aOnce->status;
}

}  // extern "C"
