// HTTPS and SVCB records as the DNS message codec reads them: a priority (0 = alias form), a
// target name and the service parameters that the connection code uses.
#ifndef VAZAZAR_DNS_SVCB_H_
#define VAZAZAR_DNS_SVCB_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "vazazar/dns/NetAddr.h"

namespace halvane::net {

enum SvcParamKey : uint16_t {
  SvcParamKeyMandatory = 0,
  SvcParamKeyAlpn = 1,
  SvcParamKeyNoDefaultAlpn = 2,
  SvcParamKeyPort = 3,
  SvcParamKeyIpv4Hint = 4,
  SvcParamKeyEchConfig = 5,
  SvcParamKeyIpv6Hint = 6,
  SvcParamKeyODoHConfig = 0x8001,
};

// One parameter value; only the member of its key is meaningful.
struct SvcParamValue {
  uint16_t key = SvcParamKeyMandatory;
  std::vector<std::string> alpn;
  uint16_t port = 0;
  std::vector<NetAddr> ipHints;
  std::string raw;  // ech and odoh configurations
};

struct SVCB {
  uint16_t priority = 0;
  std::string target;
  std::vector<SvcParamValue> values;
  bool hasIPHints = false;
  bool hasEchConfig = false;
  std::string echConfig;
  std::string odohConfig;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_SVCB_H_
