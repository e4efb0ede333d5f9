/*
 * Runs one host lookup over DNS-over-HTTPS as one or two TRR requests and hands the resolver
 * behind it a single combined answer. StartLookup creates and dispatches the requests, passing
 * itself as their callback target, so their results come back through CompleteLookup or
 * CompleteLookupByType. Each address answer is stored per family under mLock, and mPendingCount
 * holds the final step back until the last one is in. That step may first send one more request
 * for the other family, then merges lists or picks a status and calls mResolver. Results for a
 * different record than mRecord pass straight through.
 */
#include "vazazar/dns/TRRQuery.h"

#include "kelcom/diagnostics/Logging.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/TRRService.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sQueryLog("bqHostResolver");
#define LOG(...) HLV_LOG(sQueryLog, halvane::LogLevel::Debug, __VA_ARGS__)

}  // namespace

uint32_t TRRQuery::Release() {
  // fetch_sub returns the value before the subtraction, hence the extra minus one. The
  // acquire-release order lets the thread that deletes the object see the writes other threads
  // made before they dropped their references.
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return uint32_t(count);
}

// Returns BQ_OK once at least one request is on its way. With a pushed TRR nothing is sent, since
// that request already exists and will deliver the answer itself.
bqresult TRRQuery::StartLookup(TRR* aPushed) {
  mTrrStart = DNSNow();
  if (!mRecord->IsAddrRecord()) return StartByTypeLookup(aPushed);
  // CompleteLookup relies on NotSent to tell a family that was never asked from one that failed,
  // so both states are reset before anything is sent.
  mStateA = TRRRequestState::NotSent;
  mStateAAAA = TRRRequestState::NotSent;
  if (aPushed) return BQ_OK;
  std::vector<RefPtr<TRR>> requests;
  const uint16_t af = mRecord->af;
  // An IPv6-only record with IPv6 switched off leaves the list empty. DispatchRequests then
  // returns false and the lookup ends as BQ_ERROR_UNKNOWN_HOST.
  if ((af == NetAddr::kFamilyInet6 || af == NetAddr::kFamilyUnspec) &&
      !StaticPrefMirrors::network_dns_disableIPv6()) {
    CreateRequestForType(28, requests);
  }
  if (af == NetAddr::kFamilyUnspec || af == NetAddr::kFamilyInet) {
    CreateRequestForType(1, requests);
  }
  return DispatchRequests(requests) ? BQ_OK : BQ_ERROR_UNKNOWN_HOST;
}

void TRRQuery::CreateRequestForType(uint16_t aType, std::vector<RefPtr<TRR>>& aList) {
  LOG("TRR Resolve %s type %d\n", mRecord->host.c_str(), aType);
  RefPtr<TRR> request = new TRR(this, mRecord, aType);
  halvane::detail::MutexAutoLock lock(mLock);
  // The request is remembered, and its state set to Sent, before it is dispatched, so its slot is
  // already filled when an answer or a CancelAll arrives.
  RememberPendingRequest(request, aType);
  aList.push_back(request);
}

void TRRQuery::RememberPendingRequest(TRR* aRequest, uint16_t aType) {
  if (aType == 28) {
    mRequestAAAA = aRequest;
    mStateAAAA = TRRRequestState::Sent;
  } else if (aType == 1) {
    mRequestA = aRequest;
    mStateA = TRRRequestState::Sent;
  } else {
    LOG("TrrLookup called with bad type set: %d\n", aType);
  }
}

// Returns true if at least one request was accepted, and empties the list either way.
bool TRRQuery::DispatchRequests(std::vector<RefPtr<TRR>>& aList) {
  // The full count is set before the first dispatch. If it grew one by one, a quick first answer
  // could bring it to zero and finish the lookup while the second request was still waiting to go
  // out.
  mPendingCount = uint32_t(aList.size());
  bool any = false;
  TRRService* service = TRRService::Instance();
  for (RefPtr<TRR>& request : aList) {
    if (service && BQ_SUCCEEDED(service->DispatchRequest(request))) {
      any = true;
      continue;
    }
    // A request that was not accepted will not answer, so it leaves the count and its family goes
    // back to NotSent.
    --mPendingCount;
    halvane::detail::MutexAutoLock lock(mLock);
    if (request == mRequestA) {
      mRequestA = nullptr;
      mStateA = TRRRequestState::NotSent;
    }
    if (request == mRequestAAAA) {
      mRequestAAAA = nullptr;
      mStateAAAA = TRRRequestState::NotSent;
    }
  }
  aList.clear();
  return any;
}

bqresult TRRQuery::StartByTypeLookup(TRR* aPushed) {
  if (!mRecord || mRecord->IsAddrRecord()) return BQ_ERROR_UNEXPECTED;
  uint16_t type = mRecord->type;
  // Without a pushed request only types 16 and 65 can be looked up here. With one, another type is
  // replaced by that of the pushed request, which is used just for the log.
  if (type != 16 && type != 65) {
    if (!aPushed) return BQ_ERROR_UNKNOWN_HOST;
    type = aPushed->Type();
  }
  LOG("TRR Resolve %s type %d\n", mRecord->host.c_str(), type);
  if (aPushed) return BQ_OK;
  RefPtr<TRR> request = new TRR(this, mRecord, type);
  TRRService* service = TRRService::Instance();
  if (service && BQ_SUCCEEDED(service->DispatchRequest(request))) {
    halvane::detail::MutexAutoLock lock(mLock);
    mRequestByType = request;
    return BQ_OK;
  }
  return BQ_ERROR_UNKNOWN_HOST;
}

// The slots are not cleared here; the completion methods do that. The lock keeps the pointers from
// changing during the calls.
void TRRQuery::CancelAll(bqresult aStatus) {
  halvane::detail::MutexAutoLock lock(mLock);
  if (mRequestA) mRequestA->CancelRequest(aStatus);
  if (mRequestAAAA) mRequestAAAA->CancelRequest(aStatus);
  if (mRequestByType) mRequestByType->CancelRequest(aStatus);
}

uint32_t TRRQuery::CompleteLookupByType(HostRecord* aRecord, bqresult aStatus,
                                        const ByTypeResults& aResults, uint32_t aSkipReason,
                                        uint32_t aTtl, bool aPrivateBrowsing) {
  // A pushed answer for another record must not touch this query's slots, timing or completed
  // flag, so it goes on unchanged.
  if (aRecord != mRecord.get()) {
    LOG("TRRQuery::CompleteLookup - Pushed record. Go to resolver");
    return mResolver ? mResolver->CompleteLookupByType(aRecord, aStatus, aResults, aSkipReason,
                                                       aTtl, aPrivateBrowsing)
                     : 0;
  }
  {
    halvane::detail::MutexAutoLock lock(mLock);
    mRequestByType = nullptr;
  }
  mTrrDuration = (DNSNow() - mTrrStart);
  mCompleted = true;
  return mResolver ? mResolver->CompleteLookupByType(aRecord, aStatus, aResults, aSkipReason, aTtl,
                                                     aPrivateBrowsing)
                   : 0;
}

uint32_t TRRQuery::CompleteLookup(HostRecord* aRecord, bqresult aStatus, AddrInfo* aAddrInfo,
                                  bool aPrivateBrowsing, const std::string& aOriginSuffix,
                                  uint32_t aSkipReason, TRR* aRequest) {
  if (aRecord != mRecord.get()) {
    LOG("TRRQuery::CompleteLookup - Pushed record. Go to resolver");
    return mResolver ? mResolver->CompleteLookup(aRecord, aStatus, aAddrInfo, aPrivateBrowsing,
                                                 aOriginSuffix, aSkipReason, aRequest)
                     : 0;
  }
  LOG("TRRQuery::CompleteLookup > host: %s", mRecord->host.c_str());
  // A missing aAddrInfo counts as Native, which skips the disposition counters further down.
  const ResolverType resolverKind = aAddrInfo ? aAddrInfo->Resolver() : ResolverType::Native;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    const uint32_t trrType = aAddrInfo ? aAddrInfo->TrrType() : 0;
    const TRRRequestState state =
        BQ_SUCCEEDED(aStatus) ? TRRRequestState::Succeeded : TRRRequestState::Failed;
    if (trrType == 28) {
      mSkipReasonAAAA = aSkipReason;
      mRequestAAAA = nullptr;
      mStateAAAA = state;
      mResponseAAAA = aAddrInfo;
      mStatusAAAA = aStatus;
      LOG("AAAA query status: 0x%x", uint32_t(aStatus));
    } else if (trrType == 1) {
      mSkipReasonA = aSkipReason;
      mRequestA = nullptr;
      mStateA = state;
      mResponseA = aAddrInfo;
      mStatusA = aStatus;
      LOG("A query status: 0x%x", uint32_t(aStatus));
    }
    if (BQ_SUCCEEDED(aStatus)) {
      // Only the first success sets the duration: a later success of the other family leaves it
      // alone, and a lookup where both fail does not set it here.
      if (mSuccessCount++ == 0) mTrrDuration = DNSNow() - mTrrStart;
    }
  }
  // With two requests out, the first answer takes the count from 2 to 1 and stops here; the second
  // takes it to 0 and goes on. The outer test keeps a count that is already zero from being
  // decremented.
  if (mPendingCount.load() != 0) {
    if (--mPendingCount != 0) {
      LOG("CompleteLookup: waiting for all responses!\n");
      return 0;
    }
  }

  RefPtr<AddrInfo> responseA, responseAAAA;
  TRRRequestState stateA, stateAAAA;
  bqresult statusA, statusAAAA;
  uint8_t successCount;
  {
    // The decision below works on one set of values copied under the lock, so the lock need not be
    // held while calling the resolver or dispatching again.
    halvane::detail::MutexAutoLock lock(mLock);
    responseA = mResponseA;
    responseAAAA = mResponseAAAA;
    stateA = mStateA;
    stateAAAA = mStateAAAA;
    statusA = mStatusA;
    statusAAAA = mStatusAAAA;
    successCount = mSuccessCount;
  }

  RefPtr<AddrInfo> result;
  bqresult status = aStatus;
  const uint16_t af = mRecord->af;
  if (af != NetAddr::kFamilyUnspec) {
    // For a single-family record, a failure that is not definitive leads to a question for the
    // other family, to learn whether the name exists at all. Example: an IPv4 record whose A
    // request fails has stateAAAA NotSent, so type 28 goes out and 0 is returned. When that answer
    // comes, neither state is NotSent, so there is no third request.
    if (BQ_FAILED(aStatus) && aStatus != BQ_ERROR_DEFINITIVE_UNKNOWN_HOST &&
        (stateA == TRRRequestState::NotSent || stateAAAA == TRRRequestState::NotSent)) {
      std::vector<RefPtr<TRR>> requests;
      const bool aaaaFailed = aAddrInfo && aAddrInfo->TrrType() == 28;
      if (aaaaFailed) {
        LOG("AAAA lookup failed. Checking if A record exists");
        CreateRequestForType(1, requests);
        if (DispatchRequests(requests)) {
          LOG("Sent A request");
          return 0;
        }
      } else {
        LOG("A lookup failed. Checking if AAAA record exists");
        CreateRequestForType(28, requests);
        if (DispatchRequests(requests)) {
          LOG("Sent AAAA request");
          return 0;
        }
      }
      // Nothing went out: the family that was asked decides.
      stateA = mStateA;
      stateAAAA = mStateAAAA;
    }
    LOG("TRRQuery::CompleteLookup other request succeeded");
    if (af == NetAddr::kFamilyInet6) {
      result = responseAAAA;
      status = statusAAAA;
      // The other family only serves as evidence: if it succeeded, the name exists but has no
      // usable address of the wanted kind, so the failure becomes definitive. Its addresses are
      // not returned.
      if (BQ_FAILED(status) &&
          (statusA == BQ_ERROR_DEFINITIVE_UNKNOWN_HOST || stateA == TRRRequestState::Succeeded)) {
        status = BQ_ERROR_DEFINITIVE_UNKNOWN_HOST;
        LOG("status set to BQ_ERROR_DEFINITIVE_UNKNOWN_HOST");
      }
    } else if (af == NetAddr::kFamilyInet) {
      result = responseA;
      status = statusA;
      if (BQ_FAILED(status) && (statusAAAA == BQ_ERROR_DEFINITIVE_UNKNOWN_HOST ||
                                stateAAAA == TRRRequestState::Succeeded)) {
        status = BQ_ERROR_DEFINITIVE_UNKNOWN_HOST;
        LOG("status set to BQ_ERROR_DEFINITIVE_UNKNOWN_HOST");
      }
    } else {
      return 0;
    }
  } else {
    // One successful family is enough: A alone if AAAA failed, AAAA alone if A failed, both merged
    // if both succeeded.
    if (stateA == TRRRequestState::Succeeded) {
      LOG("Have A response");
      result = responseA;
      status = statusA;
      if (stateAAAA == TRRRequestState::Succeeded) {
        LOG("Merging A and AAAA responses");
        result = MergeAddressLists(responseA, responseAAAA);
      }
    } else {
      result = responseAAAA;
      status = statusAAAA;
    }
    // If both failed, a definitive answer from either family outranks a vaguer error from the
    // other.
    if (BQ_FAILED(status) && (statusA == BQ_ERROR_DEFINITIVE_UNKNOWN_HOST ||
                              statusAAAA == BQ_ERROR_DEFINITIVE_UNKNOWN_HOST)) {
      status = BQ_ERROR_DEFINITIVE_UNKNOWN_HOST;
    }
  }
  (void)successCount;  // NAT64 mapping waits for the network connectivity service

  if (resolverKind == ResolverType::TRR) {
    const std::string label = TRRService::ProviderLabel();
    const DNSHooks& hooks = GetDNSHooks();
    // A family that was never asked is neither Succeeded nor Failed and adds nothing to the
    // counters.
    if (stateA == TRRRequestState::Succeeded || stateA == TRRRequestState::Failed) {
      hooks.accumulate("dns.lookupDisposition", label.c_str(),
                       stateA == TRRRequestState::Succeeded ? "trrAOK" : "trrAFail", 1);
    }
    if (stateAAAA == TRRRequestState::Succeeded || stateAAAA == TRRRequestState::Failed) {
      hooks.accumulate("dns.lookupDisposition", label.c_str(),
                       stateAAAA == TRRRequestState::Succeeded ? "trrAAAAOK" : "trrAAAAFail", 1);
    }
  }
  {
    halvane::detail::MutexAutoLock lock(mLock);
    // The answer now lives on in result, so the query gives up its own references.
    mResponseA = nullptr;
    mResponseAAAA = nullptr;
  }
  mCompleted = true;
  return mResolver ? mResolver->CompleteLookup(aRecord, status, result, aPrivateBrowsing,
                                               aOriginSuffix, aSkipReason, aRequest)
                   : 0;
}

// The AAAA list goes first when it starts with an IPv6 address: A giving a1, a2 and AAAA giving b1
// yields b1, a1, a2. aA must not be null, because the merged list is built through it; aAAAA may
// be.
RefPtr<AddrInfo> TRRQuery::MergeAddressLists(AddrInfo* aA, AddrInfo* aAAAA) {
  std::vector<NetAddr> merged;
  const bool ipv6First = aAAAA && !aAAAA->Addresses().empty() &&
                         aAAAA->Addresses()[0].raw.family == NetAddr::kFamilyInet6;
  auto append = [&](AddrInfo* aInfo) {
    if (aInfo) merged.insert(merged.end(), aInfo->Addresses().begin(), aInfo->Addresses().end());
  };
  if (ipv6First) {
    append(aAAAA);
    append(aA);
  } else {
    append(aA);
    append(aAAAA);
  }
  return aA->WithAddresses(std::move(merged));
}

// TRR requests hold this query as their resolver, so what they ask of it is forwarded to the real
// one. Without a resolver this fails with BQ_ERROR_FAILURE.
bqresult TRRQuery::FindOrCreateHostRecord(const std::string& aHost, const std::string& aTrrServer,
                                          uint16_t aType, uint32_t aFlags, uint16_t aAf,
                                          bool aPrivateBrowsing, const std::string& aOriginSuffix,
                                          RefPtr<HostRecord>* aRecord) {
  if (!mResolver) return BQ_ERROR_FAILURE;
  return mResolver->FindOrCreateHostRecord(aHost, aTrrServer, aType, aFlags, aAf, aPrivateBrowsing,
                                           aOriginSuffix, aRecord);
}

bqresult TRRQuery::TrrLookupWithLock(HostRecord* aRecord, TRR* aPushed) {
  if (!mResolver) return BQ_ERROR_FAILURE;
  return mResolver->TrrLookupWithLock(aRecord, aPushed);
}

void TRRQuery::DetachFromQueues(HostRecord* aRecord) {
  if (mResolver) mResolver->DetachFromQueues(aRecord);
}

}  // namespace halvane::net
