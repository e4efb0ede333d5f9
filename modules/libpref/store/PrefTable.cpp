/*
 * Maps preference names to the records it owns, using open addressing with double hashing over one
 * allocation for key hashes and record pointers. A probe ends at a free slot, so a slot that
 * others have probed past carries the collision flag, and emptying it leaves a removed mark
 * instead of a free one. Insertions go through LookupForAdd and Add, or through PutNew for a name
 * known to be absent. A change of layout bumps the generation, which tells Add that an earlier
 * AddPtr's index is no longer valid.
 */
#include "modules/libpref/store/PrefTable.h"

#include <stdlib.h>
#include <string.h>

#include "modules/libpref/store/PrefRecord.h"

namespace {

constexpr uint32_t kGoldenRatio = 0x9E3779B9u;

uint32_t RotateLeft5(uint32_t aValue) { return (aValue << 5) | (aValue >> 27); }

uint32_t ShiftForCapacity(uint32_t aCapacity) {
  // __builtin_clz is undefined for 0, which a capacity of 1 would pass. Other sizes round up to a
  // power of two: 4 gives shift 30, 5 gives shift 29, meaning 8 slots.
  if (aCapacity < 2) {
    return 32;
  }
  uint32_t bits = 32 - uint32_t(__builtin_clz(aCapacity - 1));
  return 32 - bits;
}

}  // namespace

uint32_t PrefTableKeyHash(const char* aName) {
  uint32_t hash = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(aName); *p; ++p) {
    hash = (RotateLeft5(hash) ^ *p) * kGoldenRatio;
  }
  uint32_t key = hash * kGoldenRatio;
  // Values below 2 are kept out of the key range, as Add takes them for no key; the collision flag
  // is cleared because it shares the word with the stored key.
  if (key < 2) {
    return 0xFFFFFFFEu;
  }
  return key & ~PrefTable::kCollisionFlag;
}

PrefTable::PrefTable(uint32_t aHashShift) : mShiftAndGeneration(aHashShift) {}

PrefTable::~PrefTable() {
  for (uint32_t i = 0; i < SlotCount(); ++i) {
    DestroySlot(i);
  }
  free(mStorage);
}

uint32_t PrefTable::Hash1(uint32_t aKey) const {
  // The slot is the top bits of the key; shifting a 32-bit value by 32 would be undefined, hence
  // the separate case.
  return HashShift() >= 32 ? 0 : aKey >> HashShift();
}

uint32_t PrefTable::Hash2(uint32_t aKey) const {
  uint32_t shift = HashShift();
  if (shift >= 32) {
    return 1;
  }
  // Takes the bits just below those used by Hash1. The step is odd, so it shares no factor with
  // the power-of-two slot count.
  return ((aKey << (32 - shift)) >> shift) | 1;
}

PrefRecord* PrefTable::Lookup(const char* aName) const {
  if (mLiveCount == 0) {
    return nullptr;
  }
  uint32_t key = PrefTableKeyHash(aName);
  uint32_t index = Hash1(key);
  uint32_t step = Hash2(key);
  for (uint32_t probes = 0; probes < SlotCount(); ++probes) {
    uint32_t hash = Hashes()[index];
    if (hash == kFreeKey) {
      return nullptr;
    }
    PrefRecord* record = Records()[index];
    if ((hash & ~kCollisionFlag) == key && record && strcmp(record->Name(), aName) == 0) {
      return record;
    }
    index = NextIndex(index, step);
  }
  return nullptr;
}

PrefTable::AddPtr PrefTable::LookupForAdd(const char* aName) {
  AddPtr ptr;
  ptr.mKeyHash = PrefTableKeyHash(aName);
  ptr.mGeneration = Generation();
  if (!mStorage) {
    return ptr;
  }
  uint32_t index = Hash1(ptr.mKeyHash);
  uint32_t step = Hash2(ptr.mKeyHash);
  bool haveRemoved = false;
  uint32_t removedIndex = 0;
  for (uint32_t probes = 0; probes < SlotCount(); ++probes) {
    uint32_t hash = Hashes()[index];
    if (hash == kFreeKey) {
      ptr.mIndex = haveRemoved ? removedIndex : index;
      return ptr;
    }
    if (hash == kRemovedKey) {
      if (!haveRemoved) {
        haveRemoved = true;
        removedIndex = index;
      }
    } else {
      PrefRecord* record = Records()[index];
      if ((hash & ~kCollisionFlag) == ptr.mKeyHash && record &&
          strcmp(record->Name(), aName) == 0) {
        ptr.mIndex = index;
        ptr.mFound = true;
        return ptr;
      }
      // The new record would go into the first removed slot, so only slots passed before it need
      // the collision flag.
      if (!haveRemoved) {
        Hashes()[index] = hash | kCollisionFlag;
      }
    }
    index = NextIndex(index, step);
  }
  // Not reachable while the load limit holds: a full probe cycle always meets a free slot.
  ptr.mIndex = haveRemoved ? removedIndex : index;
  return ptr;
}

PrefRecord* PrefTable::RecordAt(const AddPtr& aPtr) const {
  return aPtr.mFound ? Records()[aPtr.mIndex] : nullptr;
}

bool PrefTable::MakeRoomForOne() {
  uint64_t capacity = Capacity();
  // Removed slots count towards the three-quarter limit, since probes have to pass them too. With
  // 8 slots and 6 in use, the next insertion rebuilds at 8 if at least 2 are removed, otherwise at
  // 16.
  if (uint64_t(mLiveCount) + mRemovedCount < (capacity * 3) / 4) {
    return true;
  }
  uint32_t encoded = EncodedCapacity();
  uint64_t newCapacity = mRemovedCount >= capacity / 4 ? encoded : uint64_t(encoded) * 2;
  if (newCapacity > kMaxCapacity) {
    return false;
  }
  return ChangeCapacity(uint32_t(newCapacity)) == CapacityChange::Done;
}

// Accepts a free or removed slot and flags the live ones it passes. The loop has no probe limit,
// so the caller must have ensured that a non-live slot exists.
uint32_t PrefTable::FindFreeSlot(uint32_t aKey) {
  uint32_t index = Hash1(aKey);
  uint32_t step = Hash2(aKey);
  while (IsLiveHash(Hashes()[index])) {
    Hashes()[index] |= kCollisionFlag;
    index = NextIndex(index, step);
  }
  return index;
}

void PrefTable::StoreKey(uint32_t aIndex, uint32_t aKey) {
  if (Hashes()[aIndex] == kRemovedKey) {
    // The chain through a removed slot stays marked for the names that probed past it.
    --mRemovedCount;
    Hashes()[aIndex] = aKey | kCollisionFlag;
  } else {
    Hashes()[aIndex] = aKey;
  }
}

// A false result leaves the record with the caller. The name is not looked up again and an index
// of the current generation is used as found, so no other insertion may come between LookupForAdd
// and this call.
bool PrefTable::Add(AddPtr& aPtr, PrefRecord* aRecord) {
  if (aPtr.mKeyHash < 2 || aPtr.mFound) {
    return false;
  }
  bool stale = !mStorage || aPtr.mGeneration != Generation();
  // Reusing a removed slot leaves the used total unchanged, so no room has to be made.
  if (stale || Hashes()[aPtr.mIndex] != kRemovedKey) {
    uint64_t generation = Generation();
    if (!MakeRoomForOne()) {
      return false;
    }
    if (stale || Generation() != generation) {
      aPtr.mIndex = FindFreeSlot(aPtr.mKeyHash);
    }
  }
  StoreKey(aPtr.mIndex, aPtr.mKeyHash);
  Records()[aPtr.mIndex] = aRecord;
  ++mLiveCount;
  aPtr.mFound = true;
  aPtr.mGeneration = Generation();
  return true;
}

bool PrefTable::PutNew(const char* aName, PrefRecord* aRecord) {
  if (!MakeRoomForOne()) {
    return false;
  }
  // The key comes from aName but lookups compare the record's own name, so both must be the same
  // text.
  uint32_t key = PrefTableKeyHash(aName);
  uint32_t index = FindFreeSlot(key);
  StoreKey(index, key);
  Records()[index] = aRecord;
  ++mLiveCount;
  return true;
}

void PrefTable::RemoveSlot(uint32_t aIndex) {
  // Read first, because DestroySlot resets the hash to free.
  bool collided = Hashes()[aIndex] & kCollisionFlag;
  DestroySlot(aIndex);
  if (collided) {
    Hashes()[aIndex] = kRemovedKey;
    ++mRemovedCount;
  }
  --mLiveCount;
}

void PrefTable::Remove(const char* aName) {
  if (mLiveCount == 0) {
    return;
  }
  uint32_t key = PrefTableKeyHash(aName);
  uint32_t index = Hash1(key);
  uint32_t step = Hash2(key);
  for (uint32_t probes = 0; probes < SlotCount(); ++probes) {
    uint32_t hash = Hashes()[index];
    if (hash == kFreeKey) {
      return;
    }
    PrefRecord* record = Records()[index];
    if (IsLiveHash(hash) && (hash & ~kCollisionFlag) == key && record &&
        strcmp(record->Name(), aName) == 0) {
      RemoveSlot(index);
      uint32_t capacity = Capacity();
      if (capacity > 4 && mLiveCount <= capacity / 4) {
        // A failed shrink keeps the larger storage.
        (void)ChangeCapacity(capacity / 2);
      }
      return;
    }
    index = NextIndex(index, step);
  }
}

void PrefTable::DestroySlot(uint32_t aIndex) {
  if (IsLiveHash(Hashes()[aIndex]) && Records()[aIndex]) {
    delete Records()[aIndex];
  }
  Records()[aIndex] = nullptr;
  Hashes()[aIndex] = kFreeKey;
}

void PrefTable::FinishRemovingPass() {
  if (!mStorage) {
    return;
  }
  // Rounds live * 4 / 3 up, so that the result keeps within three quarters: 4 records want 6 slots
  // and get 8, 3 records get 4.
  uint64_t wanted = (uint64_t(mLiveCount) * 4 + 2) / 3;
  uint32_t capacity = 4;
  while (capacity < wanted) {
    capacity <<= 1;
  }
  if (capacity < Capacity()) {
    // A failed compaction keeps the larger storage.
    (void)ChangeCapacity(capacity);
  }
}

PrefTable::CapacityChange PrefTable::ChangeCapacity(uint32_t aCapacity) {
  if (aCapacity > kMaxCapacity) {
    return CapacityChange::Failed;
  }
  uint32_t newShift = ShiftForCapacity(aCapacity);
  uint32_t newCapacity = newShift >= 32 ? 1u : 1u << (32 - newShift);
  size_t bytes = RecordsOffset(newCapacity) + size_t(newCapacity) * sizeof(PrefRecord*);
  void* newStorage = malloc(bytes);
  if (!newStorage) {
    return CapacityChange::Failed;
  }
  memset(newStorage, 0, bytes);

  // The old layout is captured before shift and storage change; from then on FindFreeSlot works on
  // the new arrays. The allocation came first, so a failure leaves the table as it was.
  void* oldStorage = mStorage;
  uint32_t oldCapacity = Capacity();
  uint32_t* oldHashes = Hashes();
  PrefRecord** oldRecords = oldStorage ? Records() : nullptr;

  mRemovedCount = 0;
  SetShift(newShift);
  BumpGeneration();
  mStorage = newStorage;

  for (uint32_t i = 0; i < oldCapacity; ++i) {
    if (IsLiveHash(oldHashes[i])) {
      uint32_t key = oldHashes[i] & ~kCollisionFlag;
      uint32_t index = FindFreeSlot(key);
      Hashes()[index] = key;
      Records()[index] = oldRecords[i];
      oldRecords[i] = nullptr;
    }
    oldHashes[i] = kFreeKey;
  }
  free(oldStorage);
  return CapacityChange::Done;
}

void PrefTable::RehashInPlace() {
  if (!mStorage) {
    return;
  }
  mRemovedCount = 0;
  BumpGeneration();
  uint32_t capacity = SlotCount();
  uint32_t* hashes = Hashes();
  PrefRecord** records = Records();
  for (uint32_t i = 0; i < capacity; ++i) {
    hashes[i] = hashes[i] == kRemovedKey ? kFreeKey : hashes[i] & ~kCollisionFlag;
  }
  // The collision bit serves as a "placed" mark while records are moved by swapping: a slot
  // without it is free or holds a record that has not found its place yet.
  for (uint32_t i = 0; i < capacity;) {
    if (!IsLiveHash(hashes[i]) || (hashes[i] & kCollisionFlag)) {
      ++i;
      continue;
    }
    uint32_t key = hashes[i];
    uint32_t index = Hash1(key);
    uint32_t step = Hash2(key);
    while (hashes[index] & kCollisionFlag) {
      index = NextIndex(index, step);
    }
    uint32_t targetHash = hashes[index];
    PrefRecord* targetRecord = records[index];
    hashes[index] = key | kCollisionFlag;
    records[index] = records[i];
    if (index != i) {
      // i does not advance after a swap: slot i now holds whatever was displaced, and a displaced
      // record is placed on the next round. Each round marks one more slot, so the loop ends.
      hashes[i] = targetHash;
      records[i] = targetRecord;
    }
  }
  // Set the collision bits anew: only on the slots that some probe passes.
  for (uint32_t i = 0; i < capacity; ++i) {
    // Clearing is a pass of its own, as the marking below can flag slots on either side of i.
    hashes[i] &= ~kCollisionFlag;
  }
  for (uint32_t i = 0; i < capacity; ++i) {
    if (!IsLiveHash(hashes[i])) {
      continue;
    }
    uint32_t key = hashes[i] & ~kCollisionFlag;
    uint32_t index = Hash1(key);
    uint32_t step = Hash2(key);
    while (index != i) {
      hashes[index] |= kCollisionFlag;
      index = NextIndex(index, step);
    }
  }
}

// Deletes every record, so pointers obtained from Lookup dangle afterwards.
void PrefTable::ClearAndReserve(uint32_t aCapacity) {
  for (uint32_t i = 0; i < SlotCount(); ++i) {
    DestroySlot(i);
  }
  free(mStorage);
  mStorage = nullptr;
  mLiveCount = 0;
  mRemovedCount = 0;
  SetShift(30);
  BumpGeneration();
  // Without storage the next insertion allocates the four slots the shift encodes.
  (void)ChangeCapacity(aCapacity);
}
