// The process's own table of preference records, keyed by full name: open addressing with
// double hashing over a power-of-two array of 12-byte slots (a 32-bit key hash, then a record
// pointer). A hash of 0 is a free slot, 1 a removed one, 2 or more a live one whose bit 0 marks
// that an insertion probed past it. A live slot owns its record.
//
// Capacity: at most 2^30 slots; after an insertion the table is at most three quarters full,
// counting removed slots; it doubles, or is rebuilt at the same size when at least a quarter of
// its slots are removed ones. Any insertion, removal or rebuild invalidates slot indices. Main
// thread only; no lock.
#ifndef MODULES_LIBPREF_STORE_PREFTABLE_H_
#define MODULES_LIBPREF_STORE_PREFTABLE_H_

#include <stddef.h>
#include <stdint.h>

class PrefRecord;

// The key of a name: the engine's string hash, scrambled once more, with 0 and 1 (the free and
// removed marks) mapped to 0xFFFFFFFE and bit 0 cleared.
uint32_t PrefTableKeyHash(const char* aName);

class PrefTable {
 public:
  static constexpr uint32_t kMaxCapacity = 1u << 30;
  static constexpr uint32_t kFreeKey = 0;
  static constexpr uint32_t kRemovedKey = 1;
  static constexpr uint32_t kCollisionFlag = 1;

  enum class CapacityChange : uint8_t { Done = 1, Failed = 2 };

  // The first insertion allocates 2^(32 - aHashShift) slots.
  explicit PrefTable(uint32_t aHashShift);
  PrefTable(const PrefTable&) = delete;
  PrefTable& operator=(const PrefTable&) = delete;
  ~PrefTable();

  // The record named aName, or null.
  PrefRecord* Lookup(const char* aName) const;
  bool Contains(const char* aName) const { return Lookup(aName) != nullptr; }

  // An insertion point for a name: the live slot holding it, or where it would go.
  struct AddPtr {
    uint32_t mKeyHash = 0;
    uint32_t mIndex = 0;
    bool mFound = false;
    uint64_t mGeneration = 0;
  };
  // Probes for aName, marking collisions on the way (as an insertion does).
  AddPtr LookupForAdd(const char* aName);
  PrefRecord* RecordAt(const AddPtr& aPtr) const;
  // Stores aRecord at an insertion point from LookupForAdd (probing again when the table must
  // grow first). False when it cannot grow: aRecord stays the caller's.
  bool Add(AddPtr& aPtr, PrefRecord* aRecord);

  // Stores a record under a name the caller has just found absent; false (aRecord stays the
  // caller's) when the storage cannot grow.
  bool PutNew(const char* aName, PrefRecord* aRecord);

  // Destroys the record of aName, if any; halves a table that became a quarter full or less.
  void Remove(const char* aName);

  // Destroys every record for which aPredicate(record) is true, then compacts the table.
  template <class Predicate>
  void RemoveIf(Predicate aPredicate) {
    bool removed = false;
    for (uint32_t i = 0; i < SlotCount(); ++i) {
      if (IsLiveHash(Hashes()[i]) && aPredicate(Records()[i])) {
        RemoveSlot(i);
        removed = true;
      }
    }
    if (removed) {
      FinishRemovingPass();
    }
  }

  // Moves every record into fresh storage of aCapacity slots (a power of two, rounded up).
  CapacityChange ChangeCapacity(uint32_t aCapacity);
  // Rebuilds in place, without allocating: removed slots become free, collision bits are set
  // anew.
  void RehashInPlace();
  // Destroys every record and the storage, then reserves aCapacity slots (staying without
  // storage when that allocation fails).
  void ClearAndReserve(uint32_t aCapacity);

  uint32_t LiveCount() const { return mLiveCount; }
  // The entry store's heap block (the records are not counted).
  size_t ShallowSizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const {
    return mStorage ? aMallocSizeOf(mStorage) : 0;
  }
  uint32_t RemovedCount() const { return mRemovedCount; }
  uint64_t Generation() const { return mShiftAndGeneration >> 8; }
  uint32_t HashShift() const { return uint32_t(mShiftAndGeneration & 0xFF); }
  // 0 without storage.
  uint32_t Capacity() const { return mStorage ? EncodedCapacity() : 0; }
  uint32_t EncodedCapacity() const { return HashShift() >= 32 ? 1u : 1u << (32 - HashShift()); }

  // Slot access for whole-table walks (the enumerator, the writer, tests).
  uint32_t SlotCount() const { return Capacity(); }
  uint32_t SlotHash(uint32_t aIndex) const { return Hashes()[aIndex]; }
  PrefRecord* SlotRecord(uint32_t aIndex) const { return Records()[aIndex]; }
  static bool IsLiveHash(uint32_t aHash) { return aHash > kRemovedKey; }

 private:
  uint32_t* Hashes() const { return static_cast<uint32_t*>(mStorage); }
  PrefRecord** Records() const {
    return reinterpret_cast<PrefRecord**>(static_cast<char*>(mStorage) +
                                          RecordsOffset(EncodedCapacity()));
  }
  // The pointer array follows the hashes, 8-aligned (a one-slot table pads 4 bytes).
  static size_t RecordsOffset(uint32_t aCapacity) {
    return (size_t(aCapacity) * 4 + 7) & ~size_t(7);
  }

  uint32_t Hash1(uint32_t aKey) const;
  uint32_t Hash2(uint32_t aKey) const;
  uint32_t NextIndex(uint32_t aIndex, uint32_t aStep) const {
    return (aIndex - aStep) & (EncodedCapacity() - 1);
  }
  // The first free or removed slot for aKey, setting the collision bit of each live slot passed.
  uint32_t FindFreeSlot(uint32_t aKey);
  // Grows or cleans up the table when one more slot would pass the three-quarter limit.
  bool MakeRoomForOne();
  void StoreKey(uint32_t aIndex, uint32_t aKey);
  void RemoveSlot(uint32_t aIndex);
  void DestroySlot(uint32_t aIndex);
  void FinishRemovingPass();
  void BumpGeneration() { mShiftAndGeneration += 1u << 8; }
  void SetShift(uint32_t aShift) {
    mShiftAndGeneration = (mShiftAndGeneration & ~uint64_t(0xFF)) | aShift;
  }

  uint64_t mShiftAndGeneration;
  void* mStorage = nullptr;
  uint32_t mLiveCount = 0;
  uint32_t mRemovedCount = 0;
};

#endif  // MODULES_LIBPREF_STORE_PREFTABLE_H_
