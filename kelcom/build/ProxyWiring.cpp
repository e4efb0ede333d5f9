// The proxy service's platform components, reached by their contract IDs. Kept apart from
// NeighbourWiring.cpp, whose chrome registry still uses its own least URI interface.
#include <string.h>

#include <string>

#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/components/bqComponentUtils.h"
#include "platform/win/bits.h"
#include "vazazar/base/ProxyAutoConfig.h"
#include "vazazar/base/ProxyNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"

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

// The transfer service's jobs that follow the system's proxy settings ask here: the first entry
// of the settings' PAC-format answer, as "host:port" for an HTTP proxy, empty for DIRECT. Other
// kinds of proxy come back as their entry, which the transfer refuses as no proxy address.
std::string SystemProxyForTransfer(const std::string& aUrl) {
  bqCOMPtr<bqISystemProxySettings> settings;
  bqCOMPtr<bqIURI> uri;
  if (BQ_FAILED(GetSystemProxySettingsService(getter_AddRefs(settings))) ||
      BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aUrl.c_str())))) {
    return "";
  }
  bqCString host;
  int32_t port = -1;
  if (BQ_FAILED(uri->GetAsciiHost(host)) || BQ_FAILED(uri->GetPort(&port))) return "";
  bqCString answer;
  if (BQ_FAILED(settings->GetProxyForURI(bqDependentCString(aUrl.c_str()),
                                         bqDependentCString("http"), host, port < 0 ? 80 : port,
                                         answer))) {
    return "";
  }
  std::string first(answer.get(), answer.Length());
  first = first.substr(0, first.find(';'));
  size_t start = first.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  first = first.substr(start);
  first = first.substr(0, first.find_last_not_of(' ') + 1);
  if (first == "DIRECT") return "";
  for (const char* kind : {"PROXY ", "HTTP "}) {
    if (first.rfind(kind, 0) == 0) return first.substr(strlen(kind));
  }
  return first;
}

}  // namespace

void WireProxyComponents(bool aWire) {
  winpal::bits::SetSystemProxyResolver(aWire ? SystemProxyForTransfer : nullptr);
  net::ProxyHooks proxies = net::GetProxyHooks();
  const net::ProxyHooks& defaults = net::ProxySeam().Defaults();
  proxies.getSystemProxySettings =
      aWire ? GetSystemProxySettingsService : defaults.getSystemProxySettings;
  proxies.getDHCPClient = aWire ? GetDHCPClientService : defaults.getDHCPClient;
  proxies.newPACEvaluator = aWire ? net::NewProxyAutoConfig : defaults.newPACEvaluator;
  net::ProxySeam().Install(proxies);
}

}  // namespace halvane::detail
