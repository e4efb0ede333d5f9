/*
 * Resolves a host name to addresses through the Windows resolver, with a TTL if one is wanted.
 * GetAddrInfo tries the override tables first, then takes one of two paths: SingleLabelLookup asks
 * DnsQuery_A directly, while RuntimeLookup goes through the portable runtime. When a TTL is
 * wanted, QueryTTL sends separate DNS queries for the canonical name that the address step found.
 * InitGetAddrInfo has to run before the first lookup, because the choice of path compares against
 * the computer names it stores.
 */
#include "vazazar/dns/GetAddrInfo.h"

#include <string.h>
#include <strings.h>

#include <functional>

#include "kelcom/diagnostics/Logging.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/win/dnsapi.h"
#include "platform/win/kernel32_memory.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/NativeDNSResolverOverride.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sGetAddrInfoLog("GetAddrInfo");
#define GAI_LOG(...) HLV_LOG(sGetAddrInfoLog, halvane::LogLevel::Debug, __VA_ARGS__)
#define GAI_WARN(...) HLV_LOG(sGetAddrInfoLog, halvane::LogLevel::Warning, __VA_ARGS__)

// The computer's names, written by InitGetAddrInfo before any lookup and only read afterwards.
char sDnsHostName[100];
// A NetBIOS computer name has at most 15 characters, so 16 leaves room for the terminator.
char sNetBIOSName[16];

constexpr DWORD kSingleLabelOptions = DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE | DNS_QUERY_NO_MULTICAST;
// TTL queries skip the hosts file and NetBIOS, which carry no DNS TTL, and ask for the TTL values
// as the server stored them.
constexpr DWORD kTTLOptions = DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE | DNS_QUERY_NO_HOSTS_FILE |
                              DNS_QUERY_NO_NETBT | DNS_QUERY_NO_MULTICAST |
                              DNS_QUERY_DONT_RESET_TTL_VALUES;

// Runs one blocking query and calls aCallback for the fitting answers before it returns, so
// callers may capture locals by reference. Failure is not reported: the callback just never runs,
// and callers judge by what they collected.
void QueryDnsRecords(const std::string& aName, WORD aType, DWORD aOptions,
                     const std::function<void(const DNS_RECORD&)>& aCallback) {
  PDNS_RECORD records = nullptr;
  const DNS_STATUS status = DnsQuery_A(aName.c_str(), aType, aOptions, nullptr, &records, nullptr);
  // A null list counts as "no records" whatever the status, so the loop below always starts from a
  // real record.
  if (!records || status == DNS_ERROR_RCODE_NAME_ERROR || status == DNS_INFO_NO_RECORDS) {
    GAI_LOG("[DNS]: No DNS records found for %s. status=%lX. reqFamily = %X\n", aName.c_str(),
            (unsigned long)status, unsigned(aType));
    DnsFree(records, DnsFreeRecordList);
    return;
  }
  if (status != 0) {
    GAI_WARN("[DNS]: DnsQuery_A failed with status %lX.\n", (unsigned long)status);
    DnsFree(records, DnsFreeRecordList);
    return;
  }
  for (PDNS_RECORD record = records; record; record = record->pNext) {
    // The list can also hold CNAME records and records of other sections; only answers of the
    // requested type pass.
    if (record->Flags.S.Section == DNSREC_ANSWER && record->wType == aType) aCallback(*record);
  }
  // The list is freed only after the last callback, because callbacks read the records in place
  // and must copy what they keep.
  DnsFree(records, DnsFreeRecordList);
}

bqresult SingleLabelLookup(const std::string& aName, uint16_t aQueryFamily, uint32_t aFlags,
                           RefPtr<AddrInfo>* aResult) {
  GAI_LOG("[DNS]: Resolving %s using DnsQuery_A (computername: %s)\n", aName.c_str(), sDnsHostName);
  std::string canonicalName;
  std::vector<NetAddr> addresses;
  auto collect = [&](const DNS_RECORD& aRecord) {
    // An address record is owned by the name at the end of a CNAME chain, so pName gives the
    // canonical name. Each record overwrites it, so the last one seen wins.
    if ((aFlags & RESOLVE_CANONICAL_NAME) && aRecord.pName) canonicalName = aRecord.pName;
    NetAddr addr;
    if (aRecord.wType == DNS_TYPE_A) {
      addr.inet.family = NetAddr::kFamilyInet;
      addr.inet.ip = aRecord.Data.A.IpAddress;
    } else {
      addr.inet6.family = NetAddr::kFamilyInet6;
      memcpy(addr.inet6.ip, aRecord.Data.AAAA.Ip6Address, 16);
    }
    addresses.push_back(addr);
  };
  // The A query runs first, so IPv4 addresses precede IPv6 ones in the list.
  if (aQueryFamily == NetAddr::kFamilyUnspec || aQueryFamily == NetAddr::kFamilyInet) {
    QueryDnsRecords(aName, DNS_TYPE_A, kSingleLabelOptions, collect);
  }
  if (aQueryFamily == NetAddr::kFamilyUnspec) {
    QueryDnsRecords(aName, DNS_TYPE_AAAA, kSingleLabelOptions, collect);
  }
  GAI_LOG("[DNS]: Query for: %s has %zu results", aName.c_str(), addresses.size());
  if (addresses.empty()) return BQ_ERROR_UNKNOWN_HOST;
  *aResult = new AddrInfo(aName, canonicalName, ResolverType::Native, 0, std::move(addresses));
  return BQ_OK;
}

// The smallest TTL of the name's fitting A/AAAA answers, or kNoTTL.
uint32_t QueryTTL(const std::string& aTTLName, uint16_t aFamily) {
  // kNoTTL has to compare greater than a real TTL, or the test in the lambda could never lower it.
  // With answers of 300 and 60 the result is 60.
  uint32_t ttl = kNoTTL;
  auto lower = [&](const DNS_RECORD& aRecord) {
    const bool fits = aFamily == NetAddr::kFamilyUnspec ||
                      (aFamily == NetAddr::kFamilyInet && aRecord.wType == DNS_TYPE_A) ||
                      (aFamily == NetAddr::kFamilyInet6 && aRecord.wType == DNS_TYPE_AAAA);
    if (!fits) {
      GAI_LOG("[DNS]: Received unexpected record type %u in response for %s.\n",
              unsigned(aRecord.wType), aTTLName.c_str());
      return;
    }
    if (aRecord.dwTtl < ttl) ttl = aRecord.dwTtl;
  };
  if (aFamily == NetAddr::kFamilyUnspec || aFamily == NetAddr::kFamilyInet) {
    QueryDnsRecords(aTTLName, DNS_TYPE_A, kTTLOptions, lower);
  }
  if (aFamily == NetAddr::kFamilyUnspec || aFamily == NetAddr::kFamilyInet6) {
    QueryDnsRecords(aTTLName, DNS_TYPE_AAAA, kTTLOptions, lower);
  }
  return ttl;
}

// Takes two families: aQueryFamily is what the system is asked for, while aRequestedFamily decides
// whether IPv4 answers are dropped from the record.
bqresult RuntimeLookup(const std::string& aName, uint16_t aRequestedFamily, uint16_t aQueryFamily,
                       uint32_t aFlags, RefPtr<AddrInfo>* aResult) {
  GAI_LOG("[DNS]: Resolving %s using KT_GetAddrInfoByName", aName.c_str());
  // KT_AI_ADDRCONFIG ties the answers to the address families configured on this machine.
  int32_t flags = KT_AI_ADDRCONFIG;
  if (!(aFlags & RESOLVE_CANONICAL_NAME)) flags |= KT_AI_NOCANONNAME;
  KTAddrInfo* answer = KT_GetAddrInfoByName(aName.c_str(), aQueryFamily, flags);
  if (!answer) {
    GAI_LOG("[DNS]: KT_GetAddrInfoByName returned null KT_GetError:%d KT_GetOSErrpr:%d",
            KT_GetError(), KT_GetOSError());
    return BQ_ERROR_UNKNOWN_HOST;
  }
  std::string canonicalName;
  // The name is copied into a string of its own, since the answer it comes from is freed below.
  if (aFlags & RESOLVE_CANONICAL_NAME) {
    if (const char* name = KT_GetCanonNameFromAddrInfo(answer)) canonicalName = name;
  }
  RefPtr<AddrInfo> record = new AddrInfo(
      aName, answer,
      aRequestedFamily == NetAddr::kFamilyInet6 ? AddrInfo::DropIPv4::Yes : AddrInfo::DropIPv4::No,
      (aFlags & RESOLVE_ALLOW_NAME_COLLISION) ? AddrInfo::FilterNameCollision::No
                                              : AddrInfo::FilterNameCollision::Yes,
      canonicalName);
  KT_FreeAddrInfo(answer);
  // The list can be empty although the system answered, for example when an IPv6 lookup finds only
  // IPv4 addresses and they are dropped. This check keeps the promise that success means at least
  // one address.
  if (record->Addresses().empty()) {
    GAI_LOG("[DNS]: KT_GetAddrInfoByName returned empty address list");
    return BQ_ERROR_UNKNOWN_HOST;
  }
  GAI_LOG("[DNS]: KT_GetAddrInfoByName resolved successfully");
  *aResult = std::move(record);
  return BQ_OK;
}

}  // namespace

// A name that cannot be read becomes the empty string, which never equals the non-empty host in
// GetAddrInfo, so that comparison simply drops out. The size is set again before the second call
// because the first one overwrites it.
bqresult InitGetAddrInfo() {
  GAI_LOG("[DNS]: Initializing GetAddrInfo.\n");
  DWORD size = sizeof(sDnsHostName);
  if (!GetComputerNameExA(ComputerNameDnsHostname, sDnsHostName, &size)) sDnsHostName[0] = '\0';
  size = sizeof(sNetBIOSName);
  if (!GetComputerNameExA(ComputerNameNetBIOS, sNetBIOSName, &size)) sNetBIOSName[0] = '\0';
  return BQ_OK;
}

bqresult ShutdownGetAddrInfo() {
  GAI_LOG("[DNS]: Shutting down GetAddrInfo.\n");
  return BQ_OK;
}

bqresult GetAddrInfo(const std::string& aHost, uint16_t aFamily, uint32_t aFlags,
                     RefPtr<AddrInfo>* aResult, WantTTL aGetTtl) {
  if (!aResult || aHost.empty()) return BQ_ERROR_INVALID_ARG;
  *aResult = nullptr;
  // Tested before the overrides, so a disabled resolver refuses overridden hosts too.
  if (StaticPrefMirrors::network_dns_disabled()) return BQ_ERROR_UNKNOWN_HOST;
  // The TTL step needs the canonical name to know which name to query, so the flag is added even
  // if the caller left it out.
  if (aGetTtl == WantTTL::Yes) aFlags |= RESOLVE_CANONICAL_NAME;

  // A matching override is final: an empty one means unknown host, without asking the system, and
  // no TTL is fetched for it. Only when no override matches does the lookup go on.
  if (gNativeOverrideActive.load()) {
    RefPtr<AddrInfo> overridden;
    if (NativeDNSResolverOverride::FindAddressOverride(aHost, aFamily, aFlags, &overridden)) {
      GAI_LOG("[DNS]: Returning IP address from NativeDNSResolverOverride");
      if (overridden->Addresses().empty()) return BQ_ERROR_UNKNOWN_HOST;
      *aResult = std::move(overridden);
      return BQ_OK;
    }
  }

  // The lookup name is a std::string of its own either way, so
  // "network.dns.copy_string_before_call" changes nothing here.
  std::string name = aHost;
  uint16_t family = aFamily;
  if (StaticPrefMirrors::network_dns_native_is_localhost()) {
    name = "localhost";
    family = NetAddr::kFamilyInet;
  }
  // An IPv6-only lookup asks for every family and drops the IPv4 answers afterwards.
  uint16_t queryFamily = family == NetAddr::kFamilyInet6 ? NetAddr::kFamilyUnspec : family;
  // Without IPv6 on the machine, an unspecified family narrows to IPv4. An IPv6 request still asks
  // for every family, and an IPv4 request stays as it is.
  if (StaticPrefMirrors::network_dns_skip_ipv6_when_no_addresses() &&
      !GetDNSHooks().machineHasIPv6()) {
    if (family == NetAddr::kFamilyInet6) {
      queryFamily = NetAddr::kFamilyUnspec;
    } else if (family == NetAddr::kFamilyUnspec) {
      queryFamily = NetAddr::kFamilyInet;
    } else {
      queryFamily = family;
    }
  }

  RefPtr<AddrInfo> record;
  // strcasecmp gives 0 for equal names, so this machine's own names and "localhost" stay with the
  // runtime. "printer" takes the DnsQuery_A path, while "printer.example" and even "printer."
  // contain a dot and do not.
  const bool singleLabel = StaticPrefMirrors::network_dns_dns_query_single_label() &&
                           name.find('.') == std::string::npos && name != "localhost" &&
                           strcasecmp(name.c_str(), sDnsHostName) != 0 &&
                           strcasecmp(name.c_str(), sNetBIOSName) != 0;
  if (singleLabel) {
    BQ_TRY(SingleLabelLookup(name, queryFamily, aFlags, &record));
  } else {
    BQ_TRY(RuntimeLookup(name, family, queryFamily, aFlags, &record));
  }

  if (aGetTtl == WantTTL::Yes) {
    const std::string ttlName =
        record->CanonicalHostname().empty() ? name : record->CanonicalHostname();
    GAI_LOG("[DNS]: Getting TTL for %s (cname = %s).", name.c_str(), ttlName.c_str());
    // Uses the family wanted rather than queryFamily, so an IPv6 lookup takes its TTL from AAAA
    // answers alone.
    if (family == NetAddr::kFamilyUnspec || family == NetAddr::kFamilyInet ||
        family == NetAddr::kFamilyInet6) {
      const uint32_t ttl = QueryTTL(ttlName, family);
      if (ttl != kNoTTL) {
        record = record->WithTTL(ttl);
        GAI_LOG("[DNS]: Got TTL %u for %s (name = %s).", ttl, name.c_str(), ttlName.c_str());
        *aResult = std::move(record);
        return BQ_OK;
      }
      GAI_LOG("[DNS]: No useable TTL found.");
    }
    // A missing TTL does not fail the lookup; the addresses are returned without one.
    GAI_WARN("[DNS]: Could not get TTL for %s (cname = %s).", name.c_str(), ttlName.c_str());
  }
  *aResult = std::move(record);
  return BQ_OK;
}

}  // namespace halvane::net
