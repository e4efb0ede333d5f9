/*
 * Gives out one shape cell per description, so that callers can compare shapes by pointer. The
 * shared lookups follow one path: fetch the zone's tables, search by a lookup struct, pass a hit
 * through the read barrier, or allocate a cell, fill it and insert it. Shapes build on base
 * shapes, so a miss on an initial or proxy shape first goes through the base shape table. Beside
 * the tables, a shape can cache the shapes reached from it by adding a property. The tables do not
 * keep their entries alive: sweeping the zone drops the caches and removes the dead cells.
 * Dictionary shapes skip the tables and are updated in place.
 */
#include "js/src/vm/Shape.h"

#include <new>

#include "js/src/gc/Marking.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/StoreBuffer.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/Fuses.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/ObjectFuse.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// Mixes the upper half of an address into the lower, so that pointers differing only above bit 31
// still hash differently. For example, 0x00007f1234567890 gives 0x34567890 ^ 0x00007f12 =
// 0x34560782.
uint32_t FoldPointer(const void* aPointer) {
  uint64_t bits = uint64_t(uintptr_t(aPointer));
  return uint32_t(bits) ^ uint32_t(bits >> 32);
}

// A table hit may be a cell that nothing else references at that moment. It has to be exposed to
// the collector before it is returned, or a collection in progress could miss it while the caller
// starts using it.
void ReadBarrier(gc::Cell* aCell, JS::TraceKind aKind) {
  gc::ExposeGCThingToActiveJS(JS::GCCellPtr(aCell, aKind));
}

template <class T>
bool IsDead(T* aCell) {
  return gc::IsAboutToBeFinalized(aCell);
}

// Table entries met by a lookup while their zone is being swept are swept first.
template <class Table, class Lookup>
auto FindLiveForInsert(Table& aTable, const Lookup& aLookup) {
  auto p = aTable.FindForInsert(aLookup);
  // A matching entry may already be condemned while its zone sweeps, and returning it would revive
  // a dying cell. It is removed instead, and the second search gives an insert position that is
  // valid after the removal.
  if (p.Found() && (*p).key->zoneHeap()->isGCSweeping() && IsDead((*p).key)) {
    aTable.RemoveAt(p);
    p = aTable.FindForInsert(aLookup);
  }
  return p;
}

}  // namespace

HashNumber TaggedProto::hashCode() const {
  // The words for no prototype and a lazy one are constants and serve as their own hash.
  if (!isObject()) return HashNumber(mBits);
  uint64_t id;
  // An object is hashed by its unique id and not by its address, because a nursery prototype moves
  // when it is tenured and a table entry hashed by address could then no longer be found. A hash
  // function cannot return an error, so failing to make the id ends the process.
  if (!gc::EnsureCellUniqueId(reinterpret_cast<gc::Cell*>(mBits), &id)) {
    CrashOnUnhandlableOOM("failed to allocate uid");
  }
  return HashNumber(id);
}

// The table is indexed by the numeric value of the kind, so it must stay in step with the order of
// AllocKind. 0xFF marks a kind that has no slot count here, and the range check comes first so
// that the table is not read past its end.
uint32_t GetGCKindSlots(gc::AllocKind aKind) {
  static constexpr uint8_t kSlots[28] = {4,    7,  0,    0,  0,    2,  2,    2, 0xFF, 4,
                                         4,    4,  0xFF, 6,  6,    6,  0xFF, 8, 8,    8,
                                         0xFF, 12, 12,   12, 0xFF, 16, 16,   16};
  size_t kind = size_t(aKind);
  if (kind >= 28 || kSlots[kind] == 0xFF) HLV_CRASH("Bad object alloc kind");
  return kSlots[kind];
}

// ---- Hashers --------------------------------------------------------------------------------

HashNumber BaseShapeHasher::Hash(const Lookup& aLookup) {
  // Hash and Match have to cover the same fields: a field that was matched but not hashed would
  // only cost collisions, while one hashed but not matched would let equal entries sit in
  // different places.
  HashNumber hash = aLookup.proto.hashCode();
  hash = AddToHash(hash, FoldPointer(aLookup.clasp));
  return AddToHash(hash, FoldPointer(aLookup.realm));
}

bool BaseShapeHasher::Match(BaseShape* aBase, const Lookup& aLookup) {
  return aBase->clasp() == aLookup.clasp && aBase->realm() == aLookup.realm &&
         aBase->proto() == aLookup.proto;
}

HashNumber InitialShapeHasher::Hash(const Lookup& aLookup) {
  HashNumber hash = aLookup.proto.hashCode();
  hash = AddToHash(hash, FoldPointer(aLookup.clasp));
  hash = AddToHash(hash, FoldPointer(aLookup.realm));
  hash = AddToHash(hash, aLookup.objectFlags);
  return AddToHash(hash, aLookup.fixedSlots);
}

bool InitialShapeHasher::Match(Shape* aShape, const Lookup& aLookup) {
  return aShape->getObjectClass() == aLookup.clasp && aShape->realm() == aLookup.realm &&
         aShape->proto() == aLookup.proto && aShape->numFixedSlots() == aLookup.fixedSlots &&
         aShape->objectFlags() == aLookup.objectFlags;
}

// The base shape is hashed and matched by pointer alone. That is enough because base shapes are
// themselves unique, so one pointer already stands for class, realm and prototype.
HashNumber PropMapShapeHasher::Hash(const Lookup& aLookup) {
  HashNumber hash = AddToHash(0, FoldPointer(aLookup.base));
  hash = AddToHash(hash, FoldPointer(aLookup.map));
  hash = AddToHash(hash, aLookup.mapLength);
  hash = AddToHash(hash, aLookup.fixedSlots);
  return AddToHash(hash, aLookup.objectFlags);
}

bool PropMapShapeHasher::Match(Shape* aShape, const Lookup& aLookup) {
  return aShape->base() == aLookup.base && aShape->propMap() == aLookup.map &&
         aShape->propMapLength() == aLookup.mapLength &&
         aShape->numFixedSlots() == aLookup.fixedSlots &&
         aShape->objectFlags() == aLookup.objectFlags;
}

// ---- The zone's tables ----------------------------------------------------------------------

ShapeZone* GetShapeZone(JSContext* aCx) {
  JS::Zone* zone = aCx->Zone();
  if (!zone->shapeZone) {
    // The nothrow form turns a failed allocation into null, which is reported on the context;
    // callers must therefore check the result before touching a table.
    zone->shapeZone = new (std::nothrow) ShapeZone();
    if (!zone->shapeZone) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    // A zone the collector destroys takes its tables with it.
    zone->destroyShapeZone = [](ShapeZone* aShapes) { delete aShapes; };
  }
  return zone->shapeZone;
}

namespace {
template <class Table>
void SweepTable(Table& aTable) {
  for (auto it = typename Table::ModIterator(aTable); !it.Done(); it.Next()) {
    if (IsDead(it.Get().key)) it.RemoveCurrent();
  }
}
}  // namespace

ShapeZone::~ShapeZone() {
  delete objectFuses;
  delete runtimeFuseDependencies;
  // The state is an untyped pointer, so it can only be released through the hook set along with
  // it.
  if (forInState) destroyForInState(forInState);
}

void ShapeZone::sweep() {
  if (objectFuses) objectFuses->sweep();
  realmCaches.purge();
  if (forInState) purgeForInState(forInState);
  // Dead shared maps leave the children of their live parents first.
  for (auto it = decltype(propMapShapes)::ModIterator(propMapShapes); !it.Done(); it.Next()) {
    Shape* shape = it.Get().key;
    if (!IsDead(shape)) continue;
    // Walks from the dead shape's map towards its ancestors and stops at the first map that is
    // live or not shared. A map is unlinked only from a live parent, since a dead parent's child
    // list goes away with it. This relies on dead shapes still being in propMapShapes, so the loop
    // must run before that table is swept.
    for (PropMap* map = shape->propMap(); map; map = map->previous()) {
      if (!map->isShared() || !IsDead(map)) break;
      auto* shared = static_cast<SharedPropMap*>(map);
      PropMapAndIndex parent = shared->parent();
      if (parent && !IsDead(parent.map())) {
        static_cast<SharedPropMap*>(parent.map())->removeChild(shared);
      }
    }
  }
  // A live shape's cache may name shapes that die in this collection, so every cache goes.
  purgeShapeCaches();
  SweepTable(baseShapes);
  SweepTable(initialPropMaps);
  SweepTable(initialShapes);
  SweepTable(propMapShapes);
}

void ShapeZone::purgeShapeCaches() {
  // Clearing the words and emptying the list belong together. addToCache lists a shape only when
  // its cache word is zero, so a word left set would keep that shape off the list and out of later
  // purges.
  for (Shape* shape : shapesWithCache) shape->purgeCache();
  shapesWithCache.Clear();
}

// ---- Base shapes ----------------------------------------------------------------------------

BaseShape* BaseShape::FindOrCreate(JSContext* aCx, const JSClass* aClass, void* aRealm,
                                   TaggedProto aProto) {
  ShapeZone* shapes = GetShapeZone(aCx);
  if (!shapes) return nullptr;
  BaseShapeHasher::Lookup lookup{aClass, aRealm, aProto};
  auto p = FindLiveForInsert(shapes->baseShapes, lookup);
  if (p.Found()) {
    ReadBarrier(p->key, JS::TraceKind::BaseShape);
    return p->key;
  }
  // The position p survives the allocation only if no collection runs meanwhile. The collector's
  // number is noted here and compared afterwards; if it changed, the table may have been altered
  // and the position is searched again before inserting.
  uint64_t gcNumber = aCx->runtime()->gc->number;
  auto* base = reinterpret_cast<BaseShape*>(gc::AllocateTenuredCell(aCx, gc::AllocKind::BaseShape));
  if (!base) return nullptr;
  base->mClass = aClass;
  base->mRealm = aRealm;
  base->mProto = aProto.bits();
  // A prototype in the nursery: the next minor collection traces the base shape again.
  if (JSObject* proto = aProto.toObjectOrNull()) {
    gc::PostBarrierWholeCell(base, nullptr, reinterpret_cast<gc::Cell*>(proto));
  }
  if (aCx->runtime()->gc->number != gcNumber) p = shapes->baseShapes.FindForInsert(lookup);
  if (!shapes->baseShapes.InsertAt(p, base)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return base;
}

// ---- Shapes ---------------------------------------------------------------------------------

uint32_t Shape::slotSpan() const {
  // The span is one past the last property's slot, but at least the reserved count. With 2
  // reserved slots and a last slot of 5 it is 6; with 8 reserved slots and the same last slot it
  // is 8.
  uint32_t reserved = getObjectClass()->reservedSlots();
  if (isShared()) {
    uint32_t cached = (mImmutableFlags >> kSlotSpanShift) & kSlotSpanMask;
    // A stored value of 1023 means "1023 or more", because the creating code clamps to the mask.
    // Only smaller values are exact, so a full field falls through to the map.
    if (cached < kSlotSpanMask) return cached;
  }
  if (!mPropMap || !propMapLength()) return reserved;
  PropertyInfo last = lastInfo();
  if (!last.hasSlot()) return reserved;
  return last.slot() + 1 > reserved ? last.slot() + 1 : reserved;
}

namespace {
Shape* NewShapeCell(JSContext* aCx) {
  return reinterpret_cast<Shape*>(gc::AllocateTenuredCell(aCx, gc::AllocKind::Shape));
}
uint32_t SharedKindBits() { return uint32_t(Shape::Kind::Shared) << Shape::kKindShift; }
}  // namespace

Shape* Shape::FindOrCreateInitial(JSContext* aCx, const JSClass* aClass, void* aRealm,
                                  TaggedProto aProto, uint32_t aFixedSlots, uint32_t aObjectFlags) {
  // The fixed-slot field has five bits. A count above 31 would spill into the slot-span bits
  // beside it and corrupt both values.
  HLV_RELEASE_ASSERT(aFixedSlots <= kMaxFixedSlots);
  ShapeZone* shapes = GetShapeZone(aCx);
  if (!shapes) return nullptr;
  InitialShapeHasher::Lookup lookup{aClass, aRealm, aProto, aFixedSlots, aObjectFlags};
  auto p = FindLiveForInsert(shapes->initialShapes, lookup);
  if (p.Found()) {
    ReadBarrier(p->key, JS::TraceKind::Shape);
    return p->key;
  }
  // Either allocation may collect, which resizes the table under p and would sweep an unrooted
  // base shape.
  uint64_t gcNumber = aCx->runtime()->gc->number;
  Rooted<BaseShape*> base(aCx->runtime(), RootKind::BaseShape,
                          BaseShape::FindOrCreate(aCx, aClass, aRealm, aProto));
  if (!base.get()) return nullptr;
  Shape* shape = NewShapeCell(aCx);
  if (!shape) return nullptr;
  // With no properties the span is just the reserved count. That count comes from an eight-bit
  // field, at most 255, so it fits the ten-bit span field without clamping.
  uint32_t span = aClass->reservedSlots();
  // For 4 fixed slots and 2 reserved ones the word is 0x10 (shared) | 0x100 (4 << 6) | 0x1000 (2
  // << 11) = 0x1110, with the map length left at zero.
  shape->init(base.get(), SharedKindBits() | (aFixedSlots << kFixedSlotsShift) | (span << kSlotSpanShift),
              aObjectFlags, nullptr);
  if (aCx->runtime()->gc->number != gcNumber) p = shapes->initialShapes.FindForInsert(lookup);
  if (!shapes->initialShapes.InsertAt(p, shape)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return shape;
}

Shape* Shape::FindOrCreateProxy(JSContext* aCx, const JSClass* aClass, void* aRealm,
                                TaggedProto aProto) {
  ShapeZone* shapes = GetShapeZone(aCx);
  if (!shapes) return nullptr;
  // Proxy shapes share the table with the initial native shapes, and Match does not compare the
  // kind. The class alone keeps them apart, so one class must not be used with both functions.
  InitialShapeHasher::Lookup lookup{aClass, aRealm, aProto, 0, 0};
  auto p = FindLiveForInsert(shapes->initialShapes, lookup);
  if (p.Found()) {
    ReadBarrier(p->key, JS::TraceKind::Shape);
    return p->key;
  }
  uint64_t gcNumber = aCx->runtime()->gc->number;
  Rooted<BaseShape*> base(aCx->runtime(), RootKind::BaseShape,
                          BaseShape::FindOrCreate(aCx, aClass, aRealm, aProto));
  if (!base.get()) return nullptr;
  Shape* shape = NewShapeCell(aCx);
  if (!shape) return nullptr;
  // The proxy kind is zero, so the kind bit that isNative tests stays clear.
  shape->init(base.get(), uint32_t(Kind::Proxy) << kKindShift, 0, nullptr);
  if (aCx->runtime()->gc->number != gcNumber) p = shapes->initialShapes.FindForInsert(lookup);
  if (!shapes->initialShapes.InsertAt(p, shape)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return shape;
}

Shape* Shape::FindOrCreateInitialForAllocKind(JSContext* aCx, const JSClass* aClass, void* aRealm,
                                              TaggedProto aProto, gc::AllocKind aKind,
                                              uint32_t aObjectFlags) {
  return FindOrCreateInitial(aCx, aClass, aRealm, aProto, GetGCKindSlots(aKind), aObjectFlags);
}

Shape* Shape::FindOrCreateWithPropMap(JSContext* aCx, BaseShape* aBase, uint32_t aFixedSlots,
                                      PropMap* aMap, uint32_t aMapLength, uint32_t aObjectFlags,
                                      bool* aCreated) {
  ShapeZone* shapes = GetShapeZone(aCx);
  if (!shapes) return nullptr;
  // The map length must be at least 1, since the entry at length - 1 is read below, and it must
  // fit the four-bit length field. A description without properties belongs in the initial table.
  PropMapShapeHasher::Lookup lookup{aBase, aMap, aMapLength, aFixedSlots, aObjectFlags};
  auto p = FindLiveForInsert(shapes->propMapShapes, lookup);
  if (p.Found()) {
    // The flag is written only when a shape is returned; after a failure it keeps whatever the
    // caller put there.
    if (aCreated) *aCreated = false;
    ReadBarrier(p->key, JS::TraceKind::Shape);
    return p->key;
  }
  uint64_t gcNumber = aCx->runtime()->gc->number;
  // The caller may hold the base shape and the map only here; the allocation may collect.
  Rooted<BaseShape*> base(aCx->runtime(), RootKind::BaseShape, aBase);
  Rooted<PropMap*> map(aCx->runtime(), RootKind::PropMap, aMap);
  Shape* shape = NewShapeCell(aCx);
  if (!shape) return nullptr;
  uint32_t span = aBase->clasp()->reservedSlots();
  PropertyInfo last = aMap->getPropertyInfo(aMapLength - 1);
  // With 1 reserved slot and a last slot of 6 the span becomes 7. A last slot of 1500 gives 1501,
  // which is clamped to 1023 and makes slotSpan work it out from the map.
  if (last.hasSlot() && last.slot() + 1 > span) span = last.slot() + 1;
  if (span > kSlotSpanMask) span = kSlotSpanMask;
  shape->init(
      aBase,
      aMapLength | SharedKindBits() | (aFixedSlots << kFixedSlotsShift) | (span << kSlotSpanShift),
      aObjectFlags, aMap);
  if (aCx->runtime()->gc->number != gcNumber) p = shapes->propMapShapes.FindForInsert(lookup);
  if (!shapes->propMapShapes.InsertAt(p, shape)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  if (aCreated) *aCreated = true;
  return shape;
}

Shape* Shape::FindOrCreateInitialOrWithPropMap(JSContext* aCx, const JSClass* aClass, void* aRealm,
                                               TaggedProto aProto, uint32_t aFixedSlots,
                                               PropMap* aMap, uint32_t aMapLength,
                                               uint32_t aObjectFlags) {
  // Without a map there are no properties, so the length is ignored and the request goes to the
  // initial table.
  if (!aMap) return FindOrCreateInitial(aCx, aClass, aRealm, aProto, aFixedSlots, aObjectFlags);
  BaseShape* base = BaseShape::FindOrCreate(aCx, aClass, aRealm, aProto);
  if (!base) return nullptr;
  return FindOrCreateWithPropMap(aCx, base, aFixedSlots, aMap, aMapLength, aObjectFlags);
}

Shape* Shape::NewDictionary(JSContext* aCx, BaseShape* aBase, uint32_t aObjectFlags,
                            DictionaryPropMap* aMap, uint32_t aMapLength, uint32_t aFixedSlots) {
  Rooted<BaseShape*> base(aCx->runtime(), RootKind::BaseShape, aBase);
  Rooted<PropMap*> map(aCx->runtime(), RootKind::PropMap, aMap);
  Shape* shape = NewShapeCell(aCx);
  if (!shape) return nullptr;
  // The span field stays zero. A dictionary's map and length change in place, so slotSpan ignores
  // the field for this kind and works from the map.
  shape->init(
      aBase,
      aMapLength | (uint32_t(Kind::Dictionary) << kKindShift) | (aFixedSlots << kFixedSlotsShift),
      aObjectFlags, aMap);
  return shape;
}

void Shape::updateDictionary(uint32_t aObjectFlags, DictionaryPropMap* aMap, uint32_t aMapLength) {
  HLV_RELEASE_ASSERT(isDictionary());
  // During incremental marking the old map must be reported before its pointer is overwritten, or
  // the collector could miss a map that was reachable when marking began.
  if (mPropMap != aMap && zoneHeap()->needsIncrementalBarrier() && mPropMap) {
    gc::PreWriteBarrierCell(mPropMap);
  }
  mObjectFlags = aObjectFlags;
  mPropMap = aMap;
  // Only the length bits are replaced; kind and fixed slots stay. A word of 0x135 (length 5)
  // updated to length 6 becomes 0x136. The new length is not masked, so it must fit four bits.
  mImmutableFlags = (mImmutableFlags & ~kMapLengthMask) | aMapLength;
}

Shape* Shape::lookupAddCache(PropertyKey aKey, uint8_t aFlags) const {
  uintptr_t tag = mCache & 3;
  // An empty cache word also carries tag 0, the single-shape tag, so it has to be ruled out before
  // the word is used as a pointer.
  if (!mCache) return nullptr;
  if (tag == kCacheSingleShape) {
    auto* target = reinterpret_cast<Shape*>(mCache);
    // A transition is identified by its target's last property, so no separate key has to be
    // stored. The same key with other flags is a different transition.
    if (target->lastKey() == aKey && target->lastInfo().flags() == aFlags) return target;
    return nullptr;
  }
  if (tag == kCacheShapeSet) {
    auto* set = reinterpret_cast<AddPropertyShapeSet*>(mCache & ~uintptr_t(3));
    auto p = set->Find(AddPropertyShapeHasher::Lookup{aKey, aFlags});
    return p.Found() ? p->key : nullptr;
  }
  return nullptr;
}

bool Shape::addToCache(JSContext* aCx, Shape* aTarget) {
  uintptr_t tag = mCache & 3;
  // An initial-shape or iterator word holds no transition and is simply replaced by the new
  // target.
  if (!mCache || tag == kCacheInitialShape || tag == kCacheIterator) {
    ShapeZone* shapes = GetShapeZone(aCx);
    if (!shapes) return false;
    // A non-zero word means the shape was listed when its cache was first set, so only an empty
    // one is appended. Doing this before the word is written leaves the cache unchanged when the
    // append fails.
    if (!mCache && !shapes->shapesWithCache.Append(this)) {
      aCx->ReportOutOfMemory();
      return false;
    }
    mCache = uintptr_t(aTarget);
    return true;
  }
  AddPropertyShapeHasher::Lookup lookup{aTarget->lastKey(), aTarget->lastInfo().flags()};
  // The second transition turns the single pointer into a set. The set is filled completely before
  // the cache word changes, so a failure halfway still leaves the single entry in use.
  if (tag == kCacheSingleShape) {
    void* memory = js_malloc(sizeof(AddPropertyShapeSet));
    if (!memory) {
      aCx->ReportOutOfMemory();
      return false;
    }
    auto* set = new (memory) AddPropertyShapeSet(SystemAllocPolicy(), 3);
    auto* single = reinterpret_cast<Shape*>(mCache);
    AddPropertyShapeHasher::Lookup singleLookup{single->lastKey(), single->lastInfo().flags()};
    auto p1 = set->FindForInsert(singleLookup);
    bool ok = set->InsertAt(p1, single);
    if (ok) {
      auto p2 = set->FindForInsert(lookup);
      // If the new target has the same key and flags as the cached one, the older shape stays and
      // the set holds one entry.
      ok = p2.Found() || set->InsertAt(p2, aTarget);
    }
    if (!ok) {
      // The set was built with placement new in js_malloc memory, so its destructor has to be
      // called by hand before the memory is freed.
      set->~AddPropertyShapeSet();
      js_free(set);
      aCx->ReportOutOfMemory();
      return false;
    }
    // The charge must equal what purgeCache subtracts, or the zone's malloc count drifts with each
    // set made and purged.
    zoneHeap()->mallocHeapSize.fetch_add(ShapeZone::kAddPropertySetBytes,
                                         std::memory_order_relaxed);
    mCache = uintptr_t(set) | kCacheShapeSet;
    return true;
  }
  auto* set = reinterpret_cast<AddPropertyShapeSet*>(mCache & ~uintptr_t(3));
  auto p = set->FindForInsert(lookup);
  if (!p.Found() && !set->InsertAt(p, aTarget)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return true;
}

void Shape::purgeCache() {
  // The set is the only storage the cache owns; words with other tags are just dropped. Zeroing
  // the word afterwards means a second call finds nothing to free.
  if ((mCache & 3) == kCacheShapeSet && mCache) {
    auto* set = reinterpret_cast<AddPropertyShapeSet*>(mCache & ~uintptr_t(3));
    set->~AddPropertyShapeSet();
    js_free(set);
    zoneHeap()->mallocHeapSize.fetch_sub(ShapeZone::kAddPropertySetBytes,
                                         std::memory_order_relaxed);
  }
  mCache = 0;
}

}  // namespace js
