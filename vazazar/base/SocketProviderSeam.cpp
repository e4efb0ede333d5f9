/*
 * Keeps one seam of socket hooks whose defaults refuse both requests: looking up a provider and
 * attaching a mock layer each return an error.
 */
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "vazazar/base/bqISocketProvider.h"

namespace halvane::net {

namespace {

bqresult NoSocketProvider(const bqACString&, bqISocketProvider** aResult) {
  *aResult = nullptr;
  return BQ_ERROR_UNKNOWN_SOCKET_TYPE;
}

bqresult NoMockNetworkLayer(KTFileDesc*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the mock network layer");
  return BQ_ERROR_NOT_AVAILABLE;
}

// constinit forces compile-time initialization, so static initializers elsewhere can use it.
constinit halvane::Seam<SocketProviderHooks> sSocketProviderSeam({
    .getSocketProvider = NoSocketProvider,
    .attachMockNetworkLayer = NoMockNetworkLayer,
});

}  // namespace

halvane::Seam<SocketProviderHooks>& SocketProviderSeam() { return sSocketProviderSeam; }

}  // namespace halvane::net
