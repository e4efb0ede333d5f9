// Property maps: the tenured cells that list a native object's own properties, eight entries
// {key, PropertyInfo} per map, oldest first. A shape names the newest map of a chain and how many
// of its entries it uses; every earlier map (reached through the previous link) is full.
//
// Shared maps are immutable once an entry is written and are shared between shapes through a tree
// (a parent's children are the maps that continue it) and the zone's set of initial maps.
// Dictionary maps belong to one object and change in place. Chains of three maps or more build a
// PropMapTable on their first lookup, which later maps of the chain take over.
#ifndef JS_SRC_VM_PROPMAP_H_
#define JS_SRC_VM_PROPMAP_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/Heap.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/PropertyKey.h"

struct JSContext;

namespace js {

class PropMap;
class LinkedPropMap;
class DictionaryPropMap;

// Object flags raised by the properties of a shape.
enum ObjectFlag : uint32_t {
  kObjectFlagUsedAsPrototype = 0x1,
  kObjectFlagNotExtensible = 0x2,
  kObjectFlagIndexed = 0x4,
  kObjectFlagHasInterestingSymbol = 0x8,
  kObjectFlagHasEnumerable = 0x10,
  kObjectFlagFrozenElements = 0x20,
  kObjectFlagHasNonWritableOrAccessor = 0x200,
  kObjectFlagHadGetterSetterChange = 0x400,
  kObjectFlagHasNonConfigurableFixed = 0x2000,
  kObjectFlagHasObjectFuse = 0x8000,
  kObjectFlagHasNonFunctionAccessor = 0x20000,
};

// The object flags a property adds: computed from its key and flags into aObjectFlags.
void UpdateObjectFlagsForProperty(JSContext* aCx, PropertyKey aKey, uint8_t aFlags,
                                  uint32_t* aObjectFlags);

// A map pointer with an entry index 0..7 in its low three bits.
class PropMapAndIndex {
 public:
  PropMapAndIndex() = default;
  PropMapAndIndex(PropMap* aMap, uint32_t aIndex) : mBits(uintptr_t(aMap) | aIndex) {}
  static PropMapAndIndex FromBits(uintptr_t aBits) {
    PropMapAndIndex result;
    result.mBits = aBits;
    return result;
  }
  PropMap* map() const { return reinterpret_cast<PropMap*>(mBits & ~uintptr_t(7)); }
  uint32_t index() const { return uint32_t(mBits & 7); }
  uintptr_t bits() const { return mBits; }
  explicit operator bool() const { return mBits != 0; }

 private:
  uintptr_t mBits = 0;
};

struct PropMapTableHasher {
  using Lookup = PropertyKey;
  static HashNumber Hash(const PropertyKey& aKey) { return aKey.hash(); }
  static bool Match(uintptr_t aEntry, const PropertyKey& aKey);
};

// The lookup table of a chain: every non-void entry of its map and of all previous maps, behind
// a two-entry cache of recent lookups (a result of 0 caches "not present").
class PropMapTable {
 public:
  using Set = EngineHashSet<uintptr_t, PropMapTableHasher>;
  static constexpr size_t kChargedBytes = 56;

  struct CacheEntry {
    PropertyKey key;
    uintptr_t result = 0;
  };

  PropMapTable() = default;
  [[nodiscard]] bool init(JSContext* aCx, PropMap* aMap);
  // The entry of aKey (0 when absent), through the cache.
  uintptr_t lookup(PropertyKey aKey);
  uintptr_t lookupUncached(PropertyKey aKey) const;
  [[nodiscard]] bool add(JSContext* aCx, PropertyKey aKey, PropMapAndIndex aEntry);
  void remove(PropertyKey aKey);
  // Points aKey's entry at a new map position (compaction).
  void relocate(PropertyKey aKey, PropMapAndIndex aEntry);
  void purgeCache() { cache[0] = cache[1] = CacheEntry(); }
  // The cache entry of aKey takes a new result.
  void updateCacheResult(PropertyKey aKey, uintptr_t aResult);
  uint32_t entryCount() const { return set.Count(); }
  uint32_t capacity() const { return set.Capacity(); }

  CacheEntry cache[2];
  Set set;
};

// Layout shared by every map: header word and eight keys.
class PropMap : public gc::Cell {
 public:
  static constexpr uint32_t kCapacity = 8;
  static constexpr uintptr_t kCompactFlag = 0x8;
  static constexpr uintptr_t kHasPrevFlag = 0x10;
  static constexpr uintptr_t kDictionaryFlag = 0x20;
  static constexpr uintptr_t kCanHaveTableFlag = 0x40;
  static constexpr uintptr_t kHasChildrenSetFlag = 0x80;
  static constexpr uintptr_t kHadDictionaryConversionFlag = 0x100;
  static constexpr uint32_t kNumPreviousMapsShift = 9;
  static constexpr uint32_t kMaxNumPreviousMaps = 127;

  uintptr_t header() const { return mHeader; }
  bool isCompact() const { return mHeader & kCompactFlag; }
  bool isDictionary() const { return mHeader & kDictionaryFlag; }
  bool isShared() const { return !isDictionary(); }
  bool isNormal() const { return !isCompact() && !isDictionary(); }
  bool hasPrevious() const { return mHeader & kHasPrevFlag; }
  bool canHaveTable() const { return mHeader & kCanHaveTableFlag; }
  bool hasChildrenSet() const { return mHeader & kHasChildrenSetFlag; }
  bool hadDictionaryConversion() const { return mHeader & kHadDictionaryConversionFlag; }
  uint32_t numPreviousMaps() const {
    return uint32_t((mHeader >> kNumPreviousMapsShift) & kMaxNumPreviousMaps);
  }

  PropertyKey getKey(uint32_t aIndex) const { return mKeys[aIndex]; }
  bool hasKey(uint32_t aIndex) const { return !mKeys[aIndex].isVoid(); }
  PropertyInfo getPropertyInfo(uint32_t aIndex) const;
  LinkedPropMap* asLinked();
  DictionaryPropMap* asDictionary();
  // The previous map (null for compact maps and chain heads).
  PropMap* previous() const;
  PropMapTable* table() const;
  bool hasTable() const { return table() != nullptr; }

  // Finds aKey among the first aLength entries of this map and all entries of the previous ones:
  // the holding map and index, or null. Linked maps build their table first; a failure to build
  // it clears the exception and searches linearly. The pure form never builds a table.
  PropMap* lookup(JSContext* aCx, uint32_t aLength, PropertyKey aKey, uint32_t* aIndex);
  PropMap* lookupPure(uint32_t aLength, PropertyKey aKey, uint32_t* aIndex);
  PropMap* lookupLinear(uint32_t aLength, PropertyKey aKey, uint32_t* aIndex);

  [[nodiscard]] bool createTable(JSContext* aCx);
  // 8 per map back to the first map with a table, plus that table's count.
  uint32_t approximateEntryCount() const;
  // Map finalization: the table and the children set go.
  void finalize();
  static void MoveTable(PropMap* aFrom, PropMap* aTo);

 protected:
  friend class SharedPropMap;
  friend class DictionaryPropMap;
  void setKey(uint32_t aIndex, PropertyKey aKey) { mKeys[aIndex] = aKey; }
  void setPropertyInfo(uint32_t aIndex, PropertyInfo aInfo);
  void initEmpty(uintptr_t aHeader) {
    mHeader = aHeader;
    for (PropertyKey& key : mKeys) key = PropertyKey::Void();
  }

  uintptr_t mHeader;
  PropertyKey mKeys[kCapacity];
};

class LinkedPropMap : public PropMap {
 public:
  PropMap* linkedPrevious() const { return mPrevious; }
  PropMapTable* linkedTable() const { return mTable; }

 protected:
  friend class PropMap;
  friend class SharedPropMap;
  friend class DictionaryPropMap;
  PropMap* mPrevious;
  PropMapTable* mTable;
  uint32_t mInfos[kCapacity];
};

// Maps of the shared tree: children (one tagged child, or a children set) and the tagged parent.
class SharedPropMap : public PropMap {
 public:
  struct ChildLookup {
    PropertyKey key;
    PropertyInfo info;
    uint32_t index;
  };
  struct ChildHasher {
    using Lookup = ChildLookup;
    static HashNumber Hash(const ChildLookup& aLookup);
    static bool Match(uintptr_t aEntry, const ChildLookup& aLookup);
  };
  using ChildrenSet = EngineHashSet<uintptr_t, ChildHasher>;
  static constexpr size_t kChildrenSetBytes = 24;

  // Adds a property to a shared chain (aMap null for an empty shape): the next slot is the
  // class's reserved count or one past the last property's slot. Slot overflow reports
  // JSMSG_ALLOC_OVERFLOW.
  [[nodiscard]] static bool AddProperty(JSContext* aCx, uint32_t aReservedSlots, PropMap** aMap,
                                        uint32_t* aMapLength, PropertyKey aKey, uint8_t aFlags,
                                        uint32_t* aObjectFlags, uint32_t* aSlot);
  [[nodiscard]] static bool AddPropertyWithKnownSlot(JSContext* aCx, PropMap** aMap,
                                                     uint32_t* aMapLength, PropertyKey aKey,
                                                     uint8_t aFlags, uint32_t aSlot,
                                                     uint32_t* aObjectFlags);
  [[nodiscard]] static bool AddCustomDataProperty(JSContext* aCx, PropMap** aMap,
                                                  uint32_t* aMapLength, PropertyKey aKey,
                                                  uint8_t aFlags, uint32_t* aObjectFlags);
  // Level 0 seals, 1 freezes: the chain is rebuilt with the new flags (private names kept).
  [[nodiscard]] static bool FreezeOrSealProperties(JSContext* aCx, int aLevel, PropMap** aMap,
                                                   uint32_t aMapLength, uint32_t* aObjectFlags);
  // Copies a chain into new dictionary maps; the new newest map, or null (out of memory).
  static DictionaryPropMap* ToDictionaryMap(JSContext* aCx, PropMap* aMap, uint32_t aMapLength);
  [[nodiscard]] static bool AddPropertyInternal(JSContext* aCx, PropMap** aMap,
                                                uint32_t* aMapLength, PropertyKey aKey,
                                                PropertyInfo aInfo);

  // The child that continues this map after entry aIndex with {key, info}; null when none.
  SharedPropMap* lookupChild(uint32_t aIndex, PropertyKey aKey, PropertyInfo aInfo);
  [[nodiscard]] bool addChild(JSContext* aCx, PropMapAndIndex aChild, PropertyKey aKey,
                              PropertyInfo aInfo);
  // A dead child leaves its parent.
  void removeChild(SharedPropMap* aChild);
  PropMapAndIndex parent() const;
  uintptr_t childrenWord() const;
  ChildrenSet* childrenSet() const {
    return hasChildrenSet() ? reinterpret_cast<ChildrenSet*>(childrenWord()) : nullptr;
  }

  static SharedPropMap* Create(JSContext* aCx, PropMap* aPrevious, PropertyKey aKey,
                               PropertyInfo aInfo);
  static SharedPropMap* Clone(JSContext* aCx, SharedPropMap* aMap, uint32_t aLength);
  static SharedPropMap* GetInitial(JSContext* aCx, PropertyKey aKey, PropertyInfo aInfo);

 private:
  uintptr_t* childrenField();
  uintptr_t* parentField();
};

class CompactPropMap : public SharedPropMap {
 protected:
  friend class PropMap;
  friend class SharedPropMap;
  uint16_t mInfos[kCapacity];
  uintptr_t mChildren;
  uintptr_t mParent;
};

class NormalPropMap : public SharedPropMap {
 protected:
  friend class PropMap;
  friend class SharedPropMap;
  PropMap* mPrevious;
  PropMapTable* mTable;
  uint32_t mInfos[kCapacity];
  uintptr_t mChildren;
  uintptr_t mParent;
};

class DictionaryPropMap : public LinkedPropMap {
 public:
  static DictionaryPropMap* CreateEmpty(JSContext* aCx);
  [[nodiscard]] static bool AddProperty(JSContext* aCx, DictionaryPropMap** aMap,
                                        uint32_t* aMapLength, PropertyKey aKey, uint8_t aFlags,
                                        uint32_t aSlot, uint32_t* aObjectFlags);
  void changePropertyInfo(JSContext* aCx, uint32_t aIndex, uint8_t aFlags, uint32_t aSlot,
                          uint32_t* aObjectFlags);
  static void FreezeOrSealProperties(JSContext* aCx, int aLevel, DictionaryPropMap* aMap,
                                     uint32_t aMapLength, uint32_t* aObjectFlags);
  // Removes the property at (aHolder, aIndex) of the chain whose newest map is *aMap: trailing
  // holes are trimmed, and the chain compacts when holes reach the live entries. The caller has
  // made sure the newest map has its table.
  static void RemoveProperty(JSContext* aCx, DictionaryPropMap** aMap, uint32_t* aMapLength,
                             PropMap* aHolder, uint32_t aIndex);
  static void MaybeCompact(JSContext* aCx, DictionaryPropMap** aMap, uint32_t* aMapLength);
  // Trailing holes of the newest map go; an emptied map hands over to its previous map.
  static void TrimTrailingHoles(DictionaryPropMap** aMap, uint32_t* aMapLength);

  uint32_t freeList() const { return mFreeList; }
  void setFreeList(uint32_t aSlot) { mFreeList = aSlot; }
  uint32_t holeCount() const { return mHoleCount; }
  void incHoleCount() { ++mHoleCount; }
  DictionaryPropMap* dictionaryPrevious() const {
    return static_cast<DictionaryPropMap*>(mPrevious);
  }
  // The key goes (pre-barrier on the old key).
  void clearEntry(uint32_t aIndex);

 private:
  friend class SharedPropMap;
  void moveFreeListAndHoles(DictionaryPropMap* aTo);
  uint32_t mFreeList;
  uint32_t mHoleCount;
};

static_assert(sizeof(CompactPropMap) == 104, "compact maps fill their cell");
static_assert(sizeof(NormalPropMap) == 136, "normal maps fill their cell");
static_assert(sizeof(DictionaryPropMap) == 128, "dictionary maps fill their cell");

// Iterates the properties of a shared chain in order, oldest first, of the first aLength entries
// of aMap and everything before it.
class PropMapIter {
 public:
  PropMapIter(PropMap* aMap, uint32_t aLength);
  bool done() const { return mPos >= mMaps.Length(); }
  void next();
  PropMap* map() const { return mMaps[mPos]; }
  uint32_t index() const { return mIndex; }
  PropertyKey key() const { return map()->getKey(mIndex); }
  PropertyInfo info() const { return map()->getPropertyInfo(mIndex); }

 private:
  void settle();
  EngineVector<PropMap*, 8> mMaps;  // oldest first
  size_t mPos = 0;
  uint32_t mIndex = 0;
  uint32_t mLastLength;
};

namespace detail {
// Tests only: the next aCount lookup-table allocations fail as if memory ran out.
void FailPropMapTableAllocationsForTesting(int aCount);
}  // namespace detail

}  // namespace js

#endif  // JS_SRC_VM_PROPMAP_H_
