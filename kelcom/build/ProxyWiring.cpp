// The proxy service's platform components, reached by their contract IDs. Kept apart from
// NeighbourWiring.cpp, whose chrome registry still uses its own least URI interface.
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/components/bqComponentUtils.h"
#include "vazazar/base/ProxyNeighbours.h"

namespace halvane::detail {
namespace {

bqresult GetSystemProxySettingsService(bqISystemProxySettings** aResult) {
  return CallGetServiceByContractID("@halvane/system-proxy-settings;1",
                                    bqISystemProxySettings::kIID,
                                    reinterpret_cast<void**>(aResult));
}

bqresult GetDHCPClientService(bqIDHCPClient** aResult) {
  return CallGetServiceByContractID("@halvane/dhcp-client;1", bqIDHCPClient::kIID,
                                    reinterpret_cast<void**>(aResult));
}

}  // namespace

void WireProxyComponents(bool aWire) {
  net::ProxyHooks proxies = net::GetProxyHooks();
  const net::ProxyHooks& defaults = net::ProxySeam().Defaults();
  proxies.getSystemProxySettings =
      aWire ? GetSystemProxySettingsService : defaults.getSystemProxySettings;
  proxies.getDHCPClient = aWire ? GetDHCPClientService : defaults.getDHCPClient;
  net::ProxySeam().Install(proxies);
}

}  // namespace halvane::detail
