#include "vazazar/dns/GetAddrInfo.h"

#include "kelcom/diagnostics/Logging.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/NativeDNSResolverOverride.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sGetAddrInfoLog("GetAddrInfo");
#define GAI_LOG(...) HLV_LOG(sGetAddrInfoLog, halvane::LogLevel::Debug, __VA_ARGS__)
#define GAI_WARN(...) HLV_LOG(sGetAddrInfoLog, halvane::LogLevel::Warning, __VA_ARGS__)

bqresult RuntimeLookup(const std::string& aName, uint16_t aRequestedFamily, uint16_t aQueryFamily,
                       uint32_t aFlags, RefPtr<AddrInfo>* aResult) {
  GAI_LOG("[DNS]: Resolving %s using KT_GetAddrInfoByName", aName.c_str());
  int32_t flags = KT_AI_ADDRCONFIG;
  if (!(aFlags & RESOLVE_CANONICAL_NAME)) flags |= KT_AI_NOCANONNAME;
  KTAddrInfo* answer = KT_GetAddrInfoByName(aName.c_str(), aQueryFamily, flags);
  if (!answer) {
    GAI_LOG("[DNS]: KT_GetAddrInfoByName returned null KT_GetError:%d KT_GetOSErrpr:%d",
            KT_GetError(), KT_GetOSError());
    return BQ_ERROR_UNKNOWN_HOST;
  }
  std::string canonicalName;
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
  if (record->Addresses().empty()) {
    GAI_LOG("[DNS]: KT_GetAddrInfoByName returned empty address list");
    return BQ_ERROR_UNKNOWN_HOST;
  }
  GAI_LOG("[DNS]: KT_GetAddrInfoByName resolved successfully");
  *aResult = std::move(record);
  return BQ_OK;
}

}  // namespace

bqresult InitGetAddrInfo() {
  GAI_LOG("[DNS]: Initializing GetAddrInfo.\n");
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
  if (StaticPrefMirrors::network_dns_disabled()) return BQ_ERROR_UNKNOWN_HOST;
  if (aGetTtl == WantTTL::Yes) aFlags |= RESOLVE_CANONICAL_NAME;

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
  BQ_TRY(RuntimeLookup(name, family, queryFamily, aFlags, &record));

  if (aGetTtl == WantTTL::Yes) {
    // The record-type queries of the operating system's DNS client are not part of this
    // host; the record keeps no TTL, which the resolver replaces by its default lifetime.
    const std::string& ttlName =
        record->CanonicalHostname().empty() ? name : record->CanonicalHostname();
    GAI_LOG("[DNS]: Getting TTL for %s (cname = %s).", name.c_str(), ttlName.c_str());
    GAI_WARN("[DNS]: Could not get TTL for %s (cname = %s).", name.c_str(), ttlName.c_str());
  }
  *aResult = std::move(record);
  return BQ_OK;
}

}  // namespace halvane::net
