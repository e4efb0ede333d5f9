/*
 * Turns each accepted lookup into a DNSRequestSender with an IPC actor instead of resolving it
 * here. A lookup is checked, its listener wrapped if it needs a target thread, and its sender
 * filed in mPendingRequests before it starts; cancelling finds the sender there and
 * NotifyRequestDone takes it out. All three build their key with RequestKey, so they must agree on
 * the listener's identity. mLock guards the table and the TRR domain, while the reference count
 * and TRR mode are atomics. Preference callbacks run from Init until the destructor.
 */
#include "vazazar/ipc/ForwardingDNSService.h"

#include <stdio.h>

#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/DNSService.h"
#include "vazazar/dns/TRRService.h"
#include "vazazar/dns/TRRSkippedReason.h"
#include "vazazar/ipc/DNSRequestManagerHooks.h"

namespace halvane::net {
namespace {

// Set on the main thread only; cleared at the final shutdown phase.
RefPtr<ForwardingDNSService> sSingleton;

// The void pointer must have been made from a ForwardingDNSService pointer, as Init does: the
// class has two bases, and a pointer to one of them could carry a different address.
void OnPrefChanged(const char* aPrefName, void* aService) {
  static_cast<ForwardingDNSService*>(aService)->ReadPrefs(aPrefName);
}

// Undoes the wrapping done in AsyncResolveWithAttributes, so that a finished request yields the
// key it was filed under. A listener that is no proxy is identified by its own address, and null
// gives 0.
uintptr_t ListenerIdentity(bqIDNSListener* aListener) {
  void* proxy = nullptr;
  if (aListener && BQ_SUCCEEDED(aListener->QueryInterface(DNSListenerProxy::kIID, &proxy))) {
    const uintptr_t identity = static_cast<DNSListenerProxy*>(proxy)->ListenerAddress();
    static_cast<DNSListenerProxy*>(proxy)->Release();  // the reference the query added
    return identity;
  }
  return reinterpret_cast<uintptr_t>(aListener);
}

}  // namespace

RefPtr<ForwardingDNSService> ForwardingDNSService::GetSingleton() {
  if (sSingleton) return sSingleton;
  // Off the main thread an existing service is still handed out but none is created, so callers
  // there must be ready for null.
  if (!BQ_IsMainThread()) return nullptr;
  sSingleton = new ForwardingDNSService();
  (void)sSingleton->Init();  // always succeeds
  ClearOnShutdown(&sSingleton, ShutdownPhase::KelcomShutdownFinal);
  return sSingleton;
}

// Drops only the reference held here; the object lives on while others hold one, and the next
// GetSingleton on the main thread makes a new service.
void ForwardingDNSService::ClearSingleton() { sSingleton = nullptr; }

bqresult ForwardingDNSService::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIDNSService::kIID) ||
      aIID.Equals(bqPIDNSService::kIID)) {
    // This reference belongs to the caller, who must release it.
    AddRef();
    *aResult = static_cast<bqPIDNSService*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}
uint32_t ForwardingDNSService::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}
uint32_t ForwardingDNSService::Release() {
  // The release half publishes this thread's writes and the acquire half lets the deleting thread
  // see those of the others, which the relaxed increment in AddRef does not need to do.
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // Holds the count at 1 during destruction, so a balanced AddRef and Release made by the
    // destructor cannot reach zero and delete the object twice.
    mRefCnt.store(1, std::memory_order_relaxed);
    delete this;
  }
  return uint32_t(count);
}

// The preference store was given a bare pointer to this object, so the registration has to end
// before the memory goes.
ForwardingDNSService::~ForwardingDNSService() {
  // Nothing registered (or no store) is nothing to take back.
  (void)Preferences::UnregisterCallbacks(OnPrefChanged, kPrefs, this, CallbackMatch::Exact);
}

bqresult ForwardingDNSService::Init() {
  ReadPrefs(nullptr);
  // Without a preference store the values read now stay.
  (void)Preferences::RegisterCallbacks(OnPrefChanged, kPrefs, this, CallbackMatch::Exact);
  return BQ_OK;
}

bqresult ForwardingDNSService::GetPrefetchEnabled(bool* aEnabled) {
  *aEnabled = !PrefetchDisabled();
  return BQ_OK;
}
bqresult ForwardingDNSService::SetPrefetchEnabled(bool aEnabled) {
  SetPrefetchDisabled(!aEnabled);
  return BQ_OK;
}

// For example, host example.org with no resolver URL, port 443, type 65, suffix
// ^privateBrowsingId=1, flags 0 and listener 0x1000 gives
// example.org44365^privateBrowsingId=100x1000. Clearing RESOLVE_OFFLINE lets calls that differ
// only in that flag share a key.
std::string ForwardingDNSService::RequestKey(const DNSRequestArgs& aArgs, uintptr_t aListener) {
  char listener[32];
  snprintf(listener, sizeof(listener), "0x%llx", static_cast<unsigned long long>(aListener));
  return aArgs.host + aArgs.trrServer + std::to_string(aArgs.port) + std::to_string(aArgs.type) +
         aArgs.originAttributes.suffix + std::to_string(aArgs.flags & ~uint32_t(RESOLVE_OFFLINE)) +
         listener;
}

bqresult ForwardingDNSService::AsyncResolveWithAttributes(
    const bqACString& aHost, uint16_t aType, uint32_t aFlags, const std::string& aTrrServer,
    int32_t aPort, bqIDNSListener* aListener, bqIEventTarget* aTarget,
    const DNSOriginAttributes& aAttributes, bqICancelable** aRequest) {
  *aRequest = nullptr;
  const DNSRequestManagerHooks& hooks = GetDNSRequestManagerHooks();
  if (hooks.isContentProcess() && !hooks.hasNetworkingChild()) return BQ_ERROR_FAILURE;
  {
    const std::string host(aHost.BeginReading(), aHost.Length());
    if (DNSForbiddenByActiveProxy(host, aFlags)) return BQ_ERROR_UNKNOWN_PROXY_HOST;
  }
  // Read once, so that the check below and the choice of actor further down act on the same
  // answer.
  const bool toSocketProcess = hooks.useSocketProcess();
  if (toSocketProcess && aType != RESOLVE_TYPE_DEFAULT &&
      !StaticPrefMirrors::network_dns_native_https_query()) {
    // Without the parent-side TRR service actor the TRR mode here is unknown: only native
    // HTTPS queries can serve a by-type lookup.
    return BQ_ERROR_UNKNOWN_HOST;
  }
  // Like the refusals above, this returns before a sender exists: the listener is not called and
  // *aRequest stays null, so the return code is the whole answer.
  if ((aFlags & RESOLVE_SPECULATE) && PrefetchDisabled()) {
    return BQ_ERROR_DNS_LOOKUP_QUEUE_FULL;
  }
  RefPtr<bqIDNSListener> listener = aListener;
  RefPtr<bqIEventTarget> target = aTarget;
  void* mainOnly = nullptr;
  // A listener that may only run on the main thread gets that thread as its target when the caller
  // named none; an explicit target is kept without asking.
  if (!target && aListener &&
      BQ_SUCCEEDED(aListener->QueryInterface(bqIMainThreadOnlyListener::kIID, &mainOnly))) {
    static_cast<bqISupports*>(mainOnly)->Release();  // only the answer mattered
    target = MainThreadObject();
  }
  if (target) listener = new DNSListenerProxy(aListener, target);

  DNSRequestArgs args;
  args.host.assign(aHost.BeginReading(), aHost.Length());
  args.trrServer = aTrrServer;
  args.port = aPort;
  args.type = aType;
  args.originAttributes = aAttributes;
  args.flags = aFlags;
  RefPtr<DNSRequestSender> sender = new DNSRequestSender(args, listener, target);
  if (toSocketProcess) {
    sender->SetIPCActor(new DNSRequestParentActor(sender));
  } else {
    sender->SetIPCActor(new DNSRequestChildActor(sender));
  }
  {
    halvane::detail::MutexAutoLock lock(mLock);
    // Filed under the caller's own listener, not the proxy, because a later cancel knows only the
    // former. Identical lookups share a key and queue up in one vector.
    mPendingRequests[RequestKey(args, reinterpret_cast<uintptr_t>(aListener))].push_back(sender);
  }
  // Started only once the actor is set and the entry is filed, so that even a request finishing at
  // once can be found by NotifyRequestDone. The local reference keeps the sender alive meanwhile.
  sender->StartRequest();
  // The reference that goes out with *aRequest, for the caller to release.
  sender->AddRef();
  *aRequest = static_cast<bqICancelable*>(sender.get());
  return BQ_OK;
}

bqresult ForwardingDNSService::CancelAsyncResolveWithAttributes(
    const bqACString& aHost, uint16_t aType, uint32_t aFlags, const std::string& aTrrServer,
    bqIDNSListener* aListener, bqresult aReason, const DNSOriginAttributes& aAttributes) {
  if ((aFlags & RESOLVE_SPECULATE) && PrefetchDisabled()) {
    return BQ_ERROR_DNS_LOOKUP_QUEUE_FULL;
  }
  DNSRequestArgs args;
  args.host.assign(aHost.BeginReading(), aHost.Length());
  args.trrServer = aTrrServer;
  args.port = -1;
  args.type = aType;
  args.originAttributes = aAttributes;
  args.flags = aFlags;
  // Holds the sender beyond the lock, so it survives if NotifyRequestDone removes its entry in
  // between. With several identical lookups only the oldest is cancelled; with none the call still
  // returns BQ_OK.
  RefPtr<DNSRequestSender> first;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    auto it = mPendingRequests.find(RequestKey(args, reinterpret_cast<uintptr_t>(aListener)));
    if (it != mPendingRequests.end() && !it->second.empty()) first = it->second.front();
  }
  // Called without mLock, since a cancel that leads to NotifyRequestDone would need to take it
  // again.
  if (first) (void)first->Cancel(aReason);  // always succeeds; the answer carries the outcome
  return BQ_OK;
}

// The sender's arguments and listener must still be those it was filed with, or the key will not
// match and the entry stays. A second call for the same sender finds nothing and does no harm.
void ForwardingDNSService::NotifyRequestDone(DNSRequestSender* aSender) {
  const std::string key = RequestKey(aSender->Args(), ListenerIdentity(aSender->Listener()));
  RefPtr<DNSRequestSender> removed;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    auto it = mPendingRequests.find(key);
    if (it == mPendingRequests.end()) return;
    for (auto entry = it->second.begin(); entry != it->second.end(); ++entry) {
      // Compared by pointer, because identical lookups share the vector and only the finished one
      // may go.
      if (entry->get() == aSender) {
        removed = std::move(*entry);
        it->second.erase(entry);
        break;
      }
    }
    // Dropping the emptied vector keeps finished keys from piling up in the table.
    if (it->second.empty()) mPendingRequests.erase(it);
  }
  // The sender (and a proxy it holds) is released outside the lock.
}

size_t ForwardingDNSService::PendingCountForTesting(const std::string& aKey) {
  halvane::detail::MutexAutoLock lock(mLock);
  auto it = mPendingRequests.find(aKey);
  return it == mPendingRequests.end() ? 0 : it->second.size();
}

bqresult ForwardingDNSService::GetTRRSkipReasonName(uint32_t aReason, std::string& aName) {
  // The net:: qualifier is needed: the bare name would find this member function and recurse
  // without end.
  return net::GetTRRSkipReasonName(aReason, aName);
}

bqresult ForwardingDNSService::GetCurrentTrrMode(uint32_t* aMode) {
  // In a content process this is the last value given to SetTRRModeInChild, or 0 before the first;
  // elsewhere *aMode is left untouched.
  if (GetDNSRequestManagerHooks().isContentProcess()) {
    *aMode = mTRRMode;
    return BQ_OK;
  }
  return BQ_ERROR_NOT_AVAILABLE;  // the parent-side TRR service actor is not there yet
}

bqresult ForwardingDNSService::GetMyHostName(std::string& aName) {
  (void)aName;
  return BQ_ERROR_NOT_AVAILABLE;  // only the resolving parent process knows its host name
}

// No TRR service parent stands for the socket process's TRR service yet: what it would answer
// is not available here.
bqresult ForwardingDNSService::ReloadParentalControlEnabled() { return BQ_ERROR_NOT_AVAILABLE; }
bqresult ForwardingDNSService::SetDetectedTrrURI(const std::string&) {
  return BQ_ERROR_NOT_AVAILABLE;
}
bqresult ForwardingDNSService::GetCurrentTrrURI(std::string&) { return BQ_ERROR_NOT_AVAILABLE; }
bqresult ForwardingDNSService::GetCurrentTrrConfirmationState(uint32_t*) {
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult ForwardingDNSService::SetHeuristicDetectionResult(uint32_t) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}
bqresult ForwardingDNSService::GetHeuristicDetectionResult(uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}
bqresult ForwardingDNSService::SetHttp3FirstForServer(const std::string&, bool) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// This status and the skip reason below are constants, not the outcome of a confirmation.
bqresult ForwardingDNSService::GetLastConfirmationStatus(bqresult* aStatus) {
  *aStatus = BQ_OK;
  return BQ_OK;
}
bqresult ForwardingDNSService::GetLastConfirmationSkipReason(uint32_t* aReason) {
  *aReason = 0;
  return BQ_OK;
}

bqresult ForwardingDNSService::GetTrrDomain(std::string& aDomain) {
  // Goes through TRRDomain so that the string is copied under mLock.
  aDomain = TRRDomain();
  return BQ_OK;
}

bqresult ForwardingDNSService::GetTRRDomainKey(std::string& aKey) {
  aKey = TRRService::ProviderLabel();
  return BQ_OK;
}

void ForwardingDNSService::SetTRRModeInChild(uint32_t aMode) {
  // Ignored outside a content process, where GetCurrentTrrMode would not report it either.
  if (GetDNSRequestManagerHooks().isContentProcess()) mTRRMode = aMode;
}

void ForwardingDNSService::SetTRRDomain(const std::string& aDomain) {
  // A string cannot be replaced atomically as mTRRMode can, so writer and reader both take the
  // lock.
  halvane::detail::MutexAutoLock lock(mLock);
  mTRRDomain = aDomain;
}

std::string ForwardingDNSService::TRRDomain() {
  halvane::detail::MutexAutoLock lock(mLock);
  return mTRRDomain;
}

}  // namespace halvane::net
