// What a finished lookup reports: the telemetry metrics of its host record and the
// "HostResolver" profiler markers of its native and DNS-over-HTTPS lookups (through DNSHooks),
// the marker type's schema and JSON form, and the TRR confirmation-state names and the extras of
// the confirmation-context event.
#ifndef VAZAZAR_DNS_DNSTELEMETRY_H_
#define VAZAZAR_DNS_DNSTELEMETRY_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "vazazar/dns/HostRecord.h"

namespace halvane::net {

// The TRR provider label of the metrics without a TRR service.
constexpr const char kProviderLabel[] = "(other)";

// Called by completion, under the resolver's locks, once a record stops resolving.
void ReportResolveComplete(HostRecord* aRecord, TimeStamp aNow);

// The "HostResolver" marker type: payload, schema rows and JSON form.
struct HostResolverMarker {
  std::string host;
  std::string originSuffix;
  uint16_t qtype = 0;
  uint32_t flags = 0;

  static constexpr const char kTypeName[] = "HostResolver";
  static constexpr const char kTableLabel[] = "{marker.data.host}";
  struct SchemaRow {
    const char* key;
    uint32_t format;  // 2 sanitised string, 3 string, 13 integer
    bool searchable;
  };
  static constexpr SchemaRow kSchema[] = {
      {"host", 2, false}, {"originSuffix", 2, false}, {"qtype", 13, false}, {"flags", 3, false}};
  // The marker's JSON properties: "type", "host", "originSuffix", "qtype" and "flags" ("0x%x").
  std::string ToJSON() const;
};

// "CONFIRM_OFF" ... "CONFIRM_DISABLED" for 0 to 5, the empty text above.
const char* ConfirmationStateName(uint32_t aState);
// Posts to the main thread the "network:trr-confirmation" notification of aState.
void NotifyConfirmationState(uint32_t aState);

struct TRRConfirmationContextExtra {
  std::optional<uint32_t> attemptCount;
  std::optional<std::string> captivePortal;
  std::optional<std::string> contextReason;
  std::optional<std::string> failedLookups;
  std::optional<std::string> networkID;
  std::optional<std::string> results;
  std::optional<std::string> time;
  std::optional<std::string> trigger;
  std::optional<uint32_t> value;

  // The present fields as two parallel lists, in field order.
  void ToFfiExtra(std::vector<std::string>& aKeys, std::vector<std::string>& aValues) const;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_DNSTELEMETRY_H_
