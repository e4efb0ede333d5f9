#include "vazazar/dns/DNSHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::net {

namespace {

bool NoIOServiceOffline() {
  HLV_NOTE_MISSING_NEIGHBOUR("the I/O service (offline state)");
  return false;
}

bool NoAddressSpaceOverride(const char*, uint32_t*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the I/O service (address-space overrides)");
  return false;
}

bool NoLinkService() {
  HLV_NOTE_MISSING_NEIGHBOUR("the network link service");
  return true;
}

bool NoScriptBridge() {
  HLV_NOTE_MISSING_NEIGHBOUR("the script bridge (automation state)");
  return false;
}

void NoMarkers(const DNSMarkerEntry&) { HLV_NOTE_MISSING_NEIGHBOUR("the profiler's markers"); }

void NoTelemetry(const char*, const char*, const char*, int64_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("telemetry (DNS metrics)");
}

constinit halvane::Seam<DNSHooks> sDNSSeam({
    .isOffline = NoIOServiceOffline,
    .addressSpaceOverride = NoAddressSpaceOverride,
    .machineHasIPv6 = NoLinkService,
    .isInAutomation = NoScriptBridge,
    .addMarker = NoMarkers,
    .accumulate = NoTelemetry,
});

}  // namespace

halvane::Seam<DNSHooks>& DNSSeam() { return sDNSSeam; }

}  // namespace halvane::net
