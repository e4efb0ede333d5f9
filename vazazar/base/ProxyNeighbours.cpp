#include "vazazar/base/ProxyNeighbours.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::net {
namespace {

// A machine without system proxy settings: the proxy service then goes direct in system mode.
bqresult NoSystemProxySettings(bqISystemProxySettings** aResult) {
  *aResult = nullptr;
  return BQ_ERROR_NOT_AVAILABLE;
}

// No DHCP client on this host: WPAD goes to the standard location.
bqresult NoDHCPClient(bqIDHCPClient** aResult) {
  *aResult = nullptr;
  return BQ_ERROR_NOT_AVAILABLE;
}

PACEvaluator* NoPACEvaluator() {
  HLV_NOTE_MISSING_NEIGHBOUR("the PAC script runtime");
  return nullptr;
}

bqresult NoContainerProxyFilter(bqIProtocolProxyChannelFilter** aResult) {
  *aResult = nullptr;
  return BQ_ERROR_NOT_AVAILABLE;
}

constinit halvane::Seam<ProxyHooks> sProxySeam({
    .getSystemProxySettings = NoSystemProxySettings,
    .getDHCPClient = NoDHCPClient,
    .newPACEvaluator = NoPACEvaluator,
    .getContainerProxyFilter = NoContainerProxyFilter,
});

}  // namespace

halvane::Seam<ProxyHooks>& ProxySeam() { return sProxySeam; }

}  // namespace halvane::net
