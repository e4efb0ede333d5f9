// bqEntryHashTable: the untyped open-addressing hash table under every keyed map and set. It
// stores fixed-size entries whose layout only the caller knows, described by a table of five
// operations. Capacity is a power of two from 8 to 2^26; the table doubles at 3/4 load, compresses
// in place when a quarter of its slots are removed markers, and shrinks after removals.
// Entry pointers and slot handles stay valid only until the next add or removal.
#ifndef KELCOM_CONTAINERS_BQENTRYHASHTABLE_H_
#define KELCOM_CONTAINERS_BQENTRYHASHTABLE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <optional>

class bqEntryHashTable;

using bqEntryHashNumber = uint32_t;

struct bqEntryHashTableOps {
  bqEntryHashNumber (*hashKey)(const void* aKey);
  bool (*matchEntry)(const void* aEntry, const void* aKey);
  // Moves an entry into a fresh slot during a resize; the source slot is abandoned uncleared.
  void (*moveEntry)(bqEntryHashTable* aTable, const void* aFrom, void* aTo);
  // Destroys an entry; null for trivially destructible entries.
  void (*clearEntry)(bqEntryHashTable* aTable, void* aEntry);
  // Constructs a fresh entry in a newly filled slot; called by typed layers only. May be null.
  void (*initEntry)(void* aEntry, const void* aKey);
};

class bqEntryHashTable {
 public:
  static constexpr uint32_t kMaxCapacity = uint32_t(1) << 26;
  static constexpr uint32_t kMinCapacity = 8;
  static constexpr uint32_t kMaxInitialLength = uint32_t(1) << 25;
  static constexpr uint32_t kDefaultInitialLength = 4;
  static constexpr bqEntryHashNumber kGoldenRatio = 0x9E3779B9u;
  static constexpr bqEntryHashNumber kFreeKey = 0;
  static constexpr bqEntryHashNumber kRemovedKey = 1;
  static constexpr bqEntryHashNumber kCollisionFlag = 1;

  bqEntryHashTable(const bqEntryHashTableOps* aOps, uint32_t aEntrySize,
                   uint32_t aInitialLength = kDefaultInitialLength);
  bqEntryHashTable(bqEntryHashTable&& aOther);
  bqEntryHashTable& operator=(bqEntryHashTable&& aOther);
  ~bqEntryHashTable() { Finish(); }
  bqEntryHashTable(const bqEntryHashTable&) = delete;
  bqEntryHashTable& operator=(const bqEntryHashTable&) = delete;

  const bqEntryHashTableOps* Ops() const { return mOps; }
  uint32_t EntrySize() const { return mEntrySize; }
  uint32_t EntryCount() const { return mEntryCount; }
  uint32_t RemovedCount() const { return mRemovedCount; }
  uint16_t Generation() const { return mGeneration; }
  // 0 while no store is allocated.
  uint32_t Capacity() const { return mEntryStore ? CapacityFromHashShift() : 0; }
  bool HasStore() const { return mEntryStore != nullptr; }

  // A found or reserved slot. Valid until the table is next changed by another operation.
  class SlotHandle {
   public:
    SlotHandle(bqEntryHashTable* aTable, bqEntryHashNumber aKeyHash, void* aEntry,
               bqEntryHashNumber* aKeyHashSlot)
        : mTable(aTable), mKeyHash(aKeyHash), mEntry(aEntry), mKeyHashSlot(aKeyHashSlot) {}
    SlotHandle(SlotHandle&& aOther) { *this = static_cast<SlotHandle&&>(aOther); }
    SlotHandle& operator=(SlotHandle&& aOther) {
      mTable = aOther.mTable;
      mKeyHash = aOther.mKeyHash;
      mEntry = aOther.mEntry;
      mKeyHashSlot = aOther.mKeyHashSlot;
      aOther.mTable = nullptr;
      return *this;
    }
    SlotHandle(const SlotHandle&) = delete;

    bool HasEntry() const { return *mKeyHashSlot >= 2; }
    void* Entry() const { return mEntry; }
    bqEntryHashTable* Table() const { return mTable; }
    // Marks the free or removed slot live; the caller then constructs the entry.
    void FillSlot();
    // Removes the live entry without shrinking the table.
    void RemoveEntry();

   private:
    bqEntryHashTable* mTable;
    bqEntryHashNumber mKeyHash;
    void* mEntry;
    bqEntryHashNumber* mKeyHashSlot;
  };

  void* Lookup(const void* aKey) const;

  // The typed layers' search: the probe of Lookup, with the key class's own hash (aKeyHash, as
  // its hashKey operation would give it) and its match (aMatch(entry) -> bool) called directly.
  // Returns the index of the entry, or Capacity() when it is absent (or there is no store).
  template <class Match>
  uint32_t SearchWith(bqEntryHashNumber aKeyHash, Match&& aMatch) const {
    if (!mEntryStore) {
      return 0;
    }
    const bqEntryHashNumber keyHash = ScrambleKeyHash(aKeyHash);
    const uint32_t capacity = CapacityFromHashShift();
    const uint32_t sizeMask = capacity - 1;
    const bqEntryHashNumber* hashes = KeyHashes();
    const char* entries = EntryAt(0);
    uint32_t index = keyHash >> mHashShift;
    const uint32_t step = (keyHash & sizeMask) | 1;
    for (uint32_t visited = 0; visited < capacity; ++visited) {
      const bqEntryHashNumber stored = hashes[index];
      if (stored == kFreeKey) {
        return capacity;
      }
      if ((stored & ~kCollisionFlag) == keyHash &&
          aMatch(static_cast<const void*>(entries + size_t(index) * mEntrySize))) {
        return index;
      }
      index = (index - step) & sizeMask;
    }
    return capacity;
  }
  // The entry at an index that SearchWith found.
  void* EntryAtIndex(uint32_t aIndex) const { return EntryAt(aIndex); }
  // Removes the entry at an index that SearchWith found, then shrinks as RemoveKey does.
  void RemoveEntryAtIndex(uint32_t aIndex);
  // The same with the key class's own operations inline: aClear(entry) destroys an entry (as
  // clearEntry would), aMove(from, to) moves one during a shrink (as moveEntry would).
  template <class Clear, class Move>
  void RemoveEntryAtIndexWith(uint32_t aIndex, Clear&& aClear, Move&& aMove) {
    RemoveSlotWith(aIndex, aClear);
    if (ShouldShrink()) {
      ResizeStoreWith(ShrinkDeltaLog2(), aMove);
    }
  }
  // ResizeStore with the entry move inline.
  template <class Move>
  bool ResizeStoreWith(int aDeltaLog2, Move&& aMove);
  // A key's stored hash: the key class's hash times the golden ratio, never 0 or 1, bit 0 clear.
  static bqEntryHashNumber ScrambleKeyHash(bqEntryHashNumber aKeyHash) {
    bqEntryHashNumber hash = aKeyHash * kGoldenRatio;
    // 0 and 1 mark free and removed slots; bit 0 is the collision flag.
    if (hash < 2) {
      hash = 0xFFFFFFFEu;
    }
    return hash & ~kCollisionFlag;
  }
  // Empty on out-of-memory or when the table cannot take more.
  std::optional<SlotHandle> AddFallible(const void* aKey);
  SlotHandle AddInfallible(const void* aKey);
  void RemoveKey(const void* aKey);
  void DeleteEntry(void* aEntry);
  void RemoveEntryNoShrink(void* aEntry);
  // Clears every entry, frees the store, and returns to the freshly constructed state with the
  // default initial length.
  void ClearAll();
  // Clears every entry but keeps the store and its capacity.
  void ClearEntries();
  void Finish();
  void MoveAssign(bqEntryHashTable& aOther);
  bool ResizeStore(int aDeltaLog2);

  // Bytes of the entry store as the caller's allocation-size function measures them.
  size_t ShallowSizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const {
    return mEntryStore ? aMallocSizeOf(mEntryStore) : 0;
  }

  // Best log2 capacity for aLength entries: ceil(4n/3), at least 8, to a power of two.
  static uint32_t BestCapacityLog2(uint32_t aLength);
  static bool SizeOfEntryStore(uint32_t aCapacity, uint32_t aEntrySize, uint32_t* aBytes);

  // Walks the live entries once each. No adds during an iteration; the current entry may be
  // removed through the iterator, and the table shrinks (once) when the iterator finishes.
  class Iterator {
   public:
    explicit Iterator(bqEntryHashTable* aTable);
    Iterator(Iterator&& aOther);
    Iterator(const Iterator& aOther) = default;
    ~Iterator() { Finish(); }

    // The end marker of a range loop: done at once.
    static Iterator InitPlain(bqEntryHashTable* aTable);

    bool Done() const { return mNexts == mNextsLimit; }
    void* Get() const { return mCurrentEntry; }
    void Next();
    void RemoveCurrent();
    void Finish();
    uint32_t Steps() const { return mNexts; }

   private:
    Iterator() = default;
    bool IsOnLiveSlot() const { return *mCurrentKeyHash >= 2; }
    void MoveToNextLiveSlot();

    bqEntryHashTable* mTable = nullptr;
    char* mCurrentEntry = nullptr;
    bqEntryHashNumber* mCurrentKeyHash = nullptr;
    uint32_t mNexts = 0;
    uint32_t mNextsLimit = 0;
    bool mHaveRemoved = false;
    uint8_t mEntrySize = 0;
  };

 private:
  friend class Iterator;

  uint32_t CapacityFromHashShift() const { return uint32_t(1) << (32 - mHashShift); }
  bqEntryHashNumber* KeyHashes() const { return reinterpret_cast<bqEntryHashNumber*>(mEntryStore); }
  char* EntryAt(uint32_t aIndex) const {
    return mEntryStore + size_t(CapacityFromHashShift()) * sizeof(bqEntryHashNumber) +
           size_t(aIndex) * mEntrySize;
  }
  uint32_t IndexOfEntry(const void* aEntry) const;

  bqEntryHashNumber ComputeKeyHash(const void* aKey) const;
  uint32_t SearchForLookup(const void* aKey,
                           bqEntryHashNumber aKeyHash) const;  // capacity = absent
  uint32_t SearchForAdd(const void* aKey, bqEntryHashNumber aKeyHash);
  void RemoveSlot(uint32_t aIndex);
  template <class Clear>
  void RemoveSlotWith(uint32_t aIndex, Clear&& aClear) {
    bqEntryHashNumber* slot = &KeyHashes()[aIndex];
    const bqEntryHashNumber keyHash = *slot;
    aClear(static_cast<void*>(EntryAt(aIndex)));
    // A slot that some probe passed over must stay a marker so that the chain is not cut.
    if (keyHash & kCollisionFlag) {
      *slot = kRemovedKey;
      mRemovedCount++;
    } else {
      *slot = kFreeKey;
    }
    mEntryCount--;
  }
  // After removals: a quarter of the slots are markers, or the table is at most a quarter full.
  bool ShouldShrink() const {
    const uint32_t capacity = Capacity();
    return mRemovedCount >= capacity / 4 ||
           (capacity > kMinCapacity && mEntryCount <= capacity / 4);
  }
  // The change of log2 capacity that leaves the best capacity for the live entries.
  int ShrinkDeltaLog2() const {
    return int(BestCapacityLog2(mEntryCount)) - int(32 - mHashShift);
  }
  void ShrinkIfAppropriate();
  void ClearLiveEntries();

  const bqEntryHashTableOps* mOps;
  char* mEntryStore = nullptr;
  uint16_t mGeneration = 0;
  uint8_t mHashShift;
  uint8_t mEntrySize;
  uint32_t mEntryCount = 0;
  uint32_t mRemovedCount = 0;
};

template <class Move>
bool bqEntryHashTable::ResizeStoreWith(int aDeltaLog2, Move&& aMove) {
  const uint32_t oldLog2 = 32 - mHashShift;
  const uint32_t newLog2 = static_cast<uint32_t>(int(oldLog2) + aDeltaLog2);
  if (newLog2 > 26) {
    return false;
  }
  const uint32_t newCapacity = uint32_t(1) << newLog2;
  uint32_t bytes;
  if (!SizeOfEntryStore(newCapacity, mEntrySize, &bytes)) {
    return false;
  }
  char* newStore = static_cast<char*>(calloc(1, bytes));
  if (!newStore) {
    return false;
  }

  char* const oldStore = mEntryStore;
  const uint32_t oldCapacity = CapacityFromHashShift();
  const bqEntryHashNumber* oldHashes = reinterpret_cast<bqEntryHashNumber*>(oldStore);
  const char* oldEntries = oldStore + size_t(oldCapacity) * sizeof(bqEntryHashNumber);

  mHashShift = static_cast<uint8_t>(32 - newLog2);
  mRemovedCount = 0;
  mEntryStore = newStore;
  ++mGeneration;

  bqEntryHashNumber* newHashes = KeyHashes();
  char* newEntries = EntryAt(0);
  const uint32_t sizeMask = newCapacity - 1;
  const uint8_t shift = mHashShift;
  // The home slots of entries a little ahead are fetched early: in a large table every
  // placement is a random access into the new store.
  constexpr uint32_t kAhead = 8;
  for (uint32_t i = 0; i < oldCapacity; ++i) {
    if (i + kAhead < oldCapacity && oldHashes[i + kAhead] >= 2) {
      const uint32_t ahead = (oldHashes[i + kAhead] & ~kCollisionFlag) >> shift;
      __builtin_prefetch(&newHashes[ahead], 1);
      __builtin_prefetch(newEntries + size_t(ahead) * mEntrySize, 1);
    }
    if (oldHashes[i] < 2) {
      continue;
    }
    const bqEntryHashNumber keyHash = oldHashes[i] & ~kCollisionFlag;
    uint32_t index = keyHash >> shift;
    const uint32_t step = (keyHash & sizeMask) | 1;
    while (newHashes[index] != kFreeKey) {
      newHashes[index] |= kCollisionFlag;
      index = (index - step) & sizeMask;
    }
    aMove(static_cast<const void*>(oldEntries + size_t(i) * mEntrySize),
          static_cast<void*>(newEntries + size_t(index) * mEntrySize));
    newHashes[index] = keyHash;
  }
  free(oldStore);
  return true;
}

#endif  // KELCOM_CONTAINERS_BQENTRYHASHTABLE_H_
