/*
 * Turns the proxy and prefetch preferences into two relaxed atomics, one saying whether prefetch
 * is off and one holding the SOCKS version, and uses the version to decide whether a host name has
 * to be left to the proxy.
 */
#include "vazazar/dns/DNSServiceCommon.h"

#include <string.h>

#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/NetAddr.h"

namespace halvane::net {

const char* const DNSServiceCommon::kPrefs[] = {"network.proxy.type", "network.dns.disablePrefetch",
                                                "network.proxy.socks",
                                                "network.proxy.socks_version", nullptr};

void DNSServiceCommon::ReadPrefs(const char* aName) {
  auto is = [aName](const char* aPref) { return !aName || strcmp(aName, aPref) == 0; };
  if (is("network.proxy.socks") || is("network.proxy.socks_version")) {
    int32_t version = 0;
    (void)Preferences::GetIntInto("network.proxy.socks_version", &version);  // default 0
    bqCString socksHost;
    // A host that cannot be read leaves the version as it was.
    if (BQ_SUCCEEDED(Preferences::GetCStringInto("network.proxy.socks", socksHost))) {
      // A nonzero version stands for both a known protocol and a configured proxy: 5 with an empty
      // host stores 0, and so does 7 with a host.
      mSocksVersion = ((version == 4 || version == 5) && !socksHost.IsEmpty()) ? version : 0;
    }
  }
  if (is("network.dns.disablePrefetch") || is("network.proxy.type")) {
    // Manual proxying (type 1) disables prefetch whatever the prefetch preference says, so a
    // change to either preference recomputes both conditions.
    SetPrefetchDisabled(StaticPrefMirrors::network_dns_disablePrefetch() ||
                        StaticPrefMirrors::network_proxy_type() == 1);
  }
}

bool DNSServiceCommon::DNSForbiddenByActiveProxy(const std::string& aHost, uint32_t aFlags) const {
  if (aFlags & RESOLVE_IGNORE_SOCKS_DNS) return false;
  if (StaticPrefMirrors::network_proxy_type() != 1) return false;
  const int32_t version = mSocksVersion.load(std::memory_order_relaxed);
  const bool remote = (version == 4 && StaticPrefMirrors::network_proxy_socks_remote_dns()) ||
                      (version == 5 && StaticPrefMirrors::network_proxy_socks5_remote_dns());
  // An IP literal needs no lookup, so it is never refused.
  return remote && !IsIPLiteral(aHost);
}

}  // namespace halvane::net
