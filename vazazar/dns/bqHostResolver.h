// bqHostResolver: the cache-and-dispatch engine behind the DNS service. ResolveHost answers at
// once from the cache, an IP literal or the loopback record, or attaches the caller to a record
// whose lookup runs on the "DNS Resolver" pool; completion caches the result and calls every
// waiting callback once, after the resolver's locks are released, on the completing thread.
// Lock order: mDBLock (write), then mQueueLock, then the TRR service's lock or a record's own
// lock. Callable from any thread. With a TRR service (ResolverTRRService) a lookup may go to DNS
// over HTTPS first, only, or not at all, by the request's mode, the service's mode, exclusions
// and the confirmation state; a failed DNS-over-HTTPS attempt may be retried or fall back to the
// native road. Without one every lookup takes the native road.
#ifndef VAZAZAR_DNS_BQHOSTRESOLVER_H_
#define VAZAZAR_DNS_BQHOSTRESOLVER_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/tasks/bqThreadPool.h"
#include "kelcom/threads/RecursiveMutex.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/dns/GetAddrInfo.h"
#include "vazazar/dns/HostRecord.h"
#include "vazazar/dns/HostResolverCallbacks.h"

class bqIDNSListener;

namespace halvane::net {

enum class LookupStatus { LookupDone = 0, LookupAgain = 1 };

// One row of the cache listing.
struct DNSCacheEntry {
  std::string hostname;
  std::vector<std::string> hostaddr;
  uint16_t family = 0;
  int64_t expiration = 0;
  std::string originAttributesSuffix;
  std::string flags;
  uint16_t resolveType = 0;
  bool TRR = false;
};

// The operating-system lookup the resolver's tasks call; tests put a slower or scripted one in.
using NativeLookupFunction = bqresult (*)(const std::string& aHost, uint16_t aFamily,
                                          uint32_t aFlags, RefPtr<AddrInfo>* aResult,
                                          WantTTL aGetTtl);
void SetNativeLookupForTesting(NativeLookupFunction aFunction);

class bqHostResolver final : public HostResolverCallbacks {
 public:
  static bqresult Create(RefPtr<bqHostResolver>* aResult);
  // Whether the operating system answers HTTPS-record queries (decided by the first resolver).
  static bool NativeHTTPSSupported();

  uint32_t AddRef() override {
    return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  uint32_t Release() override;

  bqresult ResolveHost(const std::string& aHost, const std::string& aTrrServer, int32_t aPort,
                       uint16_t aType, const std::string& aOriginSuffix, bool aPrivateBrowsing,
                       uint32_t aFlags, uint16_t aAf, HostLookupCallback* aCallback);
  void DetachCallback(const std::string& aHost, const std::string& aTrrServer, uint16_t aType,
                      const std::string& aOriginSuffix, bool aPrivateBrowsing, uint32_t aFlags,
                      uint16_t aAf, HostLookupCallback* aCallback, bqresult aStatus);
  void CancelAsyncRequest(const std::string& aHost, const std::string& aTrrServer, uint16_t aType,
                          const std::string& aOriginSuffix, bool aPrivateBrowsing, uint32_t aFlags,
                          uint16_t aAf, bqIDNSListener* aListener, bqresult aStatus);
  void FlushCache(bool aIncludeTrr, bool aIncludeEvictionQueue);
  void Shutdown();
  size_t SizeOfIncludingThis(MallocSizeOf aMallocSizeOf);
  void GetDNSCacheEntries(std::vector<DNSCacheEntry>* aEntries);

  // Completion, called without locks by the lookup tasks and the DNS-over-HTTPS queries;
  // aChannelStatus is what a DNS-over-HTTPS request's channel saw.
  LookupStatus CompleteLookup(HostRecord* aRecord, bqresult aStatus, AddrInfo* aNewRRSet,
                              uint32_t aSkipReason, bqresult aChannelStatus = BQ_OK);
  LookupStatus CompleteLookupByType(HostRecord* aRecord, bqresult aStatus,
                                    const ByTypeResults& aResults, uint32_t aSkipReason,
                                    uint32_t aTtl);

  // The record of a key, made when absent, for a DNS-over-HTTPS query to resolve; fails with
  // BQ_ERROR_FAILURE for an IP-literal record or one that is already resolving.
  bqresult FindOrCreateHostRecord(const HostRecordKey& aKey, RefPtr<HostRecord>* aRecord);

  // HostResolverCallbacks: what DNS-over-HTTPS queries and requests report and ask for.
  uint32_t CompleteLookup(HostRecord* aRecord, bqresult aStatus, AddrInfo* aAddrInfo,
                          bool aPrivateBrowsing, const std::string& aOriginSuffix,
                          uint32_t aSkipReason, TRR* aRequest) override;
  uint32_t CompleteLookupByType(HostRecord* aRecord, bqresult aStatus,
                                const ByTypeResults& aResults, uint32_t aSkipReason, uint32_t aTtl,
                                bool aPrivateBrowsing) override;
  bqresult FindOrCreateHostRecord(const std::string& aHost, const std::string& aTrrServer,
                                  uint16_t aType, uint32_t aFlags, uint16_t aAf,
                                  bool aPrivateBrowsing, const std::string& aOriginSuffix,
                                  RefPtr<HostRecord>* aRecord) override;
  bqresult TrrLookupWithLock(HostRecord* aRecord, TRR* aPushed) override;
  void DetachFromQueues(HostRecord* aRecord) override;

  // For tests: the pending count, and the record of a key if it is cached.
  uint32_t PendingCountForTesting();
  RefPtr<HostRecord> FindRecordForTesting(const HostRecordKey& aKey);

 private:
  friend class LookupTask;
  bqHostResolver();
  ~bqHostResolver() override;
  bqresult Init();

  using Callbacks = std::vector<RefPtr<HostLookupCallback>>;

  // The steps below run with mDBLock (write) and mQueueLock held.
  bqresult NameLookup(HostRecord* aRecord);
  void DecideEffectiveTRRMode(HostRecord* aRecord);
  bool TRRUsableForRecord(HostRecord* aRecord);
  bqresult TrrLookup(HostRecord* aRecord, TRR* aPushed);
  bqresult NativeLookup(HostRecord* aRecord);
  bool MaybeRetryTRRLookup(HostRecord* aRecord, bqresult aFirstStatus, uint32_t aFirstSkipReason,
                           bqresult aChannelStatus);
  bool RetryTrrLookup(HostRecord* aRecord);
  // The key flags of a request: a host kept away from DNS over HTTPS is keyed with
  // RESOLVE_DISABLE_TRR and RESOLVE_DISABLE_NATIVE_HTTPS_QUERY added (*aExcluded true).
  static uint32_t KeyFlags(const std::string& aHost, uint32_t aFlags, bool* aExcluded);
  void DispatchLookupTask();
  RefPtr<HostRecord> TakeNextPending();
  RefPtr<HostRecord> AnswerFromCache(HostRecord* aRecord, TimeStamp aNow, bqresult* aStatus);
  void RefreshIfStale(HostRecord* aRecord, TimeStamp aNow);
  RefPtr<HostRecord> AnswerFromUnspecRecord(HostRecord* aRecord, uint32_t aFlags,
                                            bqresult* aStatus);
  RefPtr<HostRecord> MakeLoopbackRecord(const HostRecordKey& aKey, bqresult* aStatus);
  RefPtr<HostRecord> InitMockHTTPSRecord(const HostRecordKey& aKey);
  static RefPtr<HostRecord> CreateRecordForKey(const HostRecordKey& aKey);
  void AppendCallback(HostRecord* aRecord, HostLookupCallback* aCallback);
  void UnlinkCallback(HostLookupCallback* aCallback);
  LookupStatus CompleteLookupLocked(HostRecord* aRecord, bqresult& aStatus, AddrInfo* aNewRRSet,
                                    uint32_t aSkipReason, bqresult aChannelStatus,
                                    Callbacks& aCallbacks);
  LookupStatus CompleteLookupByTypeLocked(HostRecord* aRecord, bqresult& aStatus,
                                          const ByTypeResults& aResults, uint32_t aSkipReason,
                                          uint32_t aTtl, Callbacks& aCallbacks);
  void CacheLookupResult(HostAddrRecord* aRecord, TimeStamp aNow);
  void FinishRecordLocked(HostRecord* aRecord);
  void RunLookupTask();

  std::atomic<uint64_t> mRefCnt{0};
  halvane::RWLock mDBLock{"bqHostResolver.mDBLock"};  // guards mRecordDB
  halvane::detail::MutexImpl mQueueLock;  // guards mQueues, mAnyPriorityTasks, record lookups
  HostLookupQueues mQueues;
  RecordTable mRecordDB;
  TimeStamp mCreationTime;
  RefPtr<halvane::bqThreadPool> mResolverThreads;
  std::atomic<uint32_t> mShutdownFlag{1};
  uint32_t mAnyPriorityTasks = 0;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_BQHOSTRESOLVER_H_
