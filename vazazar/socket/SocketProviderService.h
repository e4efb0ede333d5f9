// The socket provider service: maps a socket type name to the provider that opens or layers a
// runtime descriptor for it.
#ifndef VAZAZAR_SOCKET_SOCKETPROVIDERSERVICE_H_
#define VAZAZAR_SOCKET_SOCKETPROVIDERSERVICE_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/base/bqISocketProvider.h"

namespace halvane::net {

class SocketProviderService final : public bqISupports {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5b1f0d62, 0x94a7, 0x4c3e, {0xb2, 0x18, 0x6e, 0x4d, 0x0a, 0x73, 0xc9, 0x25}})

  // The process's service, made on first use and dropped at the component model's final
  // shutdown.
  static RefPtr<SocketProviderService> GetOrCreate();

  // A new provider for aType (compared exactly); BQ_ERROR_UNKNOWN_SOCKET_TYPE for any other.
  bqresult GetSocketProvider(const bqACString& aType, bqISocketProvider** aResult);

 private:
  ~SocketProviderService() = default;
};

// The slots through which the socket transport reaches this service.
SocketProviderHooks RealSocketProviderHooks();

}  // namespace halvane::net

#endif  // VAZAZAR_SOCKET_SOCKETPROVIDERSERVICE_H_
