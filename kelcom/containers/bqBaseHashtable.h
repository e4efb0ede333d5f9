// Typed hash maps and sets over bqEntryHashTable. A key class is the entry: it holds the key,
// says how to hash and compare it, and is constructed from a key pointer:
//
//   class MyKey {
//    public:
//     using KeyType = ...;  using KeyTypePointer = ...;
//     explicit MyKey(KeyTypePointer); MyKey(MyKey&&);
//     KeyType GetKey() const; bool KeyEquals(KeyTypePointer) const;
//     static KeyTypePointer KeyToPointer(KeyType); static uint32_t HashKey(KeyTypePointer);
//   };
//
// bqTHashtable<KeyClass> is a set of such entries; bqBaseHashtable<KeyClass, V> maps keys to V.
#ifndef KELCOM_CONTAINERS_BQBASEHASHTABLE_H_
#define KELCOM_CONTAINERS_BQBASEHASHTABLE_H_

#include <stdint.h>

#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "kelcom/containers/bqEntryHashTable.h"
#include "kelcom/strings/Fallible.h"

namespace detail {

// The operations table of a key class, built once per entry type.
template <class EntryType>
struct HashtableEntryOps {
  using KeyTypePointer = typename EntryType::KeyTypePointer;

  static bqEntryHashNumber HashKey(const void* aKey) {
    return EntryType::HashKey(*static_cast<const KeyTypePointer*>(aKey));
  }
  static bool MatchEntry(const void* aEntry, const void* aKey) {
    return static_cast<const EntryType*>(aEntry)->KeyEquals(
        *static_cast<const KeyTypePointer*>(aKey));
  }
  static void MoveEntry(bqEntryHashTable*, const void* aFrom, void* aTo) {
    auto* from = const_cast<EntryType*>(static_cast<const EntryType*>(aFrom));
    new (aTo) EntryType(std::move(*from));
    from->~EntryType();
  }
  static void ClearEntry(bqEntryHashTable*, void* aEntry) {
    static_cast<EntryType*>(aEntry)->~EntryType();
  }
  static void InitEntry(void* aEntry, const void* aKey) {
    new (aEntry) EntryType(*static_cast<const KeyTypePointer*>(aKey));
  }
  // Entries with nothing to destroy need no clear operation, and removal skips the call.
  static constexpr bqEntryHashTableOps kOps = {
      HashKey, MatchEntry, MoveEntry,
      std::is_trivially_destructible_v<EntryType> ? nullptr : ClearEntry, InitEntry};
};

}  // namespace detail

template <class EntryType>
class bqTHashtable {
  static_assert(sizeof(EntryType) <= 255, "entries are at most 255 bytes");

 public:
  using KeyType = typename EntryType::KeyType;
  using KeyTypePointer = typename EntryType::KeyTypePointer;

  explicit bqTHashtable(uint32_t aInitialLength = bqEntryHashTable::kDefaultInitialLength)
      : mTable(&detail::HashtableEntryOps<EntryType>::kOps, sizeof(EntryType), aInitialLength) {}
  bqTHashtable(bqTHashtable&&) = default;
  bqTHashtable& operator=(bqTHashtable&&) = default;

  uint32_t Count() const { return mTable.EntryCount(); }
  bool IsEmpty() const { return Count() == 0; }
  uint32_t Capacity() const { return mTable.Capacity(); }

  EntryType* GetEntry(KeyType aKey) const {
    const uint32_t index = Search(EntryType::KeyToPointer(aKey));
    return index == mTable.Capacity() ? nullptr
                                      : static_cast<EntryType*>(mTable.EntryAtIndex(index));
  }
  bool Contains(KeyType aKey) const { return GetEntry(aKey) != nullptr; }

  // The entry of aKey, constructed when it was absent.
  EntryType* PutEntry(KeyType aKey) {
    const KeyTypePointer key = EntryType::KeyToPointer(aKey);
    bqEntryHashTable::SlotHandle slot = mTable.AddInfallible(&key);
    return FillIfEmpty(slot, key);
  }
  [[nodiscard]] EntryType* PutEntry(KeyType aKey, const halvane::fallible_t&) {
    const KeyTypePointer key = EntryType::KeyToPointer(aKey);
    std::optional<bqEntryHashTable::SlotHandle> slot = mTable.AddFallible(&key);
    return slot ? FillIfEmpty(*slot, key) : nullptr;
  }

  // Calls aFunc(std::optional<EntryType*>-like handle): found entry or a slot to fill.
  template <class F>
  auto WithEntryHandle(KeyType aKey, F&& aFunc) {
    const KeyTypePointer key = EntryType::KeyToPointer(aKey);
    EntryHandle handle(mTable.AddInfallible(&key), key);
    return aFunc(handle);
  }

  // Removes the entry of aKey; returns whether there was one. One search, and the entry's
  // destruction and any shrink's moves call the key class directly.
  bool RemoveEntry(KeyType aKey) {
    const uint32_t index = Search(EntryType::KeyToPointer(aKey));
    if (index == mTable.Capacity()) {
      return false;
    }
    using Ops = detail::HashtableEntryOps<EntryType>;
    mTable.RemoveEntryAtIndexWith(
        index,
        [](void* aEntry) {
          if constexpr (!std::is_trivially_destructible_v<EntryType>) {
            Ops::ClearEntry(nullptr, aEntry);
          }
        },
        [](const void* aFrom, void* aTo) { Ops::MoveEntry(nullptr, aFrom, aTo); });
    return true;
  }
  void RemoveEntry(EntryType* aEntry) { mTable.DeleteEntry(aEntry); }
  void Clear() { mTable.ClearAll(); }

  // A found-or-reserved slot of the typed table.
  class EntryHandle {
   public:
    EntryHandle(bqEntryHashTable::SlotHandle&& aSlot, KeyTypePointer aKey)
        : mSlot(std::move(aSlot)), mKey(aKey) {}
    bool HasEntry() const { return mSlot.HasEntry(); }
    EntryType* Entry() const { return static_cast<EntryType*>(mSlot.Entry()); }
    EntryType* Insert() {
      mSlot.FillSlot();
      new (mSlot.Entry()) EntryType(mKey);
      return Entry();
    }
    EntryType* OrInsert() { return HasEntry() ? Entry() : Insert(); }
    void Remove() { mSlot.RemoveEntry(); }

   private:
    bqEntryHashTable::SlotHandle mSlot;
    KeyTypePointer mKey;
  };

  // Iteration: for (auto iter = table.Iter(); !iter.Done(); iter.Next()) { iter.Get(); }
  class Iterator {
   public:
    explicit Iterator(bqTHashtable* aTable) : mIter(&aTable->mTable) {}
    bool Done() const { return mIter.Done(); }
    EntryType* Get() const { return static_cast<EntryType*>(mIter.Get()); }
    void Next() { mIter.Next(); }
    void Remove() { mIter.RemoveCurrent(); }

   private:
    bqEntryHashTable::Iterator mIter;
  };
  Iterator Iter() { return Iterator(this); }

  bqEntryHashTable& RawTable() { return mTable; }
  const bqEntryHashTable& RawTable() const { return mTable; }

 protected:
  // The untyped table's probe with this key class's hash and match, inline.
  uint32_t Search(KeyTypePointer aKey) const {
    return mTable.SearchWith(EntryType::HashKey(aKey), [aKey](const void* aEntry) {
      return static_cast<const EntryType*>(aEntry)->KeyEquals(aKey);
    });
  }

  static EntryType* FillIfEmpty(bqEntryHashTable::SlotHandle& aSlot, KeyTypePointer aKey) {
    if (!aSlot.HasEntry()) {
      aSlot.FillSlot();
      new (aSlot.Entry()) EntryType(aKey);
    }
    return static_cast<EntryType*>(aSlot.Entry());
  }

  mutable bqEntryHashTable mTable;
};

// A map from the keys of KeyClass to values of type DataType.
template <class KeyClass, class DataType>
class bqBaseHashtable {
 public:
  using KeyType = typename KeyClass::KeyType;

  class EntryType : public KeyClass {
   public:
    explicit EntryType(typename KeyClass::KeyTypePointer aKey) : KeyClass(aKey), mData() {}
    EntryType(EntryType&& aOther)
        : KeyClass(std::move(static_cast<KeyClass&>(aOther))), mData(std::move(aOther.mData)) {}
    DataType mData;
  };

  explicit bqBaseHashtable(uint32_t aInitialLength = bqEntryHashTable::kDefaultInitialLength)
      : mTable(aInitialLength) {}

  uint32_t Count() const { return mTable.Count(); }
  bool IsEmpty() const { return mTable.IsEmpty(); }
  uint32_t Capacity() const { return mTable.Capacity(); }
  bool Contains(KeyType aKey) const { return mTable.Contains(aKey); }

  // Stores aData under aKey, replacing an existing value.
  template <class U>
  void InsertOrUpdate(KeyType aKey, U&& aData) {
    mTable.PutEntry(aKey)->mData = std::forward<U>(aData);
  }
  // A pointer to the stored value, or null.
  DataType* Lookup(KeyType aKey) const {
    EntryType* entry = mTable.GetEntry(aKey);
    return entry ? &entry->mData : nullptr;
  }
  // The stored value, or a default-constructed one when absent.
  DataType Get(KeyType aKey) const {
    EntryType* entry = mTable.GetEntry(aKey);
    return entry ? entry->mData : DataType();
  }
  std::optional<DataType> MaybeGet(KeyType aKey) const {
    EntryType* entry = mTable.GetEntry(aKey);
    return entry ? std::optional<DataType>(entry->mData) : std::nullopt;
  }
  // The stored value, inserting a default-constructed one when absent.
  DataType& LookupOrInsert(KeyType aKey) { return mTable.PutEntry(aKey)->mData; }
  bool Remove(KeyType aKey) { return mTable.RemoveEntry(aKey); }
  // Moves the value out and removes the entry.
  std::optional<DataType> Extract(KeyType aKey) {
    EntryType* entry = mTable.GetEntry(aKey);
    if (!entry) {
      return std::nullopt;
    }
    std::optional<DataType> data(std::move(entry->mData));
    mTable.RemoveEntry(entry);
    return data;
  }
  void Clear() { mTable.Clear(); }

  class Iterator {
   public:
    explicit Iterator(bqTHashtable<EntryType>* aTable) : mIter(aTable) {}
    bool Done() const { return mIter.Done(); }
    KeyType Key() const { return mIter.Get()->GetKey(); }
    DataType& Data() const { return mIter.Get()->mData; }
    void Next() { mIter.Next(); }
    void Remove() { mIter.Remove(); }

   private:
    typename bqTHashtable<EntryType>::Iterator mIter;
  };
  Iterator Iter() { return Iterator(&mTable); }

  const bqEntryHashTable& RawTable() const { return mTable.RawTable(); }

 private:
  bqTHashtable<EntryType> mTable;
};

// Integer and pointer keys.
template <class T>
class bqIntegralHashKey {
 public:
  using KeyType = T;
  using KeyTypePointer = const T*;

  explicit bqIntegralHashKey(KeyTypePointer aKey) : mValue(*aKey) {}
  bqIntegralHashKey(bqIntegralHashKey&& aOther) = default;

  KeyType GetKey() const { return mValue; }
  bool KeyEquals(KeyTypePointer aKey) const { return *aKey == mValue; }
  static KeyTypePointer KeyToPointer(const KeyType& aKey) { return &aKey; }
  static uint32_t HashKey(KeyTypePointer aKey) {
    if constexpr (sizeof(T) > 4) {
      return static_cast<uint32_t>(uint64_t(*aKey) ^ (uint64_t(*aKey) >> 32));
    } else {
      return static_cast<uint32_t>(*aKey);
    }
  }

 private:
  const T mValue;
};

using bqUint32HashKey = bqIntegralHashKey<uint32_t>;
using bqUint64HashKey = bqIntegralHashKey<uint64_t>;

template <class T>
class bqPtrHashKey {
 public:
  using KeyType = T*;
  using KeyTypePointer = const T*;

  explicit bqPtrHashKey(KeyTypePointer aKey) : mKey(const_cast<T*>(aKey)) {}
  bqPtrHashKey(bqPtrHashKey&& aOther) = default;

  KeyType GetKey() const { return mKey; }
  bool KeyEquals(KeyTypePointer aKey) const { return aKey == mKey; }
  static KeyTypePointer KeyToPointer(KeyType aKey) { return aKey; }
  static uint32_t HashKey(KeyTypePointer aKey) {
    const uintptr_t bits = reinterpret_cast<uintptr_t>(aKey);
    return static_cast<uint32_t>(bits ^ (uint64_t(bits) >> 32));
  }

 private:
  T* mKey;
};

#endif  // KELCOM_CONTAINERS_BQBASEHASHTABLE_H_
