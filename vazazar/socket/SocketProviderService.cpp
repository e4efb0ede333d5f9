/*
 * Maps a socket type name to a new provider, which opens a descriptor or adds a layer to one the
 * caller holds. The transport comes in through the hooks, whose getSocketProvider slot leads to
 * the shared service and on to GetSocketProvider. The service keeps no state per request, so the
 * lock covers just the pointer to it. A SOCKS provider remembers its protocol version and hands it
 * to the SOCKS layer, while the UDP provider opens plain sockets.
 */
#include "vazazar/socket/SocketProviderService.h"

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/bqISocketTransport.h"
#include "vazazar/socket/MockNetworkIOLayer.h"
#include "vazazar/socket/NamedPipeIOLayer.h"
#include "vazazar/socket/SOCKSIOLayer.h"

namespace halvane::net {

namespace {

// Held while GetOrCreate tests, fills and copies sService, so two threads that ask first at the
// same moment still share one service.
detail::MutexImpl sServiceLock;
RefPtr<SocketProviderService> sService;

class SocksSocketProvider final : public bqISocketProvider {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit SocksSocketProvider(int32_t aVersion) : mVersion(aVersion) {}

  bqresult NewSocket(int32_t aFamily, const bqACString& aHost, int32_t aPort, bqProxyInfo* aProxy,
                     uint32_t aFlags, uint32_t aTlsFlags, KTFileDesc** aResult) override {
    if (!aResult) return BQ_ERROR_INVALID_ARG;
    *aResult = nullptr;
    if (!aProxy) return BQ_ERROR_INVALID_ARG;
    // The proxy's host picks the transport, not aHost: the descriptor has to reach the proxy, and
    // the destination matters only to the handshake. For a named pipe, aFamily plays no part in
    // opening the descriptor.
    KTFileDesc* fd =
        IsNamedPipePath(aProxy->Host()) ? CreateNamedPipeLayer() : KT_OpenTCPSocket(aFamily);
    if (!fd) return BQ_ERROR_OUT_OF_MEMORY;
    if (BQ_FAILED(bqSOCKSIOLayerAddToSocket(aFamily, aHost, aPort, aProxy, mVersion, aFlags,
                                            aTlsFlags, fd))) {
      // The caller never sees this descriptor, so it is closed here rather than leaked.
      (void)KT_Close(fd);  // nothing was sent on it
      return BQ_ERROR_SOCKET_CREATE_FAILED;
    }
    *aResult = fd;
    return BQ_OK;
  }

  bqresult AddToSocket(int32_t aFamily, const bqACString& aHost, int32_t aPort,
                       bqProxyInfo* aProxy, uint32_t aFlags, uint32_t aTlsFlags,
                       KTFileDesc* aFd) override {
    // On failure aFd stays open and remains the caller's to close, unlike in NewSocket, which
    // opened its descriptor itself.
    if (BQ_FAILED(bqSOCKSIOLayerAddToSocket(aFamily, aHost, aPort, aProxy, mVersion, aFlags,
                                            aTlsFlags, aFd))) {
      return BQ_ERROR_SOCKET_CREATE_FAILED;
    }
    return BQ_OK;
  }

 private:
  ~SocksSocketProvider() = default;
  const int32_t mVersion;
};

BQ_IMPL_ISUPPORTS(SocksSocketProvider, bqISocketProvider)

class UdpSocketProvider final : public bqISocketProvider {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult NewSocket(int32_t aFamily, const bqACString&, int32_t, bqProxyInfo*, uint32_t,
                     uint32_t, KTFileDesc** aResult) override {
    if (!aResult) return BQ_ERROR_INVALID_ARG;
    KTFileDesc* fd = KT_OpenUDPSocket(aFamily);
    if (!fd) return BQ_ERROR_FAILURE;
    *aResult = fd;
    return BQ_OK;
  }
  bqresult AddToSocket(int32_t, const bqACString&, int32_t, bqProxyInfo*, uint32_t, uint32_t,
                       KTFileDesc*) override {
    // UDP has no layer to push, so this fails whatever the arguments and leaves the descriptor
    // alone.
    return BQ_ERROR_UNEXPECTED;
  }

 private:
  ~UdpSocketProvider() = default;
};

BQ_IMPL_ISUPPORTS(UdpSocketProvider, bqISocketProvider)

bqresult GetProvider(const bqACString& aType, bqISocketProvider** aResult) {
  RefPtr<SocketProviderService> service = SocketProviderService::GetOrCreate();
  return service->GetSocketProvider(aType, aResult);
}

}  // namespace

BQ_IMPL_ISUPPORTS(SocketProviderService, SocketProviderService)

RefPtr<SocketProviderService> SocketProviderService::GetOrCreate() {
  detail::MutexAutoLock lock(sServiceLock);
  if (!sService) {
    sService = new SocketProviderService();
    (void)CallOnMainThread("SocketProviderService::ClearOnShutdown", [] {
      ClearOnShutdown(&sService, ShutdownPhase::KelcomShutdownFinal);
    });  // without a main thread there is no shutdown to clear it at
  }
  // The copy takes its own reference before the lock is released, so the caller's service outlives
  // the clearing of sService.
  return sService;
}

bqresult SocketProviderService::GetSocketProvider(const bqACString& aType,
                                                  bqISocketProvider** aResult) {
  *aResult = nullptr;
  RefPtr<bqISocketProvider> provider;
  // "ssl" and "starttls" wait for the TLS socket providers.
  if (aType.EqualsLiteral("socks")) {
    provider = new SocksSocketProvider(5);
  } else if (aType.EqualsLiteral("socks4")) {
    provider = new SocksSocketProvider(4);
  } else if (aType.EqualsLiteral("udp")) {
    provider = new UdpSocketProvider();
  } else {
    return BQ_ERROR_UNKNOWN_SOCKET_TYPE;
  }
  *aResult = provider.forget();
  // forget() passes the one reference to the caller without a release, so the provider lives until
  // the caller drops it.
  return BQ_OK;
}

SocketProviderHooks RealSocketProviderHooks() {
  return {.getSocketProvider = GetProvider, .attachMockNetworkLayer = AttachMockNetworkLayer};
}

}  // namespace halvane::net
