/*
 * Keeps the property keys and infos of shapes in chains of fixed-size maps, each linked to an
 * older one, and finds, adds, changes and removes entries in them. Shared maps form a tree: an
 * added property fills the next entry, reuses a child or branches to a new one, so shapes with the
 * same history share maps. Dictionary maps are edited in place, and the newest one carries the
 * chain's free list and hole count. Lookups scan the chain or use a hash table that is handed to
 * the newest map as the chain grows. A map and a length together name a shape's properties.
 */
#include "js/src/vm/PropMap.h"

#include <atomic>
#include <memory>
#include <new>

#include "js/src/gc/Marking.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Shape.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// Symbol codes whose keys conversions look up: isConcatSpreadable (0), toPrimitive (8) and
// toStringTag (9).
bool IsInterestingSymbol(PropertyKey aKey) {
  // Mask 0x301 has bits 0, 8 and 9 set. The range test comes first because shifting by a code of
  // 32 or more would be undefined.
  uint32_t code = aKey.toSymbol()->Code();
  return code <= 9 && ((0x301u >> code) & 1);
}

// Compares characters and answers false without a context or before the runtime has its common
// names; __proto__ is then treated like other keys.
bool IsProtoAtom(JSContext* aCx, PropertyKey aKey) {
  if (!aCx || !aKey.isAtom() || !aCx->runtime()->commonNames) return false;
  JSAtom* atom = aKey.toAtom();
  return atom->Length() == 9 && atom->HasLatin1Chars() &&
         memcmp(atom->Latin1Chars(), "__proto__", 9) == 0;
}

// The sign is split off because the atomic count is changed by size_t amounts. Each charge needs
// an equal refund later, or the zone's count drifts.
void ChargeZone(JSContext* aCx, ssize_t aBytes) {
  gc::ZoneHeap* zone = aCx->Zone()->gcHeap;
  if (aBytes >= 0) {
    zone->mallocHeapSize.fetch_add(size_t(aBytes), std::memory_order_relaxed);
  } else {
    zone->mallocHeapSize.fetch_sub(size_t(-aBytes), std::memory_order_relaxed);
  }
}

// The same bookkeeping for callers without a context, such as finalize(): the zone comes from the
// cell itself.
void ChargeCellZone(gc::Cell* aCell, ssize_t aBytes) {
  gc::ZoneHeap* zone = aCell->zoneHeap();
  if (aBytes >= 0) {
    zone->mallocHeapSize.fetch_add(size_t(aBytes), std::memory_order_relaxed);
  } else {
    zone->mallocHeapSize.fetch_sub(size_t(-aBytes), std::memory_order_relaxed);
  }
}

// The weak-read barrier for a map found in a weak structure.
void ReadBarrier(gc::Cell* aCell) {
  gc::ExposeGCThingToActiveJS(JS::GCCellPtr(aCell, JS::TraceKind::PropMap));
}

// Must run before a key is overwritten, so that an incremental mark still sees the old atom or
// symbol. An integer or void key refers to no cell.
void PreBarrierKey(PropertyKey aKey) {
  if (aKey.isAtom()) {
    gc::PreWriteBarrierCell(reinterpret_cast<gc::Cell*>(aKey.toAtom()));
  } else if (aKey.isSymbol()) {
    gc::PreWriteBarrierCell(reinterpret_cast<gc::Cell*>(aKey.toSymbol()));
  }
}

template <class T>
T* NewMapCell(JSContext* aCx, gc::AllocKind aKind) {
  return reinterpret_cast<T*>(gc::AllocateTenuredCell(aCx, aKind));
}

}  // namespace

// Ors in what the property implies and clears nothing, so flags outlive the property that set
// them. A non-configurable getter, for example, sets both kObjectFlagHasNonWritableOrAccessor and
// kObjectFlagHasNonConfigurableFixed. The add functions call this before the step that can fail,
// so the flags may have grown even when an add returns false.
void UpdateObjectFlagsForProperty(JSContext* aCx, PropertyKey aKey, uint8_t aFlags,
                                  uint32_t* aObjectFlags) {
  if (aKey.isInt()) {
    *aObjectFlags |= kObjectFlagIndexed;
  } else if (aKey.isSymbol()) {
    if (IsInterestingSymbol(aKey)) *aObjectFlags |= kObjectFlagHasInterestingSymbol;
  } else if (aKey.isAtom() && aKey.toAtom()->IsIndexAtom()) {
    *aObjectFlags |= kObjectFlagIndexed;
  }
  if (aFlags & kEnumerable) *aObjectFlags |= kObjectFlagHasEnumerable;
  // Accessors and custom data properties are not plain even with kWritable set. A __proto__ key is
  // exempt from the flag this leads to.
  bool plainWritableData =
      (aFlags & kWritable) && !(aFlags & (kAccessorProperty | kCustomDataProperty));
  if (!plainWritableData && !IsProtoAtom(aCx, aKey)) {
    *aObjectFlags |= kObjectFlagHasNonWritableOrAccessor;
  }
  if (!(aFlags & kConfigurable) &&
      ((aFlags & kAccessorProperty) || !(aFlags & (kWritable | kCustomDataProperty)))) {
    *aObjectFlags |= kObjectFlagHasNonConfigurableFixed;
  }
}

// ---- Generic map access ---------------------------------------------------------------------

PropertyInfo PropMap::getPropertyInfo(uint32_t aIndex) const {
  if (isCompact()) {
    // A compact info has the slot in the high byte and the flags in the low one: slot 5 with flags
    // 0x07 is stored as 0x0507.
    uint16_t raw = reinterpret_cast<const CompactPropMap*>(this)->mInfos[aIndex];
    uint32_t slot = raw >> 8;
    return PropertyInfo(uint8_t(raw), slot);
  }
  return PropertyInfo::FromRaw(reinterpret_cast<const LinkedPropMap*>(this)->mInfos[aIndex]);
}

void PropMap::setPropertyInfo(uint32_t aIndex, PropertyInfo aInfo) {
  if (isCompact()) {
    // A larger slot would lose its upper bits in the 16-bit info and name some other slot, so the
    // process stops instead.
    HLV_RELEASE_ASSERT(aInfo.slot() <= 0xFF);
    reinterpret_cast<CompactPropMap*>(this)->mInfos[aIndex] =
        uint16_t((aInfo.slot() << 8) | aInfo.flags());
  } else {
    reinterpret_cast<LinkedPropMap*>(this)->mInfos[aIndex] = aInfo.raw();
  }
}

LinkedPropMap* PropMap::asLinked() {
  HLV_RELEASE_ASSERT(!isCompact());
  return reinterpret_cast<LinkedPropMap*>(this);
}

DictionaryPropMap* PropMap::asDictionary() {
  HLV_RELEASE_ASSERT(isDictionary());
  return reinterpret_cast<DictionaryPropMap*>(this);
}

// The flag is tested before the cast because a compact map is not a linked map and has no
// mPrevious to read. The same holds for mTable in table().
PropMap* PropMap::previous() const {
  return hasPrevious() ? reinterpret_cast<const LinkedPropMap*>(this)->mPrevious : nullptr;
}

PropMapTable* PropMap::table() const {
  return canHaveTable() ? reinterpret_cast<const LinkedPropMap*>(this)->mTable : nullptr;
}

// Estimates the size for a new table. A map without a table counts as full, and the walk stops at
// the first table, whose count covers the older maps too. Three maps without tables give 3 *
// kCapacity, whatever their holes.
uint32_t PropMap::approximateEntryCount() const {
  uint32_t count = 0;
  for (const PropMap* map = this; map; map = map->previous()) {
    if (PropMapTable* table = map->table()) {
      return count + table->entryCount();
    }
    count += kCapacity;
  }
  return count;
}

namespace {
std::atomic<int> sTableFailures{0};
}  // namespace

void detail::FailPropMapTableAllocationsForTesting(int aCount) { sTableFailures = aCount; }

// Builds the table for the chain that starts at this map. It is installed and charged to the zone
// only after init() has filled it, so a failure leaves the map unchanged, and lookup() and
// MaybeCompact() then clear the exception and do without.
bool PropMap::createTable(JSContext* aCx) {
  HLV_RELEASE_ASSERT(canHaveTable() && !hasTable());
  if (sTableFailures.load(std::memory_order_relaxed) > 0) {
    sTableFailures.fetch_sub(1, std::memory_order_relaxed);
    aCx->ReportOutOfMemory();
    return false;
  }
  void* memory = js_malloc(sizeof(PropMapTable));
  if (!memory) {
    memory = RuntimeRetryAllocationAfterOOM(aCx->runtime(), AllocFunction::Malloc, MallocArena,
                                            sizeof(PropMapTable), nullptr, aCx);
    if (!memory) return false;
  }
  auto* table = new (memory) PropMapTable();
  if (!table->init(aCx, this)) {
    std::destroy_at(table);
    js_free(table);
    return false;
  }
  asLinked()->mTable = table;
  ChargeZone(aCx, ssize_t(PropMapTable::kChargedBytes));
  return true;
}

// Ownership goes with the pointer, so aTo must not have a table yet: it would be overwritten
// without being freed. The charge moves only when the cells belong to different zone heaps.
void PropMap::MoveTable(PropMap* aFrom, PropMap* aTo) {
  aTo->asLinked()->mTable = aFrom->asLinked()->mTable;
  aFrom->asLinked()->mTable = nullptr;
  if (aFrom->zoneHeap() != aTo->zoneHeap()) {
    ChargeCellZone(aFrom, -ssize_t(PropMapTable::kChargedBytes));
    ChargeCellZone(aTo, ssize_t(PropMapTable::kChargedBytes));
  }
}

// Frees what the map owns outside the GC heap and refunds the zone for it. Previous, parent and
// child maps are not touched.
void PropMap::finalize() {
  if (PropMapTable* table = this->table()) {
    std::destroy_at(table);
    js_free(table);
    asLinked()->mTable = nullptr;
    ChargeCellZone(this, -ssize_t(PropMapTable::kChargedBytes));
  }
  if (isShared()) {
    if (SharedPropMap::ChildrenSet* set = static_cast<SharedPropMap*>(this)->childrenSet()) {
      std::destroy_at(set);
      js_free(set);
      ChargeCellZone(this, -ssize_t(SharedPropMap::kChildrenSetBytes));
    }
  }
}

// Only the first map is cut to aLength; older ones are scanned to kCapacity, because a chain grows
// only from a full map. Holes hold void keys and so match no real key.
PropMap* PropMap::lookupLinear(uint32_t aLength, PropertyKey aKey, uint32_t* aIndex) {
  PropMap* map = this;
  uint32_t length = aLength;
  while (map) {
    for (uint32_t i = 0; i < length; ++i) {
      if (map->mKeys[i] == aKey) {
        *aIndex = i;
        return map;
      }
    }
    map = map->previous();
    length = kCapacity;
  }
  return nullptr;
}

namespace {
// A result of 0 means not found. Suppose a shape has length 3 and its map was since extended to 5
// entries: a table hit at index 4 of that map is then no property of this shape.
PropMap* ResultOfTable(PropMap* aShapeMap, uint32_t aLength, uintptr_t aResult, uint32_t* aIndex) {
  if (!aResult) return nullptr;
  PropMapAndIndex entry = PropMapAndIndex::FromBits(aResult);
  // Entries of the shape's own map past its length belong to longer shapes.
  if (entry.map() == aShapeMap && entry.index() >= aLength) return nullptr;
  *aIndex = entry.index();
  return entry.map();
}
}  // namespace

// May allocate, since the first lookup builds the table. A failed build is not an error to the
// caller: the exception is cleared and the scan gives the answer.
PropMap* PropMap::lookup(JSContext* aCx, uint32_t aLength, PropertyKey aKey, uint32_t* aIndex) {
  if (canHaveTable() && !hasTable()) {
    if (!createTable(aCx)) {
      aCx->ClearExceptionIfThrowing();
      return lookupLinear(aLength, aKey, aIndex);
    }
  }
  if (PropMapTable* table = this->table()) {
    return ResultOfTable(this, aLength, table->lookup(aKey), aIndex);
  }
  return lookupLinear(aLength, aKey, aIndex);
}

// Builds no table and so needs no context. An existing table is used, and its cache may be
// rewritten by the lookup, so this is not free of writes.
PropMap* PropMap::lookupPure(uint32_t aLength, PropertyKey aKey, uint32_t* aIndex) {
  if (PropMapTable* table = this->table()) {
    return ResultOfTable(this, aLength, table->lookup(aKey), aIndex);
  }
  return lookupLinear(aLength, aKey, aIndex);
}

// ---- Tables ---------------------------------------------------------------------------------

bool PropMapTableHasher::Match(uintptr_t aEntry, const PropertyKey& aKey) {
  // An entry holds only a packed map and index, and the key is read from the map when comparing. A
  // key must therefore still stand in its map when the table searches for it.
  PropMapAndIndex entry = PropMapAndIndex::FromBits(aEntry);
  return entry.map()->getKey(entry.index()) == aKey;
}

// Takes in whole maps, including entries past the length of the shape being looked up.
// ResultOfTable() filters those, so one table serves the different lengths of the same map.
bool PropMapTable::init(JSContext* aCx, PropMap* aMap) {
  uint32_t n = aMap->approximateEntryCount();
  // The bound keeps 4 * n + 2 within 32 bits.
  if (n > 0x20000000) {
    aCx->ReportOutOfMemory();
    return false;
  }
  uint32_t capacity = 4;
  // Finds the smallest power of two that is at most three quarters full: n = 8 needs (32 + 2) / 3
  // = 11 and gets 16, while n = 3 needs 4 and stays at 4.
  if (n >= 3) {
    uint32_t need = (4 * n + 2) / 3;
    while (capacity < need) capacity <<= 1;
  }
  if (!set.HasStorage() || set.Capacity() < capacity) {
    if (!set.Resize(capacity)) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  for (PropMap* map = aMap; map; map = map->previous()) {
    for (uint32_t i = 0; i < PropMap::kCapacity; ++i) {
      if (map->hasKey(i) && !add(aCx, map->getKey(i), PropMapAndIndex(map, i))) {
        return false;
      }
    }
  }
  return true;
}

uintptr_t PropMapTable::lookupUncached(PropertyKey aKey) const {
  if (set.Count() == 0) return 0;
  auto p = set.Find(aKey);
  return p.Found() ? p->key : 0;
}

// The cache keeps the two latest results from the set, newest first. Misses are kept as well, with
// result 0, so a change to the set must also update or purge the cache. A hit in the second entry
// does not swap the two.
uintptr_t PropMapTable::lookup(PropertyKey aKey) {
  if (cache[0].key == aKey) return cache[0].result;
  if (cache[1].key == aKey) return cache[1].result;
  uintptr_t result = lookupUncached(aKey);
  cache[1] = cache[0];
  cache[0].key = aKey;
  cache[0].result = result;
  return result;
}

bool PropMapTable::add(JSContext* aCx, PropertyKey aKey, PropMapAndIndex aEntry) {
  auto p = set.FindForInsert(aKey);
  if (p.Found()) {
    // A newer entry of the same key (dictionary maps reuse keys after removal) wins.
    p->key = aEntry.bits();
  } else if (!set.InsertAt(p, aEntry.bits())) {
    aCx->ReportOutOfMemory();
    return false;
  }
  // The cache may hold the key's earlier miss (a lookup just before the key was added).
  updateCacheResult(aKey, aEntry.bits());
  return true;
}

// The caller must not have cleared the key in its map yet. The cache is purged because it may
// still name the position about to become a hole.
void PropMapTable::remove(PropertyKey aKey) {
  auto p = set.Find(aKey);
  if (p.Found()) set.RemoveAt(p);
  purgeCache();
}

// Rewrites the entry where it stands: it is searched by key alone, so a new map or index does not
// change its place in the set. The key must still be readable at its old position.
void PropMapTable::relocate(PropertyKey aKey, PropMapAndIndex aEntry) {
  auto p = set.Find(aKey);
  HLV_RELEASE_ASSERT(p.Found());
  p->key = aEntry.bits();
  updateCacheResult(aKey, aEntry.bits());
}

void PropMapTable::updateCacheResult(PropertyKey aKey, uintptr_t aResult) {
  for (CacheEntry& entry : cache) {
    if (entry.key == aKey) entry.result = aResult;
  }
}

// ---- Shared maps ----------------------------------------------------------------------------

HashNumber SharedPropMap::ChildHasher::Hash(const ChildLookup& aLookup) {
  // The index takes part because one parent can have several children with the same key and info:
  // shapes of length 2 and 4 over one map may both add x, giving children at index 1 and index 3.
  return AddToHash(AddToHash(aLookup.key.hash(), aLookup.info.raw()), aLookup.index);
}

bool SharedPropMap::ChildHasher::Match(uintptr_t aEntry, const ChildLookup& aLookup) {
  PropMapAndIndex entry = PropMapAndIndex::FromBits(aEntry);
  if (entry.index() != aLookup.index) return false;
  // A child that branches after entry i has its new key at i + 1. After the last entry the child
  // is the next map of the chain and the key sits at 0, which the modulo yields.
  uint32_t distinguishing = (aLookup.index + 1) % kCapacity;
  PropMap* child = entry.map();
  return child->getKey(distinguishing) == aLookup.key &&
         child->getPropertyInfo(distinguishing) == aLookup.info;
}

// The word is 0, one packed child, or a pointer to a ChildrenSet, and kHasChildrenSetFlag in the
// header tells the last two apart. Compact and normal maps have separate layouts, hence the two
// casts.
uintptr_t* SharedPropMap::childrenField() {
  return isCompact() ? &reinterpret_cast<CompactPropMap*>(this)->mChildren
                     : &reinterpret_cast<NormalPropMap*>(this)->mChildren;
}

uintptr_t* SharedPropMap::parentField() {
  return isCompact() ? &reinterpret_cast<CompactPropMap*>(this)->mParent
                     : &reinterpret_cast<NormalPropMap*>(this)->mParent;
}

uintptr_t SharedPropMap::childrenWord() const {
  return *const_cast<SharedPropMap*>(this)->childrenField();
}

// The packed index is the parent's entry after which this map branched. A zero word means that the
// map is not linked to a parent.
PropMapAndIndex SharedPropMap::parent() const {
  return PropMapAndIndex::FromBits(*const_cast<SharedPropMap*>(this)->parentField());
}

SharedPropMap* SharedPropMap::Create(JSContext* aCx, PropMap* aPrevious, PropertyKey aKey,
                                     PropertyInfo aInfo) {
  // Only the head of a chain can be compact, as compact maps have no previous link. The limit on
  // the info leaves room in 16 bits for the higher slots of later entries.
  if (!aPrevious && aInfo.raw() < 0xF900) {
    auto* map = NewMapCell<CompactPropMap>(aCx, gc::AllocKind::CompactPropMap);
    if (!map) return nullptr;
    map->initEmpty(kCompactFlag);
    map->mChildren = 0;
    map->mParent = 0;
    for (uint16_t& info : map->mInfos) info = 0;
    map->setKey(0, aKey);
    map->setPropertyInfo(0, aInfo);
    return map;
  }
  auto* map = NewMapCell<NormalPropMap>(aCx, gc::AllocKind::NormalPropMap);
  if (!map) return nullptr;
  uintptr_t header = 0;
  if (aPrevious) {
    uint32_t count = aPrevious->numPreviousMaps();
    // The stored distance saturates: capped at 126 before the increment, it stops at 127 however
    // long the chain gets.
    if (count > 126) count = 126;
    header = kHasPrevFlag | (uintptr_t(count + 1) << kNumPreviousMapsShift);
    // Shared chains get a table from their third map on; shorter ones are scanned.
    if (aPrevious->hasPrevious()) header |= kCanHaveTableFlag;
  }
  map->initEmpty(header);
  map->mPrevious = aPrevious;
  map->mTable = nullptr;
  for (uint32_t& info : map->mInfos) info = 0;
  map->mChildren = 0;
  map->mParent = 0;
  map->setKey(0, aKey);
  map->setPropertyInfo(0, aInfo);
  return map;
}

// Copies the first aLength entries into a map of the same kind that hangs on the same previous
// map. Table, children and parent start empty, since they belong to the original's place in the
// tree; addChild() links the clone later.
SharedPropMap* SharedPropMap::Clone(JSContext* aCx, SharedPropMap* aMap, uint32_t aLength) {
  SharedPropMap* clone;
  if (aMap->isCompact()) {
    auto* map = NewMapCell<CompactPropMap>(aCx, gc::AllocKind::CompactPropMap);
    if (!map) return nullptr;
    map->initEmpty(kCompactFlag);
    for (uint16_t& info : map->mInfos) info = 0;
    map->mChildren = 0;
    map->mParent = 0;
    clone = map;
  } else {
    auto* map = NewMapCell<NormalPropMap>(aCx, gc::AllocKind::NormalPropMap);
    if (!map) return nullptr;
    // Only the bits about the previous chain carry over. A copied kHasChildrenSetFlag would make
    // the zero children word be taken for a set.
    map->initEmpty(aMap->header() & (kHasPrevFlag | kCanHaveTableFlag |
                                     (uintptr_t(kMaxNumPreviousMaps) << kNumPreviousMapsShift)));
    map->mPrevious = reinterpret_cast<NormalPropMap*>(aMap)->mPrevious;
    map->mTable = nullptr;
    for (uint32_t& info : map->mInfos) info = 0;
    map->mChildren = 0;
    map->mParent = 0;
    clone = map;
  }
  for (uint32_t i = 0; i < aLength; ++i) {
    clone->setKey(i, aMap->getKey(i));
    clone->setPropertyInfo(i, aMap->getPropertyInfo(i));
  }
  return clone;
}

SharedPropMap* SharedPropMap::GetInitial(JSContext* aCx, PropertyKey aKey, PropertyInfo aInfo) {
  ShapeZone* shapes = GetShapeZone(aCx);
  if (!shapes) return nullptr;
  InitialPropMapHasher::Lookup lookup{aKey, aInfo};
  auto p = shapes->initialPropMaps.FindForInsert(lookup);
  if (p.Found()) {
    SharedPropMap* map = p->key;
    if (!gc::IsCellDyingDuringSweep(reinterpret_cast<gc::Cell* const*>(&map))) {
      ReadBarrier(map);
      return map;
    }
    // A dying map must not be handed out again. The insert position is searched anew because
    // removing the entry changed the set.
    shapes->initialPropMaps.RemoveAt(p);
    p = shapes->initialPropMaps.FindForInsert(lookup);
  }
  uint64_t gcNumber = aCx->runtime()->gc->number;
  SharedPropMap* map = Create(aCx, nullptr, aKey, aInfo);
  if (!map) return nullptr;
  // Creating the map can run a collection, and that may sweep this set. A changed collection
  // number means the insert position found earlier may be stale.
  if (aCx->runtime()->gc->number != gcNumber) {
    p = shapes->initialPropMaps.FindForInsert(lookup);
  }
  if (!shapes->initialPropMaps.InsertAt(p, map)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return map;
}

// Finds the child that adds this key and info after entry aIndex. Children are held weakly, so a
// hit passes the read barrier before it is returned.
SharedPropMap* SharedPropMap::lookupChild(uint32_t aIndex, PropertyKey aKey, PropertyInfo aInfo) {
  uintptr_t word = childrenWord();
  SharedPropMap* child = nullptr;
  if (ChildrenSet* set = childrenSet()) {
    auto p = set->Find(ChildLookup{aKey, aInfo, aIndex});
    if (p.Found()) child = static_cast<SharedPropMap*>(PropMapAndIndex::FromBits(p->key).map());
  } else if (word) {
    PropMapAndIndex single = PropMapAndIndex::FromBits(word);
    uint32_t distinguishing = (aIndex + 1) % kCapacity;
    if (single.index() == aIndex && single.map()->getKey(distinguishing) == aKey &&
        single.map()->getPropertyInfo(distinguishing) == aInfo) {
      child = static_cast<SharedPropMap*>(single.map());
    }
  }
  if (!child) return nullptr;
  // While the zone is being swept, a dead child can still be linked. It is unlinked and treated as
  // absent, so that AddPropertyInternal() makes a new one.
  if (child->zoneHeap()->isGCSweeping() && gc::IsAboutToBeFinalized(child)) {
    removeChild(child);
    return nullptr;
  }
  ReadBarrier(child);
  return child;
}

// Links a child whose packed index is the parent entry it branches after. The child's
// distinguishing entry must already be filled, because later searches read it. The first child is
// stored in the word itself and the second turns the word into a set. On failure the child stays
// unlinked.
bool SharedPropMap::addChild(JSContext* aCx, PropMapAndIndex aChild, PropertyKey aKey,
                             PropertyInfo aInfo) {
  uintptr_t* field = childrenField();
  if (!*field) {
    *field = aChild.bits();
  } else if (!hasChildrenSet()) {
    void* memory = js_malloc(sizeof(ChildrenSet));
    if (!memory) {
      aCx->ReportOutOfMemory();
      return false;
    }
    auto* set = new (memory) ChildrenSet(SystemAllocPolicy(), 3);
    PropMapAndIndex existing = PropMapAndIndex::FromBits(*field);
    uint32_t existingEntry = (existing.index() + 1) % kCapacity;
    // lookupChild() will search the set with this kind of lookup, so the older child's key and
    // info are read back from its own distinguishing entry.
    ChildLookup existingLookup{existing.map()->getKey(existingEntry),
                               existing.map()->getPropertyInfo(existingEntry), existing.index()};
    auto p1 = set->FindForInsert(existingLookup);
    bool ok = set->InsertAt(p1, existing.bits());
    if (ok) {
      auto p2 = set->FindForInsert(ChildLookup{aKey, aInfo, aChild.index()});
      ok = set->InsertAt(p2, aChild.bits());
    }
    // The field and the flag are still untouched here, so a failure keeps the single child as it
    // was.
    if (!ok) {
      std::destroy_at(set);
      js_free(set);
      aCx->ReportOutOfMemory();
      return false;
    }
    *field = reinterpret_cast<uintptr_t>(set);
    mHeader |= kHasChildrenSetFlag;
    ChargeZone(aCx, ssize_t(kChildrenSetBytes));
  } else {
    auto p = childrenSet()->FindForInsert(ChildLookup{aKey, aInfo, aChild.index()});
    if (!childrenSet()->InsertAt(p, aChild.bits())) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  *static_cast<SharedPropMap*>(aChild.map())->parentField() =
      PropMapAndIndex(this, aChild.index()).bits();
  return true;
}

void SharedPropMap::removeChild(SharedPropMap* aChild) {
  // Read before the field is cleared: the index is needed below to locate the child in the set.
  PropMapAndIndex parent = aChild->parent();
  *aChild->parentField() = 0;
  uintptr_t* field = childrenField();
  if (!hasChildrenSet()) {
    *field = 0;
    return;
  }
  ChildrenSet* set = childrenSet();
  uint32_t entry = (parent.index() + 1) % kCapacity;
  set->Remove(ChildLookup{aChild->getKey(entry), aChild->getPropertyInfo(entry), parent.index()});
  // With one child left the word returns to its packed form. Word and flag must change together,
  // as the flag decides how the word is read.
  if (set->Count() == 1) {
    uintptr_t last = 0;
    for (auto it = ChildrenSet::ModIterator(*set); !it.Done(); it.Next()) last = it.Get().key;
    std::destroy_at(set);
    js_free(set);
    *field = last;
    mHeader &= ~kHasChildrenSetFlag;
    ChargeCellZone(this, -ssize_t(kChildrenSetBytes));
  }
}

// Appends one entry to a shape, sharing where it can; *aMap and *aMapLength change only on
// success. Example: shapes of length 2 and 3 share a map holding a, b, c. Adding c with the same
// info to the shorter one just gives length 3, while adding d branches after index 1 to a clone
// holding a, b, d.
bool SharedPropMap::AddPropertyInternal(JSContext* aCx, PropMap** aMap, uint32_t* aMapLength,
                                        PropertyKey aKey, PropertyInfo aInfo) {
  if (!*aMap) {
    SharedPropMap* initial = GetInitial(aCx, aKey, aInfo);
    if (!initial) return false;
    *aMap = initial;
    *aMapLength = 1;
    return true;
  }
  auto* map = static_cast<SharedPropMap*>(*aMap);
  uint32_t length = *aMapLength;
  if (length < kCapacity) {
    // A void key here means that no shape has gone further in this map. Filling it does not
    // disturb shorter shapes, which stop at their own length.
    if (!map->hasKey(length)) {
      if (PropMapTable* table = map->table()) {
        // The table goes first because it can fail, and the map must then still be unchanged.
        if (!table->add(aCx, aKey, PropMapAndIndex(map, length))) return false;
      }
      map->setKey(length, aKey);
      map->setPropertyInfo(length, aInfo);
      *aMapLength = length + 1;
      return true;
    }
    if (map->getKey(length) == aKey && map->getPropertyInfo(length) == aInfo) {
      *aMapLength = length + 1;
      return true;
    }
    SharedPropMap* child = map->lookupChild(length - 1, aKey, aInfo);
    if (!child) {
      child = Clone(aCx, map, length);
      if (!child) return false;
      if (child->isCompact() && aInfo.slot() > 0xFF) {
        // A compact map keeps 8-bit slots: a known slot above 255 takes a normal chain head.
        auto* normal = NewMapCell<NormalPropMap>(aCx, gc::AllocKind::NormalPropMap);
        if (!normal) return false;
        normal->initEmpty(0);
        normal->mPrevious = nullptr;
        normal->mTable = nullptr;
        for (uint32_t& info : normal->mInfos) info = 0;
        normal->mChildren = 0;
        normal->mParent = 0;
        for (uint32_t i = 0; i < length; ++i) {
          normal->setKey(i, map->getKey(i));
          normal->setPropertyInfo(i, map->getPropertyInfo(i));
        }
        child = normal;
      }
      child->setKey(length, aKey);
      child->setPropertyInfo(length, aInfo);
      if (!map->addChild(aCx, PropMapAndIndex(child, length - 1), aKey, aInfo)) return false;
    }
    *aMap = child;
    *aMapLength = length + 1;
    return true;
  }
  // The map is full, so the property opens the next map, which is registered under the last index.
  SharedPropMap* child = map->lookupChild(kCapacity - 1, aKey, aInfo);
  if (!child) {
    child = Create(aCx, map, aKey, aInfo);
    if (!child) return false;
    if (!map->addChild(aCx, PropMapAndIndex(child, kCapacity - 1), aKey, aInfo)) return false;
    if (PropMapTable* table = map->table()) {
      if (map->zoneHeap()->needsIncrementalBarrier()) gc::PreWriteBarrierCell(map);
      // The child is linked already, so trouble with the table must not fail the add. On success
      // the table moves on to the longer chain, and the full map builds another one if it is
      // searched again.
      if (table->add(aCx, aKey, PropMapAndIndex(child, 0))) {
        PropMap::MoveTable(map, child);
      } else {
        // The new map builds its own table on its first lookup.
        aCx->ClearExceptionIfThrowing();
      }
    }
  }
  *aMap = child;
  *aMapLength = 1;
  return true;
}

namespace {
// The slot after the last entry's, but not below the reserved ones: with 4 reserved slots, a last
// slot of 2 gives 4 and a last slot of 6 gives 7.
uint32_t NextSlot(uint32_t aReservedSlots, PropMap* aMap, uint32_t aMapLength) {
  if (!aMap) return aReservedSlots;
  PropertyInfo last = aMap->getPropertyInfo(aMapLength - 1);
  if (!last.hasSlot()) return aReservedSlots;
  uint32_t next = last.slot() + 1;
  return next > aReservedSlots ? next : aReservedSlots;
}
}  // namespace

bool SharedPropMap::AddProperty(JSContext* aCx, uint32_t aReservedSlots, PropMap** aMap,
                                uint32_t* aMapLength, PropertyKey aKey, uint8_t aFlags,
                                uint32_t* aObjectFlags, uint32_t* aSlot) {
  if (*aMap) {
    PropertyInfo last = (*aMap)->getPropertyInfo(*aMapLength - 1);
    // Tested before anything changes, since NextSlot() would go one past the largest slot an info
    // can hold.
    if (last.hasSlot() && last.slot() == PropertyInfo::kMaxSlot) {
      aCx->ReportAllocationOverflow();
      return false;
    }
  }
  uint32_t slot = NextSlot(aReservedSlots, *aMap, *aMapLength);
  UpdateObjectFlagsForProperty(aCx, aKey, aFlags, aObjectFlags);
  if (!AddPropertyInternal(aCx, aMap, aMapLength, aKey, PropertyInfo(aFlags, slot))) {
    return false;
  }
  *aSlot = slot;
  return true;
}

// For callers that have already settled the slot, such as FreezeOrSealProperties(), where the
// values stay in the slots they have.
bool SharedPropMap::AddPropertyWithKnownSlot(JSContext* aCx, PropMap** aMap, uint32_t* aMapLength,
                                             PropertyKey aKey, uint8_t aFlags, uint32_t aSlot,
                                             uint32_t* aObjectFlags) {
  HLV_RELEASE_ASSERT(aSlot <= PropertyInfo::kMaxSlot);
  UpdateObjectFlagsForProperty(aCx, aKey, aFlags, aObjectFlags);
  return AddPropertyInternal(aCx, aMap, aMapLength, aKey, PropertyInfo(aFlags, aSlot));
}

bool SharedPropMap::AddCustomDataProperty(JSContext* aCx, PropMap** aMap, uint32_t* aMapLength,
                                          PropertyKey aKey, uint8_t aFlags,
                                          uint32_t* aObjectFlags) {
  uint32_t slot = PropertyInfo::kNoSlot;
  // The property takes no new slot. Its info repeats whatever slot the last entry stores, or
  // kNoSlot when there is no map yet.
  if (*aMap) slot = (*aMap)->getPropertyInfo(*aMapLength - 1).slot();
  aFlags |= kCustomDataProperty;
  UpdateObjectFlagsForProperty(aCx, aKey, aFlags, aObjectFlags);
  return AddPropertyInternal(aCx, aMap, aMapLength, aKey, PropertyInfo(aFlags, slot));
}

namespace {
// Level 1 also takes kWritable from properties that are not accessors; other levels drop
// kConfigurable only. Private names keep their flags.
uint8_t FlagsForLevel(PropertyKey aKey, uint8_t aFlags, int aLevel) {
  if (aKey.isPrivateName()) return aFlags;
  aFlags &= ~kConfigurable;
  if (aLevel == 1 && !(aFlags & kAccessorProperty)) aFlags &= ~kWritable;
  return aFlags;
}
}  // namespace

// Other shapes may use these maps, so the properties are added again in order from an empty map,
// which also lets equal results share maps. Shared maps have no holes, so the new chain ends at
// the same index and aMapLength stays valid. *aMap is replaced only once all entries are in.
bool SharedPropMap::FreezeOrSealProperties(JSContext* aCx, int aLevel, PropMap** aMap,
                                           uint32_t aMapLength, uint32_t* aObjectFlags) {
  PropMap* newMap = nullptr;
  uint32_t newLength = 0;
  for (PropMapIter it(*aMap, aMapLength); !it.done(); it.next()) {
    PropertyInfo info = it.info();
    uint8_t flags = FlagsForLevel(it.key(), info.flags(), aLevel);
    bool ok;
    if (info.isCustomDataProperty()) {
      ok = AddCustomDataProperty(aCx, &newMap, &newLength, it.key(), flags, aObjectFlags);
    } else {
      ok = AddPropertyWithKnownSlot(aCx, &newMap, &newLength, it.key(), flags, info.slot(),
                                    aObjectFlags);
    }
    if (!ok) return false;
  }
  *aMap = newMap;
  return true;
}

// Copies the chain, newest map first, keeping every entry at its index, so aMapLength is valid for
// the copy too. No table is copied; the first lookup builds one.
DictionaryPropMap* SharedPropMap::ToDictionaryMap(JSContext* aCx, PropMap* aMap,
                                                  uint32_t aMapLength) {
  DictionaryPropMap* newest = nullptr;
  DictionaryPropMap* last = nullptr;
  uint32_t length = aMapLength;
  for (PropMap* map = aMap; map; map = map->previous()) {
    map->mHeader |= kHadDictionaryConversionFlag;
    DictionaryPropMap* copy = DictionaryPropMap::CreateEmpty(aCx);
    if (!copy) return nullptr;
    for (uint32_t i = 0; i < length; ++i) {
      copy->setKey(i, map->getKey(i));
      copy->setPropertyInfo(i, map->getPropertyInfo(i));
    }
    if (last) {
      last->mPrevious = copy;
      last->mHeader |= kHasPrevFlag;
    } else {
      newest = copy;
    }
    last = copy;
    length = kCapacity;
  }
  return newest;
}

// ---- Dictionary maps ------------------------------------------------------------------------

DictionaryPropMap* DictionaryPropMap::CreateEmpty(JSContext* aCx) {
  auto* map = NewMapCell<DictionaryPropMap>(aCx, gc::AllocKind::DictPropMap);
  if (!map) return nullptr;
  // Unlike shared maps, a dictionary map may have a table even when it is alone in its chain.
  map->initEmpty(kDictionaryFlag | kCanHaveTableFlag);
  map->mPrevious = nullptr;
  map->mTable = nullptr;
  for (uint32_t& info : map->mInfos) info = 0;
  map->mFreeList = PropertyInfo::kNoSlot;
  map->mHoleCount = 0;
  return map;
}

// This state counts for the whole chain but is read from the newest map only, so it has to follow
// whenever another map becomes the newest.
void DictionaryPropMap::moveFreeListAndHoles(DictionaryPropMap* aTo) {
  aTo->mFreeList = mFreeList;
  aTo->mHoleCount = mHoleCount;
  mFreeList = PropertyInfo::kNoSlot;
  mHoleCount = 0;
}

// The void key is what marks a hole. The caller keeps the hole count and must have dealt with the
// table already.
void DictionaryPropMap::clearEntry(uint32_t aIndex) {
  PreBarrierKey(mKeys[aIndex]);
  mKeys[aIndex] = PropertyKey::Void();
  mInfos[aIndex] = 0;
}

// New entries go after the last one and holes are not refilled; MaybeCompact() squeezes them out.
// When this fails, *aMap and *aMapLength are unchanged.
bool DictionaryPropMap::AddProperty(JSContext* aCx, DictionaryPropMap** aMap, uint32_t* aMapLength,
                                    PropertyKey aKey, uint8_t aFlags, uint32_t aSlot,
                                    uint32_t* aObjectFlags) {
  UpdateObjectFlagsForProperty(aCx, aKey, aFlags, aObjectFlags);
  PropertyInfo info(aFlags, aSlot);
  DictionaryPropMap* map = *aMap;
  uint32_t length = *aMapLength;
  if (length < kCapacity) {
    if (PropMapTable* table = map->table()) {
      if (!table->add(aCx, aKey, PropMapAndIndex(map, length))) return false;
    }
    map->setKey(length, aKey);
    map->setPropertyInfo(length, info);
    *aMapLength = length + 1;
    return true;
  }
  DictionaryPropMap* next = CreateEmpty(aCx);
  if (!next) return false;
  next->mHeader |= kHasPrevFlag;
  next->mPrevious = map;
  next->setKey(0, aKey);
  next->setPropertyInfo(0, info);
  if (PropMapTable* table = map->table()) {
    // If the table cannot grow, the new map is dropped before *aMap names it. Otherwise table and
    // hole state move on, because lookups and removals expect them on the newest map.
    if (!table->add(aCx, aKey, PropMapAndIndex(next, 0))) return false;
    PropMap::MoveTable(map, next);
  }
  map->moveFreeListAndHoles(next);
  *aMap = next;
  *aMapLength = 1;
  return true;
}

// Key and position stay the same, so neither the table nor its cache needs an update.
void DictionaryPropMap::changePropertyInfo(JSContext* aCx, uint32_t aIndex, uint8_t aFlags,
                                           uint32_t aSlot, uint32_t* aObjectFlags) {
  UpdateObjectFlagsForProperty(aCx, getKey(aIndex), aFlags, aObjectFlags);
  setPropertyInfo(aIndex, PropertyInfo(aFlags, aSlot));
}

// Rewrites the infos in place and allocates no maps, so unlike the shared form it has no failure
// to report.
void DictionaryPropMap::FreezeOrSealProperties(JSContext* aCx, int aLevel, DictionaryPropMap* aMap,
                                               uint32_t aMapLength, uint32_t* aObjectFlags) {
  uint32_t length = aMapLength;
  for (DictionaryPropMap* map = aMap; map; map = map->dictionaryPrevious()) {
    for (uint32_t i = 0; i < length; ++i) {
      if (!map->hasKey(i)) continue;
      PropertyInfo info = map->getPropertyInfo(i);
      uint8_t flags = FlagsForLevel(map->getKey(i), info.flags(), aLevel);
      UpdateObjectFlagsForProperty(aCx, map->getKey(i), flags, aObjectFlags);
      map->setPropertyInfo(i, PropertyInfo(flags, info.slot()));
    }
    length = kCapacity;
  }
}

// Drops holes at the end, so that the last entry is a live one unless the dictionary is empty.
// Only the oldest map can end up with length 0.
void DictionaryPropMap::TrimTrailingHoles(DictionaryPropMap** aMap, uint32_t* aMapLength) {
  DictionaryPropMap* map = *aMap;
  uint32_t length = *aMapLength;
  for (;;) {
    // Trimmed holes leave the count as well. With a, a hole and a just removed c, the count is 2;
    // both go, leaving length 1 and count 0.
    while (length > 0 && !map->hasKey(length - 1)) {
      --map->mHoleCount;
      --length;
    }
    if (length > 0 || !map->hasPrevious()) break;
    DictionaryPropMap* previous = map->dictionaryPrevious();
    // The emptied map leaves the chain, and the older map that becomes the newest takes over its
    // table and hole state.
    if (map->hasTable()) PropMap::MoveTable(map, previous);
    map->moveFreeListAndHoles(previous);
    map = previous;
    length = kCapacity;
  }
  *aMap = map;
  *aMapLength = length;
}

// aHolder and aIndex must name a live entry of this chain. Trimming and compacting can change both
// *aMap and *aMapLength and move other entries, so positions found earlier must not be used
// afterwards.
void DictionaryPropMap::RemoveProperty(JSContext* aCx, DictionaryPropMap** aMap,
                                       uint32_t* aMapLength, PropMap* aHolder, uint32_t aIndex) {
  DictionaryPropMap* holder = aHolder->asDictionary();
  PropertyKey key = holder->getKey(aIndex);
  // The table finds its entry through the key: it goes first.
  if (PropMapTable* table = (*aMap)->table()) table->remove(key);
  holder->clearEntry(aIndex);
  (*aMap)->incHoleCount();
  if (holder == *aMap && aIndex == *aMapLength - 1) TrimTrailingHoles(aMap, aMapLength);
  MaybeCompact(aCx, aMap, aMapLength);
}

// Squeezes out holes once there are at least as many as live entries: 5 holes against 6 entries
// wait, 6 against 6 are compacted. The table supplies the live count and must follow each move; if
// it cannot be built, the holes simply stay.
void DictionaryPropMap::MaybeCompact(JSContext* aCx, DictionaryPropMap** aMap,
                                     uint32_t* aMapLength) {
  DictionaryPropMap* map = *aMap;
  if (map->mHoleCount == 0) return;
  if (!map->hasTable() && !map->createTable(aCx)) {
    aCx->ClearExceptionIfThrowing();
    return;
  }
  PropMapTable* table = map->table();
  if (map->mHoleCount < table->entryCount()) return;

  EngineVector<DictionaryPropMap*, 32> chain;
  for (DictionaryPropMap* m = map; m; m = m->dictionaryPrevious()) {
    if (!chain.Append(m)) {
      // Compaction is an optimisation: without room for the chain it waits.
      return;
    }
  }
  // chain[0] is the newest map, so writing starts at the highest index and works down. The write
  // position never overtakes the read position, so no entry is overwritten before it has moved.
  size_t writeMap = chain.Length() - 1;  // oldest
  uint32_t writeIndex = 0;
  for (size_t m = chain.Length(); m-- > 0;) {
    DictionaryPropMap* source = chain[m];
    uint32_t length = source == map ? *aMapLength : kCapacity;
    for (uint32_t i = 0; i < length; ++i) {
      if (!source->hasKey(i)) continue;
      DictionaryPropMap* dest = chain[writeMap];
      // Entries ahead of the first hole already stand in their final place.
      if (dest != source || writeIndex != i) {
        PropertyKey key = source->getKey(i);
        // The table finds the entry through its current position: it moves first.
        table->relocate(key, PropMapAndIndex(dest, writeIndex));
        PreBarrierKey(dest->mKeys[writeIndex]);
        dest->mKeys[writeIndex] = key;
        dest->mInfos[writeIndex] = source->mInfos[i];
        source->mKeys[i] = PropertyKey::Void();
        source->mInfos[i] = 0;
      }
      if (++writeIndex == kCapacity) {
        writeIndex = 0;
        if (writeMap > 0) --writeMap;
      }
    }
  }
  DictionaryPropMap* newMap;
  uint32_t newLength;
  // writeIndex is the next free entry. At 0, the map filled last is the one at writeMap + 1, and
  // it is full; if nothing was written, the oldest map remains with length 0. Two maps with
  // kCapacity live entries between them end as the oldest map alone, completely full.
  if (writeIndex > 0) {
    newMap = chain[writeMap];
    newLength = writeIndex;
  } else if (writeMap + 1 < chain.Length()) {
    newMap = chain[writeMap + 1];
    newLength = kCapacity;
  } else {
    newMap = chain[chain.Length() - 1];
    newLength = 0;
  }
  // Emptied tail of the new newest map.
  for (uint32_t i = newLength; i < kCapacity; ++i) {
    if (newMap->hasKey(i)) newMap->clearEntry(i);
  }
  // Maps newer than newMap drop out of the chain, so the table and the free list must move before
  // *aMap changes.
  if (newMap != map) {
    PropMap::MoveTable(map, newMap);
    map->moveFreeListAndHoles(newMap);
  }
  newMap->mHoleCount = 0;
  *aMap = newMap;
  *aMapLength = newLength;
}

// ---- Iteration ------------------------------------------------------------------------------

PropMapIter::PropMapIter(PropMap* aMap, uint32_t aLength) : mLastLength(aLength) {
  // Maps link only to older ones, while iteration runs in the order of adding, so they are
  // collected first and then reversed. A constructor has no result to report failure with.
  for (PropMap* map = aMap; map; map = map->previous()) {
    if (!mMaps.Append(map)) CrashOnUnhandlableOOM("SharedPropMapIter constructor");
  }
  // Oldest first.
  for (size_t i = 0, j = mMaps.Length(); i + 1 < j; ++i, --j) {
    // Swaps inward from both ends: with three maps, 0 and 2 change places and the loop stops at i
    // = 1, j = 2.
    PropMap* tmp = mMaps[i];
    mMaps[i] = mMaps[j - 1];
    mMaps[j - 1] = tmp;
  }
  if (!aMap) return;
  settle();
}

// Advances to the nearest live entry at or after the current position, or past the last map. It
// stays put on a live entry, so the constructor and next() can share it. Dictionary holes are
// stepped over, and only the newest map is cut to the given length.
void PropMapIter::settle() {
  while (mPos < mMaps.Length()) {
    uint32_t limit = mPos + 1 == mMaps.Length() ? mLastLength : PropMap::kCapacity;
    if (mIndex >= limit) {
      ++mPos;
      mIndex = 0;
      continue;
    }
    if (map()->hasKey(mIndex)) return;
    ++mIndex;
  }
}

void PropMapIter::next() {
  ++mIndex;
  settle();
}

}  // namespace js
