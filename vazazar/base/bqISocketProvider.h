// Socket providers: an object that opens a runtime descriptor for a destination, or adds its own
// layer to one, for one socket type name ("socks", "socks4", "udp", ...). The socket transport
// asks the provider service for each type of a connection and stacks the layers in order. The
// service lives above this family; the transport reaches it through SocketProviderSeam.
#ifndef VAZAZAR_BASE_BQISOCKETPROVIDER_H_
#define VAZAZAR_BASE_BQISOCKETPROVIDER_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::net {

class bqProxyInfo;

class bqISocketProvider : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0e7c4a55, 0x3b19, 0x4f28, {0x8d, 0x61, 0x2a, 0x9f, 0x37, 0xc0, 0x5e, 0x14}})

  // Control flags handed to the providers.
  static constexpr uint32_t PROXY_RESOLVES_HOST = 0x1;
  static constexpr uint32_t ANONYMOUS_CONNECT = 0x2;
  static constexpr uint32_t NO_PERMANENT_STORAGE = 0x4;
  static constexpr uint32_t BE_CONSERVATIVE = 0x8;
  static constexpr uint32_t ANONYMOUS_CONNECT_ALLOW_CLIENT_CERT = 0x10;
  static constexpr uint32_t IS_SPECULATIVE_CONNECTION = 0x20;
  static constexpr uint32_t DONT_TRY_ECH = 0x400;
  static constexpr uint32_t IS_RETRY = 0x800;
  static constexpr uint32_t USED_PRIVATE_DNS = 0x1000;

  // A new descriptor of family aFamily for aHost:aPort carrying the provider's layer.
  virtual bqresult NewSocket(int32_t aFamily, const bqACString& aHost, int32_t aPort,
                             bqProxyInfo* aProxy, uint32_t aFlags, uint32_t aTlsFlags,
                             KTFileDesc** aResult) = 0;
  // Pushes the provider's layer on top of aFd.
  virtual bqresult AddToSocket(int32_t aFamily, const bqACString& aHost, int32_t aPort,
                               bqProxyInfo* aProxy, uint32_t aFlags, uint32_t aTlsFlags,
                               KTFileDesc* aFd) = 0;

 protected:
  ~bqISocketProvider() = default;
};

struct SocketProviderHooks {
  // The provider for a socket type name (one reference); BQ_ERROR_UNKNOWN_SOCKET_TYPE without
  // the provider service or for a type it has no provider for.
  bqresult (*getSocketProvider)(const bqACString& aType, bqISocketProvider** aResult);
  // Pushes the "MockNetwork Layer" I/O layer on aFd (the descriptor is unchanged on failure).
  bqresult (*attachMockNetworkLayer)(KTFileDesc* aFd);
};

halvane::Seam<SocketProviderHooks>& SocketProviderSeam();
inline const SocketProviderHooks& GetSocketProviderHooks() { return SocketProviderSeam().Get(); }

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQISOCKETPROVIDER_H_
