/*
 * Keeps one process-wide set of DNS answers that replace the operating system's: address lists,
 * canonical names and raw HTTPS messages, keyed by host. The object is made on first request, and
 * from then on gNativeOverrideActive sends the lookups here. SingletonMutex() guards the pointer
 * and its registration flag, while mLock guards the tables. Lookups hold their own reference while
 * they read, so dropping the singleton cannot free tables in use.
 */
#include "vazazar/dns/NativeDNSResolverOverride.h"

#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/dns/DNSFlags.h"

namespace halvane::net {

std::atomic<bool> gNativeOverrideActive{false};

namespace {

// Allocated on first use and never freed, so the mutex stays valid for callers that run during
// static destruction.
halvane::detail::MutexImpl& SingletonMutex() {
  static halvane::detail::MutexImpl* sMutex = new halvane::detail::MutexImpl();
  return *sMutex;
}

// Guarded by SingletonMutex().
NativeDNSResolverOverride* sSingleton = nullptr;
// Not reset by ReleaseSingleton: the registered step calls a static method, so it drops whichever
// singleton exists when the phase runs.
bool sShutdownStepRegistered = false;

class AutoReadLock {
 public:
  explicit AutoReadLock(halvane::RWLock& aLock) : mLock(aLock) { mLock.readLock(); }
  ~AutoReadLock() { mLock.readUnlock(); }

 private:
  halvane::RWLock& mLock;
};

class AutoWriteLock {
 public:
  explicit AutoWriteLock(halvane::RWLock& aLock) : mLock(aLock) { mLock.writeLock(); }
  ~AutoWriteLock() { mLock.writeUnlock(); }

 private:
  halvane::RWLock& mLock;
};

// Passes the length, so an embedded NUL is kept; in an address literal ParseNetAddr then refuses
// it.
std::string ToStd(const bqACString& aText) { return std::string(aText.get(), aText.Length()); }

class OverrideShutdownStep final : public ShutdownListEntry {
 public:
  void Shutdown() override { NativeDNSResolverOverride::ReleaseSingleton(); }
};

}  // namespace

RefPtr<NativeDNSResolverOverride> NativeDNSResolverOverride::GetOverrideSingleton() {
  RefPtr<NativeDNSResolverOverride> singleton;
  bool registerStep = false;
  {
    halvane::detail::MutexAutoLock lock(SingletonMutex());
    if (!sSingleton) {
      sSingleton = new NativeDNSResolverOverride();
      // This reference belongs to the raw pointer sSingleton; ReleaseSingleton gives it back.
      sSingleton->AddRef();
      gNativeOverrideActive.store(true);
    }
    singleton = sSingleton;
    // The shutdown lists belong to the main thread; a singleton first made elsewhere is
    // registered by the next main-thread caller.
    if (!sShutdownStepRegistered && BQ_IsMainThread()) {
      sShutdownStepRegistered = true;
      registerStep = true;
    }
  }
  // Outside the mutex: a list already run calls the step (and so ReleaseSingleton) at once.
  if (registerStep) {
    AddToShutdownPhaseList(new OverrideShutdownStep(), ShutdownPhase::KelcomShutdownFinal);
  }
  return singleton;
}

void NativeDNSResolverOverride::ReleaseSingleton() {
  NativeDNSResolverOverride* dropped = nullptr;
  {
    halvane::detail::MutexAutoLock lock(SingletonMutex());
    // Flag and pointer change under one lock, so a new singleton cannot appear in between and have
    // its flag cleared.
    gNativeOverrideActive.store(false);
    dropped = sSingleton;
    sSingleton = nullptr;
  }
  if (dropped) dropped->Release();  // outside the mutex: the destructor frees the tables
}

bqresult NativeDNSResolverOverride::GetServiceInstance(const bqIID& aIID, void** aResult) {
  RefPtr<NativeDNSResolverOverride> singleton = GetOverrideSingleton();
  return singleton->QueryInterface(aIID, aResult);
}

bqresult NativeDNSResolverOverride::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqINativeDNSResolverOverride::kIID)) {
    AddRef();
    *aResult = static_cast<bqINativeDNSResolverOverride*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t NativeDNSResolverOverride::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t NativeDNSResolverOverride::Release() {
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // Holds the count at one during destruction, so a balanced AddRef and Release made there
    // cannot reach zero and delete twice.
    mRefCnt.store(1, std::memory_order_relaxed);
    delete this;
  }
  return uint32_t(count);
}

bqresult NativeDNSResolverOverride::AddIPOverride(const bqACString& aHost,
                                                  const bqACString& aIPLiteral) {
  const std::string host = ToStd(aHost);
  const std::string ip = ToStd(aIPLiteral);
  if (ip == "N/A") {
    AutoWriteLock lock(mLock);
    mOverrides[host].clear();
    return BQ_OK;
  }
  NetAddr addr;
  if (BQ_FAILED(ParseNetAddr(ip, 0, &addr))) return BQ_ERROR_UNEXPECTED;
  AutoWriteLock lock(mLock);
  mOverrides[host].push_back(addr);
  return BQ_OK;
}

bqresult NativeDNSResolverOverride::AddHTTPSRecordOverride(const bqACString& aHost,
                                                           const uint8_t* aData, uint32_t aLength) {
  // Null is accepted only with length zero, which stores an empty message. A second call for a
  // host replaces the first.
  if (!aData && aLength) return BQ_ERROR_INVALID_ARG;
  std::vector<uint8_t> copy(aData, aData + aLength);
  AutoWriteLock lock(mLock);
  mHTTPSRecordOverrides[ToStd(aHost)] = std::move(copy);
  return BQ_OK;
}

bqresult NativeDNSResolverOverride::SetCnameOverride(const bqACString& aHost,
                                                     const bqACString& aCname) {
  // The name is returned only when the host also has an address entry and the lookup sets
  // RESOLVE_CANONICAL_NAME.
  if (aCname.IsEmpty()) return BQ_ERROR_UNEXPECTED;
  AutoWriteLock lock(mLock);
  mCnames[ToStd(aHost)] = ToStd(aCname);
  return BQ_OK;
}

bqresult NativeDNSResolverOverride::ClearHostOverride(const bqACString& aHost) {
  const std::string host = ToStd(aHost);
  AutoWriteLock lock(mLock);
  mCnames.erase(host);
  // Unlike "N/A", this leaves no entry, so FindAddressOverride returns false for the host.
  mOverrides.erase(host);
  return BQ_OK;
}

bqresult NativeDNSResolverOverride::ClearOverrides() {
  AutoWriteLock lock(mLock);
  mOverrides.clear();
  mCnames.clear();
  return BQ_OK;
}

bool NativeDNSResolverOverride::FindAddressOverride(const std::string& aHost, uint16_t aFamily,
                                                    uint32_t aFlags, RefPtr<AddrInfo>* aResult) {
  if (!gNativeOverrideActive.load()) return false;
  RefPtr<NativeDNSResolverOverride> self;
  {
    halvane::detail::MutexAutoLock lock(SingletonMutex());
    // Reads the pointer directly because GetOverrideSingleton would create an object; a release
    // after the flag test just leaves null here.
    self = sSingleton;
  }
  if (!self) return false;
  // Declared after self, so the lock is released before a reference that may be the last.
  AutoReadLock lock(self->mLock);
  auto entry = self->mOverrides.find(aHost);
  if (entry == self->mOverrides.end()) return false;
  const std::string* cname = nullptr;
  if (aFlags & RESOLVE_CANONICAL_NAME) {
    auto found = self->mCnames.find(aHost);
    // Points into the map; the read lock keeps it valid until AddrInfo has copied the text.
    if (found != self->mCnames.end()) cname = &found->second;
  }
  std::vector<NetAddr> addresses;
  for (const NetAddr& addr : entry->second) {
    if (aFamily == NetAddr::kFamilyUnspec || addr.Family() == aFamily) addresses.push_back(addr);
  }
  if (cname) {
    *aResult = new AddrInfo(aHost, *cname, ResolverType::Native, 0, std::move(addresses));
  } else {
    *aResult = new AddrInfo(aHost, ResolverType::Native, 0, std::move(addresses), kNoTTL);
  }
  return true;
}

bool NativeDNSResolverOverride::CopyHTTPSRecordOverride(const std::string& aHost,
                                                        std::vector<uint8_t>* aMessage) {
  if (!gNativeOverrideActive.load()) return false;
  RefPtr<NativeDNSResolverOverride> self = GetOverrideSingleton();
  AutoReadLock lock(self->mLock);
  auto entry = self->mHTTPSRecordOverrides.find(aHost);
  if (entry == self->mHTTPSRecordOverrides.end()) return false;
  *aMessage = entry->second;
  return true;
}

}  // namespace halvane::net
