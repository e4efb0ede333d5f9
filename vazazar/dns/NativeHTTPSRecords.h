// HTTPS (type 65) records without DNS over HTTPS: from the override table when a test made one,
// else from the operating system's DNS client, and synthetic one-record answers for the mock
// domain. Runs on the "DNS Resolver" threads.
#ifndef VAZAZAR_DNS_NATIVEHTTPSRECORDS_H_
#define VAZAZAR_DNS_NATIVEHTTPSRECORDS_H_

#include <stdint.h>

#include <string>

#include "kelcom/base/bqError.h"
#include "vazazar/dns/DNSPacket.h"
#include "vazazar/dns/HostRecord.h"

namespace halvane::net {

bqresult LookupHTTPSRecord(const std::string& aHost, uint32_t aFlags, ByTypeResults& aResult,
                           uint32_t& aTTL);
bool FindHTTPSRecordOverride(const std::string& aHost, ByTypeResults& aResult);
bqresult CreateAndResolveMockHTTPSRecord(const std::string& aHost, uint32_t aFlags,
                                         ByTypeResults& aResult, uint32_t& aTTL);
// The operating-system query (DnsQuery_A with type 65), following alias records and CNAMEs.
bqresult LookupHTTPSRecordFromSystem(const std::string& aHost, uint32_t aFlags,
                                     ByTypeResults& aResult, uint32_t& aTTL);
bqresult DecodeHTTPSRecordPacket(const std::string& aHost, DNSPacket& aPacket,
                                 ByTypeResults& aResult, uint32_t& aTTL);

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_NATIVEHTTPSRECORDS_H_
