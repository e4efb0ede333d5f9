// js::EngineHashTable with its two faces js::EngineHashMap and js::EngineHashSet: the engine's
// open-addressing hash table with double hashing.
//
// Capacity is a power of two from 4 to 2^30; a table allocates no storage until its first
// insertion (32 slots by default). The storage is one block: the 32-bit stored hashes, then the
// entries, so that probing reads only the hashes until a candidate matches. A stored hash is 0
// for a free slot, 1 for a removed one, otherwise the even key hash with bit 0 marking that a
// probe went past it. A table grows to twice its capacity at 3/4 load, or is rebuilt at the same
// capacity when removed slots make up a quarter of it; removal through an iterator shrinks it
// to the best capacity for its count. Every change of storage or re-keying bumps the generation,
// so that stale pointers can be recognised. Pointers to entries stay valid until the next
// insertion or the end of a removing iteration. Not thread-safe.
#ifndef JS_SRC_VM_ENGINEHASHTABLE_H_
#define JS_SRC_VM_ENGINEHASHTABLE_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>
#include <type_traits>
#include <utility>

#include "js/src/vm/AllocPolicy.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

using HashNumber = uint32_t;
constexpr HashNumber kGoldenRatioU32 = 0x9E3779B9u;

inline HashNumber RotateLeft5(HashNumber aValue) { return (aValue << 5) | (aValue >> 27); }
inline HashNumber AddToHash(HashNumber aHash, uint32_t aValue) {
  return kGoldenRatioU32 * (RotateLeft5(aHash) ^ aValue);
}

// G * (rotl5(G * low32) ^ high32).
inline HashNumber HashPointer(const void* aPtr) {
  uint64_t bits = uint64_t(uintptr_t(aPtr));
  HashNumber low = kGoldenRatioU32 * uint32_t(bits);
  return kGoldenRatioU32 * (RotateLeft5(low) ^ uint32_t(bits >> 32));
}

template <typename CharT>
inline HashNumber HashChars(const CharT* aChars, size_t aLength) {
  HashNumber h = 0;
  for (size_t i = 0; i < aLength; ++i) {
    h = AddToHash(h, uint32_t(aChars[i]));
  }
  return h;
}

inline HashNumber HashCString(const char* aText) {
  HashNumber h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(aText); *p; ++p) {
    h = AddToHash(h, *p);
  }
  return h;
}

// Hashing of pointers and integers by value.
template <typename Key>
struct DefaultHasher {
  using Lookup = Key;
  static HashNumber Hash(const Lookup& aLookup) {
    if constexpr (std::is_pointer_v<Key>) {
      return HashPointer(aLookup);
    } else {
      static_assert(std::is_integral_v<Key> || std::is_enum_v<Key>, "no default hash");
      uint64_t bits = uint64_t(aLookup);
      return HashPointer(reinterpret_cast<const void*>(uintptr_t(bits)));
    }
  }
  static bool Match(const Key& aKey, const Lookup& aLookup) { return aKey == aLookup; }
};

struct CStringHasher {
  using Lookup = const char*;
  static HashNumber Hash(const char* aLookup) { return HashCString(aLookup); }
  static bool Match(const char* aKey, const char* aLookup) { return strcmp(aKey, aLookup) == 0; }
};

namespace detail {

template <typename Key, typename Value>
struct HashMapEntry {
  template <typename K, typename V>
  HashMapEntry(K&& aKey, V&& aValue)
      : key(std::forward<K>(aKey)), value(std::forward<V>(aValue)) {}
  Key key;
  Value value;
  const Key& GetKey() const { return key; }
  void SetKey(Key aKey) { key = std::move(aKey); }
};

template <typename Key>
struct HashSetEntry {
  template <typename K>
  explicit HashSetEntry(K&& aKey) : key(std::forward<K>(aKey)) {}
  Key key;
  const Key& GetKey() const { return key; }
  void SetKey(Key aKey) { key = std::move(aKey); }
};

}  // namespace detail

template <typename Entry, typename HashPolicy, class AllocPolicy = SystemAllocPolicy>
class EngineHashTable {
  using Lookup = typename HashPolicy::Lookup;
  using Key = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<Entry>().key)>>;

 public:
  static constexpr uint32_t kDefaultCapacity = 32;
  static constexpr uint32_t kMinCapacity = 4;
  static constexpr uint32_t kMaxCapacity = uint32_t(1) << 30;
  static constexpr HashNumber kFreeKey = 0;
  static constexpr HashNumber kRemovedKey = 1;
  static constexpr HashNumber kCollisionBit = 1;

  // A found entry, or nothing.
  class Ptr {
   public:
    Ptr() = default;
    bool Found() const { return mEntry && IsLive(*mHash); }
    explicit operator bool() const { return Found(); }
    Entry& operator*() const { return *mEntry; }
    Entry* operator->() const { return mEntry; }

   protected:
    friend class EngineHashTable;
    Ptr(Entry* aEntry, HashNumber* aHash) : mEntry(aEntry), mHash(aHash) {}
    Entry* mEntry = nullptr;
    HashNumber* mHash = nullptr;
  };

  // The result of FindForInsert: a found entry, or where one would go.
  class AddPtr : public Ptr {
   public:
    AddPtr() = default;
    HashNumber KeyHash() const { return mKeyHash; }

   private:
    friend class EngineHashTable;
    AddPtr(Entry* aEntry, HashNumber* aHash, HashNumber aKeyHash, uint64_t aGeneration)
        : Ptr(aEntry, aHash), mKeyHash(aKeyHash), mGeneration(aGeneration) {}
    HashNumber mKeyHash = 0;
    uint64_t mGeneration = 0;
  };

  explicit EngineHashTable(AllocPolicy aPolicy = AllocPolicy()) : mPolicy(std::move(aPolicy)) {
    SetShift(32 - 5);
  }
  EngineHashTable(AllocPolicy aPolicy, uint32_t aLength) : mPolicy(std::move(aPolicy)) {
    SetShift(32 - Log2(BestCapacity(aLength)));
  }
  EngineHashTable(EngineHashTable&& aOther)
      : mPolicy(std::move(aOther.mPolicy)),
        mGenAndShift(aOther.mGenAndShift),
        mTable(aOther.mTable),
        mLiveCount(aOther.mLiveCount),
        mTombstoneCount(aOther.mTombstoneCount) {
    aOther.mTable = nullptr;
    aOther.mLiveCount = 0;
    aOther.mTombstoneCount = 0;
  }
  EngineHashTable(const EngineHashTable&) = delete;
  EngineHashTable& operator=(const EngineHashTable&) = delete;
  ~EngineHashTable() { FreeTable(mTable, Capacity()); }

  uint32_t Count() const { return mLiveCount; }
  bool Empty() const { return mLiveCount == 0; }
  uint32_t Capacity() const { return uint32_t(1) << (32 - Shift()); }
  uint32_t TombstoneCount() const { return mTombstoneCount; }
  uint64_t Generation() const { return mGenAndShift >> 8; }
  bool HasStorage() const { return mTable != nullptr; }
  AllocPolicy& Policy() { return mPolicy; }

  static HashNumber PrepareHash(const Lookup& aLookup) {
    HashNumber keyHash = HashPolicy::Hash(aLookup) * kGoldenRatioU32;
    if (keyHash < 2) {
      keyHash -= 2;
    }
    return keyHash & ~kCollisionBit;
  }

  Ptr Find(const Lookup& aLookup) const {
    if (!mTable) {
      return Ptr();
    }
    HashNumber keyHash = PrepareHash(aLookup);
    uint32_t slot = LookupSlot(aLookup, keyHash, /* aForAdd = */ false);
    return IsLive(Hashes()[slot]) ? Ptr(&Entries()[slot], &Hashes()[slot]) : Ptr();
  }

  AddPtr FindForInsert(const Lookup& aLookup) {
    HashNumber keyHash = PrepareHash(aLookup);
    if (!mTable) {
      return AddPtr(nullptr, nullptr, keyHash, Generation());
    }
    uint32_t slot = LookupSlot(aLookup, keyHash, /* aForAdd = */ true);
    return AddPtr(&Entries()[slot], &Hashes()[slot], keyHash, Generation());
  }

  // Inserts at the place FindForInsert found; false on out of memory (nothing changed).
  template <typename... Args>
  [[nodiscard]] bool InsertAt(AddPtr& aPtr, Args&&... aArgs) {
    if (aPtr.mKeyHash < 2) {
      return false;
    }
    if (!mTable) {
      uint32_t capacity = Capacity();
      mTable = AllocTable(capacity);
      if (!mTable) {
        return false;
      }
      BumpGeneration();
      uint32_t slot = FindNonLiveSlot(aPtr.mKeyHash);
      aPtr.mEntry = &Entries()[slot];
      aPtr.mHash = &Hashes()[slot];
    } else if (*aPtr.mHash == kRemovedKey) {
      --mTombstoneCount;
      aPtr.mKeyHash |= kCollisionBit;
    } else {
      RebuildStatus status = CheckOverloaded();
      if (status == RebuildStatus::Failed) {
        return false;
      }
      if (status == RebuildStatus::Rehashed) {
        uint32_t slot = FindNonLiveSlot(aPtr.mKeyHash);
        aPtr.mEntry = &Entries()[slot];
        aPtr.mHash = &Hashes()[slot];
      }
    }
    *aPtr.mHash = aPtr.mKeyHash;
    new (aPtr.mEntry) Entry(std::forward<Args>(aArgs)...);
    ++mLiveCount;
    aPtr.mGeneration = Generation();
    return true;
  }

  // InsertAt after the table may have changed since FindForInsert.
  template <typename... Args>
  [[nodiscard]] bool RefindOrInsert(AddPtr& aPtr, const Lookup& aLookup, Args&&... aArgs) {
    if (aPtr.mGeneration != Generation() || !mTable) {
      aPtr = FindForInsert(aLookup);
    } else {
      uint32_t slot = LookupSlot(aLookup, aPtr.mKeyHash, /* aForAdd = */ true);
      aPtr.mEntry = &Entries()[slot];
      aPtr.mHash = &Hashes()[slot];
    }
    if (aPtr.Found()) {
      return true;
    }
    return InsertAt(aPtr, std::forward<Args>(aArgs)...);
  }

  // Inserts a key known to be absent.
  template <typename... Args>
  [[nodiscard]] bool InsertNew(const Lookup& aLookup, Args&&... aArgs) {
    AddPtr p = FindForInsert(aLookup);
    HLV_ASSERT(!p.Found());
    return InsertAt(p, std::forward<Args>(aArgs)...);
  }

  void RemoveAt(Ptr aPtr) {
    HLV_RELEASE_ASSERT(aPtr.Found());
    RemoveSlot(aPtr.mEntry, aPtr.mHash);
  }
  // RemoveAt, then a shrink when the table is left underloaded (a quarter full or less).
  void RemoveAtAndShrink(Ptr aPtr) {
    RemoveAt(aPtr);
    if (Capacity() > 4 && mLiveCount <= Capacity() / 4) {
      Compact();
    }
  }

  // Destroys every entry and keeps the storage.
  void Clear() {
    if (!mTable) {
      return;
    }
    uint32_t capacity = Capacity();
    for (uint32_t i = 0; i < capacity; ++i) {
      if (IsLive(Hashes()[i])) {
        Entries()[i].~Entry();
      }
      Hashes()[i] = kFreeKey;
    }
    mLiveCount = 0;
    mTombstoneCount = 0;
  }

  // Walks the live entries in slot order; may remove or re-key the current one. The table is
  // compacted when the iterator goes away.
  class ModIterator {
   public:
    explicit ModIterator(EngineHashTable& aTable) : mTable(aTable) { Settle(); }
    ~ModIterator() {
      if (mRekeyed) {
        mTable.BumpGeneration();
        if (mTable.CheckOverloaded() == RebuildStatus::Failed) {
          mTable.RehashInPlace();
        }
      }
      if (mRemoved) {
        mTable.Compact();
      }
    }
    bool Done() const { return mIndex >= mEnd; }
    Entry& Get() const { return mTable.Entries()[mIndex]; }
    void Next() {
      ++mIndex;
      Settle();
    }
    void RemoveCurrent() {
      mTable.RemoveSlot(&mTable.Entries()[mIndex], &mTable.Hashes()[mIndex]);
      mRemoved = true;
    }
    // Gives the current entry a new key; it moves to that key's place.
    void RekeyCurrent(const Lookup& aLookup, const Key& aKey) {
      Entry moved(std::move(Get()));
      moved.SetKey(aKey);
      mTable.RemoveSlot(&mTable.Entries()[mIndex], &mTable.Hashes()[mIndex]);
      HashNumber keyHash = PrepareHash(aLookup);
      uint32_t slot = mTable.FindNonLiveSlot(keyHash);
      if (mTable.Hashes()[slot] == kRemovedKey) {
        --mTable.mTombstoneCount;
        keyHash |= kCollisionBit;
      }
      mTable.Hashes()[slot] = keyHash;
      new (&mTable.Entries()[slot]) Entry(std::move(moved));
      ++mTable.mLiveCount;
      mRekeyed = true;
      mRemoved = true;
    }

   private:
    void Settle() {
      while (mIndex < mEnd && !IsLive(mTable.Hashes()[mIndex])) {
        ++mIndex;
      }
    }
    EngineHashTable& mTable;
    uint32_t mIndex = 0;
    uint32_t mEnd = mTable.mTable ? mTable.Capacity() : 0;
    bool mRekeyed = false;
    bool mRemoved = false;
  };

  // Resizes to aCapacity slots; false (nothing changed) past 2^30 or on out of memory.
  [[nodiscard]] bool Resize(uint32_t aCapacity) {
    if (aCapacity > kMaxCapacity) {
      return false;
    }
    char* fresh = AllocTable(aCapacity);
    if (!fresh) {
      return false;
    }
    char* old = mTable;
    uint32_t oldCapacity = Capacity();
    SetShift(32 - Log2(aCapacity));
    BumpGeneration();
    mTable = fresh;
    mTombstoneCount = 0;
    if (old) {
      HashNumber* oldHashes = reinterpret_cast<HashNumber*>(old);
      Entry* oldEntries = reinterpret_cast<Entry*>(old + size_t(oldCapacity) * sizeof(HashNumber));
      for (uint32_t i = 0; i < oldCapacity; ++i) {
        if (IsLive(oldHashes[i])) {
          HashNumber keyHash = oldHashes[i] & ~kCollisionBit;
          uint32_t slot = FindNonLiveSlot(keyHash);
          Hashes()[slot] = keyHash;
          new (&Entries()[slot]) Entry(std::move(oldEntries[i]));
          oldEntries[i].~Entry();
        }
      }
      mPolicy.FreeBytes(old);
    }
    return true;
  }

  size_t SizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const {
    return mTable ? aMallocSizeOf(mTable) : 0;
  }

  // The capacity a table of aLength entries would choose.
  static uint32_t BestCapacity(uint32_t aLength) {
    if (4 * uint64_t(aLength) < 12) {
      return kMinCapacity;
    }
    uint64_t need = (4 * uint64_t(aLength) + 2) / 3;
    uint64_t capacity = 1;
    while (capacity < need) {
      capacity <<= 1;
    }
    return capacity > kMaxCapacity ? kMaxCapacity : uint32_t(capacity);
  }

 private:
  enum class RebuildStatus { NotOverloaded, Rehashed, Failed };

  static bool IsLive(HashNumber aHash) { return aHash > kRemovedKey; }
  static uint32_t Log2(uint32_t aValue) { return aValue <= 1 ? 0 : 31 - __builtin_clz(aValue); }

  uint32_t Shift() const { return uint32_t(mGenAndShift & 0xFF); }
  void SetShift(uint32_t aShift) { mGenAndShift = (mGenAndShift & ~uint64_t(0xFF)) | aShift; }
  void BumpGeneration() { mGenAndShift += uint64_t(1) << 8; }

  HashNumber* Hashes() const { return reinterpret_cast<HashNumber*>(mTable); }
  Entry* Entries() const {
    return reinterpret_cast<Entry*>(mTable + size_t(Capacity()) * sizeof(HashNumber));
  }

  char* AllocTable(uint32_t aCapacity) {
    size_t bytes = size_t(aCapacity) * (sizeof(HashNumber) + sizeof(Entry));
    char* table = static_cast<char*>(mPolicy.AllocBytes(bytes));
    if (table) {
      memset(table, 0, size_t(aCapacity) * sizeof(HashNumber));
    }
    return table;
  }
  void FreeTable(char* aTable, uint32_t aCapacity) {
    if (!aTable) {
      return;
    }
    HashNumber* hashes = reinterpret_cast<HashNumber*>(aTable);
    Entry* entries = reinterpret_cast<Entry*>(aTable + size_t(aCapacity) * sizeof(HashNumber));
    for (uint32_t i = 0; i < aCapacity; ++i) {
      if (IsLive(hashes[i])) {
        entries[i].~Entry();
      }
    }
    mPolicy.FreeBytes(aTable);
  }

  uint32_t Hash1(HashNumber aKeyHash) const { return aKeyHash >> Shift(); }
  uint32_t Hash2(HashNumber aKeyHash) const {
    uint32_t sizeLog2 = 32 - Shift();
    return (uint32_t(aKeyHash << sizeLog2) >> Shift()) | 1;
  }

  // The slot of the match, or where the probe ended: for insertions the first removed slot on
  // the way, with the collision bit set on every live slot passed.
  uint32_t LookupSlot(const Lookup& aLookup, HashNumber aKeyHash, bool aForAdd) const {
    uint32_t mask = Capacity() - 1;
    uint32_t h1 = Hash1(aKeyHash);
    HashNumber* hashes = Hashes();
    if (hashes[h1] == kFreeKey) {
      return h1;
    }
    if ((hashes[h1] & ~kCollisionBit) == aKeyHash &&
        HashPolicy::Match(Entries()[h1].GetKey(), aLookup)) {
      return h1;
    }
    uint32_t h2 = Hash2(aKeyHash);
    int64_t firstRemoved = -1;
    for (;;) {
      if (hashes[h1] == kRemovedKey) {
        if (firstRemoved < 0) {
          firstRemoved = h1;
        }
      } else if (aForAdd) {
        hashes[h1] |= kCollisionBit;
      }
      h1 = (h1 - h2) & mask;
      if (hashes[h1] == kFreeKey) {
        return aForAdd && firstRemoved >= 0 ? uint32_t(firstRemoved) : h1;
      }
      if ((hashes[h1] & ~kCollisionBit) == aKeyHash &&
          HashPolicy::Match(Entries()[h1].GetKey(), aLookup)) {
        return h1;
      }
    }
  }

  // First free or removed slot of aKeyHash's probe, flagging the live slots passed.
  uint32_t FindNonLiveSlot(HashNumber aKeyHash) {
    uint32_t mask = Capacity() - 1;
    uint32_t h1 = Hash1(aKeyHash);
    uint32_t h2 = Hash2(aKeyHash);
    HashNumber* hashes = Hashes();
    while (IsLive(hashes[h1])) {
      hashes[h1] |= kCollisionBit;
      h1 = (h1 - h2) & mask;
    }
    return h1;
  }

  RebuildStatus CheckOverloaded() {
    uint32_t capacity = Capacity();
    if (uint64_t(mLiveCount) + mTombstoneCount < uint64_t(capacity) * 3 / 4) {
      return RebuildStatus::NotOverloaded;
    }
    uint32_t target = mTombstoneCount < capacity / 4 ? capacity * 2 : capacity;
    return Resize(target) ? RebuildStatus::Rehashed : RebuildStatus::Failed;
  }

  void RemoveSlot(Entry* aEntry, HashNumber* aHash) {
    if (*aHash & kCollisionBit) {
      *aHash = kRemovedKey;
      ++mTombstoneCount;
    } else {
      *aHash = kFreeKey;
    }
    aEntry->~Entry();
    --mLiveCount;
  }

  void Compact() {
    if (!mTable) {
      return;
    }
    uint32_t best = BestCapacity(mLiveCount);
    if (best < Capacity()) {
      // A failed shrink keeps the larger table working.
      (void)Resize(best);
    }
  }

  // Without memory for a new table: clear every collision bit (removed slots become free),
  // then send each unplaced entry along its probe to the first unflagged slot, swapping.
  void RehashInPlace() {
    mTombstoneCount = 0;
    BumpGeneration();
    uint32_t capacity = Capacity();
    HashNumber* hashes = Hashes();
    for (uint32_t i = 0; i < capacity; ++i) {
      hashes[i] = IsLive(hashes[i]) ? (hashes[i] & ~kCollisionBit) : kFreeKey;
    }
    uint32_t mask = capacity - 1;
    for (uint32_t i = 0; i < capacity;) {
      if (!IsLive(hashes[i]) || (hashes[i] & kCollisionBit)) {
        ++i;
        continue;
      }
      HashNumber keyHash = hashes[i];
      uint32_t h1 = Hash1(keyHash);
      uint32_t h2 = Hash2(keyHash);
      while (hashes[h1] & kCollisionBit) {
        h1 = (h1 - h2) & mask;
      }
      if (h1 == i) {
        hashes[i] |= kCollisionBit;
        ++i;
        continue;
      }
      if (IsLive(hashes[h1])) {
        std::swap(Entries()[i], Entries()[h1]);
        std::swap(hashes[i], hashes[h1]);
      } else {
        new (&Entries()[h1]) Entry(std::move(Entries()[i]));
        Entries()[i].~Entry();
        hashes[h1] = hashes[i];
        hashes[i] = kFreeKey;
      }
      hashes[h1] |= kCollisionBit;
    }
  }

  [[no_unique_address]] AllocPolicy mPolicy;
  uint64_t mGenAndShift = 0;
  char* mTable = nullptr;
  uint32_t mLiveCount = 0;
  uint32_t mTombstoneCount = 0;
};

template <typename Key, typename Value, typename HashPolicy = DefaultHasher<Key>,
          class AllocPolicy = SystemAllocPolicy>
class EngineHashMap
    : public EngineHashTable<detail::HashMapEntry<Key, Value>, HashPolicy, AllocPolicy> {
  using Base = EngineHashTable<detail::HashMapEntry<Key, Value>, HashPolicy, AllocPolicy>;

 public:
  using Base::Base;
  using Lookup = typename HashPolicy::Lookup;

  // Sets aKey's value, adding the entry when missing.
  template <typename K, typename V>
  [[nodiscard]] bool Put(K&& aKey, V&& aValue) {
    auto p = this->FindForInsert(aKey);
    if (p.Found()) {
      p->value = std::forward<V>(aValue);
      return true;
    }
    return this->InsertAt(p, std::forward<K>(aKey), std::forward<V>(aValue));
  }
  bool Has(const Lookup& aLookup) const { return this->Find(aLookup).Found(); }
  void Remove(const Lookup& aLookup) {
    auto p = this->Find(aLookup);
    if (p.Found()) {
      this->RemoveAt(p);
    }
  }
};

template <typename Key, typename HashPolicy = DefaultHasher<Key>,
          class AllocPolicy = SystemAllocPolicy>
class EngineHashSet : public EngineHashTable<detail::HashSetEntry<Key>, HashPolicy, AllocPolicy> {
  using Base = EngineHashTable<detail::HashSetEntry<Key>, HashPolicy, AllocPolicy>;

 public:
  using Base::Base;
  using Lookup = typename HashPolicy::Lookup;

  template <typename K>
  [[nodiscard]] bool Put(K&& aKey) {
    auto p = this->FindForInsert(aKey);
    return p.Found() || this->InsertAt(p, std::forward<K>(aKey));
  }
  bool Has(const Lookup& aLookup) const { return this->Find(aLookup).Found(); }
  void Remove(const Lookup& aLookup) {
    auto p = this->Find(aLookup);
    if (p.Found()) {
      this->RemoveAt(p);
    }
  }
};

}  // namespace js

#endif  // JS_SRC_VM_ENGINEHASHTABLE_H_
