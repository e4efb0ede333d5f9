// Wake-lock bookkeeping: a table from topic to the lock counts of each process holding locks on
// it. A topic is present only while some process holds a lock on it, and a process only while
// its own lock count is non-zero; the totals of a topic are summed when they are needed.
#include "hal/HalWakeLock.h"

#include <string.h>

#include <memory>

#include "hal/HalNeighbours.h"
#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/ds/bqIPropertyBag.h"
#include "kelcom/services/bqIObserverService.h"

namespace hal {

// Counts wake locks per topic and per process and tells listeners when a topic's state or its set
// of holders changes. ModifyWakeLockForProcess sums the topic's counts, derives the state before
// and after the adjustment, stores the new counts and then notifies. InitWakeLocks has to run
// first, because changes are dropped while there is no table. It also registers the observers
// through which a content process's shutdown removes that process's locks and the program's
// shutdown discards the whole table.
WakeLockState ComputeWakeLockState(int aNumLocks, int aNumHidden) {
  if (aNumLocks == 0) return WAKE_LOCK_STATE_UNLOCKED;
  if (aNumLocks == aNumHidden) return WAKE_LOCK_STATE_HIDDEN;
  return WAKE_LOCK_STATE_VISIBLE;
}

}  // namespace hal

namespace hal_impl {
namespace {

// A 16-bit topic as a hash key.
class TopicHashKey {
 public:
  using KeyType = const bqAString&;
  using KeyTypePointer = const bqAString*;
  explicit TopicHashKey(KeyTypePointer aKey) { mTopic.AssignString(*aKey); }
  TopicHashKey(TopicHashKey&& aOther) { mTopic.AssignString(aOther.mTopic); }
  KeyType GetKey() const { return mTopic; }
  bool KeyEquals(KeyTypePointer aKey) const { return mTopic.EqualsString(*aKey); }
  static KeyTypePointer KeyToPointer(KeyType aKey) { return &aKey; }
  // The FNV-1a scheme, except that each step takes in a whole 16-bit unit instead of a byte. The
  // unsigned multiplication wraps, which is well defined. It must agree with KeyEquals: equal
  // topics have to give equal hashes.
  static uint32_t HashKey(KeyTypePointer aKey) {
    uint32_t hash = 2166136261u;
    const char16_t* chars = aKey->BeginReading();
    for (uint32_t i = 0; i < aKey->Length(); ++i) hash = (hash ^ chars[i]) * 16777619u;
    return hash;
  }

 private:
  bqString mTopic;
};

// Serves both as one process's entry in a topic's table and as the sum over all of them. Hidden
// locks are counted in mNumLocks too, so a topic is hidden when the two numbers are equal.
struct ProcessLockCounts {
  uint32_t mNumLocks = 0;
  uint32_t mNumHidden = 0;
  std::vector<uint64_t> mProcesses;  // filled in totals only
};

constexpr uint32_t kInitialTableLength = 8;

using ProcessLockTable = bqBaseHashtable<bqUint64HashKey, ProcessLockCounts>;
using LockTable = bqBaseHashtable<TopicHashKey, std::unique_ptr<ProcessLockTable>>;

// Null before InitWakeLocks and after shutdown, so whoever uses it has to test it first.
std::unique_ptr<LockTable> sLockTable;  // main thread only
bool sIsShuttingDown = false;
// Enable calls minus disable calls. While it is zero the counts are still kept, but no
// notification is built.
int32_t sActiveListeners = 0;

// Sums a topic's entries on demand. If process 0 holds 2 locks with 1 hidden and child 7 holds 1
// hidden lock, the result is 3 locks, 2 hidden and the processes 0 and 7, in table order.
ProcessLockCounts CountWakeLocks(ProcessLockTable& aTable) {
  ProcessLockCounts totals;
  for (auto iter = aTable.Iter(); !iter.Done(); iter.Next()) {
    const ProcessLockCounts& counts = iter.Data();
    totals.mNumLocks += counts.mNumLocks;
    totals.mNumHidden += counts.mNumHidden;
    uint64_t process = iter.Key();
    bool listed = false;
    for (uint64_t known : totals.mProcesses) listed |= known == process;
    if (!listed) totals.mProcesses.push_back(process);
  }
  return totals;
}

bool IsPowerMetricsTopic(const bqAString& aTopic) {
  static const char16_t kVideo[] = u"video-playing";
  static const char16_t kAudio[] = u"audio-playing";
  return aTopic.EqualsCStr(kVideo) || aTopic.EqualsCStr(kAudio);
}

hal::WakeLockInformation MakeInformation(const bqAString& aTopic,
                                         const ProcessLockCounts& aTotals) {
  hal::WakeLockInformation info;
  info.topic().AssignString(aTopic);
  info.lockingProcesses() = aTotals.mProcesses;
  info.lockCount() = aTotals.mNumLocks;
  info.hiddenCount() = aTotals.mNumHidden;
  return info;
}

void OnContentShutdown(bqISupports* aSubject) {
  if (sIsShuttingDown || !sLockTable) return;
  bqCOMPtr<bqIPropertyBag2> properties;
  if (!aSubject || BQ_FAILED(CallQueryInterface(aSubject, getter_AddRefs(properties))) ||
      !properties) {
    return;
  }
  uint64_t childId = 0;
  bqString name;
  name.AssignNarrowText("childID");
  // Stopping here matters: childId would still be 0, which is the key of this process's own locks,
  // and the loop below would drop those.
  if (BQ_FAILED(properties->GetPropertyAsUint64(name, &childId))) return;

  // Topics are not indexed by process, so each one has to be searched for the child that went
  // away.
  for (auto iter = sLockTable->Iter(); !iter.Done(); iter.Next()) {
    ProcessLockTable& table = *iter.Data();
    if (!table.Remove(childId)) continue;
    ProcessLockCounts totals = CountWakeLocks(table);
    // Sent even when the overall state stays the same, since the list of locking processes has
    // changed. It must precede iter.Remove(), because iter.Key() refers to the entry.
    if (sActiveListeners) hal::NotifyWakeLockChange(MakeInformation(iter.Key(), totals));
    if (totals.mNumLocks == 0) iter.Remove();
  }
}

class WakeLockTopicObserver final : public bqIObserver {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t*) override {
    if (strcmp(aTopic, "kelcom-shutdown") == 0) {
      // The flag outlives the table: later calls return early on it, and only the testing reset
      // clears it.
      sIsShuttingDown = true;
      sLockTable.reset();
    } else if (strcmp(aTopic, "ipc:content-shutdown") == 0) {
      OnContentShutdown(aSubject);
    }
    return BQ_OK;
  }

 private:
  ~WakeLockTopicObserver() = default;
};

BQ_IMPL_ISUPPORTS(WakeLockTopicObserver, bqIObserver)

}  // namespace

// The two registered observers, kept so that a second start replaces them instead of adding a
// second pair.
bqCOMPtr<bqIObserver>& RegisteredObserver(int aIndex) {
  // Allocated once and never freed, so no destructor releases the observers during process exit,
  // when the services may be gone.
  static bqCOMPtr<bqIObserver>* sObservers = new bqCOMPtr<bqIObserver>[2];
  return sObservers[aIndex];
}
constexpr const char* kTopics[] = {"kelcom-shutdown", "ipc:content-shutdown"};

void InitWakeLocks() {
  // A repeated start replaces the table and so forgets the counts gathered before.
  sLockTable = std::make_unique<LockTable>(kInitialTableLength);
  bqCOMPtr<bqIObserverService> service = halvane::services::GetObserverService();
  for (int index = 0; index < 2; ++index) {
    bqCOMPtr<bqIObserver>& observer = RegisteredObserver(index);
    if (observer && service) {
      // Gone already when the service was restarted since; nothing to remove then.
      (void)service->RemoveObserver(observer.get(), kTopics[index]);
    }
    // Cleared before the service check, so that without a service no observer from an earlier
    // start is kept.
    observer = nullptr;
    if (!service) continue;
    observer = new WakeLockTopicObserver();
    // A failed registration leaves that topic unobserved, which only keeps stale counts after
    // the event it would have reported.
    (void)service->AddObserver(observer.get(), kTopics[index], false);
  }
}

void EnableWakeLockNotifications() { ++sActiveListeners; }
void DisableWakeLockNotifications() { --sActiveListeners; }

void ModifyWakeLockForProcess(const bqAString& aTopic, hal::WakeLockControl aLockAdjust,
                              hal::WakeLockControl aHiddenAdjust, uint64_t aProcessId) {
  if (sIsShuttingDown || !sLockTable) return;
  const int32_t lockAdjust = static_cast<int32_t>(aLockAdjust);
  const int32_t hiddenAdjust = static_cast<int32_t>(aHiddenAdjust);

  // This may add an empty slot for a new topic. The removal further down takes it out again if the
  // topic ends up without locks.
  std::unique_ptr<ProcessLockTable>& slot = sLockTable->LookupOrInsert(aTopic);
  ProcessLockCounts processCount;
  ProcessLockCounts totals;
  if (!slot) {
    slot = std::make_unique<ProcessLockTable>(kInitialTableLength);
  } else {
    if (ProcessLockCounts* counts = slot->Lookup(aProcessId)) processCount = *counts;
    totals = CountWakeLocks(*slot);
  }

  hal::WakeLockState oldState = hal::ComputeWakeLockState(totals.mNumLocks, totals.mNumHidden);
  // Adding a negative adjustment to an unsigned count works by wraparound: 1 plus -1 gives 0.
  hal::WakeLockState newState = hal::ComputeWakeLockState(
      static_cast<int>(totals.mNumLocks + lockAdjust),
      static_cast<int>(totals.mNumHidden + hiddenAdjust));
  if (oldState != newState && IsPowerMetricsTopic(aTopic)) {
    hal::GetHalNeighbourHooks().recordPowerMetrics();
  }

  const bool processWasLocked = processCount.mNumLocks > 0;
  processCount.mNumHidden += hiddenAdjust;
  totals.mNumHidden += hiddenAdjust;
  totals.mNumLocks += lockAdjust;
  processCount.mNumLocks += lockAdjust;

  // Only the lock count decides whether the entry stays, which keeps the rule that a listed
  // process holds at least one lock.
  if (processCount.mNumLocks) {
    slot->InsertOrUpdate(aProcessId, processCount);
  } else {
    slot->Remove(aProcessId);
  }
  // The slot reference dangles after this removal, so the code below relies on the local counts
  // alone.
  if (!totals.mNumLocks) sLockTable->Remove(aTopic);  // destroys the process table

  const bool processIsLocked = processCount.mNumLocks > 0;
  // A second process taking a visible lock on an already visible topic leaves the state alone but
  // still notifies, because a new holder appeared. A second such lock by the same process does
  // not.
  if (sActiveListeners && (oldState != newState || processWasLocked != processIsLocked)) {
    hal::WakeLockInformation info;
    // Queried only after the table has been updated, so that listeners get the new counts.
    hal::GetWakeLockInfo(aTopic, &info);
    hal::NotifyWakeLockChange(info);
  }
}

void GetWakeLockInfo(const bqAString& aTopic, hal::WakeLockInformation* aInfo) {
  if (sIsShuttingDown || !sLockTable) {
    *aInfo = hal::WakeLockInformation();
    return;
  }
  if (std::unique_ptr<ProcessLockTable>* table = sLockTable->Lookup(aTopic)) {
    *aInfo = MakeInformation(aTopic, CountWakeLocks(**table));
    return;
  }
  *aInfo = MakeInformation(aTopic, ProcessLockCounts());
}

namespace detail {
// Back to a process that never started the bookkeeping (tests only).
void ResetWakeLocksForTesting() {
  // The registered observers stay in place; the next InitWakeLocks replaces them.
  sLockTable.reset();
  sIsShuttingDown = false;
  sActiveListeners = 0;
}
}  // namespace detail

}  // namespace hal_impl
