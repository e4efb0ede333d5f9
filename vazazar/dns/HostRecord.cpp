/*
 * Implements the resolver's cache entries: how lookups are matched to a record, how long its
 * result may be used, and which queue it waits in. A record enters a pending queue by priority, is
 * taken out by TakeNext to be resolved, and can then be pushed to the eviction queue, whose head
 * is dropped when the limit is reached. The queues are intrusive lists, so a record is in at most
 * one at a time, and a link owns one reference. The pending and eviction counters are kept apart
 * from the list code, so whoever links or unlinks must adjust them.
 */
#include "vazazar/dns/HostRecord.h"

#include <stdio.h>

#include "kelcom/diagnostics/Logging.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/HostResolverCallbacks.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sHostRecordLog("bqHostResolver");
#define LOG(...) HLV_LOG(sHostRecordLog, halvane::LogLevel::Debug, __VA_ARGS__)

// Null means the real clock. The release store and acquire load make whatever was set up before
// installing a test clock visible to its readers.
std::atomic<TimeStamp (*)()> sClock{nullptr};

TimeStamp Plus(TimeStamp aStamp, int64_t aTicks) {
  return TimeStamp::FromRawTicks(aStamp.RawTicks() + uint64_t(aTicks));
}

uint32_t RotateLeft5(uint32_t aValue) { return (aValue << 5) | (aValue >> 27); }
uint32_t AddToHash(uint32_t aHash, uint32_t aValue) {
  return (RotateLeft5(aHash) ^ aValue) * 0x9E3779B9u;
}
uint32_t HashString(const std::string& aText) {
  uint32_t hash = 0;
  // Read as unsigned char so that bytes above 0x7F are not sign-extended, which would make the
  // hash depend on the platform's char.
  for (unsigned char c : aText) hash = AddToHash(hash, c);
  return hash;
}

}  // namespace

TimeStamp DNSNow() {
  TimeStamp (*clock)() = sClock.load(std::memory_order_acquire);
  return clock ? clock() : TimeStamp::Now();
}

void SetDNSClockForTesting(TimeStamp (*aNow)()) { sClock.store(aNow, std::memory_order_release); }

// Flags outside this mask, such as the priority bits, do not split records. With the preference
// on, requests with and without RESOLVE_CANONICAL_NAME share one record as well.
uint32_t HostRecordKey::KeyFlagsMask() {
  constexpr uint32_t kBase = RESOLVE_DISABLE_TRR | RESOLVE_TRR_MODE_MASK | RESOLVE_IP_HINT;
  return StaticPrefMirrors::network_dns_always_ai_canonname() ? kBase
                                                              : kBase | RESOLVE_CANONICAL_NAME;
}

// pb takes no part in equality or in Hash, so keys that differ just in pb find the same record.
bool HostRecordKey::operator==(const HostRecordKey& aOther) const {
  const uint32_t mask = KeyFlagsMask();
  return host == aOther.host && trrServer == aOther.trrServer && type == aOther.type &&
         (flags & mask) == (aOther.flags & mask) && af == aOther.af &&
         originSuffix == aOther.originSuffix;
}

// Must use the same fields and the same flag mask as operator==, since equal keys with different
// hashes would miss each other in the RecordTable.
size_t HostRecordKey::Hash() const {
  uint32_t hash = HashString(host);
  hash = AddToHash(hash, HashString(trrServer));
  hash = AddToHash(hash, type);
  hash = AddToHash(hash, flags & KeyFlagsMask());
  hash = AddToHash(hash, af);
  hash = AddToHash(hash, HashString(originSuffix));
  return hash;
}

std::string HostRecordKey::Text() const {
  char buffer[64];
  // The numeric part takes at most 25 characters, so it fits the buffer; trrServer has no length
  // limit and is appended as a string. The flags are printed unmasked, so equal keys can give
  // different texts.
  snprintf(buffer, sizeof(buffer), "%u|0x%x|%u|%d|", unsigned(type), unsigned(flags), unsigned(af),
           pb ? 1 : 0);
  return buffer + trrServer;
}

// Medium wins if both bits are set, and a request with neither bit is High.
Priority PriorityOf(uint32_t aFlags) {
  if (aFlags & RESOLVE_PRIORITY_MEDIUM) return Priority::Medium;
  if (aFlags & RESOLVE_PRIORITY_LOW) return Priority::Low;
  return Priority::High;
}

HostRecord::HostRecord(const HostRecordKey& aKey) : HostRecordKey(aKey) {
  mFlags = aKey.flags;
  lastUpdate = DNSNow();
}

HostRecord::~HostRecord() {
  // The queue and callback lists own references, so a record in either never gets here.
  HLV_RELEASE_ASSERT(!isInList());
}

uint32_t HostRecord::Release() {
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return uint32_t(count);
}

void HostRecord::Cancel() {
  RefPtr<TRRQueryBase> query;
  {
    halvane::detail::MutexAutoLock lock(requestLock);
    // Taken out under the lock but cancelled after it is released, because cancelling may complete
    // requests that come back into the resolver.
    query = std::move(trrQuery);
  }
  if (query) query->CancelAll(BQ_ERROR_ABORT);
}

// Clears what describes one lookup attempt, so that RecordReason can store a first reason again.
// The expiration times and the negative flag stay as they are.
void HostRecord::ResetLookupState() {
  trrSkipReason = TRR_UNSET;
  trrSkipReason2 = TRR_UNSET;
  mTrrAttempts = 0;
  trrSuccess = false;
  nativeSuccess = false;
  resolverType = 0;
}

void HostRecord::SetExpiration(TimeStamp aNow, uint32_t aValid, uint32_t aGrace) {
  validStart = aNow;
  // Keeps a short-lived result for at least 60 seconds in total. With aValid 20 and aGrace 10 the
  // sum is 30, so the grace becomes 40: the record is valid until second 20 and in grace until
  // second 60. ttl keeps the 20.
  if (uint32_t(aValid + aGrace) <= 59) {
    aGrace = 60 - aValid;
    LOG("SetExpiration: artificially bumped grace to %d\n", int(aGrace));
  }
  graceStart = Plus(aNow, SecondsToTicks(aValid));
  validEnd = Plus(aNow, SecondsToTicks(uint32_t(aValid + aGrace)));
  ttl = aValid;
}

ExpirationStatus HostRecord::CheckExpiration(TimeStamp aNow) const {
  // Grace is tested first because a time in the grace period also lies before validEnd. Both
  // periods exclude their end: at validEnd itself the record is expired, as is one whose validEnd
  // was never set.
  if (!graceStart.IsNull() && graceStart <= aNow && aNow < validEnd) {
    return ExpirationStatus::Grace;
  }
  if (!validEnd.IsNull() && aNow < validEnd) return ExpirationStatus::Valid;
  return ExpirationStatus::Expired;
}

void HostRecord::RecordReason(uint32_t aReason) {
  uint32_t expected = TRR_UNSET;
  (void)trrSkipReason.compare_exchange_strong(expected, aReason);  // the first reason wins
}

bool HostAddrRecord::HasUsableResult(TimeStamp aNow, uint32_t aQueryFlags) {
  // A high-priority request does not accept a cached failure, while medium and low ones do until
  // it expires.
  if (negative && PriorityOf(aQueryFlags) == Priority::High) return false;
  if (CheckExpiration(aNow) == ExpirationStatus::Expired) return false;
  if (negative) return true;
  halvane::detail::MutexAutoLock lock(addrInfoLock);
  return hasLiteralAddr || addrInfo;
}

void HostAddrRecord::ResetLookupState() {
  HostRecord::ResetLookupState();
  ClearState(kNativeUsed);
}

bool HostAddrRecord::IsAddressBlocklisted(const NetAddr& aAddress) const {
  LOG("Checking unusable list for host [%s], host record [%p].\n", host.c_str(), this);
  if (unusable.empty()) return false;
  std::string text;
  // Addresses are compared by their text form, as AddUnusable stores them; one that cannot be
  // converted counts as not listed.
  if (!aAddress.ToAddressString(text)) return false;
  for (const std::string& entry : unusable) {
    if (entry == text) {
      LOG("Address [%s] is blocklisted for host [%s].\n", text.c_str(), host.c_str());
      return true;
    }
  }
  return false;
}

void HostAddrRecord::AddUnusable(const NetAddr& aAddress) {
  LOG("Adding address to blocklist for host [%s], host record [%p].used trr=%d\n", host.c_str(),
      this, int(trrSuccess.load()));
  std::string text;
  if (aAddress.ToAddressString(text)) {
    LOG("Successfully adding address [%s] to blocklist for host [%s].\n", text.c_str(),
        host.c_str());
    unusable.push_back(text);
  }
}

void HostAddrRecord::ResetUnusableList() {
  LOG("Resetting blocklist for host [%s], host record [%p].\n", host.c_str(), this);
  unusable.clear();
}

size_t HostAddrRecord::MemoryUsage(MallocSizeOf aMallocSizeOf) const {
  size_t n = aMallocSizeOf(this);
  for (const RefPtr<HostLookupCallback>& callback : mCallbacks) {
    n += callback->MemoryUsage(aMallocSizeOf);
  }
  // Taken after the callback loop, since the callback list is guarded by the resolver's locks and
  // not by this one.
  halvane::detail::MutexAutoLock lock(addrInfoLock);
  if (addrInfo) n += addrInfo->SizeOfIncludingThis(aMallocSizeOf);
  if (!unusable.empty()) n += aMallocSizeOf(unusable.data());
  return n;
}

// Ignores the request's priority, so an unexpired failure is a usable answer here even for High,
// unlike in HostAddrRecord.
bool HostTypeRecord::HasUsableResult(TimeStamp aNow, uint32_t) {
  if (CheckExpiration(aNow) == ExpirationStatus::Expired) return false;
  if (negative) return true;
  halvane::detail::MutexAutoLock lock(resultsLock);
  return results.kind != ByTypeResults::Kind::None;
}

size_t HostTypeRecord::MemoryUsage(MallocSizeOf aMallocSizeOf) const {
  size_t n = aMallocSizeOf(this);
  for (const RefPtr<HostLookupCallback>& callback : mCallbacks) {
    n += callback->MemoryUsage(aMallocSizeOf);
  }
  return n;
}

// ---- Queues ----------------------------------------------------------------------------------

HostLookupQueues::List& HostLookupQueues::ListOf(QueueId aId) {
  switch (aId) {
    case QueueId::High:
      return mHigh;
    case QueueId::Medium:
      return mMedium;
    case QueueId::Low:
      return mLow;
    default:
      return mEviction;
  }
}

// Adds at the tail and takes the queue's reference, but leaves the counters to the caller.
void HostLookupQueues::Append(QueueId aId, HostRecord* aRecord) {
  HostRecord* listElem = aRecord;
  HLV_RELEASE_ASSERT(!listElem->isInList());
  List& list = ListOf(aId);
  aRecord->AddRef();
  aRecord->mQueue = aId;
  aRecord->mQueuePrev = list.tail;
  aRecord->mQueueNext = nullptr;
  if (list.tail) {
    list.tail->mQueueNext = aRecord;
  } else {
    list.head = aRecord;
  }
  list.tail = aRecord;
}

RefPtr<HostRecord> HostLookupQueues::Unlink(HostRecord* aRecord) {
  List& list = ListOf(aRecord->mQueue);
  if (aRecord->mQueuePrev) {
    aRecord->mQueuePrev->mQueueNext = aRecord->mQueueNext;
  } else {
    list.head = aRecord->mQueueNext;
  }
  if (aRecord->mQueueNext) {
    aRecord->mQueueNext->mQueuePrev = aRecord->mQueuePrev;
  } else {
    list.tail = aRecord->mQueuePrev;
  }
  aRecord->mQueueNext = aRecord->mQueuePrev = nullptr;
  aRecord->mQueue = QueueId::None;
  // Must come before the Release below, since the queue's reference may be the last one and the
  // record would be deleted here.
  RefPtr<HostRecord> owned = aRecord;
  aRecord->Release();  // the queue's reference, now held by owned
  return owned;
}

void HostLookupQueues::Insert(HostRecord* aRecord, uint32_t aFlags) {
  switch (PriorityOf(aFlags)) {
    case Priority::High:
      Append(QueueId::High, aRecord);
      break;
    case Priority::Medium:
      Append(QueueId::Medium, aRecord);
      break;
    case Priority::Low:
      Append(QueueId::Low, aRecord);
      break;
  }
  mPendingCount++;
}

// Affects pending records only. The record goes to the tail of its new queue, even if the priority
// is unchanged, and owned keeps it alive between the two links.
void HostLookupQueues::MoveToPriority(HostRecord* aRecord, uint32_t aFlags) {
  const QueueId id = aRecord->mQueue;
  if (id != QueueId::High && id != QueueId::Medium && id != QueueId::Low) return;
  RefPtr<HostRecord> owned = Unlink(aRecord);
  mPendingCount--;
  Insert(aRecord, aFlags);
}

RefPtr<HostRecord> HostLookupQueues::TakeNext(bool aHighOnly) {
  HostRecord* record = mHigh.head;
  // Oldest first within a queue, with Low used only when Medium is empty. With aHighOnly the
  // result is null even if others wait.
  if (!record && !aHighOnly) record = mMedium.head ? mMedium.head : mLow.head;
  if (!record) return nullptr;
  mPendingCount--;
  return Unlink(record);
}

void HostLookupQueues::PushToEvictionQueue(HostRecord* aRecord, uint32_t aMaxEntries,
                                           RecordTable& aTable) {
  if (aRecord->isInList()) {
    // Read before Unlink, which resets mQueue to None, so that the right counter is lowered.
    const bool wasEviction = aRecord->mQueue == QueueId::Eviction;
    RefPtr<HostRecord> owned = Unlink(aRecord);
    if (wasEviction) {
      mEvictionCount--;
    } else {
      mPendingCount--;
    }
  }
  Append(QueueId::Eviction, aRecord);
  // The new record is already linked here. With a limit of 2 and A, B queued, pushing C gives A,
  // B, C; A is then dropped and the count stays 2. With a limit of 0 and an empty queue the pushed
  // record itself is evicted.
  if (mEvictionCount < aMaxEntries) {
    mEvictionCount++;
    return;
  }
  RefPtr<HostRecord> evicted = Unlink(mEviction.head);
  // evicted keeps the record, and the key passed by reference from inside it, alive while the
  // table drops its own reference.
  aTable.erase(static_cast<const HostRecordKey&>(*evicted));
  if (!evicted->negative) {
    const TimeStamp now = DNSNow();
    const int64_t age = evicted->validStart.IsNull() ? 0 : now - evicted->validStart;
    const bool addr = aRecord->IsAddrRecord();
    GetDNSHooks().accumulate(addr ? "dns.cleanupAge" : "dns.byTypeCleanupAge", nullptr, nullptr,
                             age);
    // Counts evictions of results still valid or in grace, which the limit pushed out early.
    if (evicted->CheckExpiration(now) != ExpirationStatus::Expired) {
      GetDNSHooks().accumulate(addr ? "dns.prematureEviction" : "dns.byTypePrematureEviction",
                               nullptr, nullptr, age);
    }
  }
}

// Moves the record away from the head, where eviction takes place, without changing the count.
void HostLookupQueues::MoveToEvictionTail(HostRecord* aRecord) {
  if (aRecord->mQueue != QueueId::Eviction) return;
  RefPtr<HostRecord> owned = Unlink(aRecord);
  Append(QueueId::Eviction, aRecord);
}

// Does nothing for an unlinked record and does not touch the table.
void HostLookupQueues::Unqueue(HostRecord* aRecord) {
  if (!aRecord->isInList()) return;
  const bool wasEviction = aRecord->mQueue == QueueId::Eviction;
  RefPtr<HostRecord> owned = Unlink(aRecord);
  if (wasEviction) {
    mEvictionCount--;
  } else {
    mPendingCount--;
  }
}

void HostLookupQueues::FlushEvictionQueue(RecordTable& aTable) {
  mEvictionCount = 0;
  // Records stay linked during this pass, so the queue's references keep them and their mQueueNext
  // readable after the table lets go. The second loop then drops those references.
  for (HostRecord* record = mEviction.head; record; record = record->mQueueNext) {
    record->Cancel();
    aTable.erase(static_cast<const HostRecordKey&>(*record));
  }
  while (mEviction.head) {
    RefPtr<HostRecord> owned = Unlink(mEviction.head);
  }
}

}  // namespace halvane::net
