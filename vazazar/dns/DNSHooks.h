// What the host resolver and the DNS service ask of neighbours outside this family: the I/O
// service's offline state and address-space overrides, the network link service, profiler
// markers and telemetry. See kelcom/base/Seam.h for the shape and the rules.
#ifndef VAZAZAR_DNS_DNSHOOKS_H_
#define VAZAZAR_DNS_DNSHOOKS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"

namespace halvane::net {

class ResolverTRRService;

// One profiler marker of a finished lookup: an interval on the main thread's track.
struct DNSMarkerEntry {
  const char* mName;  // "Native DNS Lookup" or "TRR DNS Lookup"
  const char* mHost;
  const char* mOriginSuffix;
  uint16_t mType;
  uint32_t mFlags;
  uint64_t mStartTicks;
  uint64_t mEndTicks;
};

struct DNSHooks {
  // Whether the I/O service is offline; "online" without the I/O service.
  bool (*isOffline)();
  // Whether the I/O service has seen the system go to sleep (and not wake yet), and whether it
  // reports connectivity; awake and connected without the I/O service.
  bool (*isSystemSleeping)();
  bool (*hasConnectivity)();
  // Makes the process's TRR service (not yet initialised); BQ_ERROR_NOT_IMPLEMENTED (noted
  // once) without DNS over HTTPS, so every lookup takes the native road.
  bqresult (*newTRRService)(RefPtr<ResolverTRRService>* aService);
  // The I/O service's address-space override for "address:port": true with the class in
  // *aSpace when the list has an entry; false (no entry) without the I/O service.
  bool (*addressSpaceOverride)(const char* aAddressPort, uint32_t* aSpace);
  // Whether the network link service saw an IPv6 address on the machine; true (assume yes, so
  // no lookup is narrowed) without the link service.
  bool (*machineHasIPv6)();
  // Whether the process runs under test automation; false without the script bridge.
  bool (*isInAutomation)();
  // The HTTP layer's answers for HTTPS-record selection: whether the connection code lists
  // aTarget as excluded from HTTP/3 (none without the HTTP layer), and whether aPort passes
  // the port-safety check for "https" (ports other than 0 without the I/O service).
  bool (*isExcludedFromHttp3)(const char* aTarget);
  bool (*isPortAllowedForHttps)(uint16_t aPort);
  // Adds a "HostResolver" profiler marker while the profiler runs; dropped (noted once) without
  // the profiler's marker entries.
  void (*addMarker)(const DNSMarkerEntry& aEntry);
  // Adds aSample to the telemetry metric aMetric under aKey (the provider label of keyed and
  // two-label metrics) and aLabel (either may be null); dropped (noted once) without telemetry.
  void (*accumulate)(const char* aMetric, const char* aKey, const char* aLabel, int64_t aSample);
};

halvane::Seam<DNSHooks>& DNSSeam();
inline const DNSHooks& GetDNSHooks() { return DNSSeam().Get(); }

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_DNSHOOKS_H_
