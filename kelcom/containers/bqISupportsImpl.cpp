/*
 * Answers interface queries from a table, swaps counted interface pointers, and forwards
 * cycle-collector events to a replaceable set of hooks. Until hooks are set, suspects are ignored
 * and dead objects are only counted.
 */
#include "kelcom/containers/bqISupportsImpl.h"

#include <string.h>

#include <atomic>

bqresult TableDrivenQueryInterface(void* aThis, const bqIID& aIID, void** aResult,
                                   const QITableEntry* aTable) {
  // An entry with a null mIID ends the table, and the first match wins.
  for (const QITableEntry* entry = aTable; entry->mIID; ++entry) {
    if (memcmp(entry->mIID, &aIID, sizeof(bqIID)) == 0) {
      // The offset in bytes leads from the object's start to the wanted base.
      auto* result = reinterpret_cast<bqISupports*>(static_cast<char*>(aThis) + entry->mOffset);
      result->AddRef();
      *aResult = result;
      return BQ_OK;
    }
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

// The new object is counted before the old one is released, so assigning the same pointer cannot
// destroy it. The slot is already updated when Release runs code of the old object.
bqISupports** AssignInterfacePointer(bqISupports** aSlot, bqISupports* aNew) {
  if (aNew) {
    aNew->AddRef();
  }
  bqISupports* old = *aSlot;
  *aSlot = aNew;
  if (old) {
    old->Release();
  }
  return aSlot;
}

namespace {

std::atomic<uint64_t> sUncollectedDeadObjects{0};

void DefaultSuspect(void*, bqCycleCollectionParticipant*, bqCycleCollectingAutoRefCnt*, bool*) {}
void DefaultNoteDeadObject() { sUncollectedDeadObjects.fetch_add(1, std::memory_order_relaxed); }

const CycleCollectorHooks kDefaultHooks = {DefaultSuspect, DefaultNoteDeadObject};
std::atomic<const CycleCollectorHooks*> sHooks{&kDefaultHooks};

}  // namespace

const CycleCollectorHooks* SetCycleCollectorHooks(const CycleCollectorHooks* aHooks) {
  // Null restores the defaults. Only the pointer is kept, so the hooks must outlive their use.
  return sHooks.exchange(aHooks ? aHooks : &kDefaultHooks);
}

void CycleCollectorSuspect(void* aObject, bqCycleCollectionParticipant* aParticipant,
                           bqCycleCollectingAutoRefCnt* aRefCnt, bool* aShouldDelete) {
  sHooks.load(std::memory_order_acquire)->mSuspect(aObject, aParticipant, aRefCnt, aShouldDelete);
}

void CycleCollectorNoteDeadObject() { sHooks.load(std::memory_order_acquire)->mNoteDeadObject(); }

uint64_t UncollectedDeadObjectCount() {
  return sUncollectedDeadObjects.load(std::memory_order_relaxed);
}
