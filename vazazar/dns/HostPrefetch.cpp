/*
 * Starts DNS lookups for one URI's host ahead of a connection and passes the answer on. The
 * service set by Initialize must be in place first; until then, and after Shutdown, lookups return
 * BQ_ERROR_NOT_AVAILABLE. Address lookups register the prefetch itself as listener, so their
 * answers come back through OnLookupComplete to a weakly held listener. HTTPS lookups use a
 * separate small listener object that wraps the caller's function.
 */
#include "vazazar/dns/HostPrefetch.h"

#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::net {

namespace {

// The DNS service every prefetch uses; set and cleared on the main thread.
bqCOMPtr<bqIDNSService> sDNSService;

// Hands an HTTPS lookup's answer to the callback of FetchHTTPSSVC.
class HTTPSRRListener final : public bqIDNSListener {
 public:
  explicit HTTPSRRListener(bqHostPrefetch::HTTPSRecordCallback aCallback)
      : mCallback(std::move(aCallback)) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIDNSListener::kIID)) {
      AddRef();
      *aResult = static_cast<bqIDNSListener*>(this);
      return BQ_OK;
    }
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override {
    return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  // The count is kept in a local because the object, and mRefCnt with it, may be gone after the
  // delete.
  uint32_t Release() override {
    const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) delete this;
    return uint32_t(count);
  }
  // The callback runs for failed lookups too, with null. The record it gets is borrowed: https
  // drops its reference on return, so a callback that needs the record longer must take its own.
  bqresult OnLookupComplete(bqICancelable*, bqIDNSRecord* aRecord, bqresult aStatus) override {
    RefPtr<bqIDNSHTTPSSVCRecord> https;
    if (BQ_SUCCEEDED(aStatus) && aRecord) {
      // A record without the HTTPS face leaves the callback's record null.
      (void)aRecord->QueryInterface(bqIDNSHTTPSSVCRecord::kIID,
                                    reinterpret_cast<void**>(getter_AddRefs(https)));
    }
    mCallback(https.get());
    return BQ_OK;
  }

 private:
  ~HTTPSRRListener() = default;
  std::atomic<uint64_t> mRefCnt{0};
  bqHostPrefetch::HTTPSRecordCallback mCallback;
};

}  // namespace

void bqHostPrefetch::Initialize(bqIDNSService* aService) { sDNSService = aService; }
void bqHostPrefetch::Shutdown() { sDNSService = nullptr; }

bqHostPrefetch::bqHostPrefetch(bqIURI* aURI, const DNSOriginAttributes& aAttributes,
                               uint32_t aTRRMode, bqIDNSListener* aListener, bool aStoreTiming)
    : bqHostPrefetch(aURI, aAttributes, aTRRMode) {
  // Set in the body because a delegating constructor cannot also initialize members.
  mStoreTiming = aStoreTiming;
  // A listener without weak references is not told (the prefetch never keeps it alive).
  if (aListener) mListener = GetWeakReferenceViaQuery(aListener);
}

bqHostPrefetch::bqHostPrefetch(bqIURI* aURI, const DNSOriginAttributes& aAttributes,
                               uint32_t aTRRMode)
    : mOriginAttributes(aAttributes), mTRRMode(aTRRMode) {
  // A null URI leaves mHostname empty and mPort at -1, and Prefetch then refuses to run.
  if (!aURI) return;
  bqCString host;
  if (BQ_SUCCEEDED(aURI->GetAsciiHost(host))) mHostname.assign(host.get(), host.Length());
  if (BQ_FAILED(aURI->GetPort(&mPort))) mPort = -1;
}

bqresult bqHostPrefetch::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIDNSListener::kIID)) {
    AddRef();
    *aResult = static_cast<bqIDNSListener*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t bqHostPrefetch::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t bqHostPrefetch::Release() {
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // Raises the count back to 1 so that a balanced AddRef and Release during destruction cannot
    // reach zero again and delete twice. The local count still makes the caller see 0.
    mRefCnt.store(1, std::memory_order_relaxed);
    delete this;
  }
  return uint32_t(count);
}

bqresult bqHostPrefetch::Prefetch(uint32_t aFlags) {
  if (mHostname.empty() || !sDNSService) return BQ_ERROR_NOT_AVAILABLE;
  // Set once, so a second lookup, such as the IPv6 half of PrefetchByFamily, keeps the first start
  // time.
  if (mStoreTiming && mStartTimestamp.IsNull()) mStartTimestamp = TimeStamp::Now();
  RefPtr<bqICancelable> request;  // not kept: a prefetch is never cancelled
  bqCOMPtr<bqIEventTarget> target = GetCurrentThreadIfRegistered();
  // The mode sits in the flag word from bit 11 up: mode 3 adds 0x1800.
  return sDNSService->AsyncResolveWithAttributes(bqCString(mHostname.c_str()), RESOLVE_TYPE_DEFAULT,
                                                 aFlags | (mTRRMode << 11) | RESOLVE_SPECULATE, "",
                                                 -1, this, target, mOriginAttributes,
                                                 getter_AddRefs(request));
}

bqresult bqHostPrefetch::PrefetchByFamily(uint32_t aFlags, bool aSkipIPv4, bool aSkipIPv6) {
  // Each family is asked for by disabling the other one. Both lookups report to this same object,
  // so whichever answers first is the one passed on.
  if (!aSkipIPv4) BQ_TRY(Prefetch(aFlags | RESOLVE_DISABLE_IPV6));
  if (!aSkipIPv6) return Prefetch(aFlags | RESOLVE_DISABLE_IPV4);
  return BQ_OK;
}

bqresult bqHostPrefetch::FetchHTTPSSVC(bool aRefresh, bool aSpeculative,
                                       HTTPSRecordCallback aCallback) {
  if (!sDNSService) return BQ_ERROR_NOT_AVAILABLE;
  uint32_t flags = mTRRMode << 11;
  if (aRefresh) flags |= RESOLVE_BYPASS_CACHE;
  if (aSpeculative) flags |= RESOLVE_SPECULATE;
  // The listener starts with a count of zero; this RefPtr holds it until the call returns.
  RefPtr<bqIDNSListener> listener = new HTTPSRRListener(std::move(aCallback));
  RefPtr<bqICancelable> request;  // not kept, as for address prefetches
  bqCOMPtr<bqIEventTarget> target = GetCurrentThreadIfRegistered();
  return sDNSService->AsyncResolveWithAttributes(
      bqCString(mHostname.c_str()), RESOLVE_TYPE_HTTPSSVC, flags, "", mPort, listener, target,
      mOriginAttributes, getter_AddRefs(request));
}

bqresult bqHostPrefetch::OnLookupComplete(bqICancelable* aRequest, bqIDNSRecord* aRecord,
                                          bqresult aStatus) {
  // The atomic exchange lets one answer through even if two arrive together, and keeps a later one
  // from overwriting mEndTimestamp.
  if (mLookupDone.exchange(true)) return BQ_OK;  // only the first answer is reported
  if (mStoreTiming) mEndTimestamp = TimeStamp::Now();
  if (mListener) {
    bqCOMPtr<bqIDNSListener> listener;
    // The weak reference yields a listener only while that object still lives; otherwise the
    // answer is dropped and BQ_OK returned.
    if (BQ_SUCCEEDED(mListener->QueryReferent(
            bqIDNSListener::kIID, reinterpret_cast<void**>(getter_AddRefs(listener)))) &&
        listener) {
      return listener->OnLookupComplete(aRequest, aRecord, aStatus);
    }
  }
  return BQ_OK;
}

}  // namespace halvane::net
