/*
 * Works out which chain of proxies a channel should use and keeps that configuration in step with
 * preferences, network changes and shutdown. A resolve either queues a query with the PAC manager,
 * whose answer comes back to the request object, or builds the chain at once from system or manual
 * settings. For schemes that allow a proxy, the chain then goes through the registered filters and
 * is pruned of unusable records. Before the caller hears, the host is checked once more against
 * the no-proxies rules. A null chain means a direct connection. Failover queries fill the table of
 * resting proxies that pruning reads.
 */
#include "vazazar/base/bqProtocolProxyService.h"

#include <string.h>

#include <algorithm>
#include <functional>

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "modules/libpref/store/bqPrefBranch.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqIOService.h"

namespace halvane::net {

halvane::LazyLogModuleHandle gProxyLog("proxy");
#define PROXY_LOG(...) HLV_LOG(gProxyLog, halvane::LogLevel::Debug, __VA_ARGS__)

namespace {

// KT_Now counts microseconds, which is why SecondsSinceSessionStart divides by 1000000.
int64_t RealClock() { return KT_Now(); }
// One clock serves the whole process, and each service takes its session start from it in the
// constructor. A replacement belongs before the service is created, since otherwise elapsed
// seconds would be the difference of two unrelated clocks.
bqProtocolProxyService::ClockFn sClock = RealClock;

bool IsBlank(char aChar) { return aChar == ' ' || aChar == '\t'; }

bqCString NarrowASCII(const char16_t* aData) {
  bqCString out;
  if (aData) {
    for (const char16_t* c = aData; *c; ++c) {
      out.AppendChar(char(*c & 0x7F ? *c : '?'));
    }
  }
  return out;
}

// aText is a slice of a longer string and does not end at aLength, so the lengths are compared
// first. Without that test the slice "http" would also match the first four letters of "https".
bool EqualsIgnoreCase(const char* aText, size_t aLength, const char* aKeyword) {
  return strlen(aKeyword) == aLength && strncasecmp(aText, aKeyword, aLength) == 0;
}

// Collects what the proxy rules need to know of a URI: its scheme, the protocol flags that say
// whether proxies are allowed, and the port that stands in when the URI names none. Any step that
// fails ends the call, so aInfo may be half filled and is to be used only on success.
bqresult GetSchemeInfo(bqIURI* aURI, SchemeInfo& aInfo) {
  RefPtr<bqIOService> io = bqIOService::GetInstance();
  if (!io) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  BQ_TRY(aURI->GetScheme(aInfo.mScheme));
  BQ_TRY(io->GetDynamicProtocolFlags(aURI, &aInfo.mFlags));
  return io->GetDefaultPort(aInfo.mScheme.get(), &aInfo.mDefaultPort);
}

bqresult GetProxyTargetURI(bqIChannel* aChannel, bqIURI** aURI) {
  // The HTTP layer's proxy-URI override joins here once its internal channel interface exists.
  return aChannel->GetURI(aURI);
}

// A named pipe path takes the place of a host name here and carries no port, so Resolve_Internal
// accepts such a target without a positive port. The escaped literal is nine characters long.
bool IsLocalSOCKSTarget(const bqCString& aTarget) {
  return strncmp(aTarget.get(), "\\\\.\\pipe\\", 9) == 0;
}

// An address literal as IPv6 (IPv4 as IPv4-mapped); false when aHost is no address.
bool HostAsIPv6(const char* aHost, uint8_t aOut[16]) {
  KTNetAddr addr;
  if (KT_StringToNetAddr(aHost, &addr) != KT_SUCCESS) {
    return false;
  }
  if (addr.raw.family == KT_AF_INET6) {
    memcpy(aOut, addr.ipv6.ip, 16);
    return true;
  }
  // The mapped form ::ffff:a.b.c.d lets the no-proxies filters and the loopback test work on one
  // 16-byte layout for both address families.
  if (addr.raw.family == KT_AF_INET) {
    KT_ConvertIPv4AddrToIPv6(addr.inet.ip, aOut);
    return true;
  }
  return false;
}

void MaskIPv6Address(uint8_t aAddress[16], uint16_t aPrefixLength) {
  if (aPrefixLength >= 128) {
    return;
  }
  for (uint32_t bit = aPrefixLength; bit < 128; ++bit) {
    aAddress[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
  }
}

bool IsLoopbackName(const bqCString& aHost) {
  std::string host(aHost.get());
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return char(tolower(c)); });
  // A fully qualified name may end in a dot, so "localhost." has to count the same as "localhost".
  if (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  // ".localhost" is ten characters, so a size above ten demands at least one character before the
  // dot: "a.localhost" matches, ".localhost" alone and "mylocalhost" do not.
  return host == "localhost" ||
         (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0);
}

bool IsLoopbackAddress(const uint8_t aAddress[16]) {
  static const uint8_t kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(aAddress, kV6Loopback, 16) == 0) {
    return true;
  }
  return memcmp(aAddress, kMappedPrefix, 12) == 0 && aAddress[12] == 127;
}

}  // namespace

// --- Filter links ---

class FilterLink final {
 public:
  FilterLink(uint32_t aPosition, bqIProtocolProxyFilter* aFilter)
      : mPosition(aPosition), mFilter(aFilter) {
    PROXY_LOG("bqProtocolProxyService::FilterLink::FilterLink %p, filter=%p", this, aFilter);
  }
  FilterLink(uint32_t aPosition, bqIProtocolProxyChannelFilter* aFilter)
      : mPosition(aPosition), mChannelFilter(aFilter) {
    PROXY_LOG("bqProtocolProxyService::FilterLink::FilterLink %p, channel-filter=%p", this,
              aFilter);
  }
  // The count is a plain integer that starts at zero, so links must be held through RefPtr and
  // handled on one thread. The service's list and the copies that running filter passes hold share
  // the same links.
  void AddRef() { ++mRefCnt; }
  void Release() {
    if (--mRefCnt == 0) {
      delete this;
    }
  }
  // Both kinds of filter are reduced to their bqISupports pointer. By the COM identity rule that
  // pointer is the same whichever interface the object was reached through, so RemoveFilterLink
  // can find a link by comparing addresses.
  bqISupports* Identity() const {
    bqCOMPtr<bqISupports> identity =
        mFilter ? QueryTo<bqISupports>(mFilter) : QueryTo<bqISupports>(mChannelFilter);
    return identity.get();
  }

  const uint32_t mPosition;
  // The two constructors each set one of these two pointers and leave the other null.
  // ApplyFilterLink and Identity choose their path by testing which one is set.
  const bqCOMPtr<bqIProtocolProxyFilter> mFilter;
  const bqCOMPtr<bqIProtocolProxyChannelFilter> mChannelFilter;

 private:
  ~FilterLink() { PROXY_LOG("bqProtocolProxyService::FilterLink::~FilterLink %p", this); }
  uint32_t mRefCnt = 0;
};

// --- The filter applier ---

class AsyncApplyFilters final : public bqIProxyProtocolFilterResult,
                                public bqIRunnable,
                                public bqICancelable {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  using Callback = std::function<bqresult(bqAsyncResolveRequest*, bqIProxyInfo*, bool)>;

  // aService outlives the applier: the request it works for holds the service.
  AsyncApplyFilters(bqProtocolProxyService* aService, const SchemeInfo& aInfo, Callback&& aCallback)
      : mService(aService), mInfo(aInfo), mCallback(std::move(aCallback)) {
    PROXY_LOG("AsyncApplyFilters %p", this);
  }

  bqresult AsyncProcess(bqAsyncResolveRequest* aRequest);
  bqresult OnProxyFilterResult(bqIProxyInfo* aProxy) override;
  bqresult Run() override;
  bqresult Cancel(bqresult aReason) override;

 private:
  ~AsyncApplyFilters() { PROXY_LOG("~AsyncApplyFilters %p", this); }
  bqresult ProcessNextFilter();
  bqresult Finish();

  bqProtocolProxyService* const mService;
  const SchemeInfo mInfo;
  RefPtr<bqAsyncResolveRequest> mRequest;
  Callback mCallback;
  // A snapshot taken when the pass starts. Filters registered or removed while an asynchronous
  // filter is still thinking do not shift the index or change this pass.
  std::vector<RefPtr<FilterLink>> mFiltersCopy;
  // Points at the next filter to call, so it equals the size of the copy while the last filter is
  // still at work.
  uint32_t mNextFilterIndex = 0;
  // True only while AsyncProcess is on the stack. It tells OnProxyFilterResult whether a loop is
  // there to carry on, and tells Finish whether the result came before AsyncProcess returned.
  bool mProcessingInLoop = false;
  // Set by the current filter's answer and cleared before the next filter is called. It drives the
  // loop in AsyncProcess and also makes a second answer from the same filter a no-op.
  bool mFilterCalledBack = false;
  RefPtr<bqIProxyInfo> mProxyInfo;
  RefPtr<bqIEventTarget> mProcessingThread;
};

BQ_IMPL_ISUPPORTS(AsyncApplyFilters, bqIProxyProtocolFilterResult, bqIRunnable, bqICancelable)

// --- The resolution request ---

class bqAsyncResolveRequest final : public bqIRunnable,
                                    public bqICancelable,
                                    public PACQueryListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqAsyncResolveRequest(bqProtocolProxyService* aService, bqIChannel* aChannel,
                        uint32_t aResolveFlags, bqIProtocolProxyCallback* aCallback)
      : mResolveFlags(aResolveFlags),
        mPPS(aService),
        mKelcomPPS(aService),
        mChannel(aChannel),
        mCallback(aCallback) {}

  void SetResult(bqresult aStatus, bqIProxyInfo* aProxyInfo) {
    mStatus = aStatus;
    mProxyInfo = aProxyInfo;
  }
  bqIChannel* Channel() const { return mChannel; }
  bqIProxyInfo* ProxyInfo() const { return mProxyInfo; }

  bqresult ProcessLocally(const SchemeInfo& aInfo, bqIProxyInfo* aChain, bool aSyncOK);

  // A cleared mCallback means the request is already answered, so an event that was queued earlier
  // finds nothing left to do.
  bqresult Run() override {
    if (mCallback) {
      DoCallback();
    }
    return BQ_OK;
  }
  bqresult Cancel(bqresult aReason) override;
  void OnPACResult(bqresult aStatus, const bqACString& aPACString,
                   const bqACString& aNewPACURL) override;

 private:
  ~bqAsyncResolveRequest();
  bqresult DispatchCallback();
  void DoCallback();
  bqresult ConsumeFiltersResult(bqIProxyInfo* aChain);
  void AlignResolveFlags();
  void DisablePrefetchForProxy(bqIProxyInfo* aChain);
  void NotifyProxyAvailable(bqIProxyInfo* aChain, bqresult aStatus);
  // Ends the request's hold on the caller, the channel and the service. mPPS is a plain pointer
  // that was kept valid by mKelcomPPS, so it must not be used after this call.
  void DropReferences() {
    mCallback = nullptr;
    mKelcomPPS = nullptr;
    mChannel = nullptr;
    mProxyInfo = nullptr;
  }

  bqresult mStatus = BQ_OK;
  // Filled by OnPACResult alone. A request that is resolved locally leaves both strings empty, and
  // so passes DoCallback's PAC branches and goes straight to the caller.
  bqCString mPACString;
  bqCString mPACURL;
  // Keeps the request from being queued twice, for example when Cancel arrives while a local
  // result is already waiting in the queue.
  bool mDispatched = false;
  bool mPACUnavailable = false;
  const uint32_t mResolveFlags;
  // The same service as mKelcomPPS, kept apart so that the destructor and DropReferences can give
  // up the owning reference separately.
  bqProtocolProxyService* const mPPS;
  RefPtr<bqProtocolProxyService> mKelcomPPS;
  bqCOMPtr<bqIChannel> mChannel;
  bqCOMPtr<bqIProtocolProxyCallback> mCallback;
  bqCOMPtr<bqIProxyInfo> mProxyInfo;
  RefPtr<AsyncApplyFilters> mAsyncFilterApplier;
};

BQ_IMPL_ISUPPORTS(bqAsyncResolveRequest, bqIRunnable, bqICancelable, PACQueryListener)

bqAsyncResolveRequest::~bqAsyncResolveRequest() {
  // On the main thread the members release themselves. On other threads forget() turns each
  // reference into a raw pointer, so that the queued function makes the matching Release instead
  // of this thread.
  if (!BQ_IsMainThread()) {
    // Main-thread objects go back to the main thread to be released there.
    bqIChannel* channel = mChannel.forget();
    bqIProtocolProxyCallback* callback = mCallback.forget();
    bqIProxyInfo* info = mProxyInfo.forget();
    bqProtocolProxyService* service = mKelcomPPS.forget();
    (void)DispatchToMainThread(NewRunnableFunction(
        "bqAsyncResolveRequest::mKelcomPPS", [channel, callback, info, service] {
          if (channel) channel->Release();
          if (callback) callback->Release();
          if (info) info->Release();
          if (service) service->Release();
        }));  // without a main thread the process is ending
  }
}

// Queues the request on the current thread, which runs it later through Run. If queueing fails the
// callback is dropped and the error returned, so the caller learns of the failure from the return
// value alone.
bqresult bqAsyncResolveRequest::DispatchCallback() {
  if (mDispatched) {
    return BQ_OK;
  }
  bqresult rv = DispatchToCurrentThreadQueue(RefPtr<bqIRunnable>(this));
  if (BQ_FAILED(rv)) {
    mCallback = nullptr;
    return rv;
  }
  mDispatched = true;
  return BQ_OK;
}

bqresult bqAsyncResolveRequest::ProcessLocally(const SchemeInfo& aInfo, bqIProxyInfo* aChain,
                                               bool aSyncOK) {
  PROXY_LOG("bqAsyncResolveRequest::ProcessLocally");
  // The chain is stored before the filters run because AsyncProcess reads its starting value from
  // the request through ProxyInfo.
  SetResult(BQ_OK, aChain);
  mAsyncFilterApplier =
      new AsyncApplyFilters(mPPS, aInfo,
                            [aSyncOK](bqAsyncResolveRequest* aRequest, bqIProxyInfo* aResult,
                                      bool aCalledAsync) -> bqresult {
                              aRequest->SetResult(BQ_OK, aResult);
                              // A result that comes after AsyncProcess has returned may answer at
                              // once, because the caller has its return value by then. A result
                              // that comes during the call does so only if the caller accepted
                              // that with aSyncOK; otherwise it goes through the queue, so that
                              // the callback cannot run before the caller holds its cancelable.
                              if (aCalledAsync || aSyncOK) {
                                return aRequest->Run();
                              }
                              return aRequest->DispatchCallback();
                            });
  return mAsyncFilterApplier->AsyncProcess(this);
}

// Only a failure code is accepted, since the caller is told of the cancellation through that
// status. The callback still runs: it is queued with aReason and no proxy, not called from within
// Cancel.
bqresult bqAsyncResolveRequest::Cancel(bqresult aReason) {
  if (!BQ_FAILED(aReason)) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The filter pass is stopped first, so that a filter answering late can no longer replace the
  // status that is set below.
  if (mAsyncFilterApplier) {
    (void)mAsyncFilterApplier->Cancel(aReason);  // always succeeds
  }
  if (!mCallback) {
    return BQ_OK;
  }
  SetResult(aReason, nullptr);
  return DispatchCallback();
}

void bqAsyncResolveRequest::OnPACResult(bqresult aStatus, const bqACString& aPACString,
                                        const bqACString& aNewPACURL) {
  // The PAC manager may still answer after a cancellation has been delivered, and by then the
  // callback is gone.
  if (!mCallback) {
    return;
  }
  // When Cancel has already stored a failure, the PAC answer must not overwrite it. DoCallback
  // then reports the cancellation at once, and the event that Cancel queued finds mCallback empty.
  if (mStatus == BQ_OK) {
    mStatus = aStatus;
    mPACString.AssignString(aPACString);
    mPACURL.AssignString(aNewPACURL);
  }
  DoCallback();
}

// Brings a request to its answer in one of three ways. A PAC string is parsed and sent through the
// filters, which answer later through ConsumeFiltersResult; a new PAC URL is loaded and the query
// asked again; anything else, such as a local result or a failure, is reported directly.
void bqAsyncResolveRequest::DoCallback() {
  // A PAC that cannot be used is not an error for the caller. The made-up string "DIRECT;" parses
  // to one direct record, the filters still get to see it, and PruneProxyInfo turns a lone direct
  // record into a null chain.
  if (mStatus == BQ_ERROR_NOT_AVAILABLE && !mProxyInfo) {
    mPACString.AssignLiteral("DIRECT;");
    mStatus = BQ_OK;
    PROXY_LOG("pac not available, use DIRECT\n");
    mPACUnavailable = true;
  }

  // The test for a missing mProxyInfo separates a raw PAC answer from a chain that has already
  // been through the filters in ProcessLocally, which must not be filtered again.
  if (BQ_SUCCEEDED(mStatus) && !mProxyInfo && !mPACString.IsEmpty()) {
    mProxyInfo = mPPS->ParsePACResult(mPACString, mResolveFlags).get();
    bqCOMPtr<bqIURI> uri;
    SchemeInfo info;
    // From here mStatus holds the outcome of reading the URI, so a failure in either step reaches
    // the caller as the status of the whole request.
    mStatus = GetProxyTargetURI(mChannel, getter_AddRefs(uri));
    if (BQ_SUCCEEDED(mStatus)) {
      mStatus = GetSchemeInfo(uri, info);
    }
    if (BQ_SUCCEEDED(mStatus)) {
      mAsyncFilterApplier = new AsyncApplyFilters(
          mPPS, info, [](bqAsyncResolveRequest* aRequest, bqIProxyInfo* aResult, bool) -> bqresult {
            return aRequest->ConsumeFiltersResult(aResult);
          });
      (void)mAsyncFilterApplier->AsyncProcess(this);  // the continuation answers the caller
      return;
    }
    (void)ConsumeFiltersResult(nullptr);  // answers the caller with the failure
    DropReferences();
    return;
  }

  // The PAC thread can answer with the URL of another script instead of a proxy. The URL is
  // configured without force, so a script that is already in use is not loaded again.
  if (BQ_SUCCEEDED(mStatus) && !mPACURL.IsEmpty()) {
    PROXY_LOG("pac thread callback indicates new pac file load\n");
    bqCOMPtr<bqIURI> uri;
    bqresult rv = GetProxyTargetURI(mChannel, getter_AddRefs(uri));
    if (BQ_SUCCEEDED(rv)) {
      rv = mPPS->ConfigureFromPACSpec(mPACURL, false);
    }
    if (BQ_SUCCEEDED(rv)) {
      // The repeated query gets a fresh request with the same channel, flags and callback. That
      // one answers the caller, so this one reports only if the configuration or the query fails,
      // and then drops its references.
      RefPtr<bqAsyncResolveRequest> again =
          new bqAsyncResolveRequest(mPPS, mChannel, mResolveFlags, mCallback);
      rv = mPPS->PACManager()
               ? mPPS->PACManager()->AsyncGetProxyForURI(uri, again, mResolveFlags, true)
               : BQ_ERROR_NOT_AVAILABLE;
    }
    if (BQ_FAILED(rv)) {
      NotifyProxyAvailable(nullptr, rv);
    }
  } else {
    PROXY_LOG("pac thread callback did not provide information %X\n", unsigned(mStatus));
    if (BQ_SUCCEEDED(mStatus)) {
      DisablePrefetchForProxy(mProxyInfo);
    }
    AlignResolveFlags();
    NotifyProxyAvailable(mProxyInfo, mStatus);
  }
  DropReferences();
}

// The filters' end point for PAC answers. The chain replaces the parsed one, and mStatus is
// reported as it stands, so the same method also serves the failure path, where it is given a null
// chain.
bqresult bqAsyncResolveRequest::ConsumeFiltersResult(bqIProxyInfo* aChain) {
  PROXY_LOG("DoCallback::consumeFiltersResult this=%p, pi=%p, async=%d", this, aChain, 1);
  mProxyInfo = aChain;
  if (!mPACUnavailable) {
    PROXY_LOG("pac thread callback %s\n", mPACString.get());
  }
  if (BQ_SUCCEEDED(mStatus)) {
    DisablePrefetchForProxy(mProxyInfo);
  }
  AlignResolveFlags();
  NotifyProxyAvailable(mProxyInfo, mStatus);
  return BQ_OK;
}

// A chain from a filter may carry other flags than this request, since NewProxyInfoWithAuth and
// NewMASQUEProxyInfo store 0. Only the first record is compared; on a mismatch the request
// switches to a clone with its own flags instead of changing the record it was given.
void bqAsyncResolveRequest::AlignResolveFlags() {
  bqProxyInfo* record = bqProxyInfo::From(mProxyInfo);
  if (record && record->ResolveFlags() != mResolveFlags) {
    RefPtr<bqProxyInfo> clone = bqProxyInfo::CloneWithResolveFlags(record, mResolveFlags);
    mProxyInfo = clone.get();
  }
}

void bqAsyncResolveRequest::DisablePrefetchForProxy(bqIProxyInfo* aChain) {
  bqProxyInfo* record = bqProxyInfo::From(aChain);
  if (record && record->Type() && !record->IsDirect() &&
      !StaticPrefMirrors::network_dns_prefetch_via_proxy()) {
    // Prefetching through the DNS service joins once the service exposes a process-wide getter
    // to this family; until then a proxied load simply does not prefetch here.
  }
}

void bqAsyncResolveRequest::NotifyProxyAvailable(bqIProxyInfo* aChain, bqresult aStatus) {
  bqCOMPtr<bqIProxyInfo> chain = aChain;
  bqCOMPtr<bqIURI> uri;
  // Filters can return a proxy for a host that the no-proxies rules exclude, so the rules are
  // applied once more to the final chain. An excluded host gets a null chain with an unchanged
  // status, which means a direct connection and not a failure.
  if (chain && mChannel && BQ_SUCCEEDED(mChannel->GetURI(getter_AddRefs(uri))) && uri) {
    SchemeInfo info;
    if (BQ_SUCCEEDED(GetSchemeInfo(uri, info)) && !mPPS->HostAllowsProxy(uri, info.mDefaultPort)) {
      chain = nullptr;
    }
  }
  // The local reference keeps the callback object alive for the whole call, even if code run by
  // the callback makes this request let go of it.
  bqCOMPtr<bqIProtocolProxyCallback> callback = mCallback;
  if (callback) {
    (void)callback->OnProxyAvailable(this, mChannel, chain, aStatus);  // the caller's own affair
  }
}

// --- AsyncApplyFilters ---

bqresult AsyncApplyFilters::AsyncProcess(bqAsyncResolveRequest* aRequest) {
  PROXY_LOG("AsyncApplyFilters::AsyncProcess %p for req %p", this, aRequest);
  // A scheme that never uses proxies skips both filters and pruning and gets the request's own
  // chain back. The false tells the callback that this happened within the caller's call.
  if (!(mInfo.mFlags & kAllowsProxy)) {
    return mCallback(aRequest, aRequest->ProxyInfo(), false);
  }
  mProcessingThread = BQ_GetCurrentThread();
  mRequest = aRequest;
  mProxyInfo = aRequest->ProxyInfo();
  // Finishing calls out to the request's owner, who may drop the last reference to this object
  // while the loop below still needs its members.
  RefPtr<AsyncApplyFilters> kungFuDeathGrip = this;
  mFiltersCopy = mService->FilterLinks();
  // Each turn calls filters until one answers or is left to answer later. A filter that answered
  // within its call leaves mFilterCalledBack set, so the loop goes round for the next one. This
  // replaces recursion, so a long list of synchronous filters does not deepen the stack.
  do {
    const bool saved = mProcessingInLoop;
    mProcessingInLoop = true;
    bqresult rv = ProcessNextFilter();
    mProcessingInLoop = saved;
    if (BQ_FAILED(rv)) {
      return rv;
    }
  } while (mFilterCalledBack);
  return BQ_OK;
}

bqresult AsyncApplyFilters::ProcessNextFilter() {
  PROXY_LOG("AsyncApplyFilters::ProcessNextFilter %p ENTER pi=%p", this, mProxyInfo.get());
  for (;;) {
    mFilterCalledBack = false;
    // This test has to come before the index test. Cancel empties the copy but leaves the index,
    // so after two filters the index would be 2 against a size of 0 and never match.
    if (!mRequest) {
      PROXY_LOG("  canceled");
      return BQ_OK;
    }
    if (mNextFilterIndex == mFiltersCopy.size()) {
      return Finish();
    }
    // The index moves on before the call because the filter may answer from inside it. The local
    // reference keeps the link alive if the filter cancels the request, which clears the copied
    // list.
    RefPtr<FilterLink> link = mFiltersCopy[mNextFilterIndex++];
    PROXY_LOG("  calling filter %p pi=%p", link.get(), mProxyInfo.get());
    const bool called =
        mService->ApplyFilterLink(link, mRequest->Channel(), mInfo, mProxyInfo, this);
    // A filter that failed without answering is passed over and the chain stays as it was. If it
    // succeeded, or answered despite failing, the loop stops: either the answer is already stored
    // or it will come later through OnProxyFilterResult.
    if (!called && !mFilterCalledBack) {
      continue;
    }
    break;
  }
  PROXY_LOG("AsyncApplyFilters::ProcessNextFilter %p LEAVE pi=%p", this, mProxyInfo.get());
  return BQ_OK;
}

bqresult AsyncApplyFilters::OnProxyFilterResult(bqIProxyInfo* aProxy) {
  PROXY_LOG("AsyncApplyFilters::OnProxyFilterResult %p pi=%p", this, aProxy);
  // Holds until ProcessNextFilter clears the flag for the next filter, so a filter that answers
  // twice in a row cannot make the pass skip ahead or finish twice.
  if (mFilterCalledBack) {
    PROXY_LOG("  duplicate notification?");
    return BQ_OK;
  }
  mFilterCalledBack = true;
  if (!mRequest) {
    PROXY_LOG("  canceled");
    return BQ_OK;
  }
  mProxyInfo = aProxy;
  // AsyncProcess is still on the stack and will see mFilterCalledBack, so going on from here as
  // well would run the next filter twice.
  if (mProcessingInLoop) {
    PROXY_LOG("  in a root loop");
    return BQ_OK;
  }
  // This was the last filter, so the result can be handed over without another trip through the
  // queue.
  if (mNextFilterIndex == mFiltersCopy.size()) {
    return Finish();
  }
  PROXY_LOG("  redispatching");
  // The next filter runs from a new event and not from within this filter's answer, which keeps
  // filters from nesting in one another.
  return DispatchToCurrentThreadQueue(RefPtr<bqIRunnable>(this));
}

bqresult AsyncApplyFilters::Run() {
  PROXY_LOG("AsyncApplyFilters::Run %p", this);
  return ProcessNextFilter();
}

bqresult AsyncApplyFilters::Finish() {
  PROXY_LOG("AsyncApplyFilters::Finish %p pi=%p", this, mProxyInfo.get());
  mFiltersCopy.clear();
  // Moving the members out marks the pass as over: a late answer or a queued Run sees the empty
  // mRequest and returns. The local reference keeps the request alive until the callback has
  // returned.
  RefPtr<bqAsyncResolveRequest> request = std::move(mRequest);
  RefPtr<bqIProxyInfo> chain = std::move(mProxyInfo);
  // Pruned once more because the last filter may have put in proxies that are resting or that the
  // scheme cannot use.
  mService->PruneProxyInfo(mInfo, chain);
  return mCallback(request, chain, !mProcessingInLoop);
}

// Emptying mRequest is what stops the pass, as ProcessNextFilter and OnProxyFilterResult both test
// it. The callback is not run here; telling the caller is left to bqAsyncResolveRequest::Cancel.
bqresult AsyncApplyFilters::Cancel(bqresult) {
  PROXY_LOG("AsyncApplyFilters::Cancel %p", this);
  mFiltersCopy.clear();
  mProxyInfo = nullptr;
  mRequest = nullptr;
  return BQ_OK;
}

// --- The service ---

BQ_IMPL_ISUPPORTS(bqProtocolProxyService, bqIProtocolProxyService2, bqIProtocolProxyService,
                  bqIObserver, bqITimerCallback, bqINamed)

void bqProtocolProxyService::SetClockForTesting(ClockFn aClock) {
  sClock = aClock ? aClock : RealClock;
}

bqProtocolProxyService::bqProtocolProxyService() : mSessionStart(sClock()) {
  mFailedProxies.reserve(8);
}

// The registration passes the service as a plain pointer, so it has to be withdrawn before the
// service is destroyed.
void bqProtocolProxyService::PrefChanged(const char* aPrefName, void* aData) {
  static_cast<bqProtocolProxyService*>(aData)->ApplyProxyPrefs(aPrefName);
}

void bqProtocolProxyService::StopObservingPrefs() {
  // The flag is cleared first and makes the call repeatable, since both the shutdown notice and
  // the destructor come through here.
  if (mPrefsObserved) {
    mPrefsObserved = false;
    (void)Preferences::UnregisterCallback(PrefChanged, bqCString("network.proxy"), this,
                                          CallbackMatch::Prefix);  // store gone
  }
}

bqProtocolProxyService::~bqProtocolProxyService() {
  StopObservingPrefs();
  if (mReloadPACTimer) {
    (void)mReloadPACTimer->Cancel();  // a timer that already fired has nothing to stop
  }
  if (mPACMan) {
    // Other holders can keep the PAC manager alive after this service is gone, and it refers back
    // to the service by a plain pointer that Shutdown clears. Dropping the reference alone would
    // not be enough.
    mPACMan->Shutdown();
  }
}

bqresult bqProtocolProxyService::Create(const bqIID& aIID, void** aResult) {
  // The smart pointer holds the new service during Init, which hands it out to other services, and
  // releases it again if the requested interface is not supported.
  RefPtr<bqProtocolProxyService> service = new bqProtocolProxyService();
  (void)service->Init();  // always succeeds
  return service->QueryInterface(aIID, aResult);
}

bqresult bqProtocolProxyService::Init() {
  // Without a preference store every read fails and the fallbacks apply; without the change
  // callback the service keeps the configuration it read.
  mPrefsObserved = BQ_SUCCEEDED(Preferences::RegisterCallback(
      PrefChanged, bqCString("network.proxy"), this, CallbackMatch::Prefix));
  // A null name stands for every preference, so this reads the whole configuration in one pass.
  ApplyProxyPrefs(nullptr);
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->AddObserver(this, "kelcom-shutdown", false);  // shutdown then leaves us to teardown
    (void)obs->AddObserver(this, "network:link-status-changed", false);  // no PAC reloads then
  }
  // The container filter is registered at the highest position there is, so InsertFilterLink puts
  // it after all filters registered so far and later ones with a lower position go before it.
  bqCOMPtr<bqIProtocolProxyChannelFilter> container;
  if (BQ_SUCCEEDED(GetProxyHooks().getContainerProxyFilter(getter_AddRefs(container))) &&
      container) {
    (void)RegisterChannelFilter(container, 0xFFFFFFFF);  // fails only after shutdown
  }
  return BQ_OK;
}

bqresult bqProtocolProxyService::GetName(bqACString& aName) {
  aName.AssignLiteral("bqProtocolProxyService");
  return BQ_OK;
}

void bqProtocolProxyService::FetchSystemProxySettings() {
  bqCOMPtr<bqISystemProxySettings> settings;
  if (BQ_FAILED(GetProxyHooks().getSystemProxySettings(getter_AddRefs(settings)))) {
    settings = nullptr;
  }
  mSystemProxySettings = settings;
}

// Reads either the single preference named by aPref or, when it is null, all of them. The order
// matters: the proxy type comes first because the steps after it depend on mProxyConfig, and the
// PAC script is configured last, when the DHCP setting and the PAC manager are up to date.
// Listeners are told at the end in either case.
void bqProtocolProxyService::ApplyProxyPrefs(const char* aPref) {
  auto is = [aPref](const char* aName) { return !aPref || strcmp(aPref, aName) == 0; };
  bool reloadPAC = false;
  bqCString tempString;

  if (!aPref || is("network.proxy.type") || is("network.proxy.system_wpad")) {
    int32_t type = -1;
    if (BQ_SUCCEEDED(Preferences::GetIntInto("network.proxy.type", &type))) {
      // Type 3 is treated as direct. The stored value is rewritten only in the full read at
      // startup, not in answer to a change of that preference.
      if (type == 3) {
        if (!aPref) {
          (void)Preferences::SetIntValue("network.proxy.type", 0);  // the mode is 0 either way
        }
        type = 0;
      } else if (type > PROXYCONFIG_SYSTEM) {
        PROXY_LOG("unknown proxy type: %d; assuming direct\n", type);
        type = 0;
      }
      mProxyConfig = type;
      reloadPAC = true;
    }
    if (mProxyConfig == PROXYCONFIG_SYSTEM) {
      FetchSystemProxySettings();
      // System mode cannot work without a settings object, so the mode in effect becomes direct
      // while the stored preference stays as it is.
      if (!mSystemProxySettings) {
        mProxyConfig = PROXYCONFIG_DIRECT;
      }
      (void)ResetPACThread();  // a failure leaves no PAC manager; the next use makes one
    } else if (mSystemProxySettings) {
      // Leaving system mode also renews the PAC manager, because SetupPACThread may have given the
      // old one the settings that are dropped here.
      mSystemProxySettings = nullptr;
      (void)ResetPACThread();  // as above
    }
  }

  auto readString = [&](const char* aName, bqCString& aField) {
    if (is(aName) && BQ_FAILED(Preferences::GetCStringInto(aName, aField))) {
      aField.Truncate();
    }
  };
  // The fallback of -1 for the ports switches a manual proxy off, since Resolve_Internal asks for
  // a port above zero.
  auto readInt = [&](const char* aName, int32_t& aField, int32_t aFallback) {
    if (is(aName) && BQ_FAILED(Preferences::GetIntInto(aName, &aField))) {
      aField = aFallback;
    }
  };
  auto readBool = [&](const char* aName, bool& aField) {
    if (is(aName) && BQ_FAILED(Preferences::GetBoolInto(aName, &aField))) {
      aField = false;
    }
  };
  readString("network.proxy.http", mHTTPProxyHost);
  readInt("network.proxy.http_port", mHTTPProxyPort, -1);
  readString("network.proxy.ssl", mHTTPSProxyHost);
  readInt("network.proxy.ssl_port", mHTTPSProxyPort, -1);
  readString("network.proxy.socks", mSOCKSProxyTarget);
  readInt("network.proxy.socks_port", mSOCKSProxyPort, -1);
  if (is("network.proxy.socks_version")) {
    int32_t version = 4;
    if (BQ_FAILED(Preferences::GetIntInto("network.proxy.socks_version", &version))) {
      version = 4;
    }
    // Any stored value other than 5 counts as SOCKS version 4.
    mSOCKSProxyVersion = version == 5 ? 5 : 4;
  }
  readBool("network.proxy.socks_remote_dns", mSOCKS4ProxyRemoteDNS);
  readBool("network.proxy.socks5_remote_dns", mSOCKS5ProxyRemoteDNS);
  readBool("network.proxy.proxy_over_tls", mProxyOverTLS);
  if (is("network.proxy.enable_wpad_over_dhcp")) {
    readBool("network.proxy.enable_wpad_over_dhcp", mWPADOverDHCPEnabled);
    // The DHCP setting only affects how WPAD finds its script, so a change forces a new search in
    // WPAD mode alone.
    reloadPAC = reloadPAC || mProxyConfig == PROXYCONFIG_WPAD;
  }
  // Without a value the built-in 1800 seconds stay: -1 would wrap the disabled-until second to
  // the past, so a failed proxy would never rest.
  readInt("network.proxy.failover_timeout", mFailedProxyTimeout, 1800);
  if (is("network.proxy.no_proxies_on")) {
    if (BQ_SUCCEEDED(Preferences::GetCStringInto("network.proxy.no_proxies_on", tempString))) {
      ParseNoProxiesList(tempString);
    }
  }

  if ((mProxyConfig == PROXYCONFIG_PAC || mProxyConfig == PROXYCONFIG_WPAD ||
       mProxyConfig == PROXYCONFIG_SYSTEM) &&
      (!aPref || is("network.proxy.autoconfig_url") || reloadPAC)) {
    tempString.Truncate();
    // The renewed manager starts with auto-detection off. Without the reset, ConfigureFromPACSpec
    // would see WPAD already in use, return early and not search again.
    if (mProxyConfig == PROXYCONFIG_WPAD) {
      PROXY_LOG("Auto-detecting proxy - Reset Pac Thread");
      (void)ResetPACThread();  // ConfigureFromPACSpec below makes one when this failed
    } else if (mProxyConfig == PROXYCONFIG_PAC) {
      if (BQ_FAILED(Preferences::GetCStringInto("network.proxy.autoconfig_url", tempString))) {
        tempString.Truncate();
      }
      // A manager that runs another script is replaced, so that answers from the old script cannot
      // be mixed with the new configuration. When the URL is the same, manager and script both
      // stay.
      if (mPACMan && !mPACMan->IsPACURI(tempString)) {
        PROXY_LOG("PAC Thread URI Changed - Reset Pac Thread");
        (void)ResetPACThread();  // as above
      }
    } else if (mProxyConfig == PROXYCONFIG_SYSTEM && mSystemProxySettings) {
      // The system settings answer through the background task of the platform component; this
      // host's component reports no PAC URL, so nothing is configured from it here.
    }
    // In WPAD mode the string is empty on purpose, as an empty spec asks for auto-detection. In
    // the other modes an empty string means that there is nothing to load.
    if (!tempString.IsEmpty() || mProxyConfig == PROXYCONFIG_WPAD) {
      (void)ConfigureFromPACSpec(tempString, false);  // a failed load goes direct
    }
  }
  (void)NotifyProxyConfigChangedInternal();  // always succeeds
}

// Makes the PAC manager on first need and does nothing if one exists, so aMainThread counts only
// for the call that creates it. After shutdown it fails, which also makes later resolves fail
// instead of starting a new thread.
bqresult bqProtocolProxyService::SetupPACThread(bqIEventTarget* aMainThread) {
  PROXY_LOG("bqProtocolProxyService::SetupPACThread");
  if (mIsShutdown) {
    return BQ_ERROR_FAILURE;
  }
  if (mPACMan) {
    return BQ_OK;
  }
  mPACMan = new bqPACMan(aMainThread);
  mPACMan->SetConfigObserver(this);
  // Starts as true so that a failed query counts as a restriction. Only settings that say they may
  // be used off the main thread are handed to the manager.
  bool mainThreadOnly = true;
  if (mSystemProxySettings &&
      BQ_SUCCEEDED(mSystemProxySettings->GetMainThreadOnly(&mainThreadOnly)) && !mainThreadOnly) {
    mPACMan->SetSystemProxySettings(mSystemProxySettings);
  }
  bqCOMPtr<bqIDHCPClient> dhcp;
  if (BQ_SUCCEEDED(GetProxyHooks().getDHCPClient(getter_AddRefs(dhcp))) && dhcp) {
    mPACMan->SetDHCPClient(dhcp);
  }
  return BQ_OK;
}

// Replaces the manager by a fresh one, but only if there was one. With none, it reports success
// and leaves creation to the next caller of SetupPACThread.
bqresult bqProtocolProxyService::ResetPACThread() {
  PROXY_LOG("bqProtocolProxyService::ResetPACThread");
  if (!mPACMan) {
    return BQ_OK;
  }
  // Shutdown comes before the reference is dropped because others may still hold the manager, and
  // the one made below must not run beside an active one.
  mPACMan->Shutdown();
  mPACMan = nullptr;
  return SetupPACThread(nullptr);
}

bqresult bqProtocolProxyService::ConfigureFromPACSpec(const bqACString& aSpec, bool aForceReload) {
  BQ_TRY(SetupPACThread(nullptr));
  // Without force, a request for the script already in use is ignored. This matters because each
  // preference change and each PAC redirect comes through here and would otherwise restart the
  // load.
  if (!aForceReload) {
    if (aSpec.IsEmpty() && mPACMan->IsUsingWPAD()) {
      return BQ_OK;
    }
    if (!aSpec.IsEmpty() && mPACMan->IsPACURI(bqCString(aSpec))) {
      return BQ_OK;
    }
  }
  // A new script may name other proxies or the same ones for other reasons, so rests earned under
  // the old script are forgotten.
  mFailedProxies.clear();
  mPACMan->SetWPADOverDHCPEnabled(mWPADOverDHCPEnabled);
  return mPACMan->LoadPACFromURI(aSpec, true);
}

// Loads the script again even when its URL is unchanged, as it calls LoadPACFromURI without the
// comparison made in ConfigureFromPACSpec. It goes by the stored type preference rather than
// mProxyConfig, and does nothing if that cannot be read.
bqresult bqProtocolProxyService::ReloadPAC() {
  PROXY_LOG("bqProtocolProxyService::ReloadPAC");
  int32_t type = 0;
  if (BQ_FAILED(Preferences::GetIntInto("network.proxy.type", &type))) {
    return BQ_OK;
  }
  bqCString spec;
  if (type == PROXYCONFIG_SYSTEM) {
    if (!mSystemProxySettings) {
      (void)ResetPACThread();  // the next use makes a new manager
    }
  } else if (type == PROXYCONFIG_PAC) {
    if (BQ_FAILED(Preferences::GetCStringInto("network.proxy.autoconfig_url", spec))) {
      spec.Truncate();
    }
  }
  // An empty spec is passed on only for WPAD, where it asks for auto-detection. In PAC mode it
  // would wrongly start a search that the user did not choose.
  if ((!spec.IsEmpty() || type == PROXYCONFIG_WPAD) && BQ_SUCCEEDED(SetupPACThread(nullptr))) {
    mFailedProxies.clear();
    mPACMan->SetWPADOverDHCPEnabled(mWPADOverDHCPEnabled);
    (void)mPACMan->LoadPACFromURI(spec, true);  // a failed load goes direct and retries
  }
  return BQ_OK;
}

bqresult bqProtocolProxyService::ReloadNetworkPAC() {
  PROXY_LOG("bqProtocolProxyService::ReloadNetworkPAC");
  int32_t type = 0;
  if (BQ_FAILED(Preferences::GetIntInto("network.proxy.type", &type))) {
    return BQ_OK;
  }
  if (type == PROXYCONFIG_PAC) {
    bqCString spec;
    if (BQ_FAILED(Preferences::GetCStringInto("network.proxy.autoconfig_url", spec))) {
      spec.Truncate();
    }
    if (!spec.IsEmpty()) {
      bqCOMPtr<bqIURI> uri;
      BQ_TRY(BQ_NewURI(getter_AddRefs(uri), spec));
      SchemeInfo info;
      BQ_TRY(GetSchemeInfo(uri, info));
      // Scripts from file and data URLs do not come over the network, so a change of link cannot
      // alter them and no reload is made.
      if (!info.mScheme.EqualsLiteral("file") && !info.mScheme.EqualsLiteral("data")) {
        PROXY_LOG(": received network changed event, reload PAC");
        (void)ReloadPAC();  // always succeeds
      }
    }
  } else if (type == PROXYCONFIG_WPAD || type == PROXYCONFIG_SYSTEM) {
    (void)ReloadPAC();  // always succeeds
  }
  return BQ_OK;
}

bqresult bqProtocolProxyService::Observe(bqISupports* aSubject, const char* aTopic,
                                         const char16_t* aData) {
  if (strcmp(aTopic, "kelcom-shutdown") == 0) {
    // Set before anything is torn down, so that code reached from the steps below can neither make
    // a new PAC manager nor add a filter.
    mIsShutdown = true;
    StopObservingPrefs();
    mHostFilters.clear();
    mFilterLinks.clear();
    if (mPACMan) {
      mPACMan->Shutdown();
      mPACMan = nullptr;
    }
    if (mReloadPACTimer) {
      (void)mReloadPACTimer->Cancel();  // a fired timer has nothing to stop
      mReloadPACTimer = nullptr;
    }
    if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
      (void)obs->RemoveObserver(this, "kelcom-shutdown");              // gone already when absent
      (void)obs->RemoveObserver(this, "network:link-status-changed");  // as above
    }
    return BQ_OK;
  }
  if (strcmp(aTopic, "network:link-status-changed") == 0) {
    if (NarrowASCII(aData).EqualsLiteral("changed")) {
      const uint32_t delay = uint32_t(StaticPrefMirrors::network_proxy_reload_pac_delay());
      PROXY_LOG("bqProtocolProxyService::Observe call ReloadNetworkPAC() delay=%u", delay);
      // Link changes often come in bursts, so each one cancels the pending timer and starts the
      // wait anew. With a delay of 2000, changes at 0 and 1500 lead to one reload at 3500. A delay
      // of zero reloads at once.
      if (delay) {
        if (mReloadPACTimer) {
          (void)mReloadPACTimer->Cancel();  // replaced below
          mReloadPACTimer = nullptr;
        }
        bqresult rv = halvane::CreateTimerWithCallback(this, delay, bqITimer::TYPE_ONE_SHOT,
                                                       nullptr, getter_AddRefs(mReloadPACTimer));
        // Without a timer the reload would be lost, so it is made right away.
        if (BQ_FAILED(rv)) {
          mReloadPACTimer = nullptr;
          return ReloadNetworkPAC();
        }
      } else {
        return ReloadNetworkPAC();
      }
    }
    return BQ_OK;
  }
  // What remains is taken as a preference notice, and only if its subject really is a preference
  // branch; other topics are ignored.
  if (!QueryTo<bqIPrefBranch>(aSubject)) {
    return BQ_OK;
  }
  bqCString name = NarrowASCII(aData);
  ApplyProxyPrefs(name.get());
  return BQ_OK;
}

bqresult bqProtocolProxyService::Notify(bqITimer*) {
  // The one-shot timer has fired, so the reference is dropped before the reload and a later link
  // change starts with a new timer.
  mReloadPACTimer = nullptr;
  return ReloadNetworkPAC();
}

bqresult bqProtocolProxyService::GetProxyConfigType(uint32_t* aType) {
  *aType = uint32_t(mProxyConfig);
  return BQ_OK;
}

bqresult bqProtocolProxyService::GetHasProxyFilterRegistered(bool* aResult) {
  *aResult = !mFilterLinks.empty();
  return BQ_OK;
}

bqresult bqProtocolProxyService::AddProxyConfigCallback(bqIProxyConfigChangedCallback* aCallback) {
  if (!aCallback) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Duplicates are not filtered out: a callback added twice is told twice, and each removal takes
  // away one entry.
  mProxyConfigChangedCallbacks.emplace_back(aCallback);
  return BQ_OK;
}

bqresult bqProtocolProxyService::RemoveProxyConfigCallback(
    bqIProxyConfigChangedCallback* aCallback) {
  auto it = std::find_if(mProxyConfigChangedCallbacks.begin(), mProxyConfigChangedCallbacks.end(),
                         [aCallback](const auto& aEntry) { return aEntry.get() == aCallback; });
  if (it != mProxyConfigChangedCallbacks.end()) {
    mProxyConfigChangedCallbacks.erase(it);
  }
  return BQ_OK;
}

bqresult bqProtocolProxyService::NotifyProxyConfigChangedInternal() {
  PROXY_LOG("bqProtocolProxyService::NotifyProxyConfigChangedInternal");
  // Works on a copy because a callback may add or remove entries while it runs, which would
  // invalidate an iterator into the member. The copy also keeps each callback alive until its
  // turn.
  auto callbacks = mProxyConfigChangedCallbacks;
  for (auto& callback : callbacks) {
    (void)callback->OnProxyConfigChanged();  // a callback's failure is its own
  }
  return BQ_OK;
}

bool bqProtocolProxyService::IsPACLoading() { return mPACMan && mPACMan->IsLoading(); }

bool bqProtocolProxyService::ResolvesToDirect() {
  // A filter can put a proxy on any channel, so as soon as one is registered no general promise of
  // a direct connection can be given.
  if (!StaticPrefMirrors::network_proxy_fast_path_system_direct() || !mFilterLinks.empty()) {
    return false;
  }
  if (mProxyConfig == PROXYCONFIG_DIRECT) {
    return true;
  }
  if (mProxyConfig == PROXYCONFIG_SYSTEM) {
    bool direct = false;
    return mSystemProxySettings &&
           BQ_SUCCEEDED(mSystemProxySettings->GetSystemProxyDirect(&direct)) && direct;
  }
  return false;
}

// --- PAC result strings and factories ---

const char* bqProtocolProxyService::ParseProxyEntry(const char* aStart, uint32_t aResolveFlags,
                                                    RefPtr<bqProxyInfo>& aRecord) {
  // Reads one entry of a PAC result and returns the start of the next. "PROXY proxy.example:8080;
  // DIRECT" gives an HTTP record for port 8080 and a position at "DIRECT". An unknown type leaves
  // aRecord null, but the position still moves on past the entry.
  aRecord = nullptr;
  const char* end = aStart;
  while (*end && *end != ';') {
    ++end;
  }
  const char* typeEnd = aStart;
  while (typeEnd < end && !IsBlank(*typeEnd)) {
    ++typeEnd;
  }
  const size_t typeLength = size_t(typeEnd - aStart);
  // The default for the types that do not set the flag themselves; "socks5", and "socks" when it
  // stands for version 5, turn it on whatever this setting says.
  const uint32_t remoteDNS =
      mSOCKS5ProxyRemoteDNS ? bqIProxyInfo::TRANSPARENT_PROXY_RESOLVES_HOST : 0;
  const char* type = nullptr;
  int32_t defaultPort = 1080;
  uint32_t flags = remoteDNS;
  if (EqualsIgnoreCase(aStart, typeLength, "http") ||
      EqualsIgnoreCase(aStart, typeLength, "proxy")) {
    type = kProxyType_HTTP;
    defaultPort = 80;
  } else if (EqualsIgnoreCase(aStart, typeLength, "https")) {
    type = kProxyType_HTTPS;
    defaultPort = 443;
  } else if (EqualsIgnoreCase(aStart, typeLength, "socks")) {
    // A plain "SOCKS" does not say which version is meant, so a preference decides. Only the value
    // 5 selects SOCKS5; any other gives SOCKS4.
    if (StaticPrefMirrors::network_proxy_default_pac_script_socks_version() == 5) {
      type = kProxyType_SOCKS;
      flags = bqIProxyInfo::TRANSPARENT_PROXY_RESOLVES_HOST;
    } else {
      type = kProxyType_SOCKS4;
    }
  } else if (EqualsIgnoreCase(aStart, typeLength, "direct")) {
    type = kProxyType_DIRECT;
  } else if (EqualsIgnoreCase(aStart, typeLength, "socks4")) {
    type = kProxyType_SOCKS4;
  } else if (EqualsIgnoreCase(aStart, typeLength, "socks5")) {
    type = kProxyType_SOCKS;
    flags = bqIProxyInfo::TRANSPARENT_PROXY_RESOLVES_HOST;
  }

  if (type) {
    const char* hostStart = typeEnd;
    while (hostStart < end && IsBlank(*hostStart)) {
      ++hostStart;
    }
    bqCString hostPort(hostStart, uint32_t(end - hostStart));
    bqCString host;
    int32_t port = -1;
    if (!hostPort.IsEmpty()) {
      bqCOMPtr<bqIURI> uri;
      bool found = BQ_SUCCEEDED(BQ_NewURI(getter_AddRefs(uri), hostPort)) && uri &&
                   BQ_SUCCEEDED(uri->GetAsciiHost(host)) && !host.IsEmpty();
      if (!found) {
        host.Truncate();
        uri = nullptr;
        bqCString withScheme("http://");
        withScheme.AppendString(hostPort);
        found = BQ_SUCCEEDED(BQ_NewURI(getter_AddRefs(uri), withScheme)) && uri &&
                BQ_SUCCEEDED(uri->GetAsciiHost(host)) && !host.IsEmpty();
        if (!found) {
          host.Truncate();
        }
      }
      if (found) {
        int32_t uriPort = -1;
        // A port of -1 means that the URL named none, and the type's own default is used: "HTTPS
        // proxy.example" gives 443 and "SOCKS5 proxy.example" gives 1080. An entry without a
        // usable host keeps the port at -1.
        port = BQ_SUCCEEDED(uri->GetPort(&uriPort)) && uriPort != -1 ? uriPort : defaultPort;
      }
    }
    aRecord = new bqProxyInfo(type, host, port, bqCString(), bqCString(), flags,
                              uint32_t(mFailedProxyTimeout), aResolveFlags, bqCString(),
                              bqCString(), bqCString());
  }

  // Skipping the separator guarantees progress even for an empty entry such as the middle of ";;",
  // so the loop in ParsePACResult always ends.
  while (*end == ';' || IsBlank(*end)) {
    ++end;
  }
  return end;
}

RefPtr<bqProxyInfo> bqProtocolProxyService::ParsePACResult(const bqACString& aResult,
                                                           uint32_t aResolveFlags) {
  if (aResult.IsEmpty()) {
    return nullptr;
  }
  // The result ends at its first zero byte.
  bqCString text(aResult);
  RefPtr<bqProxyInfo> head;
  bqProxyInfo* last = nullptr;
  const char* pos = text.get();
  while (*pos) {
    RefPtr<bqProxyInfo> record;
    pos = ParseProxyEntry(pos, aResolveFlags, record);
    if (!record) {
      continue;
    }
    // Types are compared by address, which works because each record holds one of the shared
    // kProxyType constants. Proxies reached over TLS are left out unless the setting allows them,
    // and the entries around them are linked together.
    if (record->Type() == kProxyType_HTTPS && !mProxyOverTLS) {
      continue;
    }
    // The raw pointer is taken before the record is moved into head. After that each record is
    // owned by the one before it, and the first one by head.
    bqProxyInfo* raw = record.get();
    if (last) {
      last->SetNext(raw);
    } else {
      head = std::move(record);
    }
    last = raw;
  }
  return head;
}

// The common end of the factory methods and of manual configuration. A port below 1 is stored as
// -1, an unset timeout takes the configured one, and the new record is put in front of
// aFailoverProxy.
bqresult bqProtocolProxyService::CreateProxyInfo(
    const char* aType, const bqACString& aHost, int32_t aPort, const bqACString& aMasqueTemplate,
    const bqACString& aUsername, const bqACString& aPassword, uint32_t aFlags,
    uint32_t aFailoverTimeout, const bqACString& aProxyAuthorizationHeader,
    const bqACString& aConnectionIsolationKey, bqIProxyInfo* aFailoverProxy, uint32_t aResolveFlags,
    bqIProxyInfo** aResult) {
  bqProxyInfo* failover = nullptr;
  if (aFailoverProxy) {
    // Chains are linked through the concrete class, so a failover object of another implementation
    // cannot be attached and is refused.
    failover = bqProxyInfo::From(aFailoverProxy);
    if (!failover) {
      return BQ_ERROR_INVALID_ARG;
    }
  }
  const uint32_t timeout = aFailoverTimeout == bqProxyInfo::kTimeoutUnset
                               ? uint32_t(mFailedProxyTimeout)
                               : aFailoverTimeout;
  RefPtr<bqProxyInfo> record = new bqProxyInfo(
      aType, aHost, aPort < 1 ? -1 : aPort, aUsername, aPassword, aFlags, timeout, aResolveFlags,
      aProxyAuthorizationHeader, aConnectionIsolationKey, aMasqueTemplate);
  record->SetNext(failover);
  RefPtr<bqIProxyInfo> out = record.get();
  *aResult = out.forget();
  return BQ_OK;
}

bqresult bqProtocolProxyService::NewProxyInfo(const bqACString& aType, const bqACString& aHost,
                                              int32_t aPort,
                                              const bqACString& aProxyAuthorizationHeader,
                                              const bqACString& aConnectionIsolationKey,
                                              uint32_t aFlags, uint32_t aFailoverTimeout,
                                              bqIProxyInfo* aFailoverProxy,
                                              bqIProxyInfo** aResult) {
  return NewProxyInfoWithAuth(aType, aHost, aPort, bqCString(), bqCString(),
                              aProxyAuthorizationHeader, aConnectionIsolationKey, aFlags,
                              aFailoverTimeout, aFailoverProxy, aResult);
}

bqresult bqProtocolProxyService::NewProxyInfoWithAuth(
    const bqACString& aType, const bqACString& aHost, int32_t aPort, const bqACString& aUsername,
    const bqACString& aPassword, const bqACString& aProxyAuthorizationHeader,
    const bqACString& aConnectionIsolationKey, uint32_t aFlags, uint32_t aFailoverTimeout,
    bqIProxyInfo* aFailoverProxy, bqIProxyInfo** aResult) {
  // The caller's text is mapped to the shared constant because the rest of the service compares
  // types by address. MASQUE is absent, so that type is refused here and has to go through
  // NewMASQUEProxyInfo, which takes the template it needs.
  static const char* const kTypes[] = {kProxyType_HTTP, kProxyType_HTTPS, kProxyType_SOCKS,
                                       kProxyType_SOCKS4, kProxyType_DIRECT};
  bqCString typeText(aType);
  const char* type = nullptr;
  for (const char* candidate : kTypes) {
    // strcasecmp stops at a zero byte, so the length is compared too; otherwise text with a zero
    // byte after "http" would pass.
    if (strcasecmp(typeText.get(), candidate) == 0 && typeText.Length() == strlen(candidate)) {
      type = candidate;
      break;
    }
  }
  if (!type) {
    return BQ_ERROR_INVALID_ARG;
  }
  // A user name and password are taken only for the SOCKS types. For the other types the call
  // fails instead of dropping them silently.
  if ((!aUsername.IsEmpty() || !aPassword.IsEmpty()) && type != kProxyType_SOCKS &&
      type != kProxyType_SOCKS4) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  return CreateProxyInfo(type, aHost, aPort, bqCString(), aUsername, aPassword, aFlags,
                         aFailoverTimeout, aProxyAuthorizationHeader, aConnectionIsolationKey,
                         aFailoverProxy, 0, aResult);
}

bqresult bqProtocolProxyService::NewMASQUEProxyInfo(const bqACString& aHost, int32_t aPort,
                                                    const bqACString& aMasqueTemplate,
                                                    const bqACString& aProxyAuthorizationHeader,
                                                    const bqACString& aConnectionIsolationKey,
                                                    uint32_t aFlags, uint32_t aFailoverTimeout,
                                                    bqIProxyInfo* aFailoverProxy,
                                                    bqIProxyInfo** aResult) {
  return CreateProxyInfo(kProxyType_MASQUE, aHost, aPort, aMasqueTemplate, bqCString(), bqCString(),
                         aFlags, aFailoverTimeout, aProxyAuthorizationHeader,
                         aConnectionIsolationKey, aFailoverProxy, 0, aResult);
}

// --- Failover and the disabled-proxy table ---

uint32_t bqProtocolProxyService::SecondsSinceSessionStart() {
  // Counting from the start of the session keeps the value small enough for 32 bits, which the
  // table of resting proxies stores.
  return uint32_t((sClock() - mSessionStart) / 1000000);
}

// Builds "type host:port", or the type alone when there is no host. User names are not part of the
// key, so records that differ only in them rest and return together.
bqCString bqProtocolProxyService::ProxyKey(bqProxyInfo* aProxy) {
  bqCString key(aProxy->Type() ? aProxy->Type() : kProxyType_DIRECT);
  if (!aProxy->Host().IsEmpty()) {
    key.AppendChar(' ');
    key.AppendString(aProxy->Host());
    key.AppendChar(':');
    key.AppendInt32(aProxy->Port());
  }
  return key;
}

void bqProtocolProxyService::DisableProxy(bqProxyInfo* aProxy) {
  // Example: a failure 100 seconds into the session with a timeout of 1800 stores 1900. A second
  // failure overwrites the entry and starts the rest anew.
  const uint32_t until = SecondsSinceSessionStart() + aProxy->Timeout();
  bqCString key = ProxyKey(aProxy);
  PROXY_LOG("DisableProxy %s %d\n", key.get(), int(until));
  mFailedProxies[std::string(key.get())] = until;
}

void bqProtocolProxyService::ReenableProxy(bqProxyInfo* aProxy) {
  mFailedProxies.erase(std::string(ProxyKey(aProxy).get()));
}

// Not a pure query, as an entry that has run out is erased when it is looked up. With 1900 stored,
// the proxy still rests at second 1900 and is usable from 1901.
bool bqProtocolProxyService::IsProxyDisabled(bqProxyInfo* aProxy) {
  auto it = mFailedProxies.find(std::string(ProxyKey(aProxy).get()));
  if (it == mFailedProxies.end()) {
    return false;
  }
  if (it->second < SecondsSinceSessionStart()) {
    mFailedProxies.erase(it);
    return false;
  }
  return true;
}

bqresult bqProtocolProxyService::GetFailoverForProxy(bqIProxyInfo* aProxy, bqIURI*, bqresult,
                                                     bqIProxyInfo** aResult) {
  bqProxyInfo* record = bqProxyInfo::From(aProxy);
  if (!record) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Manual proxies are not put to rest: the user chose them, and Resolve_Internal builds that
  // configuration as a single record with no alternative behind it.
  if (mProxyConfig != PROXYCONFIG_MANUAL) {
    DisableProxy(record);
  }
  // The failed proxy is already marked at this point, so even when the chain has no further record
  // the next resolve knows about the failure.
  bqProxyInfo* next = record->Next();
  if (!next) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  PROXY_LOG("PAC failover from %s %s:%d to %s %s:%d\n", record->Type(), record->Host().get(),
            record->Port(), next->Type(), next->Host().get(), next->Port());
  RefPtr<bqIProxyInfo> out = next;
  *aResult = out.forget();
  return BQ_OK;
}

// Removes what cannot be used from a chain: HTTP proxies for a scheme that does not allow them,
// then resting proxies, and at the end a direct record that stands alone. The records are relinked
// in place, not copied. A null chain, or one of another implementation, is left as it is.
void bqProtocolProxyService::PruneProxyInfo(const SchemeInfo& aInfo, RefPtr<bqIProxyInfo>& aChain) {
  if (!aChain) {
    return;
  }
  PROXY_LOG("bqProtocolProxyService::PruneProxyInfo ENTER list=%p", aChain.get());
  bqProxyInfo* headRecord = bqProxyInfo::From(aChain);
  if (!headRecord) {
    return;
  }
  RefPtr<bqProxyInfo> head = headRecord;
  aChain = nullptr;

  // Unlinks the records for which aDrop holds, keeping the order of the others.
  auto unlinkIf = [&](auto&& aDrop) {
    RefPtr<bqProxyInfo> newHead;
    bqProxyInfo* last = nullptr;
    RefPtr<bqProxyInfo> current = std::move(head);
    while (current) {
      // Each record is detached from its successor before it is judged, so that a dropped one does
      // not keep the rest of the chain alive and a kept one carries no stale link.
      RefPtr<bqProxyInfo> next = current->TakeNext();
      if (!aDrop(current.get())) {
        bqProxyInfo* raw = current.get();
        if (last) {
          last->SetNext(raw);
        } else {
          newHead = std::move(current);
        }
        last = raw;
      }
      current = std::move(next);
    }
    head = std::move(newHead);
  };

  if (!(aInfo.mFlags & kAllowsProxyHTTP)) {
    unlinkIf([](bqProxyInfo* aRecord) {
      return aRecord->Type() == kProxyType_HTTP || aRecord->Type() == kProxyType_HTTPS;
    });
    if (!head) {
      PROXY_LOG("bqProtocolProxyService::PruneProxyInfo LEAVE list=%p", nullptr);
      return;
    }
  }

  // Direct records do not count as a usable proxy here. For a chain of a resting proxy followed by
  // DIRECT the flag stays true, and with the retry preference on the proxy is tried again instead
  // of going straight to DIRECT.
  bool allDisabled = true;
  for (bqProxyInfo* record = head; record; record = record->Next()) {
    if (!IsProxyDisabled(record) && record->Type() != kProxyType_DIRECT) {
      allDisabled = false;
      break;
    }
  }
  if (allDisabled && StaticPrefMirrors::network_proxy_retry_failed_proxies()) {
    PROXY_LOG("All proxies are disabled, so trying all again");
  } else {
    unlinkIf([this](bqProxyInfo* aRecord) {
      if (IsProxyDisabled(aRecord)) {
        return true;
      }
      ReenableProxy(aRecord);
      return false;
    });
  }

  // A chain that says only DIRECT means the same as no chain, and null is the form callers get. A
  // direct record behind a proxy stays, because failover has to reach it.
  if (head && !head->Next() && head->Type() == kProxyType_DIRECT) {
    head = nullptr;
  }
  aChain = head.get();
  PROXY_LOG("bqProtocolProxyService::PruneProxyInfo LEAVE list=%p", aChain.get());
}

// --- Filters ---

bqresult bqProtocolProxyService::InsertFilterLink(RefPtr<FilterLink>&& aLink) {
  PROXY_LOG("bqProtocolProxyService::InsertFilterLink filter=%p", aLink.get());
  if (mIsShutdown) {
    return BQ_ERROR_FAILURE;
  }
  // The list is kept in ascending order of position. The new link goes before the first greater
  // one, so filters with equal positions run in the order they were registered.
  auto at = std::find_if(mFilterLinks.begin(), mFilterLinks.end(),
                         [&](const auto& aEntry) { return aEntry->mPosition > aLink->mPosition; });
  mFilterLinks.insert(at, std::move(aLink));
  return NotifyProxyConfigChangedInternal();
}

// Fails with an unexpected error when the filter is not in the list. The register methods ignore
// that, while the unregister methods pass it on to the caller.
bqresult bqProtocolProxyService::RemoveFilterLink(bqISupports* aTarget) {
  PROXY_LOG("bqProtocolProxyService::RemoveFilterLink target=%p", aTarget);
  auto at = std::find_if(mFilterLinks.begin(), mFilterLinks.end(),
                         [&](const auto& aEntry) { return aEntry->Identity() == aTarget; });
  if (at == mFilterLinks.end()) {
    return BQ_ERROR_UNEXPECTED;
  }
  mFilterLinks.erase(at);
  return NotifyProxyConfigChangedInternal();
}

bqresult bqProtocolProxyService::RegisterFilter(bqIProtocolProxyFilter* aFilter,
                                                uint32_t aPosition) {
  // Removing first means that a filter is listed once at most and that registering it again moves
  // it to the new position. In that case the configuration listeners are told twice, once for each
  // step.
  bqCOMPtr<bqISupports> identity = QueryTo<bqISupports>(aFilter);
  (void)RemoveFilterLink(identity);  // not registered before
  return InsertFilterLink(RefPtr<FilterLink>(new FilterLink(aPosition, aFilter)));
}

bqresult bqProtocolProxyService::RegisterChannelFilter(bqIProtocolProxyChannelFilter* aFilter,
                                                       uint32_t aPosition) {
  bqCOMPtr<bqISupports> identity = QueryTo<bqISupports>(aFilter);
  (void)RemoveFilterLink(identity);  // not registered before
  return InsertFilterLink(RefPtr<FilterLink>(new FilterLink(aPosition, aFilter)));
}

bqresult bqProtocolProxyService::UnregisterFilter(bqIProtocolProxyFilter* aFilter) {
  bqCOMPtr<bqISupports> identity = QueryTo<bqISupports>(aFilter);
  return RemoveFilterLink(identity);
}

bqresult bqProtocolProxyService::UnregisterChannelFilter(bqIProtocolProxyChannelFilter* aFilter) {
  bqCOMPtr<bqISupports> identity = QueryTo<bqISupports>(aFilter);
  return RemoveFilterLink(identity);
}

// Returns false when the filter could not be run or refused, which makes ProcessNextFilter go on
// to the next one. True means only that the filter accepted the call; its answer comes through
// aCallback, possibly much later.
bool bqProtocolProxyService::ApplyFilterLink(FilterLink* aLink, bqIChannel* aChannel,
                                             const SchemeInfo& aInfo, RefPtr<bqIProxyInfo> aChain,
                                             bqIProxyProtocolFilterResult* aCallback) {
  PruneProxyInfo(aInfo, aChain);
  if (aLink->mFilter) {
    bqCOMPtr<bqIURI> uri;
    // A plain filter judges by URI, so without a channel to take one from it is skipped. A channel
    // filter gets the channel itself.
    if (!aChannel || BQ_FAILED(GetProxyTargetURI(aChannel, getter_AddRefs(uri))) || !uri) {
      return false;
    }
    return BQ_SUCCEEDED(aLink->mFilter->ApplyFilter(uri, aChain, aCallback));
  }
  if (aLink->mChannelFilter) {
    return BQ_SUCCEEDED(aLink->mChannelFilter->ApplyFilter(aChannel, aChain, aCallback));
  }
  return false;
}

// --- The no-proxies list ---

void bqProtocolProxyService::ParseNoProxiesList(const bqACString& aText) {
  // Shutdown has emptied the filters, and a late preference notice must not fill them again.
  if (mIsShutdown) {
    return;
  }
  mHostFilters.clear();
  mFilterLocalHosts = false;
  bqCString text(aText);
  const char* pos = text.get();
  const char* const end = pos + text.Length();
  while (pos < end) {
    while (pos < end && IsBlank(*pos)) {
      ++pos;
    }
    while (pos < end && *pos == ',') {
      ++pos;
      while (pos < end && IsBlank(*pos)) {
        ++pos;
      }
    }
    const char* hostStart = pos;
    const char* hostEnd = nullptr;
    const char* maskStart = nullptr;
    const char* maskEnd = nullptr;
    const char* portStart = nullptr;
    bool bracket = false;
    while (pos < end && *pos != ',' && !IsBlank(*pos)) {
      // Colons within brackets belong to an IPv6 address, so "[::1]:80" splits into the host
      // "[::1]" and the port 80.
      if (*pos == '[') {
        bracket = true;
      } else if (*pos == ']') {
        bracket = false;
      } else if (!bracket && *pos == ':' && !portStart) {
        if (maskStart && !maskEnd) {
          maskEnd = pos;
        } else if (!hostEnd) {
          hostEnd = pos;
        }
        portStart = pos + 1;
      } else if (!bracket && *pos == '/' && !maskStart && !portStart) {
        hostEnd = pos;
        maskStart = pos + 1;
      }
      ++pos;
    }
    if (!hostEnd) {
      hostEnd = pos;
    }
    if (maskStart && !maskEnd) {
      maskEnd = portStart ? portStart - 1 : pos;
    }
    if (hostEnd == hostStart) {
      continue;
    }
    bqCString host(hostStart, uint32_t(hostEnd - hostStart));
    // This entry is a switch and not a host: it covers every name without a dot, which
    // HostAllowsProxy tests apart from the list.
    if (strcasecmp(host.get(), "<local>") == 0) {
      PROXY_LOG("loaded filter for local hosts (plain host names, no dots)\n");
      mFilterLocalHosts = true;
      continue;
    }
    // Reads digits only. Empty text, a foreign character or a value above INT32_MAX gives the
    // fallback, and testing the limit at each digit keeps the 64-bit sum from overflowing.
    auto decimal = [](const char* aStart, const char* aEnd, int32_t aFallback) {
      if (!aStart || aStart >= aEnd) {
        return aFallback;
      }
      int64_t value = 0;
      for (const char* c = aStart; c < aEnd; ++c) {
        if (*c < '0' || *c > '9') {
          return aFallback;
        }
        value = value * 10 + (*c - '0');
        if (value > INT32_MAX) {
          return aFallback;
        }
      }
      return int32_t(value);
    };
    HostFilter filter;
    // Port 0 stands for every port, so an entry without a port, or with one that cannot be read,
    // covers the host on all of them.
    filter.mPort = decimal(portStart, pos, 0);
    int32_t mask = decimal(maskStart, maskEnd, 128);

    bqCString addressText(host);
    if (addressText.Length() >= 2 && addressText.get()[0] == '[' &&
        addressText.get()[addressText.Length() - 1] == ']') {
      addressText = bqCString(addressText.get() + 1, addressText.Length() - 2);
    }
    KTNetAddr addr;
    if (KT_StringToNetAddr(addressText.get(), &addr) == KT_SUCCESS) {
      if (mask == 0) {
        continue;
      }
      if (addr.raw.family == KT_AF_INET) {
        KT_ConvertIPv4AddrToIPv6(addr.inet.ip, filter.mAddress);
        // An IPv4 prefix is moved past the 96 bits in front of a mapped address, so /8 becomes
        // 104. An entry without a prefix has the default of 128 and is left alone, which makes it
        // an exact match.
        if (mask <= 32) {
          mask += 96;
        }
      } else if (addr.raw.family == KT_AF_INET6) {
        memcpy(filter.mAddress, addr.ipv6.ip, 16);
      } else {
        continue;
      }
      filter.mIsAddress = true;
      filter.mPrefixLength = uint16_t(std::clamp(mask, 1, 128));
      MaskIPv6Address(filter.mAddress, filter.mPrefixLength);
    } else {
      const char* name = host.get();
      uint32_t length = host.Length();
      // "*.example.test" is kept as ".example.test", since names are matched from the end anyway.
      // A lone "*" leaves nothing to compare and is skipped.
      if (*name == '*') {
        ++name;
        --length;
      }
      if (length == 0) {
        continue;
      }
      filter.mHost = bqCString(name, length);
    }
    mHostFilters.push_back(std::move(filter));
  }
}

// Decides whether the host may go through a proxy. False means direct: for a URI without a
// readable host, for a dotless name under "<local>", for loopback unless the preference allows it,
// and for a match in the list. The port is the URI's own or aDefaultPort, so an entry for port 443
// also covers https URIs that name none.
bool bqProtocolProxyService::HostAllowsProxy(bqIURI* aURI, int32_t aDefaultPort) {
  bqCString host;
  int32_t port = -1;
  if (BQ_FAILED(aURI->GetAsciiHost(host)) || BQ_FAILED(aURI->GetPort(&port)) || host.IsEmpty()) {
    return false;
  }
  if (port == -1) {
    port = aDefaultPort;
  }
  uint8_t address[16];
  bqCString literal(host);
  // An IPv6 host may come in brackets, which the address parser does not take, so they are cut off
  // first.
  if (literal.Length() >= 2 && literal.get()[0] == '[') {
    literal = bqCString(literal.get() + 1, literal.Length() - 2);
  }
  KTNetAddr addr;
  bool isAddress = false;
  if (KT_StringToNetAddr(literal.get(), &addr) == KT_SUCCESS) {
    if (!HostAsIPv6(literal.get(), address)) {
      return true;
    }
    isAddress = true;
  }
  if (!isAddress && mFilterLocalHosts && !strchr(host.get(), '.')) {
    PROXY_LOG("Not using proxy for this local host [%s]!\n", host.get());
    return false;
  }
  if (!StaticPrefMirrors::network_proxy_allow_hijacking_localhost() &&
      (isAddress ? IsLoopbackAddress(address) : IsLoopbackName(host))) {
    PROXY_LOG("Not using proxy for this local host [%s]!\n", host.get());
    return false;
  }
  for (const HostFilter& filter : mHostFilters) {
    // Addresses are compared only with addresses and names only with names; a name is not looked
    // up to see whether its address falls into a listed range.
    if (filter.mIsAddress != isAddress || (filter.mPort != 0 && filter.mPort != port)) {
      continue;
    }
    if (isAddress) {
      uint8_t masked[16];
      memcpy(masked, address, 16);
      MaskIPv6Address(masked, filter.mPrefixLength);
      if (memcmp(masked, filter.mAddress, 16) == 0) {
        return false;
      }
    } else {
      const uint32_t filterLength = filter.mHost.Length();
      if (host.Length() < filterLength) {
        continue;
      }
      const char* tail = host.get() + host.Length() - filterLength;
      if (strncasecmp(tail, filter.mHost.get(), filterLength) != 0) {
        continue;
      }
      if (filter.mHost.get()[0] == '.' || host.Length() == filterLength || tail[-1] == '.') {
        return false;
      }
    }
  }
  return true;
}

// --- Resolution ---

bqresult bqProtocolProxyService::AsyncResolve(bqISupports* aChannelOrURI, uint32_t aFlags,
                                              bqIProtocolProxyCallback* aCallback,
                                              bqIEventTarget* aMainThread,
                                              bqICancelable** aResult) {
  // A channel is used as it is. A bare URI gets a channel made for it, because filters, the
  // request and the callback all work on channels; nothing here opens it.
  bqCOMPtr<bqIChannel> channel = QueryTo<bqIChannel>(aChannelOrURI);
  if (!channel) {
    bqCOMPtr<bqIURI> uri = QueryTo<bqIURI>(aChannelOrURI);
    if (!uri) {
      return BQ_ERROR_NO_INTERFACE;
    }
    RefPtr<bqIOService> io = bqIOService::GetInstance();
    if (!io) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    bqCOMPtr<permissions::bqIPrincipal> system = permissions::SystemPrincipal();
    BQ_TRY(io->NewChannelFromURI(uri, system, nullptr,
                                 bqILoadInfo::SEC_ALLOW_CROSS_ORIGIN_SEC_CONTEXT_IS_NULL,
                                 bqILoadInfo::TYPE_OTHER, getter_AddRefs(channel)));
  }
  // With false, a local result found during this call is queued, so the caller has its cancelable
  // before the callback runs.
  return AsyncResolveInternal(channel, aFlags, aCallback, aResult, false, aMainThread);
}

bqresult bqProtocolProxyService::AsyncResolve2(bqIChannel* aChannel, uint32_t aFlags,
                                               bqIProtocolProxyCallback* aCallback,
                                               bqIEventTarget* aMainThread,
                                               bqICancelable** aResult) {
  // With true, the callback may run before this call returns. On the local path *aResult then
  // stays null, so the caller must be ready to have nothing to cancel.
  return AsyncResolveInternal(aChannel, aFlags, aCallback, aResult, true, aMainThread);
}

bqresult bqProtocolProxyService::AsyncResolveInternal(bqIChannel* aChannel, uint32_t aFlags,
                                                      bqIProtocolProxyCallback* aCallback,
                                                      bqICancelable** aResult, bool aSyncOK,
                                                      bqIEventTarget* aMainThread) {
  PROXY_LOG("bqProtocolProxyService::AsyncResolveInternal");
  if (!aChannel || !aCallback) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(GetProxyTargetURI(aChannel, getter_AddRefs(uri)));
  *aResult = nullptr;
  RefPtr<bqAsyncResolveRequest> request =
      new bqAsyncResolveRequest(this, aChannel, aFlags, aCallback);
  SchemeInfo info;
  BQ_TRY(GetSchemeInfo(uri, info));

  // The platform's settings object can change between requests, so it is fetched again for each
  // one. If it differs from the stored one, the PAC manager is renewed too, as it may still hold
  // the old object.
  if (mProxyConfig == PROXYCONFIG_SYSTEM && !StaticPrefMirrors::network_proxy_system_wpad()) {
    bqCOMPtr<bqISystemProxySettings> settings;
    if (BQ_FAILED(GetProxyHooks().getSystemProxySettings(getter_AddRefs(settings))) || !settings) {
      if (mSystemProxySettings) {
        mSystemProxySettings = nullptr;
        (void)ResetPACThread();  // SetupPACThread below reports a failure
      }
    } else if (settings != mSystemProxySettings) {
      mSystemProxySettings = settings;
      (void)ResetPACThread();  // as above
    }
  }
  // Runs for every mode, direct included, and comes before Resolve_Internal, which compares the
  // URI with the PAC manager's own script address.
  BQ_TRY(SetupPACThread(aMainThread));

  bool usePACThread = false;
  RefPtr<bqProxyInfo> chain;
  BQ_TRY(Resolve_Internal(aChannel, info, aFlags, &usePACThread, chain));

  if (usePACThread && mPACMan) {
    // The request itself is the listener, so the answer arrives at its OnPACResult, and the last
    // argument asks for that to happen on the main thread.
    bqresult rv = mPACMan->AsyncGetProxyForURI(uri, request, aFlags, true);
    if (BQ_SUCCEEDED(rv)) {
      RefPtr<bqICancelable> out = request.get();
      *aResult = out.forget();
    }
    return rv;
  }
  bqresult rv = request->ProcessLocally(info, chain, aSyncOK);
  if (BQ_SUCCEEDED(rv) && !aSyncOK) {
    RefPtr<bqICancelable> out = request.get();
    *aResult = out.forget();
  }
  return rv;
}

// Decides how to resolve without waiting. It either asks for the PAC thread through aUsePACThread,
// or returns the chain in aResult, where null with a success code means direct. The tests go from
// general exclusions to the system settings, then PAC, then the manual proxies.
bqresult bqProtocolProxyService::Resolve_Internal(bqIChannel* aChannel, const SchemeInfo& aInfo,
                                                  uint32_t aFlags, bool* aUsePACThread,
                                                  RefPtr<bqProxyInfo>& aResult) {
  PROXY_LOG("bqProtocolProxyService::Resolve_Internal");
  if (!aChannel) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aUsePACThread = false;
  aResult = nullptr;
  if (!(aInfo.mFlags & kAllowsProxy)) {
    return BQ_OK;
  }
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(GetProxyTargetURI(aChannel, getter_AddRefs(uri)));
  // The script's own address has to go direct, because asking the script how to fetch itself could
  // never be answered.
  if (mPACMan && mPACMan->IsPACURI(uri)) {
    return BQ_OK;
  }
  if (mProxyConfig == PROXYCONFIG_DIRECT || !HostAllowsProxy(uri, aInfo.mDefaultPort)) {
    return BQ_OK;
  }

  if (mProxyConfig == PROXYCONFIG_SYSTEM && mSystemProxySettings) {
    bool mainThreadOnly = true;
    // Settings that may be used off the main thread are asked on the PAC thread, which
    // SetupPACThread has given them, so a slow answer does not hold up the main thread.
    if (BQ_SUCCEEDED(mSystemProxySettings->GetMainThreadOnly(&mainThreadOnly)) && !mainThreadOnly) {
      *aUsePACThread = true;
      return BQ_OK;
    }
    bool direct = false;
    if (StaticPrefMirrors::network_proxy_fast_path_system_direct() &&
        BQ_SUCCEEDED(mSystemProxySettings->GetSystemProxyDirect(&direct)) && direct) {
      return BQ_OK;
    }
    bqCString pacURI;
    if (BQ_SUCCEEDED(mSystemProxySettings->GetPACURI(pacURI)) && !pacURI.IsEmpty()) {
      if (mPACMan && mPACMan->IsPACURI(pacURI)) {
        *aUsePACThread = true;
      } else {
        (void)ConfigureFromPACSpec(pacURI, false);  // this request goes direct either way
      }
      return BQ_OK;
    }
    bqCString spec, host, scheme;
    int32_t port = -1;
    (void)uri->GetAsciiSpec(spec);  // an unreadable part stays empty for the system to judge
    (void)uri->GetAsciiHost(host);  // as above
    (void)uri->GetScheme(scheme);   // as above
    if (BQ_FAILED(uri->GetPort(&port))) {
      port = -1;
    }
    // Preferring an HTTPS proxy is expressed by asking as if the URI were https. A wish for SOCKS
    // takes precedence, but the system settings cannot be asked for that, so the URI's own scheme
    // stays.
    if (aFlags & RESOLVE_PREFER_SOCKS_PROXY) {
      PROXY_LOG("Ignoring RESOLVE_PREFER_SOCKS_PROXY for system proxy setting\n");
    } else if (aFlags & RESOLVE_PREFER_HTTPS_PROXY) {
      scheme.AssignLiteral("https");
    }
    bqCString text;
    if (BQ_SUCCEEDED(mSystemProxySettings->GetProxyForURI(spec, scheme, host, port, text))) {
      aResult = ParsePACResult(text, 0);
      // With both wishes set the first question used the URI's own scheme. If that gave DIRECT,
      // the system is asked once more as https, so the second wish still counts.
      if ((aFlags & RESOLVE_PREFER_SOCKS_PROXY) && (aFlags & RESOLVE_PREFER_HTTPS_PROXY) &&
          aResult && aResult->Type() == kProxyType_DIRECT) {
        bqCString again;
        if (BQ_SUCCEEDED(mSystemProxySettings->GetProxyForURI(spec, bqCString("https"), host, port,
                                                              again))) {
          aResult = ParsePACResult(again, 0);
        }
      }
      return BQ_OK;
    }
  }

  if (mProxyConfig == PROXYCONFIG_MANUAL && !HostAllowsProxy(uri, aInfo.mDefaultPort)) {
    return BQ_OK;
  }
  if (mProxyConfig == PROXYCONFIG_PAC || mProxyConfig == PROXYCONFIG_WPAD ||
      StaticPrefMirrors::network_proxy_system_wpad()) {
    *aUsePACThread = true;
    return BQ_OK;
  }
  if (mProxyConfig != PROXYCONFIG_MANUAL) {
    return BQ_OK;
  }

  // A pipe path needs no port, while a host name needs one above zero; the default of -1 therefore
  // leaves SOCKS out.
  const bool socksUsable = !mSOCKSProxyTarget.IsEmpty() &&
                           (IsLocalSOCKSTarget(mSOCKSProxyTarget) || mSOCKSProxyPort > 0);
  const char* type = nullptr;
  const bqCString* host = nullptr;
  int32_t port = -1;
  uint32_t proxyFlags = 0;
  auto useSOCKS = [&] {
    type = mSOCKSProxyVersion == 4 ? kProxyType_SOCKS4 : kProxyType_SOCKS;
    host = &mSOCKSProxyTarget;
    port = mSOCKSProxyPort;
    // Each SOCKS version has its own setting for whether the proxy resolves host names, and only
    // the one for the configured version is looked at.
    if ((mSOCKSProxyVersion == 4 && mSOCKS4ProxyRemoteDNS) ||
        (mSOCKSProxyVersion == 5 && mSOCKS5ProxyRemoteDNS)) {
      proxyFlags = bqIProxyInfo::TRANSPARENT_PROXY_RESOLVES_HOST;
    }
  };
  // The caller's wishes come first, SOCKS before HTTPS, and each only if that proxy is configured.
  // Then the proxy for the URI's own scheme is taken, and SOCKS serves whatever is left. With only
  // SOCKS set, an https URI ends there; with an HTTP proxy set as well, an http URI takes the HTTP
  // one.
  if ((aFlags & RESOLVE_PREFER_SOCKS_PROXY) && socksUsable) {
    useSOCKS();
  } else if ((aFlags & RESOLVE_PREFER_HTTPS_PROXY) && !mHTTPSProxyHost.IsEmpty() &&
             mHTTPSProxyPort > 0) {
    // The type is HTTP although the host comes from the HTTPS setting: that setting names the
    // proxy used for https URIs, not a proxy that is itself reached over TLS.
    type = kProxyType_HTTP;
    host = &mHTTPSProxyHost;
    port = mHTTPSProxyPort;
  } else if (!mHTTPProxyHost.IsEmpty() && mHTTPProxyPort > 0 &&
             ((aFlags & RESOLVE_IGNORE_URI_SCHEME) || aInfo.mScheme.EqualsLiteral("http"))) {
    type = kProxyType_HTTP;
    host = &mHTTPProxyHost;
    port = mHTTPProxyPort;
  } else if (!mHTTPSProxyHost.IsEmpty() && !(aFlags & RESOLVE_IGNORE_URI_SCHEME) &&
             mHTTPSProxyPort > 0 && aInfo.mScheme.EqualsLiteral("https")) {
    type = kProxyType_HTTP;
    host = &mHTTPSProxyHost;
    port = mHTTPSProxyPort;
  } else if (socksUsable) {
    useSOCKS();
  }
  if (type) {
    bqCOMPtr<bqIProxyInfo> record;
    // The unset timeout makes CreateProxyInfo use the configured one, and the record carries the
    // request's flags, so AlignResolveFlags has no need to clone it later.
    BQ_TRY(CreateProxyInfo(type, *host, port, bqCString(), bqCString(), bqCString(), proxyFlags,
                           bqProxyInfo::kTimeoutUnset, bqCString(), bqCString(), nullptr, aFlags,
                           getter_AddRefs(record)));
    aResult = bqProxyInfo::From(record);
  }
  return BQ_OK;
}

}  // namespace halvane::net
