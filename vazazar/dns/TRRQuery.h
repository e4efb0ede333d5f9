// TRRQuery: the DNS-over-HTTPS side of one lookup of one host record. For an address record it
// sends AAAA, A or both (one TRR each), merges the answers, falls back to the other family when
// only one was asked and it failed, and calls the resolver once; a TXT or HTTPS record's single
// request is passed through. Answers arrive on the TRR task thread; CancelAll may come from any
// thread.
#ifndef VAZAZAR_DNS_TRRQUERY_H_
#define VAZAZAR_DNS_TRRQUERY_H_

#include <stdint.h>

#include <atomic>
#include <vector>

#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"
#include "vazazar/dns/HostResolverCallbacks.h"
#include "vazazar/dns/TRR.h"

namespace halvane::net {

enum class TRRRequestState : uint32_t { NotSent = 0, Sent = 1, Succeeded = 2, Failed = 3 };

class TRRQuery final : public TRRQueryBase {
 public:
  TRRQuery(HostResolverCallbacks* aResolver, HostRecord* aRecord)
      : mResolver(aResolver), mRecord(aRecord) {}

  uint32_t AddRef() override {
    return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  uint32_t Release() override;

  bqresult StartLookup(TRR* aPushed);
  void CancelAll(bqresult aStatus) override;
  int64_t Duration() const override { return mTrrDuration.load(); }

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

  // The AAAA addresses first when the AAAA answer leads with an IPv6 address; the result
  // copies the A answer's names, TTL and timings.
  static RefPtr<AddrInfo> MergeAddressLists(AddrInfo* aA, AddrInfo* aAAAA);

  bool Completed() const { return mCompleted.load(); }
  uint32_t SkipReasonA() const { return mSkipReasonA; }
  uint32_t SkipReasonAAAA() const { return mSkipReasonAAAA; }

 private:
  ~TRRQuery() override = default;

  bqresult StartByTypeLookup(TRR* aPushed);
  void CreateRequestForType(uint16_t aType, std::vector<RefPtr<TRR>>& aList);
  void RememberPendingRequest(TRR* aRequest, uint16_t aType);
  bool DispatchRequests(std::vector<RefPtr<TRR>>& aList);

  std::atomic<uint64_t> mRefCnt{0};
  std::atomic<TRRRequestState> mStateA{TRRRequestState::NotSent};
  std::atomic<TRRRequestState> mStateAAAA{TRRRequestState::NotSent};
  uint32_t mSkipReasonA = TRR_UNSET;
  uint32_t mSkipReasonAAAA = TRR_UNSET;
  RefPtr<HostResolverCallbacks> mResolver;
  RefPtr<HostRecord> mRecord;
  halvane::detail::MutexImpl mLock;
  RefPtr<TRR> mRequestA, mRequestAAAA, mRequestByType;
  std::atomic<uint32_t> mPendingCount{0};
  uint8_t mSuccessCount = 0;
  std::atomic<bool> mCompleted{false};
  std::atomic<int64_t> mTrrDuration{0};
  TimeStamp mTrrStart;
  RefPtr<AddrInfo> mResponseA, mResponseAAAA;
  bqresult mStatusA = BQ_OK;
  bqresult mStatusAAAA = BQ_OK;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_TRRQUERY_H_
