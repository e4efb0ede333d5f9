// The Windows socket calls over host sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/ws2_32.h"

namespace {

// Checks the Windows-style socket calls by making a change or query through them and comparing the
// result with what the host's own calls report. The socket tests wrap a plain host descriptor in
// SOCKET, so both sides act on the same socket. Failing calls must return the Windows failure
// value, and WSAGetLastError is read straight after, before another call can replace the code. The
// tests share no sockets, and the one that injects a fault clears it again.
struct Socket {
  Socket() : fd(socket(AF_INET, SOCK_STREAM, 0)) {}
  // Runs as well when an ASSERT macro returns early from the test body.
  ~Socket() { close(fd); }
  int fd;
};

TEST(WinsockTest, IoctlsocketSetsAndClearsNonBlocking) {
  Socket s;
  ULONG on = 1, off = 0;
  ASSERT_EQ(ioctlsocket(SOCKET(s.fd), FIONBIO, &on), 0);
  EXPECT_TRUE(fcntl(s.fd, F_GETFL) & O_NONBLOCK);
  // Clears the mode through the other command constant, so both spellings of the command have to
  // be accepted.
  ASSERT_EQ(ioctlsocket(SOCKET(s.fd), WINPAL_WINDOWS_FIONBIO, &off), 0);
  EXPECT_FALSE(fcntl(s.fd, F_GETFL) & O_NONBLOCK);

  // Rows differ from the working call in a single argument, so the expected error can come from
  // that argument alone.
  struct Row {
    const char* name;
    SOCKET socket;
    long command;
    ULONG* arg;
    int error;
  } rows[] = {
      {"other command", SOCKET(s.fd), 0x4004667f, &on, WSAEINVAL},
      {"no argument", SOCKET(s.fd), FIONBIO, nullptr, WSAEFAULT},
      {"closed descriptor", SOCKET(987654), FIONBIO, &on, WSAENOTSOCK},
      {"invalid socket", INVALID_SOCKET, FIONBIO, &on, WSAENOTSOCK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ioctlsocket(row.socket, row.command, row.arg), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), row.error);
  }
}

TEST(WinsockTest, KeepaliveValuesReachTheHostOptions) {
  Socket s;
  // On, idle time and interval, with the times in milliseconds: 600000 is read back below as 600
  // seconds.
  tcp_keepalive values = {1, 600000, 1500};
  // A non-zero start value, so the 0 expected later shows that the call wrote the count.
  DWORD returned = 7;
  ASSERT_EQ(WSAIoctl(SOCKET(s.fd), SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0,
                     &returned, nullptr, nullptr),
            0);
  int value = 0;
  socklen_t length = sizeof(value);
  ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(getsockopt(s.fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &length), 0);
  EXPECT_EQ(value, 600);
  ASSERT_EQ(getsockopt(s.fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &length), 0);
  EXPECT_EQ(value, 1);  // 1.5 s rounds down to whole seconds
  EXPECT_EQ(returned, 0u);

  values.onoff = 0;
  // The byte-count pointer may be null when the call completes at once.
  ASSERT_EQ(WSAIoctl(SOCKET(s.fd), SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0, nullptr,
                     nullptr, nullptr),
            0);
  ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
  EXPECT_EQ(value, 0);

  EXPECT_EQ(WSAIoctl(SOCKET(s.fd), 0x12345, &values, sizeof(values), nullptr, 0, nullptr, nullptr,
                     nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  // Four bytes cannot hold the three fields, so the size must be rejected although the pointer is
  // good.
  EXPECT_EQ(
      WSAIoctl(SOCKET(s.fd), SIO_KEEPALIVE_VALS, &values, 4, nullptr, 0, nullptr, nullptr, nullptr),
      SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(WinsockTest, SetsockoptTurnsOffIPv6Only) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The -1 in value keeps a read that stored nothing from passing as the expected 0.
  int one = 1, zero = 0, value = -1;
  // Turns the option on through the host first, so the 0 read back comes from the call under test
  // and not from the host's default.
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)), 0);
  ASSERT_EQ(setsockopt(SOCKET(fd), WINPAL_IPPROTO_IPV6, WINPAL_IPV6_V6ONLY,
                       reinterpret_cast<const char*>(&zero), sizeof(zero)),
            0);
  socklen_t length = sizeof(value);
  ASSERT_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, &length), 0);
  EXPECT_EQ(value, 0);
  // Again one argument is changed per row; an unknown level and an unknown option give the same
  // error.
  struct Row {
    const char* name;
    SOCKET socket;
    int level, option, size;
    int error;
  } rows[] = {
      {"other option", SOCKET(fd), WINPAL_IPPROTO_IPV6, 28, 4, WSAENOPROTOOPT},
      {"other level", SOCKET(fd), 0, WINPAL_IPV6_V6ONLY, 4, WSAENOPROTOOPT},
      {"short value", SOCKET(fd), WINPAL_IPPROTO_IPV6, WINPAL_IPV6_V6ONLY, 2, WSAEFAULT},
      {"invalid socket", INVALID_SOCKET, WINPAL_IPPROTO_IPV6, WINPAL_IPV6_V6ONLY, 4, WSAENOTSOCK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(setsockopt(row.socket, row.level, row.option, reinterpret_cast<const char*>(&zero),
                         row.size),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), row.error);
  }
  close(fd);
}

TEST(WinsockTest, GethostnameFitsOrFails) {
  char name[256];
  ASSERT_EQ(gethostname(name, int(sizeof(name))), 0);
  char host[256];
  ASSERT_EQ(::gethostname(host, sizeof(host)), 0);
  EXPECT_STREQ(name, host);
  char tiny[1];
  // Any non-empty name needs at least two bytes with its terminator; an empty one would fit in a
  // single byte, so it is left out.
  if (strlen(host) > 0) {
    EXPECT_EQ(gethostname(tiny, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  }
  // Stands in for a host failure that is hard to provoke, to check that ENOBUFS is translated to
  // WSAENOBUFS.
  winpal::InjectErrno("gethostname", ENOBUFS);
  EXPECT_EQ(gethostname(name, int(sizeof(name))), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
  // This test has no fixture to reset faults, so it must do so itself or later tests could meet
  // them.
  winpal::ClearInjectedFaults();
}

TEST(WinsockTest, InetNtopWritesNumericTextInWindowsFamilies) {
  struct Case {
    INT family;
    const char* text;  // parsed with the host's own inet_pton
  } cases[] = {
      {WINPAL_AF_INET, "192.0.2.1"},
      {WINPAL_AF_INET6, "2001:db8::1"},
      {WINPAL_AF_INET6, "::ffff:10.1.2.3"},
  };
  for (const Case& c : cases) {
    // Sized for IPv6; an IPv4 address fills only the first four bytes.
    unsigned char bytes[16] = {};
    ASSERT_EQ(inet_pton(c.family == WINPAL_AF_INET ? AF_INET : AF_INET6, c.text, bytes), 1);
    char text[65];
    // Compares pointers: success returns the caller's own buffer. The text itself is compared
    // next.
    EXPECT_EQ(inet_ntop(c.family, bytes, text, sizeof(text)), text) << c.text;
    EXPECT_STREQ(c.text, text);
    // One byte short of the text and its terminator.
    EXPECT_EQ(inet_ntop(c.family, bytes, text, strlen(c.text)), nullptr) << c.text;
    EXPECT_EQ(WSAGetLastError(), ERROR_INVALID_PARAMETER);
  }
  unsigned char bytes[16] = {};
  char text[65];
  // The host's AF_INET6 (10) is no Windows family.
  EXPECT_EQ(inet_ntop(AF_INET6, bytes, text, sizeof(text)), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  // The family is valid here, so the null address alone causes the failure.
  EXPECT_EQ(inet_ntop(WINPAL_AF_INET, nullptr, text, sizeof(text)), nullptr);
  EXPECT_EQ(WSAGetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
