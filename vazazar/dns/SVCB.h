// HTTPS and SVCB records as the DNS message codec reads them: a priority (0 = alias form), a
// target name and the service parameters that the connection code uses.
#ifndef VAZAZAR_DNS_SVCB_H_
#define VAZAZAR_DNS_SVCB_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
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

// The alternatives of a by-type lookup: nothing, TXT strings or HTTPS/SVCB records.
struct ByTypeResults {
  enum class Kind : uint8_t { None, TXT, HTTPS };
  Kind kind = Kind::None;
  std::vector<std::string> txt;
  std::vector<SVCB> https;
  size_t Count() const {
    return kind == Kind::TXT ? txt.size() : kind == Kind::HTTPS ? https.size() : 0;
  }
};

struct AlpnChoice {
  std::string alpn;
  uint8_t rank = 0;
};

// One record as a caller sees it: an immutable snapshot with the ALPN choice of its candidate.
struct SVCBEntry {
  uint16_t priority = 0;
  std::string targetName;
  std::string echConfig;
  std::string odohConfig;
  bool hasIPHints = false;
  bool hasEchConfig = false;
  std::vector<SvcParamValue> values;
  std::optional<uint16_t> port;
  std::optional<AlpnChoice> alpnChoice;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_SVCB_H_
