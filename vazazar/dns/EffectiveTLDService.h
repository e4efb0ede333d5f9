// EffectiveTLDService: the Public Suffix List, compiled into a packed word graph at build time,
// answering public suffixes, base domains and sites. One per process; every method may run on
// any thread. The small base-domain cache is read and written on the main thread only.
#ifndef VAZAZAR_DNS_EFFECTIVETLDSERVICE_H_
#define VAZAZAR_DNS_EFFECTIVETLDSERVICE_H_

#include <atomic>

#include "kelcom/containers/TextLookup.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/dns/bqIEffectiveTLDService.h"

#define BQ_EFFECTIVETLDSERVICE_CONTRACTID "@halvane/network/effective-tld-service;1"

namespace halvane::net {

class EffectiveTLDService final : public bqIEffectiveTLDService {
 public:
  // The process's service, made on first use; a new reference.
  static bqresult GetOrCreate(const bqIID& aIID, void** aResult);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult GetPublicSuffix(bqIURI* aURI, bqACString& aResult) override;
  bqresult GetKnownPublicSuffix(bqIURI* aURI, bqACString& aResult) override;
  bqresult GetBaseDomain(bqIURI* aURI, int32_t aAdditionalParts, bqACString& aResult) override;
  bqresult GetSchemelessSite(bqIURI* aURI, bqACString& aResult) override;
  bqresult GetSchemelessSiteFromHost(const bqACString& aHost, bqACString& aResult) override;
  bqresult GetSite(bqIURI* aURI, bqACString& aResult) override;
  bqresult GetPublicSuffixFromHost(const bqACString& aHost, bqACString& aResult) override;
  bqresult GetKnownPublicSuffixFromHost(const bqACString& aHost, bqACString& aResult) override;
  bqresult GetBaseDomainFromHost(const bqACString& aHost, int32_t aAdditionalParts,
                                 bqACString& aResult) override;
  bqresult GetNextSubDomain(const bqACString& aHost, bqACString& aResult) override;
  bqresult HasRootDomain(const bqACString& aInput, const bqACString& aHost, bool* aResult) override;
  bqresult HasKnownPublicSuffix(bqIURI* aURI, bool* aResult) override;
  bqresult HasKnownPublicSuffixFromHost(const bqACString& aHost, bool* aResult) override;

  // The memory report: path, kind heap, units bytes and this amount.
  static constexpr const char* kReportPath = "explicit/network/effective-TLD-service";
  static constexpr const char* kReportDescription = "Memory used by the effective TLD service.";
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const;

  // The value of a rule in the graph: -1 none, 1 exception, 2 wildcard, 0 ordinary.
  static int LookupRule(const char* aKey, size_t aLength);

  EffectiveTLDService();

 private:
  ~EffectiveTLDService() = default;

  enum class Mode { kAll, kKnownOnly };
  // aExtra: labels in front of the public suffix (-1: the next sub-domain).
  bqresult FindBaseDomain(const bqACString& aHost, int32_t aExtra, Mode aMode, bqACString& aResult);
  bqresult FindBaseDomainUncached(const bqACString& aHost, int32_t aExtra, Mode aMode,
                                  bqACString& aResult, bool* aCacheable);
  bqresult HostOf(bqIURI* aURI, bqACString& aHost);

  struct SuffixCacheEntry {
    bqCString mHost;
    bqCString mBaseDomain;
    bqresult mResult = BQ_OK;
  };
  static constexpr uint32_t kCacheSize = 31;

  std::atomic<uint64_t> mRefCnt{0};
  // Main thread only.
  SuffixCacheEntry mCache[kCacheSize];
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_EFFECTIVETLDSERVICE_H_
