/*
 * Supplies the fallback answer for each question the DNS code asks of its neighbours. Each
 * function notes the neighbour that is absent, then gives a fixed or trivial reply: online, awake,
 * connected, IPv6 present, nothing excluded. The functions fill one static hook table, which
 * callers reach through DNSSeam() and GetDNSHooks().
 */
#include "vazazar/dns/DNSHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "vazazar/dns/ResolverTRRService.h"

namespace halvane::net {

namespace {

bool NoIOServiceOffline() {
  HLV_NOTE_MISSING_NEIGHBOUR("the I/O service (offline state)");
  return false;
}

bool NoIOServiceSleep() {
  HLV_NOTE_MISSING_NEIGHBOUR("the I/O service (sleep state)");
  return false;
}

bool NoIOServiceConnectivity() {
  HLV_NOTE_MISSING_NEIGHBOUR("the I/O service (connectivity)");
  return true;
}

// Leaves the out pointer untouched, so a caller must look at the result code before using the
// service.
bqresult NoTRRService(RefPtr<ResolverTRRService>*) {
  HLV_NOTE_MISSING_NEIGHBOUR("DNS over HTTPS (the TRR service)");
  return BQ_ERROR_NOT_IMPLEMENTED;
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

bool NoHttp3Exclusions(const char*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the HTTP layer (HTTP/3 exclusions)");
  return false;
}

// The one fallback that looks at its argument: 443 is allowed, 0 is refused.
bool NoPortSafetyList(uint16_t aPort) {
  HLV_NOTE_MISSING_NEIGHBOUR("the I/O service (port safety)");
  return aPort != 0;
}

void NoMarkers(const DNSMarkerEntry&) { HLV_NOTE_MISSING_NEIGHBOUR("the profiler's markers"); }

void NoTelemetry(const char*, const char*, const char*, int64_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("telemetry (DNS metrics)");
}

// constinit makes the table ready before any dynamic initialiser runs, so start-up code in other
// files can use it. The entries must keep the declaration order of DNSHooks, as designated
// initialisers require.
constinit halvane::Seam<DNSHooks> sDNSSeam({
    .isOffline = NoIOServiceOffline,
    .isSystemSleeping = NoIOServiceSleep,
    .hasConnectivity = NoIOServiceConnectivity,
    .newTRRService = NoTRRService,
    .addressSpaceOverride = NoAddressSpaceOverride,
    .machineHasIPv6 = NoLinkService,
    .isInAutomation = NoScriptBridge,
    .isExcludedFromHttp3 = NoHttp3Exclusions,
    .isPortAllowedForHttps = NoPortSafetyList,
    .addMarker = NoMarkers,
    .accumulate = NoTelemetry,
});

}  // namespace

halvane::Seam<DNSHooks>& DNSSeam() { return sDNSSeam; }

}  // namespace halvane::net
