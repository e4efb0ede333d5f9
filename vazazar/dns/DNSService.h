// DNSService: the process-wide DNS service of a process that resolves names itself. It checks
// what may be looked up (prefetch, SOCKS proxies, ".onion"), rewrites the host (local domains,
// the DNS-over-HTTPS server's bootstrap address, forced resolution, IDNA), chooses the family,
// wraps the listener so that the answer arrives on the caller's event target, and hands the
// lookup to the host resolver. It owns the process's TRR service and answers the TRR read-outs
// from it. Public operations may be called on any thread; mLock is never held while the
// resolver or the TRR service runs.
#ifndef VAZAZAR_DNS_DNSSERVICE_H_
#define VAZAZAR_DNS_DNSSERVICE_H_

#include <atomic>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/bqIObserver.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/dns/ByTypeRecordFaces.h"
#include "vazazar/dns/DNSServiceCommon.h"
#include "vazazar/dns/ResolverTRRService.h"
#include "vazazar/dns/bqHostResolver.h"
#include "vazazar/dns/bqIDNSService.h"

#define BQ_DNSSERVICE_CONTRACTID "@halvane/network/dns-service;1"

namespace halvane::net {

// Delivers a listener's completion on the event target the caller asked for, and releases the
// listener there.
class DNSListenerProxy final : public bqIDNSListener {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x8f172ca3, 0x7a7f, 0x4941, {0xa7, 0x0b, 0xbc, 0x72, 0x80, 0x2e, 0x9d, 0x9b}})

  DNSListenerProxy(bqIDNSListener* aListener, bqIEventTarget* aTarget);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  bqresult OnLookupComplete(bqICancelable* aRequest, bqIDNSRecord* aRecord,
                            bqresult aStatus) override;

  uintptr_t ListenerAddress() const { return mListenerAddress; }

 private:
  friend class ProxyDelivery;
  ~DNSListenerProxy();

  std::atomic<uint64_t> mRefCnt{0};
  RefPtr<bqIDNSListener> mListener;  // dropped on the target after delivery
  RefPtr<bqIEventTarget> mTarget;
  const uintptr_t mListenerAddress;
};

// The address view a listener receives: iterates the record's addresses past the ones reported
// unusable. One view is iterated by one thread at a time.
class AddrRecordView final : public bqIDNSAddrRecord {
 public:
  explicit AddrRecordView(HostAddrRecord* aRecord) : mRecord(aRecord) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult GetCanonicalName(std::string& aName) override;
  bqresult GetNextAddr(uint16_t aPort, NetAddr* aAddr) override;
  bqresult GetAddresses(std::vector<NetAddr>* aAddrs) override;
  bqresult GetNextAddrAsString(std::string& aText) override;
  bqresult HasMore(bool* aResult) override;
  bqresult Rewind() override;
  bqresult ReportUnusable(uint16_t aPort) override;
  bqresult IsTRR(bool* aResult) override;
  bqresult ResolvedInSocketProcess(bool* aResult) override;
  bqresult GetTrrFetchDuration(double* aMs) override;
  bqresult GetTrrFetchDurationNetworkOnly(double* aMs) override;
  bqresult GetEffectiveTRRMode(uint32_t* aMode) override;
  bqresult GetTrrSkipReason(uint32_t* aReason) override;
  bqresult GetTtl(uint32_t* aTtl) override;
  bqresult GetLastUpdate(TimeStamp* aStamp) override;

 private:
  ~AddrRecordView() = default;

  std::atomic<uint64_t> mRefCnt{0};
  RefPtr<HostAddrRecord> mRecord;
  RefPtr<AddrInfo> mIterAddrInfo;
  int64_t mIterPosition = -1;  // -1: not started
  int32_t mIterGeneration = -1;
  bool mDone = false;
};

// The view of a by-type result a listener receives: the TXT, by-type and HTTPS faces over the
// record's results, read under its results lock.
class ByTypeRecordView final : public ByTypeRecordFaces {
 public:
  // aService (may be null) answers which HTTPS targets failed before.
  ByTypeRecordView(HostTypeRecord* aRecord, bqIDNSService* aService)
      : ByTypeRecordFaces(BQ_ERROR_INVALID_ARG), mRecord(aRecord), mService(aService) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  bqresult GetTtl(uint32_t* aTtl) override;
  bqresult IsTRR(bool* aResult) override;

 protected:
  halvane::detail::MutexImpl* ResultsLock() override { return &mRecord->resultsLock; }
  const ByTypeResults& Results() override { return mRecord->results; }
  bool& AllRecordsExcluded() override { return mRecord->allRecordsExcluded; }
  const std::string& LookupHost() override { return mRecord->host; }
  bqIDNSService* FailedTargetsService() override { return mService; }

 private:
  ~ByTypeRecordView() = default;

  std::atomic<uint64_t> mRefCnt{0};
  RefPtr<HostTypeRecord> mRecord;
  RefPtr<bqIDNSService> mService;
};

class DNSService final : public bqPIDNSService,
                         public bqIObserver,
                         public bqIMemoryReporter,
                         public DNSServiceCommon {
 public:
  // The process's service, made and initialised on the main thread on first use.
  static RefPtr<DNSService> GetSingleton();
  // The component constructor.
  static bqresult Create(const bqIID& aIID, void** aResult);
  // The service for code on any thread: off the main thread, before the service exists, it is
  // made on the main thread while the caller waits.
  static RefPtr<DNSService> GetDNSServiceAnyThread();
  // A service of its own (tests); Init is the caller's.
  static RefPtr<DNSService> CreateForTesting();

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult AsyncResolveWithAttributes(const bqACString& aHost, uint16_t aType, uint32_t aFlags,
                                      const std::string& aTrrServer, int32_t aPort,
                                      bqIDNSListener* aListener, bqIEventTarget* aTarget,
                                      const DNSOriginAttributes& aAttributes,
                                      bqICancelable** aRequest) override;
  bqresult CancelAsyncResolveWithAttributes(const bqACString& aHost, uint16_t aType,
                                            uint32_t aFlags, const std::string& aTrrServer,
                                            bqIDNSListener* aListener, bqresult aReason,
                                            const DNSOriginAttributes& aAttributes) override;
  bqresult ResolveWithAttributes(const bqACString& aHost, uint32_t aFlags,
                                 const DNSOriginAttributes& aAttributes,
                                 bqIDNSRecord** aRecord) override;
  // A synchronous lookup without the main-thread rule.
  bqresult ResolveBlocking(const bqACString& aHost, uint32_t aFlags,
                           const DNSOriginAttributes& aAttributes, bqIDNSRecord** aRecord);
  bqresult GetDNSCacheEntries(std::vector<DNSCacheEntry>* aEntries) override;
  bqresult ClearCache(bool aIncludeTrr) override;
  bqresult GetTRRSkipReasonName(uint32_t aReason, std::string& aName) override;
  bqresult AddFailedSVCDomainName(const std::string& aOwner, const std::string& aSvcName) override;
  bqresult HasFailedSVCDomainName(const std::string& aOwner, const std::string& aSvcName,
                                  bool* aResult) override;
  bqresult ClearFailedSVCDomainNames(const std::string& aOwner) override;
  bqresult GetCurrentTrrMode(uint32_t* aMode) override;
  bqresult GetMyHostName(std::string& aName) override;
  bqresult ReloadParentalControlEnabled() override;
  bqresult SetDetectedTrrURI(const std::string& aURI) override;
  bqresult SetHeuristicDetectionResult(uint32_t aValue) override;
  bqresult GetHeuristicDetectionResult(uint32_t* aValue) override;
  bqresult GetLastConfirmationStatus(bqresult* aStatus) override;
  bqresult GetLastConfirmationSkipReason(uint32_t* aReason) override;
  bqresult GetCurrentTrrURI(std::string& aURI) override;
  bqresult GetCurrentTrrConfirmationState(uint32_t* aState) override;
  bqresult GetTrrDomain(std::string& aDomain) override;
  bqresult GetTRRDomainKey(std::string& aKey) override;
  bqresult SetHttp3FirstForServer(const std::string& aServer, bool aEnable) override;

  bqresult Init() override;
  bqresult Shutdown() override;
  bqresult GetPrefetchEnabled(bool* aEnabled) override;
  bqresult SetPrefetchEnabled(bool aEnabled) override;

  // "network:link-status-changed" ("changed") and "last-pb-context-exited" flush the cache,
  // "kelcom-shutdown" shuts the service down, "bqPref:changed" re-reads the named preference.
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;
  // "explicit/network/dns-service": the service with its resolver and its domain tables.
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool aAnonymize) override;

  // Re-reads one preference (or all of them for null); called for every change of the
  // preferences the service follows.
  void ReadPrefs(const char* aName);
  size_t SizeOfIncludingThis(MallocSizeOf aMallocSizeOf);

 private:
  DNSService() = default;
  ~DNSService();

  bool IsLocalDomain(const std::string& aHost);
  void StartTRRService();
  bqresult PreprocessHostname(bool aLocal, const std::string& aHost, std::string& aName);
  uint16_t GetAFForLookup(const std::string& aHost, uint32_t aFlags);
  bqresult ResolveInternal(const bqACString& aHost, uint32_t aFlags,
                           const DNSOriginAttributes& aAttributes, bqIDNSRecord** aRecord);

  std::atomic<uint64_t> mRefCnt{0};
  // Guards every field below.
  halvane::detail::MutexImpl mLock;
  RefPtr<bqHostResolver> mResolver;
  std::string mIPv4OnlyDomains;
  std::string mForceResolve;
  bool mForceResolveOn = false;
  std::string mMockHTTPSRRDomain;
  bool mHasMockHTTPSRRDomain = false;
  bool mNotifyResolution = false;
  std::unordered_set<std::string> mLocalDomains;
  std::unordered_map<std::string, std::vector<std::string>> mFailedSVCDomainNames;
  // Set by Init (null when none could be made or started); read without mLock afterwards.
  RefPtr<ResolverTRRService> mTRRService;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_DNSSERVICE_H_
