/*
 * Passes each DNS service call to one of two underlying services and returns its answer unchanged.
 * The operations share one macro, which asks InUse for the current service under the mutex and
 * then calls it with the mutex released. SwitchToBackup changes what later calls see by swapping
 * the two references. Apart from those references and its own count the object holds no DNS state,
 * so results and settings live in the service that received the call.
 */
#include "vazazar/dns/DNSServiceFront.h"

namespace halvane::net {

// mBackup starts out null, and the front works with the primary alone until SwitchToBackup is
// called.
DNSServiceFront::DNSServiceFront(bqPIDNSService* aPrimary) : mPrimary(aPrimary) {}

void DNSServiceFront::SwitchToBackup(bqPIDNSService* aBackup) {
  halvane::detail::MutexAutoLock lock(mMutex);
  mBackup = aBackup;
  // With A in use and no backup, passing B gives the pair (A, B) and the swap leaves (B, A). A is
  // not released here because a call that fetched it through InUse may still be running on it.
  std::swap(mPrimary, mBackup);
}

bqPIDNSService* DNSServiceFront::InUse() {
  halvane::detail::MutexAutoLock lock(mMutex);
  // The lock covers only the read of the pointer. Holding it during the forwarded call would make
  // a slow lookup block every other caller and the switch.
  return mPrimary.get();
}

bqresult DNSServiceFront::QueryInterface(const bqIID& aIID, void** aResult) {
  // One bqPIDNSService pointer answers all three identifiers, so the code relies on the base
  // interfaces sharing its address.
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIDNSService::kIID) ||
      aIID.Equals(bqPIDNSService::kIID)) {
    // This reference belongs to the caller, who has to balance it with Release.
    AddRef();
    *aResult = static_cast<bqPIDNSService*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t DNSServiceFront::AddRef() {
  // fetch_add returns the old count, hence the + 1. Relaxed order is enough because taking a
  // reference publishes no data.
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t DNSServiceFront::Release() {
  // Release order makes this thread's writes to the object visible to whichever thread drops the
  // last reference, and acquire order lets that thread see them before it deletes. The zero test
  // uses the full 64-bit count, not the 32-bit value returned.
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // The count is set back to 1 so that an AddRef and Release pair made during destruction goes
    // 1, 2, 1 and cannot reach zero and delete a second time.
    mRefCnt.store(1, std::memory_order_relaxed);
    delete this;
  }
  return uint32_t(count);
}

// Declares a local and ends in an unfinished return, so it can be used only once in a function, as
// its last statement, with the caller supplying the semicolon. Without a service the call returns
// BQ_ERROR_NOT_AVAILABLE and leaves the out parameters untouched.
#define DNS_FRONT_FORWARD(call)                \
  bqPIDNSService* service = InUse();           \
  if (!service) return BQ_ERROR_NOT_AVAILABLE; \
  return service->call

bqresult DNSServiceFront::AsyncResolveWithAttributes(const bqACString& aHost, uint16_t aType,
                                                     uint32_t aFlags, const std::string& aTrrServer,
                                                     int32_t aPort, bqIDNSListener* aListener,
                                                     bqIEventTarget* aTarget,
                                                     const DNSOriginAttributes& aAttributes,
                                                     bqICancelable** aRequest) {
  DNS_FRONT_FORWARD(AsyncResolveWithAttributes(aHost, aType, aFlags, aTrrServer, aPort, aListener,
                                               aTarget, aAttributes, aRequest));
}
bqresult DNSServiceFront::CancelAsyncResolveWithAttributes(
    const bqACString& aHost, uint16_t aType, uint32_t aFlags, const std::string& aTrrServer,
    bqIDNSListener* aListener, bqresult aReason, const DNSOriginAttributes& aAttributes) {
  DNS_FRONT_FORWARD(CancelAsyncResolveWithAttributes(aHost, aType, aFlags, aTrrServer, aListener,
                                                     aReason, aAttributes));
}
bqresult DNSServiceFront::ResolveWithAttributes(const bqACString& aHost, uint32_t aFlags,
                                                const DNSOriginAttributes& aAttributes,
                                                bqIDNSRecord** aRecord) {
  DNS_FRONT_FORWARD(ResolveWithAttributes(aHost, aFlags, aAttributes, aRecord));
}
bqresult DNSServiceFront::GetDNSCacheEntries(std::vector<DNSCacheEntry>* aEntries) {
  DNS_FRONT_FORWARD(GetDNSCacheEntries(aEntries));
}
bqresult DNSServiceFront::ClearCache(bool aIncludeTrr) {
  DNS_FRONT_FORWARD(ClearCache(aIncludeTrr));
}
bqresult DNSServiceFront::GetTRRSkipReasonName(uint32_t aReason, std::string& aName) {
  DNS_FRONT_FORWARD(GetTRRSkipReasonName(aReason, aName));
}
bqresult DNSServiceFront::AddFailedSVCDomainName(const std::string& aOwner,
                                                 const std::string& aSvcName) {
  DNS_FRONT_FORWARD(AddFailedSVCDomainName(aOwner, aSvcName));
}
bqresult DNSServiceFront::HasFailedSVCDomainName(const std::string& aOwner,
                                                 const std::string& aSvcName, bool* aResult) {
  DNS_FRONT_FORWARD(HasFailedSVCDomainName(aOwner, aSvcName, aResult));
}
bqresult DNSServiceFront::ClearFailedSVCDomainNames(const std::string& aOwner) {
  DNS_FRONT_FORWARD(ClearFailedSVCDomainNames(aOwner));
}
bqresult DNSServiceFront::GetCurrentTrrMode(uint32_t* aMode) {
  DNS_FRONT_FORWARD(GetCurrentTrrMode(aMode));
}
bqresult DNSServiceFront::GetMyHostName(std::string& aName) {
  DNS_FRONT_FORWARD(GetMyHostName(aName));
}
bqresult DNSServiceFront::ReloadParentalControlEnabled() {
  DNS_FRONT_FORWARD(ReloadParentalControlEnabled());
}
// A setting made through the front reaches only the service in use at that moment. SwitchToBackup
// copies nothing between the services.
bqresult DNSServiceFront::SetDetectedTrrURI(const std::string& aURI) {
  DNS_FRONT_FORWARD(SetDetectedTrrURI(aURI));
}
bqresult DNSServiceFront::SetHeuristicDetectionResult(uint32_t aValue) {
  DNS_FRONT_FORWARD(SetHeuristicDetectionResult(aValue));
}
bqresult DNSServiceFront::GetHeuristicDetectionResult(uint32_t* aValue) {
  DNS_FRONT_FORWARD(GetHeuristicDetectionResult(aValue));
}
bqresult DNSServiceFront::GetLastConfirmationStatus(bqresult* aStatus) {
  DNS_FRONT_FORWARD(GetLastConfirmationStatus(aStatus));
}
bqresult DNSServiceFront::GetLastConfirmationSkipReason(uint32_t* aReason) {
  DNS_FRONT_FORWARD(GetLastConfirmationSkipReason(aReason));
}
bqresult DNSServiceFront::GetCurrentTrrURI(std::string& aURI) {
  DNS_FRONT_FORWARD(GetCurrentTrrURI(aURI));
}
bqresult DNSServiceFront::GetCurrentTrrConfirmationState(uint32_t* aState) {
  DNS_FRONT_FORWARD(GetCurrentTrrConfirmationState(aState));
}
bqresult DNSServiceFront::GetTrrDomain(std::string& aDomain) {
  DNS_FRONT_FORWARD(GetTrrDomain(aDomain));
}
bqresult DNSServiceFront::GetTRRDomainKey(std::string& aKey) {
  DNS_FRONT_FORWARD(GetTRRDomainKey(aKey));
}
bqresult DNSServiceFront::SetHttp3FirstForServer(const std::string& aServer, bool aEnable) {
  DNS_FRONT_FORWARD(SetHttp3FirstForServer(aServer, aEnable));
}
// SwitchToBackup calls neither Init nor Shutdown, so these two act on the current service alone
// and the other one's life cycle has to be handled elsewhere.
bqresult DNSServiceFront::Init() { DNS_FRONT_FORWARD(Init()); }
bqresult DNSServiceFront::Shutdown() { DNS_FRONT_FORWARD(Shutdown()); }
bqresult DNSServiceFront::GetPrefetchEnabled(bool* aEnabled) {
  DNS_FRONT_FORWARD(GetPrefetchEnabled(aEnabled));
}
bqresult DNSServiceFront::SetPrefetchEnabled(bool aEnabled) {
  DNS_FRONT_FORWARD(SetPrefetchEnabled(aEnabled));
}

#undef DNS_FRONT_FORWARD

}  // namespace halvane::net
