// The socket provider service: which type names have providers, and what the SOCKS and UDP
// providers hand back.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "vazazar/base/bqISocketTransport.h"
#include "vazazar/socket/MockNetworkIOLayer.h"
#include "vazazar/socket/NamedPipeIOLayer.h"
#include "vazazar/socket/SOCKSIOLayer.h"
#include "vazazar/socket/SocketProviderService.h"

namespace halvane::net {
namespace {

// The start-up hooks put the mock network layer on top of a socket, where it is found by its
// identity, and bytes still pass both ways through it.
TEST(SocketProviderService, MockNetworkLayerStacksOnASocket) {
  const SocketProviderHooks hooks = RealSocketProviderHooks();
  EXPECT_EQ(hooks.attachMockNetworkLayer(nullptr), BQ_ERROR_FAILURE);

  KTFileDesc* pair[2] = {nullptr, nullptr};
  // A connected pair lets bytes really cross: what goes in at the layered end has to come out at
  // the plain one, and the other way round.
  ASSERT_EQ(KT_NewTCPSocketPair(pair), KT_SUCCESS);
  // Not found before the attach, so finding it afterwards proves that the hook pushed it.
  ASSERT_EQ(KT_GetIdentitiesLayer(pair[0], MockNetworkLayerIdentity()), nullptr);
  ASSERT_EQ(hooks.attachMockNetworkLayer(pair[0]), BQ_OK);
  KTFileDesc* layer = KT_GetIdentitiesLayer(pair[0], MockNetworkLayerIdentity());
  ASSERT_NE(layer, nullptr);
  // The layer goes on top while pair[0] stays the handle of the whole stack, so callers keep using
  // the pointer they had.
  EXPECT_EQ(KT_GetLayersIdentity(pair[0]), MockNetworkLayerIdentity());
  // The identity must be made once and reused, or looking a layer up by it would fail.
  EXPECT_EQ(MockNetworkLayerIdentity(), MockNetworkLayerIdentity());

  char buffer[8] = {};
  EXPECT_EQ(KT_Write(pair[0], "ping", 4), 4);
  // The 30 second limit turns lost bytes into a failed test instead of a hang.
  EXPECT_EQ(KT_Recv(pair[1], buffer, 4, 0, KT_MillisecondsToInterval(30000)), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(KT_Write(pair[1], "pong", 4), 4);
  EXPECT_EQ(KT_Recv(pair[0], buffer, 4, 0, KT_MillisecondsToInterval(30000)), 4);
  EXPECT_EQ(std::string(buffer, 4), "pong");
  EXPECT_EQ(KT_Close(pair[0]), KT_SUCCESS);  // closes the whole stack
  EXPECT_EQ(KT_Close(pair[1]), KT_SUCCESS);
}

TEST(SocketProviderService, TypeNames) {
  RefPtr<SocketProviderService> service = SocketProviderService::GetOrCreate();
  ASSERT_TRUE(service);
  EXPECT_EQ(service, SocketProviderService::GetOrCreate());
  struct Row {
    const char* type;
    bqresult expected;
  };
  // Names are matched whole and with their case, so "SOCKS" is unknown. So is "socks5": version 5
  // goes by the plain name "socks".
  const Row rows[] = {{"socks", BQ_OK},
                      {"socks4", BQ_OK},
                      {"udp", BQ_OK},
                      {"SOCKS", BQ_ERROR_UNKNOWN_SOCKET_TYPE},
                      {"socks5", BQ_ERROR_UNKNOWN_SOCKET_TYPE},
                      {"ssl", BQ_ERROR_UNKNOWN_SOCKET_TYPE},
                      {"starttls", BQ_ERROR_UNKNOWN_SOCKET_TYPE},
                      {"", BQ_ERROR_UNKNOWN_SOCKET_TYPE}};
  for (const Row& row : rows) {
    bqCOMPtr<bqISocketProvider> provider;
    EXPECT_EQ(service->GetSocketProvider(bqCString(row.type), getter_AddRefs(provider)),
              row.expected)
        << row.type;
    // The out pointer is cleared before the name is looked at, so an unknown type leaves no
    // provider behind.
    EXPECT_EQ(bool(provider), row.expected == BQ_OK) << row.type;
  }
  // Each request makes a provider of its own.
  bqCOMPtr<bqISocketProvider> a, b;
  ASSERT_EQ(service->GetSocketProvider(bqCString("socks"), getter_AddRefs(a)), BQ_OK);
  ASSERT_EQ(service->GetSocketProvider(bqCString("socks"), getter_AddRefs(b)), BQ_OK);
  // Both are still held here, so the addresses cannot match merely through reuse of freed memory.
  EXPECT_NE(a.get(), b.get());
}

TEST(SocketProviderService, SocksProviderMakesALayeredTCPSocket) {
  bqCOMPtr<bqISocketProvider> provider;
  ASSERT_EQ(RealSocketProviderHooks().getSocketProvider(bqCString("socks4"),
                                                        getter_AddRefs(provider)),
            BQ_OK);
  RefPtr<bqProxyInfo> proxy = new bqProxyInfo("socks4", bqCString("127.0.0.1"), 1080, 0);
  KTFileDesc* fd = nullptr;
  // This opens and layers the socket without connecting it, so nothing has to listen on port 1080.
  ASSERT_EQ(provider->NewSocket(KT_AF_INET, bqCString("dest.test"), 80, proxy, 0, 0, &fd), BQ_OK);
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(KT_GetLayersIdentity(fd), SOCKSLayerIdentity());
  // The SOCKS layer sits on top, so the socket's type is asked of the bottom layer, where the TCP
  // socket is.
  EXPECT_EQ(KT_GetDescType(KT_GetIdentitiesLayer(fd, KT_NSPR_IO_LAYER)), KT_DESC_SOCKET_TCP);
  EXPECT_EQ(KT_Close(fd), KT_SUCCESS);

  // Without proxy information there is nothing to reach.
  fd = nullptr;
  // NewSocket checks for the missing proxy before it opens anything, so there is no descriptor to
  // close.
  EXPECT_EQ(provider->NewSocket(KT_AF_INET, bqCString("dest.test"), 80, nullptr, 0, 0, &fd),
            BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(fd, nullptr);

  // A named-pipe proxy is reached over the named-pipe layer, under the SOCKS layer.
  RefPtr<bqProxyInfo> pipe = new bqProxyInfo("socks", bqCString("\\\\.\\pipe\\proxy"), 0, 0);
  // The provider was made for "socks4" and the proxy information says "socks". The version comes
  // from the provider; the proxy's host alone decides that a pipe is used.
  ASSERT_EQ(provider->NewSocket(KT_AF_INET, bqCString("dest.test"), 80, pipe, 0, 0, &fd), BQ_OK);
  EXPECT_EQ(KT_GetLayersIdentity(fd), SOCKSLayerIdentity());
  ASSERT_TRUE(fd->lower);
  EXPECT_EQ(KT_GetLayersIdentity(fd->lower), NamedPipeLayerIdentity());
  // The pipe layer is the bottom of the stack, with no TCP socket beneath it.
  EXPECT_EQ(fd->lower->lower, nullptr);
  EXPECT_EQ(KT_Close(fd), KT_SUCCESS);
  fd = nullptr;

  // Added on top of an existing socket.
  KTFileDesc* tcp = KT_OpenTCPSocket(KT_AF_INET);
  ASSERT_NE(tcp, nullptr);
  // The layer is pushed in place, so tcp itself becomes the layered descriptor and needs a single
  // close.
  EXPECT_EQ(provider->AddToSocket(KT_AF_INET, bqCString("dest.test"), 80, proxy, 0, 0, tcp),
            BQ_OK);
  EXPECT_EQ(KT_GetLayersIdentity(tcp), SOCKSLayerIdentity());
  // AddToSocket has no proxy check of its own: the layer refuses the null proxy, and that failure
  // is reported as BQ_ERROR_SOCKET_CREATE_FAILED, where NewSocket answers BQ_ERROR_INVALID_ARG.
  // The descriptor stays open for the close below.
  EXPECT_EQ(provider->AddToSocket(KT_AF_INET, bqCString("dest.test"), 80, nullptr, 0, 0, tcp),
            BQ_ERROR_SOCKET_CREATE_FAILED);
  EXPECT_EQ(KT_Close(tcp), KT_SUCCESS);
}

TEST(SocketProviderService, UdpProvider) {
  bqCOMPtr<bqISocketProvider> provider;
  ASSERT_EQ(
      RealSocketProviderHooks().getSocketProvider(bqCString("udp"), getter_AddRefs(provider)),
      BQ_OK);
  EXPECT_EQ(provider->NewSocket(KT_AF_INET, bqCString(), 0, nullptr, 0, 0, nullptr),
            BQ_ERROR_INVALID_ARG);
  KTFileDesc* fd = nullptr;
  // Only the family counts for UDP, so an empty host, port 0 and no proxy are all accepted.
  ASSERT_EQ(provider->NewSocket(KT_AF_INET6, bqCString(), 0, nullptr, 0, 0, &fd), BQ_OK);
  EXPECT_EQ(KT_GetDescType(fd), KT_DESC_SOCKET_UDP);
  // The refusal leaves fd as it was, so it is still closed as a normal socket.
  EXPECT_EQ(provider->AddToSocket(KT_AF_INET, bqCString(), 0, nullptr, 0, 0, fd),
            BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(KT_Close(fd), KT_SUCCESS);
}

// The prefix must be complete and in lower case: with its final backslash it counts even when no
// pipe name follows, without it or with "PIPE" it does not.
TEST(SocketProviderService, NamedPipePaths) {
  EXPECT_TRUE(IsNamedPipePath(bqCString("\\\\.\\pipe\\x")));
  EXPECT_TRUE(IsNamedPipePath(bqCString("\\\\.\\pipe\\")));
  EXPECT_FALSE(IsNamedPipePath(bqCString("\\\\.\\pipe")));
  EXPECT_FALSE(IsNamedPipePath(bqCString("\\\\.\\PIPE\\x")));
  EXPECT_FALSE(IsNamedPipePath(bqCString("127.0.0.1")));
}

}  // namespace
}  // namespace halvane::net
