// The DNS cache entries of the host resolver: HostRecordKey (the lookup parameters), HostRecord
// with its two kinds (HostAddrRecord for address lookups, HostTypeRecord for TXT and HTTPS
// lookups), what waits on a record (HostLookupCallback) and the pending and eviction queues.
// The resolver's locks guard the key, the queue link and the callback list; a record's own
// locks guard its results, so views may read them from any thread.
#ifndef VAZAZAR_DNS_HOSTRECORD_H_
#define VAZAZAR_DNS_HOSTRECORD_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"
#include "vazazar/dns/NetAddr.h"
#include "vazazar/dns/SVCB.h"
#include "vazazar/dns/TRRSkippedReason.h"

class bqIDNSListener;

namespace halvane::net {

class bqHostResolver;
class HostRecord;
class TRRQueryBase;

using MallocSizeOf = size_t (*)(const void*);

// The resolver's clock; tests move it to walk records through their lifetimes.
TimeStamp DNSNow();
void SetDNSClockForTesting(TimeStamp (*aNow)());
// Seconds as time-stamp ticks.
constexpr int64_t SecondsToTicks(int64_t aSeconds) { return aSeconds * 1000000000LL; }

struct HostRecordKey {
  std::string host;
  std::string trrServer;
  uint16_t type = 0;
  uint32_t flags = 0;
  uint16_t af = 0;
  bool pb = false;
  std::string originSuffix;

  // The flags that make two lookups of one host different records.
  static uint32_t KeyFlagsMask();
  bool operator==(const HostRecordKey& aOther) const;
  size_t Hash() const;
  // "%u|0x%x|%u|%d|%s": type, flags, af, pb, trrServer.
  std::string Text() const;
};

struct HostRecordKeyHash {
  size_t operator()(const HostRecordKey& aKey) const { return aKey.Hash(); }
};

enum class Priority : uint8_t { High, Medium, Low };
Priority PriorityOf(uint32_t aFlags);

// What waits on a record: called once with the answer, after the resolver's locks are released.
class HostLookupCallback {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual void OnResolveHostComplete(bqHostResolver* aResolver, HostRecord* aRecord,
                                     bqresult aStatus) = 0;
  virtual bool MatchesListener(bqIDNSListener* aListener) = 0;
  virtual size_t MemoryUsage(MallocSizeOf aMallocSizeOf) const = 0;

  // The record whose list holds this callback; guarded by the resolver's locks.
  HostRecord* mLinkedRecord = nullptr;

 protected:
  virtual ~HostLookupCallback() = default;
};

enum class ExpirationStatus { Valid, Grace, Expired };

// Which queue a record is linked into.
enum class QueueId : uint8_t { None, High, Medium, Low, Eviction };

class HostRecord : public HostRecordKey {
 public:
  // stateBits
  static constexpr uint8_t kNativeRunning = 1 << 0;
  static constexpr uint8_t kNativeUsed = 1 << 1;
  static constexpr uint8_t kUsingAnyThread = 1 << 2;
  static constexpr uint8_t kGetTtl = 1 << 3;
  static constexpr uint8_t kResolveAgain = 1 << 4;

  uint32_t AddRef() { return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1); }
  uint32_t Release();

  bool IsAddrRecord() const { return type == 0; }

  virtual size_t MemoryUsage(MallocSizeOf aMallocSizeOf) const = 0;
  // Takes the running DNS-over-HTTPS query out and cancels it with BQ_ERROR_ABORT. Its requests
  // may complete into the resolver, so no resolver lock may be held.
  void Cancel();
  virtual bool HasUsableResult(TimeStamp aNow, uint32_t aQueryFlags) = 0;
  virtual bool RefreshesNegativeResults() const = 0;
  virtual void ResetLookupState();

  void SetExpiration(TimeStamp aNow, uint32_t aValid, uint32_t aGrace);
  ExpirationStatus CheckExpiration(TimeStamp aNow) const;
  // Stores aReason into trrSkipReason when none is stored yet.
  void RecordReason(uint32_t aReason);

  bool TestState(uint8_t aBit) const { return (stateBits.load() & aBit) != 0; }
  void SetState(uint8_t aBit) { stateBits.fetch_or(aBit); }
  uint8_t ClearState(uint8_t aBit) { return stateBits.fetch_and(uint8_t(~aBit)); }

  // Queue link (guarded by the resolver's queue lock).
  HostRecord* mQueueNext = nullptr;
  HostRecord* mQueuePrev = nullptr;
  QueueId mQueue = QueueId::None;
  bool isInList() const { return mQueue != QueueId::None; }

  // Guarded by the resolver's locks.
  std::vector<RefPtr<HostLookupCallback>> mCallbacks;

  std::atomic<uint32_t> mFlags{0};  // the flags of the latest request that started or joined
  TimeStamp lastUpdate;
  TimeStamp validStart, validEnd, graceStart;
  int64_t trrDuration = 0;
  uint32_t ttl = 0;
  std::atomic<uint32_t> effectiveTRRMode{0};
  std::atomic<uint32_t> trrSkipReason{TRR_UNSET};
  uint32_t trrSkipReason2 = TRR_UNSET;
  std::atomic<int32_t> resolving{0};
  std::atomic<int32_t> mTrrAttempts{0};
  std::atomic<uint32_t> resolverType{0};
  std::atomic<bool> negative{false};
  std::atomic<bool> doomed{false};
  std::atomic<bool> trrSuccess{false};
  std::atomic<bool> nativeSuccess{false};
  TimeStamp nativeStart;
  int64_t nativeDuration = 0;
  std::atomic<uint8_t> stateBits{0};

  halvane::detail::MutexImpl requestLock;  // guards trrQuery
  RefPtr<TRRQueryBase> trrQuery;

 protected:
  explicit HostRecord(const HostRecordKey& aKey);
  virtual ~HostRecord();

 private:
  std::atomic<uint64_t> mRefCnt{0};
};

class HostAddrRecord final : public HostRecord {
 public:
  explicit HostAddrRecord(const HostRecordKey& aKey) : HostRecord(aKey) {}

  size_t MemoryUsage(MallocSizeOf aMallocSizeOf) const override;
  bool HasUsableResult(TimeStamp aNow, uint32_t aQueryFlags) override;
  bool RefreshesNegativeResults() const override { return true; }
  void ResetLookupState() override;

  // Called with addrInfoLock held.
  bool IsAddressBlocklisted(const NetAddr& aAddress) const;
  void AddUnusable(const NetAddr& aAddress);
  void ResetUnusableList();

  // Guards the fields below.
  mutable halvane::detail::MutexImpl addrInfoLock;
  int32_t addrInfoGeneration = 0;
  RefPtr<AddrInfo> addrInfo;
  bool hasLiteralAddr = false;
  NetAddr literalAddr;
  std::vector<std::string> unusable;

 private:
  ~HostAddrRecord() override = default;
};

class HostTypeRecord final : public HostRecord {
 public:
  explicit HostTypeRecord(const HostRecordKey& aKey) : HostRecord(aKey) {}

  size_t MemoryUsage(MallocSizeOf aMallocSizeOf) const override;
  bool HasUsableResult(TimeStamp aNow, uint32_t aQueryFlags) override;
  bool RefreshesNegativeResults() const override { return false; }

  // Guards the fields below.
  mutable halvane::detail::MutexImpl resultsLock;
  ByTypeResults results;
  std::string originHost;
  bool hasOriginHost = false;
  bool allRecordsExcluded = false;

 private:
  ~HostTypeRecord() override = default;
};

using RecordTable = std::unordered_map<HostRecordKey, RefPtr<HostRecord>, HostRecordKeyHash>;

// The pending queues (by priority) and the eviction queue of the resolver. Every operation
// runs under the resolver's queue lock; each queue entry owns one reference to its record.
class HostLookupQueues {
 public:
  HostLookupQueues() = default;
  HostLookupQueues(const HostLookupQueues&) = delete;
  HostLookupQueues& operator=(const HostLookupQueues&) = delete;

  uint32_t PendingCount() const { return mPendingCount.load(); }
  uint32_t EvictionCount() const { return mEvictionCount.load(); }

  void Insert(HostRecord* aRecord, uint32_t aFlags);
  void MoveToPriority(HostRecord* aRecord, uint32_t aFlags);
  RefPtr<HostRecord> TakeNext(bool aHighOnly);
  void PushToEvictionQueue(HostRecord* aRecord, uint32_t aMaxEntries, RecordTable& aTable);
  void MoveToEvictionTail(HostRecord* aRecord);
  void Unqueue(HostRecord* aRecord);
  void FlushEvictionQueue(RecordTable& aTable);
  // Cancels every queued record, handing each pending one to aCallback first.
  template <class F>
  void CancelAndClear(F&& aCallback);

 private:
  struct List {
    HostRecord* head = nullptr;
    HostRecord* tail = nullptr;
  };
  List& ListOf(QueueId aId);
  void Append(QueueId aId, HostRecord* aRecord);
  // Unlinks the record and hands back the queue's reference.
  RefPtr<HostRecord> Unlink(HostRecord* aRecord);

  std::atomic<uint32_t> mPendingCount{0};
  std::atomic<uint32_t> mEvictionCount{0};
  List mHigh, mMedium, mLow, mEviction;
};

template <class F>
void HostLookupQueues::CancelAndClear(F&& aCallback) {
  mPendingCount = 0;
  for (QueueId id : {QueueId::High, QueueId::Medium, QueueId::Low}) {
    while (HostRecord* record = ListOf(id).head) {
      RefPtr<HostRecord> owned = Unlink(record);
      owned->Cancel();
      aCallback(owned.get());
    }
  }
  mEvictionCount = 0;
  while (HostRecord* record = mEviction.head) {
    RefPtr<HostRecord> owned = Unlink(record);
    owned->Cancel();
  }
}

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_HOSTRECORD_H_
