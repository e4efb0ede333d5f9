#include "vazazar/base/bqISocketProvider.h"

namespace halvane::net {

namespace {

bqresult NoSocketProvider(const bqACString&, bqISocketProvider** aResult) {
  *aResult = nullptr;
  return BQ_ERROR_UNKNOWN_SOCKET_TYPE;
}

constinit halvane::Seam<SocketProviderHooks> sSocketProviderSeam({
    .getSocketProvider = NoSocketProvider,
});

}  // namespace

halvane::Seam<SocketProviderHooks>& SocketProviderSeam() { return sSocketProviderSeam; }

}  // namespace halvane::net
