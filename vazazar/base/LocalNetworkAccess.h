// Small policies other code consults: whether reaching a target address space from an initiator
// space is local-network access; whether this process may reach non-local hosts at all and runs
// in test automation with security off; and how a missing internal (chrome or resource) file is
// reported. Any thread; the process flags are read once and never change afterwards.
#ifndef VAZAZAR_BASE_LOCALNETWORKACCESS_H_
#define VAZAZAR_BASE_LOCALNETWORKACCESS_H_

#include <stdint.h>

#include "kelcom/strings/bqString.h"
#include "vazazar/dns/NetAddr.h"

class bqIURI;

namespace halvane::net {

bool IsLocalNetworkAccess(AddressSpace aInitiator, AddressSpace aTarget);

// The process-wide flags, filled once on first use and read-only from then on.
class ReadOnlyPage {
 public:
  // "HLV_DISABLE_NONLOCAL_CONNECTIONS" exists and does not start with "0".
  static bool NonLocalConnectionsDisabled();
  // "security.turn_off_all_security_so_that_viruses_can_take_over_this_computer".
  static bool TurnOffAllSecurityPref();
  // Tests: reads both again.
  static void ResetForTesting();
};

bool AreNonLocalConnectionsDisabled();

// Security turned off; stops the process when non-local connections are still allowed.
bool IsInTestAutomation();

// The content-policy types whose loads are exempt from the report.
constexpr uint32_t kTypeXMLHttpRequest = 11;
constexpr uint32_t kTypeFetch = 20;

// aExternalContentPolicyType is the load's external type, 0 without a load.
void ReportMissingInternalResource(uint32_t aExternalContentPolicyType, bqIURI* aURI);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_LOCALNETWORKACCESS_H_
