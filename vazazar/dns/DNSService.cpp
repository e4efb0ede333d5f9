/*
 * Turns host lookups into requests to bqHostResolver and its answers into records that callers can
 * read. A lookup takes the resolver and the local-domain verdict under mLock, rewrites the host
 * name, settles flags and address family, and calls ResolveHost with the lock released. The answer
 * returns through AsyncLookupRequest to a listener, by way of a proxy if it belongs on another
 * thread, or through SyncLookupRequest to a blocked caller. Init has to come first: without a
 * resolver, before Init or after Shutdown, lookups are refused. The address view walks a record
 * that the resolver can update meanwhile, so it works under that record's addrInfoLock.
 */
#include "vazazar/dns/DNSService.h"

#include "intl/idna/DomainNames.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/SyncRunnable.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/TRRSkippedReason.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sDNSLog("bqHostResolver");
#define LOG(...) HLV_LOG(sDNSLog, halvane::LogLevel::Debug, __VA_ARGS__)

// Copies by length and not up to a terminator, so a NUL byte inside the text stays in the result.
std::string ToStd(const bqACString& aText) { return std::string(aText.get(), aText.Length()); }

// Folds the 26 ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), while digits,
// dots and bytes from 0x80 up come back unchanged.
char AsciiLower(char aChar) { return (aChar >= 'A' && aChar <= 'Z') ? char(aChar + 32) : aChar; }

// Both pointers must have aLength readable bytes, since no terminator is looked for. That lets
// callers compare the tail of a host or one entry in the middle of a list.
bool EqualsIgnoreCase(const char* aA, const char* aB, size_t aLength) {
  for (size_t i = 0; i < aLength; ++i) {
    if (AsciiLower(aA[i]) != AsciiLower(aB[i])) return false;
  }
  return true;
}

}  // namespace

// The body of Release for the objects of this file; the count is kept at 1 while the
// destructor runs so that a reference taken and dropped there does not delete twice.
#define DNS_RELEASE_BODY()                                                    \
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1; \
  if (count == 0) {                                                           \
    mRefCnt.store(1, std::memory_order_relaxed);                              \
    delete this;                                                              \
  }                                                                           \
  return uint32_t(count)

// Runs a proxy's delivery on its target.

class ProxyDelivery final : public halvane::PriorityRunnableBase {
 public:
  // The references taken here keep the proxy, request and record alive until the event has run,
  // because the thread that dispatched it does not wait.
  ProxyDelivery(DNSListenerProxy* aProxy, bqICancelable* aRequest, bqIDNSRecord* aRecord,
                bqresult aStatus, uint32_t aPriority)
      : halvane::PriorityRunnableBase(aPriority),
        mProxy(aProxy),
        mRequest(aRequest),
        mRecord(aRecord),
        mStatus(aStatus) {}
  bqresult Run() override {
    // Moving the listener out makes the delivery one-time: a second one finds null and returns. It
    // also means that this reference is dropped at the end of Run, on the target thread, and not
    // wherever the proxy happens to die.
    RefPtr<bqIDNSListener> listener = std::move(mProxy->mListener);
    if (!listener) return BQ_OK;
    return listener->OnLookupComplete(mRequest, mRecord, mStatus);
  }

 private:
  RefPtr<DNSListenerProxy> mProxy;
  RefPtr<bqICancelable> mRequest;
  RefPtr<bqIDNSRecord> mRecord;
  bqresult mStatus;
};

// ---- DNSListenerProxy ------------------------------------------------------------------------

DNSListenerProxy::DNSListenerProxy(bqIDNSListener* aListener, bqIEventTarget* aTarget)
    : mListener(aListener),
      mTarget(aTarget),
      mListenerAddress(reinterpret_cast<uintptr_t>(aListener)) {}

DNSListenerProxy::~DNSListenerProxy() {
  // Run empties mListener, so it is still set here only if no delivery ran, for instance when the
  // lookup was dropped without an answer. The last reference to the proxy may go on any thread,
  // hence the release by way of the target.
  if (mListener) {
    // Without a target thread left the listener dies here.
    (void)ReleaseOnTargetThread("DNSListenerProxy::mListener", mTarget, std::move(mListener));
  }
}

bqresult DNSListenerProxy::QueryInterface(const bqIID& aIID, void** aResult) {
  // The proxy's own id yields the DNSListenerProxy pointer itself.
  // AsyncLookupRequest::MatchesListener relies on this to tell a proxy from a plain listener and
  // to reach ListenerAddress.
  if (aIID.Equals(bqIDNSListener::kIID) || aIID.Equals(DNSListenerProxy::kIID)) {
    AddRef();
    *aResult = aIID.Equals(DNSListenerProxy::kIID) ? static_cast<void*>(this)
                                                   : static_cast<bqIDNSListener*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t DNSListenerProxy::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}
uint32_t DNSListenerProxy::Release() { DNS_RELEASE_BODY(); }

bqresult DNSListenerProxy::OnLookupComplete(bqICancelable* aRequest, bqIDNSRecord* aRecord,
                                            bqresult aStatus) {
  // The raised priority needs both the preference and a target that supports priorities; in the
  // other cases the event goes out as a normal one.
  const bool prioritise = StaticPrefMirrors::network_dns_high_priority_dispatch() &&
                          (mTarget->GetFeatures() & bqIEventTarget::SUPPORTS_PRIORITIZATION);
  RefPtr<bqIRunnable> delivery = new ProxyDelivery(
      this, aRequest, aRecord, aStatus,
      prioritise ? bqIRunnablePriority::PRIORITY_MEDIUMHIGH : bqIRunnablePriority::PRIORITY_NORMAL);
  // The result tells only whether the event was queued. What the listener answers is returned by
  // Run on the target thread and does not come back here.
  return mTarget->Dispatch(std::move(delivery),
                           bqIEventTarget::DISPATCH_NORMAL | bqIEventTarget::DISPATCH_FALLIBLE);
}

// ---- AddrRecordView --------------------------------------------------------------------------

bqresult AddrRecordView::QueryInterface(const bqIID& aIID, void** aResult) {
  // Each accepted id gets the same bqIDNSAddrRecord pointer, with a reference added that the
  // caller has to release.
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIDNSRecord::kIID) ||
      aIID.Equals(bqIDNSAddrRecord::kIID)) {
    AddRef();
    *aResult = static_cast<bqIDNSAddrRecord*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}
uint32_t AddrRecordView::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}
uint32_t AddrRecordView::Release() { DNS_RELEASE_BODY(); }

bqresult AddrRecordView::GetCanonicalName(std::string& aName) {
  // The canonical name is given only if the record was looked up with RESOLVE_CANONICAL_NAME. An
  // empty canonical name falls back to the hostname of the address set, and a record without a
  // set, such as a literal address, answers with its own host.
  if (!(mRecord->mFlags & RESOLVE_CANONICAL_NAME)) return BQ_ERROR_NOT_AVAILABLE;
  halvane::detail::MutexAutoLock lock(mRecord->addrInfoLock);
  if (mRecord->addrInfo) {
    aName = mRecord->addrInfo->CanonicalHostname().empty() ? mRecord->addrInfo->Hostname()
                                                           : mRecord->addrInfo->CanonicalHostname();
  } else {
    aName = mRecord->host;
  }
  return BQ_OK;
}

// Hands out one address per call, skipping blocklisted ones. With addresses A, B, C and B
// blocklisted, the position goes from -1 to 0 (A), then over 1 to 2 (C), then to 3, which ends the
// walk with BQ_ERROR_NOT_AVAILABLE. After that each call fails until Rewind.
bqresult AddrRecordView::GetNextAddr(uint16_t aPort, NetAddr* aAddr) {
  if (mDone) return BQ_ERROR_NOT_AVAILABLE;
  bool valid = false;
  bool hadInfo = false;
  {
    halvane::detail::MutexAutoLock lock(mRecord->addrInfoLock);
    if (mRecord->addrInfo) {
      hadInfo = true;
      // A different generation means that the position belongs to another address set than the
      // record holds now, so the walk starts over on the current one. The view keeps its own
      // reference to that set, which keeps index and list matched.
      if (mIterGeneration != mRecord->addrInfoGeneration) {
        mIterPosition = -1;
        mIterGeneration = mRecord->addrInfoGeneration;
        mIterAddrInfo = mRecord->addrInfo;
      }
      const std::vector<NetAddr>& addrs = mIterAddrInfo->Addresses();
      const int64_t size = int64_t(addrs.size());
      // Has to be computed before the loop moves the position. It separates a walk that found
      // nothing usable from its very start, which may clear the blocklist, from one that has
      // already handed out addresses and must end.
      const bool startedFresh = mIterPosition < 0 || mIterPosition >= size;
      do {
        mIterPosition = mIterPosition < 0 ? 0 : mIterPosition + 1;
      } while (mIterPosition < size && mRecord->IsAddressBlocklisted(addrs[mIterPosition]));
      // If A, B and C are all blocklisted, a fresh walk runs to position 3, clears the list and
      // returns A. A walk that began at 0 and reaches 3 does not come in here; otherwise it would
      // go round forever. An empty set still fails, as position 0 is not below size 0.
      if (mIterPosition >= size && startedFresh) {
        // Every address is on the list: start over with an empty one.
        mRecord->ResetUnusableList();
        mIterPosition = 0;
      }
      if (mIterPosition < size) {
        *aAddr = addrs[mIterPosition];
        valid = true;
      }
    }
  }
  if (hadInfo && !valid) {
    // mDone makes the end stick, and the view gives up its reference to the address set. With the
    // position back at -1, ReportUnusable has no address left to mark.
    mDone = true;
    mIterPosition = -1;
    mIterAddrInfo = nullptr;
    mIterGeneration = -1;
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // A record without an address set can still carry one literal address. It is handed out once, so
  // mDone is set straight away and the next call reports the end.
  if (!hadInfo) {
    halvane::detail::MutexAutoLock lock(mRecord->addrInfoLock);
    if (!mRecord->hasLiteralAddr) return BQ_ERROR_NOT_AVAILABLE;
    *aAddr = mRecord->literalAddr;
    mDone = true;
  }
  // The port goes into the caller's copy; the addresses stored in the record are shared by other
  // views and stay as they are.
  aAddr->SetPortHostOrder(aPort);
  return BQ_OK;
}

// Appends to aAddrs without clearing it, with each port set to 0, and leaves the position of the
// walk alone. If every address is blocklisted it returns BQ_OK and adds nothing, unlike
// GetNextAddr, which then resets the list. It fails once the walk has ended.
bqresult AddrRecordView::GetAddresses(std::vector<NetAddr>* aAddrs) {
  if (mDone) return BQ_ERROR_NOT_AVAILABLE;
  halvane::detail::MutexAutoLock lock(mRecord->addrInfoLock);
  if (mRecord->addrInfo) {
    for (const NetAddr& addr : mRecord->addrInfo->Addresses()) {
      if (mRecord->IsAddressBlocklisted(addr)) continue;
      NetAddr copy = addr;
      copy.SetPortHostOrder(0);
      aAddrs->push_back(copy);
    }
    return BQ_OK;
  }
  if (!mRecord->hasLiteralAddr) return BQ_ERROR_NOT_AVAILABLE;
  NetAddr copy = mRecord->literalAddr;
  copy.SetPortHostOrder(0);
  aAddrs->push_back(copy);
  return BQ_OK;
}

bqresult AddrRecordView::GetNextAddrAsString(std::string& aText) {
  // This takes a step of the same walk as GetNextAddr, so mixing the two calls does not give an
  // address twice.
  NetAddr addr;
  BQ_TRY(GetNextAddr(0, &addr));
  return addr.ToAddressString(aText) ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult AddrRecordView::HasMore(bool* aResult) {
  if (mDone) {
    *aResult = false;
    return BQ_OK;
  }
  // The answer comes from a real GetNextAddr call, whose moves are then undone. The saved
  // reference matters because a call that reaches the end drops mIterAddrInfo.
  RefPtr<AddrInfo> savedInfo = mIterAddrInfo;
  const int64_t savedPosition = mIterPosition;
  const int32_t savedGeneration = mIterGeneration;
  NetAddr scratch;
  *aResult = BQ_SUCCEEDED(GetNextAddr(0, &scratch));
  mIterAddrInfo = savedInfo;
  mIterPosition = savedPosition;
  mIterGeneration = savedGeneration;
  // The early return above has dealt with a finished walk, so false is the value mDone had on
  // entry. GetNextAddr sets it when it reaches the end or hands out a literal address.
  mDone = false;
  return BQ_OK;
}

bqresult AddrRecordView::Rewind() {
  // The generation is reset together with the position, so that the next GetNextAddr adopts the
  // record's current address set and not the one this view was holding.
  mIterPosition = -1;
  mIterGeneration = -1;
  mDone = false;
  return BQ_OK;
}

bqresult AddrRecordView::ReportUnusable(uint16_t) {
  halvane::detail::MutexAutoLock lock(mRecord->addrInfoLock);
  // The address meant is the one GetNextAddr gave last. If the record's set has changed since, or
  // the walk has not started or is over, the position no longer names an address of the current
  // set, and the report is dropped with BQ_OK.
  if (mRecord->addrInfo && mIterGeneration == mRecord->addrInfoGeneration && mIterAddrInfo &&
      mIterPosition >= 0 && mIterPosition < int64_t(mIterAddrInfo->Addresses().size())) {
    mRecord->AddUnusable(mIterAddrInfo->Addresses()[mIterPosition]);
  }
  return BQ_OK;
}

bqresult AddrRecordView::IsTRR(bool* aResult) {
  halvane::detail::MutexAutoLock lock(mRecord->addrInfoLock);
  *aResult = mRecord->addrInfo && mRecord->addrInfo->IsTRR();
  return BQ_OK;
}

bqresult AddrRecordView::ResolvedInSocketProcess(bool* aResult) {
  *aResult = false;
  return BQ_OK;
}

bqresult AddrRecordView::GetTrrFetchDuration(double* aMs) {
  // The duration has a meaning only for an answer that came over TRR; a native answer, or a record
  // without addresses, reports 0.
  halvane::detail::MutexAutoLock lock(mRecord->addrInfoLock);
  *aMs =
      mRecord->addrInfo && mRecord->addrInfo->IsTRR() ? mRecord->addrInfo->TrrFetchDuration() : 0;
  return BQ_OK;
}

bqresult AddrRecordView::GetTrrFetchDurationNetworkOnly(double* aMs) {
  halvane::detail::MutexAutoLock lock(mRecord->addrInfoLock);
  *aMs = mRecord->addrInfo && mRecord->addrInfo->IsTRR()
             ? mRecord->addrInfo->TrrFetchDurationNetworkOnly()
             : 0;
  return BQ_OK;
}

bqresult AddrRecordView::GetEffectiveTRRMode(uint32_t* aMode) {
  *aMode = mRecord->effectiveTRRMode;
  return BQ_OK;
}

bqresult AddrRecordView::GetTrrSkipReason(uint32_t* aReason) {
  *aReason = mRecord->trrSkipReason;
  return BQ_OK;
}

bqresult AddrRecordView::GetTtl(uint32_t* aTtl) {
  if (!aTtl) return BQ_ERROR_INVALID_ARG;
  *aTtl = mRecord->ttl;
  return BQ_OK;
}

bqresult AddrRecordView::GetLastUpdate(TimeStamp* aStamp) {
  halvane::detail::MutexAutoLock lock(mRecord->addrInfoLock);
  *aStamp = mRecord->lastUpdate;
  return BQ_OK;
}

// ---- ByTypeRecordView ------------------------------------------------------------------------

bqresult ByTypeRecordView::QueryInterface(const bqIID& aIID, void** aResult) {
  // QueryFaces decides which interfaces this record answers to; here its yes or no is only turned
  // into a result code.
  return QueryFaces(aIID, aResult) ? BQ_OK : BQ_NOINTERFACE;
}
uint32_t ByTypeRecordView::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}
uint32_t ByTypeRecordView::Release() { DNS_RELEASE_BODY(); }

bqresult ByTypeRecordView::GetTtl(uint32_t* aTtl) {
  *aTtl = mRecord->ttl;
  return BQ_OK;
}

// A by-type record has no AddrInfo to ask, so the answer comes from the resolver type noted on the
// record itself.
bqresult ByTypeRecordView::IsTRR(bool* aResult) {
  *aResult = mRecord->resolverType == uint32_t(ResolverType::TRR);
  return BQ_OK;
}

// ---- Requests --------------------------------------------------------------------------------

namespace {

// One asynchronous lookup, seen from two sides: the resolver calls it with the answer, and the
// caller holds it as the handle to cancel with. It keeps the key of the lookup for Cancel, and its
// own reference to the resolver, so Cancel still has one to call after the service has let go of
// it in Shutdown.
class AsyncLookupRequest final : public HostLookupCallback, public bqICancelable {
 public:
  AsyncLookupRequest(bqIDNSService* aService, bqHostResolver* aResolver, const std::string& aHost,
                     const std::string& aTrrServer, uint16_t aType,
                     const DNSOriginAttributes& aAttributes, bqIDNSListener* aListener,
                     uint32_t aFlags, uint16_t aAf)
      : mService(aService),
        mResolver(aResolver),
        mHost(aHost),
        mTrrServer(aTrrServer),
        mType(aType),
        mAttributes(aAttributes),
        mListener(aListener),
        mFlags(aFlags),
        mAf(aAf) {}

  uint32_t AddRef() override {
    return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  uint32_t Release() override { DNS_RELEASE_BODY(); }
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    // There are two base classes, so the cast has to pick the bqICancelable part; the plain object
    // address need not be the same pointer.
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqICancelable::kIID)) {
      AddRef();
      *aResult = static_cast<bqICancelable*>(this);
      return BQ_OK;
    }
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }

  void OnResolveHostComplete(bqHostResolver*, HostRecord* aRecord, bqresult aStatus) override {
    // The listener is told once: it is moved out here, and a later call finds null and returns.
    // The local reference keeps it alive during OnLookupComplete.
    RefPtr<bqIDNSListener> listener = std::move(mListener);
    if (!listener) return;
    RefPtr<bqIDNSRecord> view;
    // A failed lookup normally gives the listener a null record and the status. With
    // RESOLVE_WANT_RECORD_ON_ERROR the record is wrapped as well, and the failure status still
    // goes with it.
    if (BQ_SUCCEEDED(aStatus) || (mFlags & RESOLVE_WANT_RECORD_ON_ERROR)) {
      if (!aRecord) {
        // Delivery failures are the target's; nothing is left to tell.
        (void)listener->OnLookupComplete(this, nullptr, BQ_ERROR_UNKNOWN_HOST);
        return;
      }
      // IsAddrRecord decides which cast is valid, so the check must stay ahead of both of them.
      if (aRecord->IsAddrRecord()) {
        view = new AddrRecordView(static_cast<HostAddrRecord*>(aRecord));
      } else {
        view = new ByTypeRecordView(static_cast<HostTypeRecord*>(aRecord), mService);
      }
    }
    LOG("OnResolveHostComplete: %s", mHost.c_str());
    (void)listener->OnLookupComplete(this, view, aStatus);  // as above
  }

  bool MatchesListener(bqIDNSListener* aListener) override {
    // Read under the resolver's locks, which is where the listener is dropped too.
    if (!mListener) return false;
    // AsyncResolveWithAttributes may have wrapped the listener, and a caller who cancels knows
    // only the original. For a proxy the comparison is therefore with the address noted at its
    // creation, which is still there after Run has moved the listener out.
    RefPtr<DNSListenerProxy> proxy;
    if (BQ_SUCCEEDED(mListener->QueryInterface(DNSListenerProxy::kIID,
                                               reinterpret_cast<void**>(getter_AddRefs(proxy))))) {
      return proxy->ListenerAddress() == reinterpret_cast<uintptr_t>(aListener);
    }
    return mListener.get() == aListener;
  }

  size_t MemoryUsage(MallocSizeOf aMallocSizeOf) const override { return aMallocSizeOf(this); }

  bqresult Cancel(bqresult aReason) override {
    // The reason is what the cancelled lookup is to end with, so a success code is refused: it
    // would make a cancellation look like an answer.
    if (BQ_SUCCEEDED(aReason)) return BQ_ERROR_INVALID_ARG;
    mResolver->DetachCallback(mHost, mTrrServer, mType, mAttributes.suffix,
                              mAttributes.privateBrowsingId != 0, mFlags, mAf, this, aReason);
    return BQ_OK;
  }

 private:
  ~AsyncLookupRequest() override = default;

  std::atomic<uint64_t> mRefCnt{0};
  RefPtr<bqIDNSService> mService;  // asked by HTTPS views which targets failed
  RefPtr<bqHostResolver> mResolver;
  std::string mHost;
  std::string mTrrServer;
  uint16_t mType;
  DNSOriginAttributes mAttributes;
  RefPtr<bqIDNSListener> mListener;

 public:
  uint32_t mFlags;  // the flags the resolver keyed the record with
 private:
  uint16_t mAf;
};

// Waits on its own mutex and condition for a resolver thread's answer.
class SyncLookupRequest final : public HostLookupCallback {
 public:
  uint32_t AddRef() override {
    return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  uint32_t Release() override {
    const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) delete this;
    return uint32_t(count);
  }
  void OnResolveHostComplete(bqHostResolver*, HostRecord* aRecord, bqresult aStatus) override {
    // The status, the record and mDone are set under the mutex that Wait holds while it tests
    // mDone, so a wake-up cannot fall between the test and the wait, and the waiter sees all
    // three.
    halvane::detail::MutexAutoLock lock(mMutex);
    mDone = true;
    mStatus = aStatus;
    mRecord = aRecord;
    mCondition.notify_all();
  }
  // There is no listener here, so a cancellation by listener does not match a blocked lookup.
  bool MatchesListener(bqIDNSListener*) override { return false; }
  size_t MemoryUsage(MallocSizeOf aMallocSizeOf) const override { return aMallocSizeOf(this); }

  // The loop copes with wake-ups that come without an answer. There is no timeout, so the caller
  // must be sure that an answer will come; once it returns, the status and the record can be read.
  void Wait() {
    halvane::detail::MutexAutoLock lock(mMutex);
    while (!mDone) mCondition.wait(mMutex);
  }

  halvane::detail::MutexImpl mMutex;
  halvane::detail::ConditionVariableImpl mCondition;
  bool mDone = false;
  bqresult mStatus = BQ_OK;
  RefPtr<HostRecord> mRecord;

 private:
  ~SyncLookupRequest() override = default;
  std::atomic<uint64_t> mRefCnt{0};
};

// The process-wide instance. GetSingleton creates it on the main thread, and ClearOnShutdown
// empties the slot in the final shutdown phase.
RefPtr<DNSService> sSingleton;

// The preferences the service follows: the cache sizes (read by the resolver itself), its own
// domain rules and the proxy and prefetch settings of the common part.
const char* const kObservedPrefs[] = {"network.dnsCacheEntries",
                                      "network.dnsCacheExpiration",
                                      "network.dnsCacheExpirationGracePeriod",
                                      "network.dns.ipv4OnlyDomains",
                                      "network.dns.localDomains",
                                      "network.dns.forceResolve",
                                      "network.dns.notifyResolution",
                                      "network.dns.mock_HTTPS_RR_domain",
                                      "network.proxy.type",
                                      "network.dns.disablePrefetch",
                                      "network.proxy.socks",
                                      "network.proxy.socks_version",
                                      nullptr};

// The topics the service observes from Init until Shutdown.
const char* const kObservedTopics[] = {"last-pb-context-exited", "network:link-status-changed",
                                       "kelcom-shutdown"};

// aService is the plain pointer given to RegisterCallbacks and holds no reference. That is why
// both Shutdown and the destructor take the registration back.
void OnPrefChanged(const char* aPrefName, void* aService) {
  static_cast<DNSService*>(aService)->ReadPrefs(aPrefName);
}

// Tells the main thread's observers of "dns-resolution-request" which host is being looked up.
void NotifyResolutionRequest(const std::string& aHost) {
  // Without a main thread the notification has nobody to reach.
  (void)DispatchToMainThread(NewRunnableFunction("NotifyResolutionRequest", [aHost] {
    bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
    if (!obs) return;
    std::u16string data;
    // Going through unsigned char keeps high bytes from being sign-extended: the byte 0xC3 becomes
    // 0x00C3 and not 0xFFC3.
    for (unsigned char c : aHost) data += char16_t(c);  // host names are ASCII by now or raw
    (void)obs->NotifyObservers(nullptr, "dns-resolution-request",
                               data.c_str());  // observers' answers are theirs
  }));
}

}  // namespace

// ---- DNSService ------------------------------------------------------------------------------

RefPtr<DNSService> DNSService::GetSingleton() {
  if (sSingleton) return sSingleton;
  // Creation belongs to the main thread, so a call from another thread before the service exists
  // gets null. GetDNSServiceAnyThread is the way round that.
  if (!BQ_IsMainThread()) return nullptr;
  // The slot is filled before Init runs, so a call to GetSingleton from within Init finds this
  // object and does not make a second one.
  sSingleton = new DNSService();
  (void)sSingleton->Init();  // a service without a resolver answers BQ_ERROR_OFFLINE
  ClearOnShutdown(&sSingleton, ShutdownPhase::KelcomShutdownFinal);
  return sSingleton;
}

bqresult DNSService::Create(const bqIID& aIID, void** aResult) {
  RefPtr<DNSService> service = GetSingleton();
  if (!service) {
    *aResult = nullptr;
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return service->QueryInterface(aIID, aResult);
}

RefPtr<DNSService> DNSService::GetDNSServiceAnyThread() {
  if (BQ_IsMainThread()) return GetSingleton();
  // The lambda writes to this local by reference, which is sound because DispatchToThread returns
  // only after the fetch has run. The calling thread blocks meanwhile and must not hold a lock
  // that the main thread may be waiting for.
  RefPtr<DNSService> service;
  RefPtr<bqIRunnable> fetch =
      NewRunnableFunction("GetDNSServiceAnyThread", [&service] { service = GetSingleton(); });
  // The fetch always runs on the main thread, so the slot is read there even once it exists.
  if (BQ_FAILED(SyncRunnable::DispatchToThread(MainThreadObject(), fetch))) return nullptr;
  return service;
}

// This instance is separate from sSingleton and has not been through Init; until the caller runs
// Init it has no resolver.
RefPtr<DNSService> DNSService::CreateForTesting() { return RefPtr<DNSService>(new DNSService()); }

bqresult DNSService::QueryInterface(const bqIID& aIID, void** aResult) {
  // The service has several bases, so each id needs the cast to its own base; a pointer to the
  // wrong one would call the wrong methods.
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIDNSService::kIID) ||
      aIID.Equals(bqPIDNSService::kIID)) {
    *aResult = static_cast<bqPIDNSService*>(this);
  } else if (aIID.Equals(bqIObserver::kIID)) {
    *aResult = static_cast<bqIObserver*>(this);
  } else if (aIID.Equals(bqIMemoryReporter::kIID)) {
    *aResult = static_cast<bqIMemoryReporter*>(this);
  } else {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  AddRef();
  return BQ_OK;
}
uint32_t DNSService::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}
uint32_t DNSService::Release() { DNS_RELEASE_BODY(); }

DNSService::~DNSService() {
  // A service dropped without Shutdown must not be called back; no registration is no loss.
  (void)Preferences::UnregisterCallbacks(OnPrefChanged, kObservedPrefs, this, CallbackMatch::Exact);
  (void)RemoveWeakMemoryReporter(this);
}

bqresult DNSService::Init() {
  // A null name reads all preferences. It comes before the resolver is set, so the first lookup
  // already finds the domain rules in place.
  ReadPrefs(nullptr);
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    // Refused only once shutdown has begun, when the topics no longer come.
    for (const char* topic : kObservedTopics) (void)obs->AddObserver(this, topic, false);
  }
  RefPtr<bqHostResolver> resolver;
  // If the resolver cannot be created, mResolver stays null and Init still returns BQ_OK. The
  // service then exists, keeps its preferences up to date and refuses lookups.
  const bqresult rv = bqHostResolver::Create(&resolver);
  if (BQ_SUCCEEDED(rv)) {
    halvane::detail::MutexAutoLock lock(mLock);
    mResolver = std::move(resolver);
  }
  // Without a preference store the values read now stay.
  (void)Preferences::RegisterCallbacks(OnPrefChanged, kObservedPrefs, this, CallbackMatch::Exact);
  (void)AddWeakMemoryReporter(this);  // without a reporter manager nobody asks for the report
  StartTRRService();
  return BQ_OK;
}

void DNSService::StartTRRService() {
  // A second call changes nothing once a service is running, but tries again if the earlier start
  // failed.
  if (mTRRService) return;
  // Native HTTPS queries need the general preference and, with it, either the Windows 10
  // preference or a platform that the resolver reports as able to do them.
  const bool nativeHTTPSQueries = StaticPrefMirrors::network_dns_native_https_query() &&
                                  (StaticPrefMirrors::network_dns_native_https_query_win10() ||
                                   bqHostResolver::NativeHTTPSSupported());
  RefPtr<ResolverTRRService> trr;
  // Without DNS over HTTPS every lookup takes the native road.
  if (BQ_FAILED(GetDNSHooks().newTRRService(&trr)) || !trr) return;
  if (BQ_FAILED(trr->Init(nativeHTTPSQueries))) {
    LOG("DNSService::Init: the TRR service did not start");
    return;
  }
  // Stored only after its Init succeeded, so a non-null mTRRService is a started one. The methods
  // below test it for null, and that is their only check.
  mTRRService = trr;
  if (nativeHTTPSQueries) trr->LoadHostsFile();
}

bqresult DNSService::Shutdown() {
  (void)RemoveWeakMemoryReporter(this);  // absent when it was never registered
  // No registration left (or no store) means nothing to take back.
  (void)Preferences::UnregisterCallbacks(OnPrefChanged, kObservedPrefs, this, CallbackMatch::Exact);
  RefPtr<bqHostResolver> resolver;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    // Taking the resolver out under the lock turns away lookups that start from now on. Its
    // Shutdown then runs without mLock, since an answer delivered from there may come back into
    // this service and need the lock. A second Shutdown finds null and skips the step.
    resolver = std::move(mResolver);
  }
  if (resolver) resolver->Shutdown();
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    // A topic the service was never added for has nothing to remove.
    for (const char* topic : kObservedTopics) (void)obs->RemoveObserver(this, topic);
  }
  return BQ_OK;
}

bqresult DNSService::Observe(bqISupports*, const char* aTopic, const char16_t* aData) {
  RefPtr<bqHostResolver> resolver;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    resolver = mResolver;
  }
  // Compares the UTF-16 data with ASCII text up to and including the terminator. For "change"
  // against "changed" the zero at index 6 differs from 'd' and stops the loop, so nothing past the
  // end is read. Null data matches nothing.
  auto dataIs = [aData](const char* aText) {
    if (!aData) return false;
    size_t i = 0;
    for (; aText[i]; ++i) {
      if (aData[i] != char16_t(static_cast<unsigned char>(aText[i]))) return false;
    }
    return aData[i] == 0;
  };
  if (strcmp(aTopic, "network:link-status-changed") == 0) {
    if (resolver && dataIs("changed")) resolver->FlushCache(false, false);
  } else if (strcmp(aTopic, "last-pb-context-exited") == 0) {
    if (resolver) resolver->FlushCache(false, false);
  } else if (strcmp(aTopic, "bqPref:changed") == 0) {
    std::string name;
    for (const char16_t* c = aData; c && *c; ++c) name += char(*c);  // preference names are ASCII
    // The preferences are read again even if there is no resolver; only the result code tells the
    // two cases apart.
    ReadPrefs(name.c_str());
    if (!resolver) return BQ_ERROR_NOT_INITIALIZED;
  } else if (strcmp(aTopic, "kelcom-shutdown") == 0) {
    return Shutdown();
  }
  return BQ_OK;
}

bqresult DNSService::CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                                    bool) {
  return aHandleReport->Callback(bqCString(""), bqCString("explicit/network/dns-service"),
                                 KIND_HEAP, UNITS_BYTES,
                                 int64_t(SizeOfIncludingThis(hlv_malloc_size_of)),
                                 bqCString("Memory used for the DNS service."), aData);
}

void DNSService::ReadPrefs(const char* aName) {
  // True for the preference named, or for every one when aName is null, so a single body serves
  // both the first reading and later changes.
  auto is = [aName](const char* aPref) { return !aName || strcmp(aName, aPref) == 0; };
  DNSServiceCommon::ReadPrefs(aName);
  if (is("network.dns.notifyResolution")) {
    bool notify = false;
    // If the value cannot be read, the previous setting stays. The string preferences below
    // differ: a failed read gives an empty string, which switches the rule off.
    if (BQ_SUCCEEDED(Preferences::GetBoolInto("network.dns.notifyResolution", &notify))) {
      halvane::detail::MutexAutoLock lock(mLock);
      mNotifyResolution = notify;
    }
  }
  auto readString = [](const char* aPref) {
    bqCString value;
    if (BQ_FAILED(Preferences::GetCStringInto(aPref, value))) return std::string();
    return ToStd(value);
  };
  if (is("network.dns.ipv4OnlyDomains")) {
    // The value is fetched before mLock is taken, here and in the blocks below, so the lock covers
    // only the assignment and not a call into the preference store.
    std::string value = readString("network.dns.ipv4OnlyDomains");
    halvane::detail::MutexAutoLock lock(mLock);
    mIPv4OnlyDomains = std::move(value);
  }
  if (is("network.dns.localDomains")) {
    std::string value = readString("network.dns.localDomains");
    halvane::detail::MutexAutoLock lock(mLock);
    mLocalDomains.clear();
    size_t start = 0;
    // The list is rebuilt from scratch: " a.test ,,b.test" gives "a.test" and "b.test", as blanks
    // are trimmed and empty entries skipped. The loop ends even without a last comma, because
    // comma is then the size and start becomes one more than it.
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      std::string entry = value.substr(start, comma - start);
      const char* blanks = " \t\r\n";
      const size_t first = entry.find_first_not_of(blanks);
      if (first != std::string::npos) {
        entry = entry.substr(first, entry.find_last_not_of(blanks) - first + 1);
        mLocalDomains.insert(entry);
      }
      start = comma + 1;
    }
  }
  if (is("network.dns.forceResolve")) {
    std::string value = readString("network.dns.forceResolve");
    halvane::detail::MutexAutoLock lock(mLock);
    mForceResolveOn = !value.empty();
    mForceResolve = std::move(value);
  }
  if (is("network.dns.mock_HTTPS_RR_domain")) {
    std::string value = readString("network.dns.mock_HTTPS_RR_domain");
    halvane::detail::MutexAutoLock lock(mLock);
    // The flag decides whether the mock domain counts. The old name may stay behind when the
    // preference is emptied, so readers have to test the flag first.
    mHasMockHTTPSRRDomain = !value.empty();
    if (!value.empty()) mMockHTTPSRRDomain = std::move(value);
  }
}

// The caller must hold mLock, which guards mLocalDomains. One trailing dot is forgiven:
// "printer.test." is found through the entry "printer.test".
bool DNSService::IsLocalDomain(const std::string& aHost) {
  if (mLocalDomains.count(aHost)) return true;
  return !aHost.empty() && aHost.back() == '.' &&
         mLocalDomains.count(aHost.substr(0, aHost.size() - 1));
}

// Turns the requested host into the name that gets looked up. The order is the precedence: the
// onion refusal beats even a local domain, a local domain beats the bootstrap answer, and that
// beats the forced host. Cancellation goes through here as well, so that it arrives at the same
// name.
bqresult DNSService::PreprocessHostname(bool aLocal, const std::string& aHost, std::string& aName) {
  if (StaticPrefMirrors::network_dns_blockDotOnion()) {
    size_t end = aHost.size();
    while (end > 0 && aHost[end - 1] == '.') --end;
    // Trailing dots are left out of the comparison: "Example.ONION.." is cut to 13 characters,
    // whose last six match. A bare "onion" has only five and passes.
    if (end >= 6 && EqualsIgnoreCase(aHost.data() + end - 6, ".onion", 6)) {
      return BQ_ERROR_UNKNOWN_HOST;
    }
  }
  if (aLocal) {
    aName = "localhost";
    return BQ_OK;
  }
  if (mTRRService && mTRRService->MaybeBootstrap(aHost, aName)) return BQ_OK;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    // The two loopback spellings are exempt, so with a forced host set they still reach the local
    // machine.
    if (mForceResolveOn && aHost != "localhost" && aHost != "127.0.0.1") {
      aName = mForceResolve;
      return BQ_OK;
    }
  }
  bool ascii = true;
  for (unsigned char c : aHost) ascii = ascii && c < 0x80;
  if (ascii) {
    // ASCII names are their own ASCII form; the domain-name conversion would only refuse the
    // characters that DNS names carry and URLs do not ('_').
    aName = aHost;
    return BQ_OK;
  }
  bqCString source(aHost.c_str());
  bqCString converted;
  if (BQ_FAILED(domain_to_ascii(&source, false, &converted))) return BQ_ERROR_FAILURE;
  aName = ToStd(converted);
  return BQ_OK;
}

// Any ban on IPv6, be it the preference, the flag or the domain list, is checked before
// RESOLVE_DISABLE_IPV4. A lookup with both flags set therefore asks for IPv4.
uint16_t DNSService::GetAFForLookup(const std::string& aHost, uint32_t aFlags) {
  if (StaticPrefMirrors::network_dns_disableIPv6() || (aFlags & RESOLVE_DISABLE_IPV6)) {
    return NetAddr::kFamilyInet;
  }
  halvane::detail::MutexAutoLock lock(mLock);
  const std::string& list = mIPv4OnlyDomains;
  size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && (list[pos] == ' ' || list[pos] == '\t')) ++pos;
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    const size_t n = end - pos;
    if (n >= 1 && n <= aHost.size()) {
      const size_t at = aHost.size() - n;
      if (EqualsIgnoreCase(aHost.data() + at, list.data() + pos, n) &&
          (n == aHost.size() || list[pos] == '.' || aHost[at - 1] == '.')) {
        return NetAddr::kFamilyInet;
      }
    }
    pos = end + 1;
  }
  return (aFlags & RESOLVE_DISABLE_IPV4) ? NetAddr::kFamilyInet6 : NetAddr::kFamilyUnspec;
}

bqresult DNSService::AsyncResolveWithAttributes(const bqACString& aHost, uint16_t aType,
                                                uint32_t aFlags, const std::string& aTrrServer,
                                                int32_t aPort, bqIDNSListener* aListener,
                                                bqIEventTarget* aTarget,
                                                const DNSOriginAttributes& aAttributes,
                                                bqICancelable** aRequest) {
  RefPtr<bqIDNSListener> listener = aListener;
  RefPtr<bqIEventTarget> target = aTarget;
  const std::string host = ToStd(aHost);
  RefPtr<bqHostResolver> resolver;
  bool local = false;
  bool notify = false;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    if ((aFlags & RESOLVE_SPECULATE) && PrefetchDisabled()) return BQ_ERROR_DNS_LOOKUP_QUEUE_FULL;
    resolver = mResolver;
    local = IsLocalDomain(host);
    notify = mNotifyResolution;
  }
  // Observers hear of the host as the caller gave it, and also of lookups that one of the checks
  // below turns away.
  if (notify) NotifyResolutionRequest(host);
  if (!resolver) return BQ_ERROR_OFFLINE;
  if (aType != RESOLVE_TYPE_DEFAULT && aType != RESOLVE_TYPE_TXT &&
      aType != RESOLVE_TYPE_HTTPSSVC) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (DNSForbiddenByActiveProxy(host, aFlags)) return BQ_ERROR_UNKNOWN_PROXY_HOST;
  std::string name;
  BQ_TRY(PreprocessHostname(local, host, name));
  uint32_t flags = aFlags;
  // Offline, the lookup is marked so and not refused here. The exception is tested on the
  // rewritten name, so a local domain that became "localhost" benefits from it too.
  if (GetDNSHooks().isOffline() &&
      !(StaticPrefMirrors::network_dns_offline_localhost() && name == "localhost")) {
    flags |= RESOLVE_OFFLINE;
  }
  // A listener that answers to bqIMainThreadOnlyListener must not be called on a resolver thread,
  // so without a target of its own it gets the main thread.
  if (listener && !target) {
    RefPtr<bqIMainThreadOnlyListener> scripted;
    if (BQ_SUCCEEDED(listener->QueryInterface(
            bqIMainThreadOnlyListener::kIID, reinterpret_cast<void**>(getter_AddRefs(scripted))))) {
      target = MainThreadObject();
    }
  }
  // From here on the request knows only the proxy, and the answer crosses to the target thread
  // before the caller's listener sees it.
  if (target) listener = new DNSListenerProxy(listener, target);
  // Only address lookups depend on a family; TXT and HTTPS lookups use 0.
  const uint16_t af = aType == RESOLVE_TYPE_DEFAULT ? GetAFForLookup(name, flags) : 0;
  RefPtr<AsyncLookupRequest> request = new AsyncLookupRequest(
      this, resolver, name, aTrrServer, aType, aAttributes, listener, flags, af);
  uint32_t passedFlags = flags;
  if (aType == RESOLVE_TYPE_HTTPSSVC) {
    halvane::detail::MutexAutoLock lock(mLock);
    // The mock flag goes to the resolver alone. It stays out of the flags kept in the request,
    // which Cancel uses to find the record.
    if (mHasMockHTTPSRRDomain && name == mMockHTTPSRRDomain) {
      passedFlags |= RESOLVE_CREATE_MOCK_HTTPS_RR;
    }
  }
  // The resolver keys the record with these flags; cancellation must name the same key.
  request->mFlags = flags;
  // The handle is filled in before ResolveHost, because the answer may arrive during that call.
  // The added reference belongs to the caller, even if ResolveHost then returns a failure.
  if (aRequest) {
    *aRequest = static_cast<bqICancelable*>(request.get());
    (*aRequest)->AddRef();
  }
  return resolver->ResolveHost(name, aTrrServer, aPort, aType, aAttributes.suffix,
                               aAttributes.privateBrowsingId != 0, passedFlags, af, request);
}

bqresult DNSService::CancelAsyncResolveWithAttributes(const bqACString& aHost, uint16_t aType,
                                                      uint32_t aFlags,
                                                      const std::string& aTrrServer,
                                                      bqIDNSListener* aListener, bqresult aReason,
                                                      const DNSOriginAttributes& aAttributes) {
  const std::string host = ToStd(aHost);
  RefPtr<bqHostResolver> resolver;
  bool local = false;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    if ((aFlags & RESOLVE_SPECULATE) && PrefetchDisabled()) return BQ_ERROR_DNS_LOOKUP_QUEUE_FULL;
    resolver = mResolver;
    local = IsLocalDomain(host);
  }
  if (!resolver) return BQ_ERROR_OFFLINE;
  std::string name;
  // The name and family are worked out just as for the lookup itself, because they are part of the
  // key by which the resolver finds the request. A different route to them would leave the lookup
  // running.
  BQ_TRY(PreprocessHostname(local, host, name));
  const uint16_t af = aType == RESOLVE_TYPE_DEFAULT ? GetAFForLookup(name, aFlags) : 0;
  resolver->CancelAsyncRequest(name, aTrrServer, aType, aAttributes.suffix,
                               aAttributes.privateBrowsingId != 0, aFlags, af, aListener, aReason);
  // Success means that the cancellation was passed on; whether a matching request was found is not
  // reported.
  return BQ_OK;
}

bqresult DNSService::ResolveWithAttributes(const bqACString& aHost, uint32_t aFlags,
                                           const DNSOriginAttributes& aAttributes,
                                           bqIDNSRecord** aRecord) {
  // A blocking lookup would freeze the main thread, so it is turned down there unless
  // RESOLVE_OFFLINE is set. ResolveBlocking leaves this check out, and its callers have to accept
  // the wait.
  if (BQ_IsMainThread() && !(aFlags & RESOLVE_OFFLINE)) return BQ_ERROR_NOT_AVAILABLE;
  return ResolveInternal(aHost, aFlags, aAttributes, aRecord);
}

bqresult DNSService::ResolveBlocking(const bqACString& aHost, uint32_t aFlags,
                                     const DNSOriginAttributes& aAttributes,
                                     bqIDNSRecord** aRecord) {
  return ResolveInternal(aHost, aFlags, aAttributes, aRecord);
}

bqresult DNSService::ResolveInternal(const bqACString& aHost, uint32_t aFlags,
                                     const DNSOriginAttributes& aAttributes,
                                     bqIDNSRecord** aRecord) {
  *aRecord = nullptr;
  const std::string host = ToStd(aHost);
  RefPtr<bqHostResolver> resolver;
  bool local = false;
  bool notify = false;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    resolver = mResolver;
    local = IsLocalDomain(host);
    notify = mNotifyResolution;
  }
  if (notify) NotifyResolutionRequest(host);
  if (!resolver) return BQ_ERROR_OFFLINE;
  std::string name;
  BQ_TRY(PreprocessHostname(local, host, name));
  uint32_t flags = aFlags;
  if (GetDNSHooks().isOffline() &&
      !(StaticPrefMirrors::network_dns_offline_localhost() && name == "localhost")) {
    flags |= RESOLVE_OFFLINE;
  }
  if (DNSForbiddenByActiveProxy(host, flags)) return BQ_ERROR_UNKNOWN_PROXY_HOST;
  // ResolveBlocking can get here on the main thread, which is about to sleep in Wait, so the
  // lookup is kept off DNS over HTTPS.
  if (BQ_IsMainThread()) flags |= RESOLVE_DISABLE_TRR;
  const uint16_t af = GetAFForLookup(name, flags);
  // The request doubles as the immediate one: an answer inside ResolveHost marks it done at
  // once, so the wait below returns without blocking.
  RefPtr<SyncLookupRequest> request = new SyncLookupRequest();
  // A refusal by the resolver returns from here and does not reach Wait, which has no timeout.
  BQ_TRY(resolver->ResolveHost(name, "", -1, RESOLVE_TYPE_DEFAULT, aAttributes.suffix,
                               aAttributes.privateBrowsingId != 0, flags, af, request));
  request->Wait();
  if (BQ_FAILED(request->mStatus)) return request->mStatus;
  // A success without an address record has nothing to show to the caller and counts as an unknown
  // host. The check also makes the cast below valid.
  if (!request->mRecord || !request->mRecord->IsAddrRecord()) return BQ_ERROR_UNKNOWN_HOST;
  RefPtr<AddrRecordView> view =
      new AddrRecordView(static_cast<HostAddrRecord*>(request->mRecord.get()));
  *aRecord = static_cast<bqIDNSAddrRecord*>(view.get());
  (*aRecord)->AddRef();
  return BQ_OK;
}

bqresult DNSService::GetDNSCacheEntries(std::vector<DNSCacheEntry>* aEntries) {
  RefPtr<bqHostResolver> resolver;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    resolver = mResolver;
  }
  if (!resolver) return BQ_ERROR_NOT_INITIALIZED;
  // The resolver is called with mLock released; the local reference keeps it alive even if
  // Shutdown runs at the same moment.
  resolver->GetDNSCacheEntries(aEntries);
  return BQ_OK;
}

bqresult DNSService::ClearCache(bool aIncludeTrr) {
  RefPtr<bqHostResolver> resolver;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    resolver = mResolver;
  }
  if (!resolver) return BQ_ERROR_NOT_INITIALIZED;
  resolver->FlushCache(aIncludeTrr, true);
  return BQ_OK;
}

bqresult DNSService::GetTRRSkipReasonName(uint32_t aReason, std::string& aName) {
  // The net:: qualifier is needed: inside this member the bare name would find the member again
  // and not the free function.
  return net::GetTRRSkipReasonName(aReason, aName);
}

bqresult DNSService::AddFailedSVCDomainName(const std::string& aOwner,
                                            const std::string& aSvcName) {
  halvane::detail::MutexAutoLock lock(mLock);
  // The first failure for an owner creates its list. Names are appended without a search, so a
  // repeated failure is stored again, which does not change what HasFailedSVCDomainName answers.
  mFailedSVCDomainNames[aOwner].push_back(aSvcName);
  return BQ_OK;
}

bqresult DNSService::HasFailedSVCDomainName(const std::string& aOwner, const std::string& aSvcName,
                                            bool* aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  halvane::detail::MutexAutoLock lock(mLock);
  *aResult = false;
  auto entry = mFailedSVCDomainNames.find(aOwner);
  if (entry != mFailedSVCDomainNames.end()) {
    for (const std::string& name : entry->second) *aResult = *aResult || name == aSvcName;
  }
  return BQ_OK;
}

bqresult DNSService::ClearFailedSVCDomainNames(const std::string& aOwner) {
  halvane::detail::MutexAutoLock lock(mLock);
  // Forgets all failed targets of the owner at once; an owner without an entry is no error.
  mFailedSVCDomainNames.erase(aOwner);
  return BQ_OK;
}

bqresult DNSService::ReloadParentalControlEnabled() {
  // Without a TRR service there is nothing to reload, and the call still succeeds; the setters
  // below behave the same way.
  if (mTRRService) mTRRService->ReloadParentalControlEnabled();
  return BQ_OK;
}

bqresult DNSService::SetDetectedTrrURI(const std::string& aURI) {
  if (mTRRService) mTRRService->SetDetectedTrrURI(aURI);
  return BQ_OK;
}

bqresult DNSService::SetHeuristicDetectionResult(uint32_t aValue) {
  if (mTRRService) mTRRService->SetHeuristicDetectionResult(aValue);
  return BQ_OK;
}

bqresult DNSService::GetHeuristicDetectionResult(uint32_t* aValue) {
  // Here a missing TRR service is an error, as any value could be mistaken for a real result. The
  // getters for the current URI, mode, confirmation state and domain answer with empty or 0
  // instead.
  if (!mTRRService) return BQ_ERROR_NOT_AVAILABLE;
  *aValue = mTRRService->HeuristicDetectionResult();
  return BQ_OK;
}

bqresult DNSService::GetLastConfirmationStatus(bqresult* aStatus) {
  if (!mTRRService) return BQ_ERROR_NOT_AVAILABLE;
  *aStatus = mTRRService->LastConfirmationStatus();
  return BQ_OK;
}

bqresult DNSService::GetLastConfirmationSkipReason(uint32_t* aReason) {
  if (!mTRRService) return BQ_ERROR_NOT_AVAILABLE;
  *aReason = mTRRService->LastConfirmationSkipReason();
  return BQ_OK;
}

bqresult DNSService::GetCurrentTrrURI(std::string& aURI) {
  aURI.clear();
  if (mTRRService) mTRRService->CurrentURI(aURI);
  return BQ_OK;
}

bqresult DNSService::GetCurrentTrrMode(uint32_t* aMode) {
  *aMode = mTRRService ? mTRRService->Mode() : 0;
  return BQ_OK;
}

bqresult DNSService::GetCurrentTrrConfirmationState(uint32_t* aState) {
  *aState = mTRRService ? uint32_t(mTRRService->ConfirmationStateNow()) : 0;
  return BQ_OK;
}

bqresult DNSService::GetTrrDomain(std::string& aDomain) {
  aDomain = mTRRService ? mTRRService->CurrentURIHost() : std::string();
  return BQ_OK;
}

bqresult DNSService::GetTRRDomainKey(std::string& aKey) {
  // The label is process-wide; without a service it is the one the defaults give.
  aKey = mTRRService ? mTRRService->ProviderKey() : std::string("(other)");
  return BQ_OK;
}

bqresult DNSService::SetHttp3FirstForServer(const std::string& aServer, bool aEnable) {
  if (mTRRService) mTRRService->SetHttp3FirstForServer(aServer, aEnable);
  return BQ_OK;
}

bqresult DNSService::GetMyHostName(std::string& aName) {
  char name[100];
  // On failure aName keeps its old value, because it is assigned only after the call has filled
  // the buffer.
  if (KT_GetSystemInfo(KT_SI_HOSTNAME, name, sizeof(name)) != KT_SUCCESS) return BQ_ERROR_FAILURE;
  aName = name;
  return BQ_OK;
}

bqresult DNSService::GetPrefetchEnabled(bool* aEnabled) {
  *aEnabled = !PrefetchDisabled();
  return BQ_OK;
}

bqresult DNSService::SetPrefetchEnabled(bool aEnabled) {
  SetPrefetchDisabled(!aEnabled);
  return BQ_OK;
}

size_t DNSService::SizeOfIncludingThis(MallocSizeOf aMallocSizeOf) {
  // Strings past the in-object buffer own a heap block.
  auto stringSize = [aMallocSizeOf](const std::string& aText) {
    // A short string such as "example.com" normally lives inside the string object, whose size is
    // counted with its owner. Its data pointer is not the start of a heap block and must not be
    // given to aMallocSizeOf.
    return aText.capacity() > 15 ? aMallocSizeOf(aText.data()) : size_t(0);
  };
  RefPtr<bqHostResolver> resolver;
  size_t n = aMallocSizeOf(this);
  {
    halvane::detail::MutexAutoLock lock(mLock);
    resolver = mResolver;
    n += stringSize(mIPv4OnlyDomains);
    // The hash tables' nodes and buckets, approximated by their element and bucket sizes.
    n += mLocalDomains.bucket_count() * sizeof(void*);
    for (const std::string& domain : mLocalDomains) {
      // Estimates one node as the element plus one link pointer, and adds the string's own heap
      // block if it has one.
      n += sizeof(domain) + sizeof(void*) + stringSize(domain);
    }
    n += mFailedSVCDomainNames.bucket_count() * sizeof(void*);
    for (const auto& entry : mFailedSVCDomainNames) {
      n += sizeof(entry) + sizeof(void*) + stringSize(entry.first);
      // A list with no capacity owns no block, so there is nothing to measure.
      if (entry.second.capacity()) n += aMallocSizeOf(entry.second.data());
      for (const std::string& name : entry.second) n += stringSize(name);
    }
  }
  // Measured after mLock is released, so that this lock is not held while the resolver takes stock
  // of its own data.
  if (resolver) n += resolver->SizeOfIncludingThis(aMallocSizeOf);
  return n;
}

}  // namespace halvane::net
