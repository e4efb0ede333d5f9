/*
 * Delivers I/O observations to the observers registered for their operation. Every registration
 * change builds a fresh set of lists, publishes it under the registry's lock and raises a
 * generation number. Each attached thread keeps a record with a counted reference to the set it
 * last saw, so Report takes the lock only when the generation has moved on and otherwise works
 * from atomics and its own record. Init has to run before threads attach, because attaching does
 * nothing until the thread slots are marked ready.
 */
#include "kelcom/build/IOInterposer.h"

#include <atomic>
#include <vector>

#include "platform/hlvglue/Locks.h"

namespace halvane {

namespace {

// One slot for each single-bit operation, 0x01 to 0x40. Combined values such as OpWriteFSync have
// no slot of their own.
constexpr int kOperationCount = 7;

// One published set of observer vectors, one per operation bit. Never changed once published.
struct IOObserverLists {
  // The first count belongs to the creator and passes to the registry when the set is published.
  // Further counts belong to thread records.
  std::atomic<uint64_t> mRefCnt{1};
  std::vector<IOObserver*> mObservers[kOperationCount];

  void AddRef() { mRefCnt.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    // The acquire-release order makes the thread that deletes the set see the other holders' use
    // of it as finished.
    if (mRefCnt.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }
};

struct IOInterposerRegistry {
  detail::MutexImpl mLock;            // guards mLists and the changes of mObservedOperations
  IOObserverLists* mLists = nullptr;  // null until an observer registers
  std::atomic<uint32_t> mObservedOperations{0};
  std::atomic<uint32_t> mEnabled{1};
  // Starts equal to a new thread record's generation, so until the first publication threads skip
  // the lock and have no lists.
  std::atomic<uint32_t> mGeneration{0};
};

struct IOThreadRecord {
  bool mIsMainThread;
  bool mInReport = false;
  uint32_t mGeneration = 0;
  IOObserverLists* mLists = nullptr;
};

std::atomic<IOInterposerRegistry*> sRegistry{nullptr};
// Stays set after Clear, so that Report still gets far enough to let go of a thread's old lists.
std::atomic<bool> sThreadSlotReady{false};
thread_local IOThreadRecord* tRecord = nullptr;

// Gives the slot of an exact single bit: 0x04 gives 2, while 0x0C matches no single bit and gives
// -1.
int BitIndex(uint32_t aOperation) {
  for (int i = 0; i < kOperationCount; ++i) {
    if (aOperation == (1u << i)) {
      return i;
    }
  }
  return -1;
}

// A copy of the current lists to change and publish (with the lock held).
IOObserverLists* CopyLists(IOInterposerRegistry* aRegistry) {
  auto* lists = new IOObserverLists();
  if (aRegistry->mLists) {
    for (int i = 0; i < kOperationCount; ++i) {
      lists->mObservers[i] = aRegistry->mLists->mObservers[i];
    }
  }
  return lists;
}

// Publishes aLists (with the lock held) and returns the superseded ones to release afterwards.
IOObserverLists* Publish(IOInterposerRegistry* aRegistry, IOObserverLists* aLists) {
  // The registry's reference to the old set goes to the caller, which has to release it. It is
  // null at the first publication.
  IOObserverLists* old = aRegistry->mLists;
  aRegistry->mLists = aLists;
  aRegistry->mGeneration.fetch_add(1, std::memory_order_acq_rel);
  return old;
}

}  // namespace

namespace IOInterposer {

void Init() {
  if (sRegistry.load(std::memory_order_acquire)) {
    return;
  }
  auto* registry = new IOInterposerRegistry();
  IOInterposerRegistry* expected = nullptr;
  // When two threads race here, the loser deletes its own registry and leaves the winner's in
  // place.
  if (!sRegistry.compare_exchange_strong(expected, registry, std::memory_order_acq_rel)) {
    delete registry;
    return;
  }
  sThreadSlotReady.store(true, std::memory_order_release);
  if (!tRecord) {
    AttachCurrentThread(true);
  }
}

void Clear() {
  // The exchange lets only one caller take the registry. Sets still cached by threads survive
  // through their own references.
  IOInterposerRegistry* registry = sRegistry.exchange(nullptr, std::memory_order_acq_rel);
  if (!registry) {
    return;
  }
  if (registry->mLists) {
    registry->mLists->Release();
  }
  delete registry;
}

void AttachCurrentThread(bool aIsMainThread) {
  // A thread that is already attached keeps its record, including its main-thread flag.
  if (!sThreadSlotReady.load(std::memory_order_acquire) || tRecord) {
    return;
  }
  tRecord = new IOThreadRecord{aIsMainThread};
}

void DetachCurrentThread() {
  if (!sThreadSlotReady.load(std::memory_order_acquire) || !tRecord) {
    return;
  }
  IOThreadRecord* record = tRecord;
  tRecord = nullptr;
  if (record->mLists) {
    record->mLists->Release();
  }
  delete record;
}

bool IsCurrentThreadMain() {
  return sThreadSlotReady.load(std::memory_order_acquire) && tRecord && tRecord->mIsMainThread;
}

// An observer already in a list is not added twice. Operations 0x06, for example, put it into
// slots 1 and 2.
void AddObserver(uint32_t aOperations, IOObserver* aObserver) {
  IOInterposerRegistry* registry = sRegistry.load(std::memory_order_acquire);
  if (!registry || !aObserver) {
    return;
  }
  IOObserverLists* old;
  {
    detail::MutexAutoLock lock(registry->mLock);
    IOObserverLists* lists = CopyLists(registry);
    for (int i = 0; i < kOperationCount; ++i) {
      if (!(aOperations & (1u << i))) {
        continue;
      }
      std::vector<IOObserver*>& observers = lists->mObservers[i];
      bool present = false;
      for (IOObserver* observer : observers) {
        present = present || observer == aObserver;
      }
      if (!present) {
        observers.push_back(aObserver);
      }
    }
    registry->mObservedOperations.fetch_or(aOperations, std::memory_order_acq_rel);
    old = Publish(registry, lists);
  }
  // Released outside the lock, so freeing the old vectors does not hold up other threads.
  if (old) {
    old->Release();
  }
}

void RemoveObserver(uint32_t aOperations, IOObserver* aObserver) {
  IOInterposerRegistry* registry = sRegistry.load(std::memory_order_acquire);
  if (!registry) {
    return;
  }
  IOObserverLists* old;
  {
    detail::MutexAutoLock lock(registry->mLock);
    IOObserverLists* lists = CopyLists(registry);
    for (int i = 0; i < kOperationCount; ++i) {
      if (!(aOperations & (1u << i))) {
        continue;
      }
      std::vector<IOObserver*>& observers = lists->mObservers[i];
      std::erase(observers, aObserver);
      // The mask bit goes only with the last observer of that operation; removing the only reader
      // clears 0x02.
      if (observers.empty()) {
        registry->mObservedOperations.fetch_and(~(1u << i), std::memory_order_acq_rel);
      }
    }
    old = Publish(registry, lists);
  }
  if (old) {
    old->Release();
  }
}

void Enable() {
  if (IOInterposerRegistry* registry = sRegistry.load(std::memory_order_acquire)) {
    registry->mEnabled.store(1, std::memory_order_release);
  }
}

// Only deliveries stop. Registrations and the mask stay, and reporting threads still pick up new
// lists.
void Disable() {
  if (IOInterposerRegistry* registry = sRegistry.load(std::memory_order_acquire)) {
    registry->mEnabled.store(0, std::memory_order_release);
  }
}

void Report(IOObservation& aObservation) {
  if (!sThreadSlotReady.load(std::memory_order_acquire)) {
    return;
  }
  IOThreadRecord* record = tRecord;
  if (!record) {
    return;
  }
  IOInterposerRegistry* registry = sRegistry.load(std::memory_order_acquire);
  if (!registry) {
    if (record->mLists) {
      // Back to 0, the starting value of a new registry. A thread that kept 3 would take a later
      // registry's third publication for the one it already has.
      record->mGeneration = 0;
      record->mLists->Release();
      record->mLists = nullptr;
    }
    return;
  }
  if (record->mGeneration != registry->mGeneration.load(std::memory_order_acquire)) {
    IOObserverLists* old = record->mLists;
    {
      detail::MutexAutoLock lock(registry->mLock);
      // Read again under the lock, so that the number and the lists belong to the same
      // publication. The reference is also taken here, while the registry's own still keeps the
      // set alive.
      record->mGeneration = registry->mGeneration.load(std::memory_order_acquire);
      record->mLists = registry->mLists;
      if (record->mLists) {
        record->mLists->AddRef();
      }
    }
    if (old) {
      old->Release();
    }
  }
  const uint32_t observedOperations =
      registry->mObservedOperations.load(std::memory_order_acquire);
  // A combined value such as 0x0C can pass the mask test below, but its index is -1 and it is not
  // delivered.
  const int bit = BitIndex(aObservation.ObservedOperation());
  if (!registry->mEnabled.load(std::memory_order_acquire) ||
      !(observedOperations & aObservation.ObservedOperation()) || record->mInReport || bit < 0 ||
      !record->mLists) {
    return;
  }
  record->mInReport = true;
  for (IOObserver* observer : record->mLists->mObservers[bit]) {
    observer->Observe(aObservation);
  }
  record->mInReport = false;
}

// OpAll (0x3F) leaves out this bit, so an observer must ask for OpNextStage or OpAllWithStaging to
// get the marker.
void MarkNextStage() {
  if (!sRegistry.load(std::memory_order_acquire)) {
    return;
  }
  const TimeStamp now = TimeStamp::Now();
  IOObservation stage(IOObservation::OpNextStage, now, now, "IOInterposer", false);
  Report(stage);
}

uint32_t ObservedOperationsForTesting() {
  IOInterposerRegistry* registry = sRegistry.load(std::memory_order_acquire);
  if (!registry) {
    return 0;
  }
  return registry->mObservedOperations.load(std::memory_order_acquire);
}

}  // namespace IOInterposer

}  // namespace halvane
