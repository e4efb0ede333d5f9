/*
 * Implements the untyped core of the hash table: probing, reserving and filling slots, removal and
 * iteration. One allocation holds an array of hash words followed by the entries, and a slot's
 * hash word alone tells whether it is free, removed or live. An add first reserves a slot through
 * AddFallible and enters the counts only once FillSlot runs. The live and removed counts together
 * decide when the store is rebuilt, after which earlier pointers, indexes and handles are stale.
 */
#include "kelcom/containers/bqEntryHashTable.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/base/ProcessStops.h"
#include "platform/hlvglue/ChaosMode.h"

namespace {

// Chaos mode's hash-table feature: iterations start at a random slot.
constexpr uint32_t kChaosHashTableIteration = 0x10;

bool ChaosIterationActive() {
  return gChaosModeCounter.load(std::memory_order_relaxed) != 0 &&
         (gChaosFeatures.load(std::memory_order_relaxed) & kChaosHashTableIteration);
}

constexpr uint32_t MaxLoad(uint32_t aCapacity) { return aCapacity - aCapacity / 4; }
// Applies only once a resize has failed: 62 of 64 slots instead of 48. Below 32 slots the division
// gives 0, so a small table may fill completely and the searches must end by their visit count.
constexpr uint32_t MaxLoadOnGrowthFailure(uint32_t aCapacity) { return aCapacity - aCapacity / 32; }

}  // namespace

uint32_t bqEntryHashTable::BestCapacityLog2(uint32_t aLength) {
  // Rounds 4n/3 up so that n entries stay within MaxLoad. For 6 entries 26 / 3 gives 8 slots,
  // whose limit is 6; for 7, 30 / 3 gives 10, which the loop raises to 16.
  uint32_t capacity = (aLength * 4 + 2) / 3;
  if (capacity < kMinCapacity + 1) {
    capacity = kMinCapacity;
  }
  uint32_t log2 = 0;
  while ((uint32_t(1) << log2) < capacity) {
    ++log2;
  }
  return log2;
}

bool bqEntryHashTable::SizeOfEntryStore(uint32_t aCapacity, uint32_t aEntrySize, uint32_t* aBytes) {
  // The product is formed in 64 bits because it can pass 32: 2^26 slots of 60-byte entries need
  // 2^32 bytes and are refused. *aBytes is then truncated and must not be used.
  const uint64_t bytes = uint64_t(aCapacity) * (uint64_t(aEntrySize) + sizeof(bqEntryHashNumber));
  *aBytes = static_cast<uint32_t>(bytes);
  return bytes <= UINT32_MAX;
}

bqEntryHashTable::bqEntryHashTable(const bqEntryHashTableOps* aOps, uint32_t aEntrySize,
                                   uint32_t aInitialLength)
    : mOps(aOps), mEntrySize(static_cast<uint8_t>(aEntrySize)) {
  HLV_RELEASE_ASSERT(aEntrySize >= 1 && aEntrySize <= 255);
  if (aInitialLength > kMaxInitialLength) {
    HLV_CRASH("Initial length is too large");
  }
  const uint32_t log2 = BestCapacityLog2(aInitialLength);
  uint32_t bytes;
  // Only the size is checked here; the first add allocates the store, so a table that stays empty
  // holds no heap memory.
  if (!SizeOfEntryStore(uint32_t(1) << log2, aEntrySize, &bytes)) {
    HLV_CRASH("Initial entry store size is too large");
  }
  mHashShift = static_cast<uint8_t>(32 - log2);
}

bqEntryHashTable::bqEntryHashTable(bqEntryHashTable&& aOther)
    : mOps(aOther.mOps), mHashShift(aOther.mHashShift), mEntrySize(aOther.mEntrySize) {
  MoveAssign(aOther);
}

bqEntryHashTable& bqEntryHashTable::operator=(bqEntryHashTable&& aOther) {
  MoveAssign(aOther);
  return *this;
}

bqEntryHashNumber bqEntryHashTable::ComputeKeyHash(const void* aKey) const {
  return ScrambleKeyHash(mOps->hashKey(aKey));
}

uint32_t bqEntryHashTable::IndexOfEntry(const void* aEntry) const {
  const char* entries = EntryAt(0);
  return static_cast<uint32_t>((static_cast<const char*>(aEntry) - entries) / mEntrySize);
}

uint32_t bqEntryHashTable::SearchForLookup(const void* aKey, bqEntryHashNumber aKeyHash) const {
  const uint32_t capacity = CapacityFromHashShift();
  const uint32_t sizeMask = capacity - 1;
  const bqEntryHashNumber* hashes = KeyHashes();
  // The top bits of the hash pick the home slot and the low bits the step, so keys that share a
  // home slot can still part at the next probe. With 16 slots and hash 0x30000004 the step is 5
  // and the probe visits 3, 14, 9.
  uint32_t index = aKeyHash >> mHashShift;
  const uint32_t step = (aKeyHash & sizeMask) | 1;
  // Every slot is visited at most once: the odd step walks the whole power-of-two table.
  for (uint32_t visited = 0; visited < capacity; ++visited) {
    const bqEntryHashNumber stored = hashes[index];
    if (stored == kFreeKey) {
      return capacity;
    }
    // A removed marker masks to 0, which no scrambled hash equals, so matchEntry runs only on live
    // entries with an equal hash.
    if ((stored & ~kCollisionFlag) == aKeyHash && mOps->matchEntry(EntryAt(index), aKey)) {
      return index;
    }
    index = (index - step) & sizeMask;
  }
  return capacity;
}

uint32_t bqEntryHashTable::SearchForAdd(const void* aKey, bqEntryHashNumber aKeyHash) {
  const uint32_t capacity = CapacityFromHashShift();
  const uint32_t sizeMask = capacity - 1;
  bqEntryHashNumber* hashes = KeyHashes();
  uint32_t index = aKeyHash >> mHashShift;
  const uint32_t step = (aKeyHash & sizeMask) | 1;
  uint32_t firstRemoved = capacity;
  for (uint32_t visited = 0; visited < capacity; ++visited) {
    const bqEntryHashNumber stored = hashes[index];
    if (stored == kFreeKey) {
      return firstRemoved != capacity ? firstRemoved : index;
    }
    if ((stored & ~kCollisionFlag) == aKeyHash && mOps->matchEntry(EntryAt(index), aKey)) {
      return index;
    }
    if (firstRemoved == capacity) {
      if (stored == kRemovedKey) {
        firstRemoved = index;
      } else {
        // Flags each live slot the new key passes, so that removing that entry later leaves a
        // marker instead of cutting the chain. Once a removed slot is found the key will go there,
        // and slots beyond it need no flag.
        hashes[index] = stored | kCollisionFlag;
      }
    }
    index = (index - step) & sizeMask;
  }
  // No free slot anywhere: the load limits keep this from happening unless every free slot is
  // a removed marker, one of which is then reused.
  return firstRemoved;
}

void* bqEntryHashTable::Lookup(const void* aKey) const {
  if (!mEntryStore) {
    return nullptr;
  }
  const uint32_t index = SearchForLookup(aKey, ComputeKeyHash(aKey));
  return index == CapacityFromHashShift() ? nullptr : EntryAt(index);
}

std::optional<bqEntryHashTable::SlotHandle> bqEntryHashTable::AddFallible(const void* aKey) {
  if (!mEntryStore) {
    uint32_t bytes;
    HLV_RELEASE_ASSERT(SizeOfEntryStore(CapacityFromHashShift(), mEntrySize, &bytes));
    mEntryStore = static_cast<char*>(calloc(1, bytes));
    ++mGeneration;
    if (!mEntryStore) {
      return std::nullopt;
    }
  }

  const uint32_t capacity = CapacityFromHashShift();
  if (mEntryCount + mRemovedCount >= MaxLoad(capacity)) {
    // With 16 slots the limit is 12: 9 live and 3 removed double the table, while 8 live and 4
    // removed rebuild it at the same size, which drops the markers. If the resize fails, adds go
    // on up to the higher limit.
    const int delta = mRemovedCount < capacity / 4 ? 1 : 0;
    if (!ResizeStore(delta) && mEntryCount + mRemovedCount >= MaxLoadOnGrowthFailure(capacity)) {
      return std::nullopt;
    }
  }

  const bqEntryHashNumber keyHash = ComputeKeyHash(aKey);
  const uint32_t index = SearchForAdd(aKey, keyHash);
  // The capacity is read again because the resize may have changed it.
  if (index == CapacityFromHashShift()) {
    return std::nullopt;
  }
  return SlotHandle(this, keyHash, EntryAt(index), &KeyHashes()[index]);
}

bqEntryHashTable::SlotHandle bqEntryHashTable::AddInfallible(const void* aKey) {
  std::optional<SlotHandle> slot = AddFallible(aKey);
  if (!slot) {
    const uint32_t size = mEntryStore ? 2u * uint32_t(mEntrySize) * mEntryCount
                                      : CapacityFromHashShift() * (uint32_t(mEntrySize) + 4);
    halvane::AbortOnOutOfMemory(size);
  }
  return std::move(*slot);
}

void bqEntryHashTable::SlotHandle::FillSlot() {
  HLV_ASSERT(!HasEntry());
  if (*mKeyHashSlot == kRemovedKey) {
    // The slot may lie inside another key's probe chain: keep it marked as passed over.
    mTable->mRemovedCount--;
    *mKeyHashSlot = mKeyHash | kCollisionFlag;
  } else {
    *mKeyHashSlot = mKeyHash;
  }
  mTable->mEntryCount++;
}

void bqEntryHashTable::SlotHandle::RemoveEntry() {
  HLV_ASSERT(HasEntry());
  mTable->RemoveSlot(static_cast<uint32_t>(mKeyHashSlot - mTable->KeyHashes()));
}

void bqEntryHashTable::RemoveSlot(uint32_t aIndex) {
  RemoveSlotWith(aIndex, [this](void* aEntry) {
    if (mOps->clearEntry) {
      mOps->clearEntry(this, aEntry);
    }
  });
}

void bqEntryHashTable::ShrinkIfAppropriate() {
  if (ShouldShrink()) {
    const int delta = ShrinkDeltaLog2();
    HLV_ASSERT(delta <= 0);
    // A delta of 0 still rebuilds the store to purge markers. With 64 slots and 16 live entries
    // the best capacity is 32, a delta of -1. A failed resize can be ignored, since the old store
    // is left as it was.
    ResizeStore(delta);
  }
}

void bqEntryHashTable::RemoveKey(const void* aKey) {
  if (!mEntryStore) {
    return;
  }
  const uint32_t index = SearchForLookup(aKey, ComputeKeyHash(aKey));
  if (index == CapacityFromHashShift()) {
    return;
  }
  RemoveSlot(index);
  ShrinkIfAppropriate();
}

void bqEntryHashTable::RemoveEntryAtIndex(uint32_t aIndex) {
  RemoveSlot(aIndex);
  ShrinkIfAppropriate();
}

void bqEntryHashTable::DeleteEntry(void* aEntry) {
  RemoveSlot(IndexOfEntry(aEntry));
  ShrinkIfAppropriate();
}

// Nothing moves here, so pointers to other entries hold across a series of removals.
void bqEntryHashTable::RemoveEntryNoShrink(void* aEntry) { RemoveSlot(IndexOfEntry(aEntry)); }

bool bqEntryHashTable::ResizeStore(int aDeltaLog2) {
  return ResizeStoreWith(aDeltaLog2, [this](const void* aFrom, void* aTo) {
    mOps->moveEntry(this, aFrom, aTo);
  });
}

// The hash words are left as they are, so the caller must zero or free them before the same
// entries could be cleared twice.
void bqEntryHashTable::ClearLiveEntries() {
  if (!mOps->clearEntry) {
    return;
  }
  const uint32_t capacity = CapacityFromHashShift();
  const bqEntryHashNumber* hashes = KeyHashes();
  for (uint32_t i = 0; i < capacity; ++i) {
    if (hashes[i] >= 2) {
      mOps->clearEntry(this, EntryAt(i));
    }
  }
}

void bqEntryHashTable::ClearAll() {
  Finish();
  mGeneration = 0;
  mHashShift = static_cast<uint8_t>(32 - BestCapacityLog2(kDefaultInitialLength));
  mEntryCount = 0;
  mRemovedCount = 0;
}

void bqEntryHashTable::ClearEntries() {
  if (!mEntryStore) {
    return;
  }
  ClearLiveEntries();
  memset(KeyHashes(), 0, size_t(CapacityFromHashShift()) * sizeof(bqEntryHashNumber));
  mEntryCount = 0;
  mRemovedCount = 0;
  ++mGeneration;
}

// Leaves the counts untouched, so a caller that goes on using the table resets them, as ClearAll
// and MoveAssign do.
void bqEntryHashTable::Finish() {
  if (!mEntryStore) {
    return;
  }
  ClearLiveEntries();
  free(mEntryStore);
  mEntryStore = nullptr;
}

void bqEntryHashTable::MoveAssign(bqEntryHashTable& aOther) {
  if (this == &aOther) {
    return;
  }
  HLV_RELEASE_ASSERT(mOps == aOther.mOps || !mOps);
  HLV_RELEASE_ASSERT(mEntrySize == aOther.mEntrySize || !mEntrySize);
  Finish();
  mOps = aOther.mOps;
  mEntrySize = aOther.mEntrySize;
  mHashShift = aOther.mHashShift;
  mEntryCount = aOther.mEntryCount;
  mRemovedCount = aOther.mRemovedCount;
  mEntryStore = aOther.mEntryStore;
  mGeneration = 1;
  // The source gives up the store but keeps its operations, entry size and shift, so its next add
  // allocates a store of the same capacity.
  aOther.mEntryStore = nullptr;
  aOther.mEntryCount = 0;
  aOther.mRemovedCount = 0;
  ++aOther.mGeneration;
}

bqEntryHashTable::Iterator::Iterator(bqEntryHashTable* aTable)
    : mTable(aTable), mNextsLimit(aTable->mEntryCount), mEntrySize(aTable->mEntrySize) {
  if (!aTable->mEntryStore) {
    return;
  }
  uint32_t start = 0;
  if (ChaosIterationActive()) {
    // The mask works because the capacity is a power of two. Any start slot will do, as the walk
    // wraps round and ends by counting entries, not at the last slot.
    start = static_cast<uint32_t>(rand()) & (aTable->CapacityFromHashShift() - 1);
  }
  mCurrentEntry = aTable->EntryAt(start);
  mCurrentKeyHash = &aTable->KeyHashes()[start];
  if (!Done() && !IsOnLiveSlot()) {
    MoveToNextLiveSlot();
  }
}

bqEntryHashTable::Iterator::Iterator(Iterator&& aOther)
    : mTable(aOther.mTable),
      mCurrentEntry(aOther.mCurrentEntry),
      mCurrentKeyHash(aOther.mCurrentKeyHash),
      mNexts(aOther.mNexts),
      mNextsLimit(aOther.mNextsLimit),
      mHaveRemoved(aOther.mHaveRemoved),
      mEntrySize(aOther.mEntrySize) {
  // The removal flag is cleared below as well, so that the moved-from iterator's destructor does
  // not shrink the table under the new iterator.
  aOther.mTable = nullptr;
  aOther.mNexts = 0;
  aOther.mNextsLimit = 0;
  aOther.mHaveRemoved = false;
}

bqEntryHashTable::Iterator bqEntryHashTable::Iterator::InitPlain(bqEntryHashTable* aTable) {
  Iterator end;
  end.mTable = aTable;
  end.mEntrySize = aTable->mEntrySize;
  if (aTable->mEntryStore) {
    end.mCurrentEntry = aTable->EntryAt(0);
    end.mCurrentKeyHash = aTable->KeyHashes();
  }
  end.mNexts = aTable->mEntryCount;
  end.mNextsLimit = aTable->mEntryCount;
  return end;
}

void bqEntryHashTable::Iterator::MoveToNextLiveSlot() {
  const bqEntryHashNumber* hashes = mTable->KeyHashes();
  const uint32_t capacity = mTable->CapacityFromHashShift();
  uint32_t index = static_cast<uint32_t>(mCurrentKeyHash - hashes);
  // The loop has no bound of its own: it ends only if a live slot remains, which is why its
  // callers test Done first.
  do {
    index = (index + 1) & (capacity - 1);
  } while (hashes[index] < 2);
  mCurrentKeyHash = const_cast<bqEntryHashNumber*>(&hashes[index]);
  mCurrentEntry = mTable->EntryAt(index);
}

void bqEntryHashTable::Iterator::Next() {
  ++mNexts;
  if (Done()) {
    return;
  }
  MoveToNextLiveSlot();
}

void bqEntryHashTable::Iterator::RemoveCurrent() {
  // Does not shrink, as a new store would leave this iterator's pointers dangling; Finish does
  // that once. mNextsLimit stays as it was, because Next still counts the removed entry as a step.
  mTable->RemoveSlot(static_cast<uint32_t>(mCurrentKeyHash - mTable->KeyHashes()));
  mHaveRemoved = true;
}

void bqEntryHashTable::Iterator::Finish() {
  if (mTable && mHaveRemoved) {
    mTable->ShrinkIfAppropriate();
  }
  mHaveRemoved = false;
}
