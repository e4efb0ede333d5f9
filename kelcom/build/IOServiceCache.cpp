// The cached I/O service of start-up's service cache, and the DNS and TRR services' view of the
// I/O service's offline, sleep and connectivity state (with the DNS service's TRR service). Kept
// apart from KelcomInit.cpp and NeighbourWiring.cpp, whose chrome registry still uses its own
// least URI interface.
#include "kelcom/build/KelcomInit.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "vazazar/base/bqIIOService.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqSocketTransportService.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/TRRService.h"

namespace halvane {
namespace {

bqCOMPtr<bqIIOService> sIOService;

// Whether the I/O service sees connectivity; as connected while it does not exist.
bool IOServiceConnectivity() {
  bool connectivity = true;
  if (net::bqIOService* io = net::bqIOService::Instance()) {
    (void)io->GetConnectivity(&connectivity);  // a failed read leaves "connected"
  }
  return connectivity;
}

// The socket transport service's thread, where DNS-over-HTTPS work runs by default.
bqIEventTarget* SocketThread() { return net::bqSocketTransportService::Instance(); }

bool IOServiceSleeping() {
  net::bqIOService* io = net::bqIOService::Instance();
  return io && io->IsSleeping();
}

}  // namespace

bqCOMPtr<bqIIOService> GetIOServiceInstance() {
  if (components::IsKelcomShuttingDown()) {
    return nullptr;
  }
  if (!sIOService) {
    bqIIOService* service = nullptr;
    if (BQ_SUCCEEDED(CallGetServiceByContractID(BQ_IOSERVICE_CONTRACTID, bqIIOService::kIID,
                                                reinterpret_cast<void**>(&service)))) {
      sIOService = bqCOMPtr<bqIIOService>::dont_AddRef(service);
    }
  }
  return sIOService;
}

namespace detail {
void ClearIOServiceCache() { sIOService = nullptr; }

void WireDNSOfflineState(bool aWire) {
  // Name lookups fail fast while the I/O service is offline.
  net::DNSHooks dns = net::DNSSeam().Get();
  dns.isOffline = aWire ? net::IsIOServiceOffline : net::DNSSeam().Defaults().isOffline;
  // DNS over HTTPS waits for a wake-up and for connectivity; the DNS service makes its TRR
  // service through the same seam.
  dns.isSystemSleeping = aWire ? IOServiceSleeping : net::DNSSeam().Defaults().isSystemSleeping;
  dns.hasConnectivity = aWire ? IOServiceConnectivity : net::DNSSeam().Defaults().hasConnectivity;
  dns.newTRRService = aWire ? net::NewTRRService : net::DNSSeam().Defaults().newTRRService;
  net::DNSSeam().Install(dns);
  // The TRR service's failure letters tell a lost connection apart ('o').
  net::TRRHooks trr = net::TRRSeam().Get();
  trr.hasConnectivity = aWire ? IOServiceConnectivity : net::TRRSeam().Defaults().hasConnectivity;
  trr.socketThread = aWire ? SocketThread : net::TRRSeam().Defaults().socketThread;
  net::TRRSeam().Install(trr);
}
}  // namespace detail

}  // namespace halvane
