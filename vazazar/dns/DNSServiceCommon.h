// DNSServiceCommon: what both DNS services (the resolving one and the forwarding one) follow of
// the proxy and prefetch preferences: whether speculative lookups may run, and whether a SOCKS
// proxy resolves names itself so that they must not be resolved here. The preferences are read
// on the main thread; lookups on any thread read the two values.
#ifndef VAZAZAR_DNS_DNSSERVICECOMMON_H_
#define VAZAZAR_DNS_DNSSERVICECOMMON_H_

#include <stdint.h>

#include <atomic>
#include <string>

namespace halvane::net {

class DNSServiceCommon {
 public:
  // The preferences ReadPrefs follows, null-terminated.
  static const char* const kPrefs[];

  // Re-reads the group aName belongs to (every group for null); other names change nothing.
  void ReadPrefs(const char* aName);
  bool PrefetchDisabled() const { return mDisablePrefetch.load(std::memory_order_relaxed); }
  void SetPrefetchDisabled(bool aDisabled) {
    mDisablePrefetch.store(aDisabled, std::memory_order_relaxed);
  }
  // True when a SOCKS proxy that resolves names remotely is in use and aHost is a name, unless
  // aFlags carry RESOLVE_IGNORE_SOCKS_DNS.
  bool DNSForbiddenByActiveProxy(const std::string& aHost, uint32_t aFlags) const;

 private:
  std::atomic<bool> mDisablePrefetch{false};
  std::atomic<int32_t> mSocksVersion{0};  // 0 (no usable SOCKS proxy), 4 or 5
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_DNSSERVICECOMMON_H_
