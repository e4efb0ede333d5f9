// The operating-system road of an address lookup: the override tables when a test made them,
// else the portable runtime's getaddrinfo. Called on the "DNS Resolver" threads, several at a
// time; keeps no state between calls.
#ifndef VAZAZAR_DNS_GETADDRINFO_H_
#define VAZAZAR_DNS_GETADDRINFO_H_

#include <stdint.h>

#include <string>

#include "kelcom/base/bqError.h"
#include "vazazar/dns/NetAddr.h"

namespace halvane::net {

// Run by the host resolver when it starts and stops.
bqresult InitGetAddrInfo();
bqresult ShutdownGetAddrInfo();

enum class WantTTL : bool { No, Yes };

// Looks aHost up in aFamily (0, 2 or 23) with the resolve flags aFlags. On success *aResult
// holds a record with at least one address; on failure it is null.
bqresult GetAddrInfo(const std::string& aHost, uint16_t aFamily, uint32_t aFlags,
                     RefPtr<AddrInfo>* aResult, WantTTL aGetTtl);

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_GETADDRINFO_H_
