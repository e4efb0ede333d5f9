/*
 * Keeps the storage of native objects in step with their shapes. Named properties live in fixed
 * slots inside the cell and then in a separate slot buffer, while indexed values live in an
 * element buffer whose header sits just before the values and can move forward when the front is
 * cut off. Adding, changing or removing a property derives a new shape from a shared property map,
 * or edits the object's own map once it is in dictionary mode, and the storage is made large
 * enough before the new shape is set. Buffers come from the nursery or from malloc, so growing,
 * promoting and finalizing first ask which. The hooks at the end give the collector its view of
 * slots, elements and finalizers.
 */
#include "js/src/vm/NativeObject.h"

#include <string.h>

#include <new>

#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Nursery.h"
#include "js/src/gc/ObjectModelHooks.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectFuse.h"
#include "js/src/vm/ObjectSizes.h"
#include "js/src/vm/TenuredObjectsScope.h"
#include "js/src/vm/WeakMap.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

// Objects without elements point behind one of these two headers, so lengths and capacity read as
// 0 without a null test. They are shared between objects: code that writes a header field must
// first test for them or know that it holds a real buffer.
ObjectElements gEmptyElementsHeader = {0, 0, 0, 0};
ObjectElements gEmptyElementsHeaderShared = {ObjectElements::kSecondEmpty, 0, 0, 0};

namespace {
// Objects without dynamic slots point behind this header.
struct alignas(16) EmptySlots {
  // Capacity and dictionary span are 0 and the id field holds the shared marker, so code that
  // looks for a unique id must test isShared first.
  ObjectSlots header = {0, 0, ObjectSlots::kSharedHeaderId};
};
EmptySlots gEmptySlots;

JS::Value* EmptySlotsPointer() { return gEmptySlots.header.slots(); }

// Object flags that only describe the properties of a shape.
constexpr uint32_t kPropertyDerivedFlags =
    kObjectFlagIndexed | kObjectFlagHasInterestingSymbol | kObjectFlagHasEnumerable |
    kObjectFlagHasNonWritableOrAccessor | kObjectFlagHasNonConfigurableFixed;

// The smallest power of two not below aValue: 5 gives 32 - clz(4) = 3 and so 8, while 8 gives 32 -
// clz(7) = 3 and stays 8. 0 and 1 are answered first because __builtin_clz(0) is undefined. Values
// above 2^31 would shift by 32, so callers must stay below that.
uint32_t RoundUpPow2(uint32_t aValue) {
  if (aValue <= 1) return 1;
  return uint32_t(1) << (32 - __builtin_clz(aValue - 1));
}

// Keeps the zone's count of malloced bytes. A negative aBytes is subtracted, which lets callers
// pass the difference between new and old size. Relaxed order is enough for a plain counter that
// guards no other data.
void ChargeMalloc(gc::Cell* aCell, ssize_t aBytes) {
  gc::ZoneHeap* zone = aCell->zoneHeap();
  if (aBytes >= 0) {
    zone->mallocHeapSize.fetch_add(size_t(aBytes), std::memory_order_relaxed);
  } else {
    zone->mallocHeapSize.fetch_sub(size_t(-aBytes), std::memory_order_relaxed);
  }
}

// A nursery object's first malloced buffer puts it on the nursery's list, so that the buffer is
// freed with the object when it dies young. On failure aBuffer is freed and the OOM reported.
bool NoteObjectBuffer(JSContext* aCx, NativeObject* aObject, void* aBuffer) {
  // A tenured owner needs no listing: its buffers are freed when it is finalized.
  if (!gc::IsInsideNursery(aObject)) return true;
  if (aCx->runtime()->gc->nursery->registerObjectWithBuffers(aObject)) return true;
  js_free(aBuffer);
  aCx->ReportOutOfMemory();
  return false;
}

// A young object's small slot and element buffers are bump-allocated in the nursery, and moved
// out when it is promoted; every other buffer is malloced (and a young owner is listed so that it
// is freed when the owner dies young). *aMalloced tells which; null after reporting.
void* NewObjectBuffer(JSContext* aCx, NativeObject* aObject, size_t aBytes, bool* aMalloced) {
  if (gc::IsInsideNursery(aObject) && aBytes <= gc::kMaxNurseryBufferBytes) {
    // The size is rounded up to a multiple of 8, so 20 bytes take 24. Null here is no error: the
    // request falls through to malloc.
    if (void* buffer = aCx->runtime()->gc->nursery->allocate((aBytes + 7) & ~size_t(7))) {
      *aMalloced = false;
      return buffer;
    }
  }
  void* buffer = js_malloc(aBytes);
  if (!buffer) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  // NoteObjectBuffer has already freed the buffer and reported the failure, so nothing is left to
  // clean up here.
  if (!NoteObjectBuffer(aCx, aObject, buffer)) return nullptr;
  *aMalloced = true;
  return buffer;
}

// Plain objects and arrays have no finalizer and no class hooks, so they may be nursery cells,
// while the engine's nursery setting is on.
gc::Cell* AllocateObjectCell(JSContext* aCx, const JSClass* aClass, gc::AllocKind aKind,
                             NewObjectHeap aHeap) {
  // If one of these conditions fails the cell is tenured: another heap was asked for, the nursery
  // is off, the class is neither plain object nor array, or an AutoTenureObjects scope is open.
  if (aHeap == NewObjectHeap::Default && aCx->runtime()->gc->nurseryEnabled &&
      (aClass == &PlainObjectClass || IsArrayClass(aClass)) && !AutoTenureObjects::Active()) {
    return gc::AllocateNurseryOrTenuredCell(aCx, &aCx->Zone()->gcHeap->unknownObjectSite,
                                            gc::ThingSize(aKind), JS::TraceKind::Object, aKind);
  }
  return gc::AllocateTenuredCell(aCx, aKind);
}

// Runs the write barrier as if aValue were being overwritten with undefined, for values that are
// dropped without a store, such as elements cut off by a shorter length. The field handed over is
// a local copy, so the real slot keeps its value.
void PreBarrierValue(const JS::Value& aValue) {
  JS::Value next = JS::UndefinedValue();
  JS::Value copy = aValue;
  gc::WriteBarrierValueField(&copy, &aValue, &next);
}
}  // namespace

// Decided by address and not by the id field, so one comparison tells whether the header may be
// written.
bool ObjectSlots::isShared() const { return this == &gEmptySlots.header; }

namespace {
// A depth rather than a flag, so that scopes nest: leaving an inner AutoTenureObjects keeps the
// outer one in force. It is per thread, so a scope has no effect on allocations of other threads.
thread_local uint32_t tTenureObjectsDepth = 0;
}  // namespace

AutoTenureObjects::AutoTenureObjects() { ++tTenureObjectsDepth; }
AutoTenureObjects::~AutoTenureObjects() { --tTenureObjectsDepth; }
bool AutoTenureObjects::Active() { return tTenureObjectsDepth != 0; }

// Bits 25 to 31 of the flags hold the standard-class key: 1 Object, 4 Array.
const JSClass PlainObjectClass = {"Object", 1u << 25, nullptr};
const JSClass ArrayObjectClass = {"Array", 4u << 25, nullptr};

}  // namespace js

void JSObject::setShape(js::Shape* aShape) {
  // While incremental marking runs, the old shape must be shown to the marker before the edge to
  // it is lost. A first shape and an unchanged one lose no edge and skip the barrier.
  if (mShape && mShape != aShape && zoneHeap()->needsIncrementalBarrier()) {
    js::gc::PreWriteBarrierCell(mShape);
  }
  mShape = aShape;
}

namespace js {

// ---- Allocation -----------------------------------------------------------------------------

gc::AllocKind NativeObject::AllocKindForSlots(uint32_t aSlots) {
  // Rounds up to the next kind on offer: 5 slots give Object6 and 9 give Object12. Everything
  // above 12 gives Object16, so a count above 16 does not fit the cell and the rest belongs in
  // dynamic slots.
  if (aSlots == 0) return gc::AllocKind::Object0;
  if (aSlots <= 2) return gc::AllocKind::Object2;
  if (aSlots <= 4) return gc::AllocKind::Object4;
  if (aSlots <= 6) return gc::AllocKind::Object6;
  if (aSlots <= 8) return gc::AllocKind::Object8;
  if (aSlots <= 12) return gc::AllocKind::Object12;
  return gc::AllocKind::Object16;
}

// Makes an object with the initial shape for its class, prototype and cell kind. Slots come back
// undefined and elements empty. The result is null with the failure reported, and a caller must
// root the object before it allocates again.
NativeObject* NativeObject::Create(JSContext* aCx, const JSClass* aClass, JSObject* aProto,
                                   gc::AllocKind aKind, NewObjectHeap aHeap) {
  // An object becoming a prototype for the first time gets a unique id and the flag. The flag is
  // part of the shape, so this moves aProto to another shape; later calls see the flag and skip
  // the work.
  if (aProto && !aProto->hasFlag(kObjectFlagUsedAsPrototype) && aProto->isNative()) {
    uint64_t id;
    if (!gc::EnsureCellUniqueId(aProto, &id)) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    if (!aProto->asNative()->addObjectFlags(aCx, kObjectFlagUsedAsPrototype)) return nullptr;
  }
  Shape* shape =
      Shape::FindOrCreateInitialForAllocKind(aCx, aClass, aCx->Realm(), TaggedProto(aProto), aKind);
  if (!shape) return nullptr;
  // Only the weak shape table holds a shape found there: the allocation may run a collection.
  Rooted<Shape*> rooted(aCx->runtime(), RootKind::Shape, shape);
  auto* object = reinterpret_cast<NativeObject*>(AllocateObjectCell(aCx, aClass, aKind, aHeap));
  if (!object) return nullptr;
  shape = rooted.get();
  // Must come before growSlots, which reads the current slot header to decide how to allocate and
  // would otherwise follow leftover bits of the cell.
  object->initShapeAndStorage(shape);
  uint32_t fixed = shape->numFixedSlots();
  uint32_t reserved = aClass->reservedSlots();
  // Reserved slots beyond the fixed ones need a buffer from the start. With 16 fixed and 20
  // reserved slots the count is 6: four are needed, 4 + 2 rounds up to 8, and 8 - 2 is 6.
  if (reserved > fixed) {
    uint32_t count = DynamicSlotsCount(fixed, reserved, aClass);
    if (!object->growSlots(aCx, 0, count)) return nullptr;
  }
  return object;
}

// Makes an object that already has the properties of aShape, with their slots undefined until the
// caller stores the values. The cell kind follows from the shape's fixed slot count, so both agree
// on where dynamic slots begin.
NativeObject* NewObjectWithShape(JSContext* aCx, Shape* aShape) {
  // A dictionary shape belongs to a single object, whose property map is edited in place, so a
  // second object must not take it over.
  HLV_RELEASE_ASSERT(aShape->isShared());
  gc::AllocKind kind = NativeObject::AllocKindForSlots(aShape->numFixedSlots());
  Rooted<Shape*> rooted(aCx->runtime(), RootKind::Shape, aShape);
  auto* object = reinterpret_cast<NativeObject*>(
      AllocateObjectCell(aCx, aShape->getObjectClass(), kind, NewObjectHeap::Default));
  if (!object) return nullptr;
  aShape = rooted.get();
  object->initShapeAndStorage(aShape);
  uint32_t span = aShape->slotSpan();
  // The shape already describes slots up to the span, and tracing reads that far, so the buffer
  // must exist before the object is handed out.
  if (span > aShape->numFixedSlots()) {
    uint32_t count =
        NativeObject::DynamicSlotsCount(aShape->numFixedSlots(), span, aShape->getObjectClass());
    if (!object->growSlots(aCx, 0, count)) return nullptr;
  }
  return object;
}

GetterSetter* NewGetterSetter(JSContext* aCx, JSObject* aHolder, JSObject* aGetter,
                              JSObject* aSetter) {
  // Pairs are tenured: the nursery promotes them, but nothing allocates them there yet.
  (void)aHolder;
  auto* pair =
      reinterpret_cast<GetterSetter*>(gc::AllocateTenuredCell(aCx, gc::AllocKind::GetterSetter));
  if (!pair) return nullptr;
  pair->getter = aGetter;
  pair->setter = aSetter;
  return pair;
}

// ---- Slots ----------------------------------------------------------------------------------

void NativeObject::initShapeAndStorage(Shape* aShape) {
  // Stored directly and not through setShape, since a fresh cell holds no earlier shape for the
  // barrier to look at. Both storage pointers start at the shared empty headers, and the fixed
  // slots are set to undefined because the tracer may read them.
  mShape = aShape;
  mSlots = EmptySlotsPointer();
  mElements = gEmptyElementsHeader.elements();
  for (uint32_t i = 0; i < aShape->numFixedSlots(); ++i) fixedSlots()[i] = JS::UndefinedValue();
}

// The number of slots in use, fixed and dynamic together. In dictionary mode slots come and go
// without the shape recording a span, so the count lives in the slot header; otherwise the shape
// knows it.
uint32_t NativeObject::slotSpan() const {
  if (inDictionaryMode()) return slotsHeader()->dictionarySlotSpan;
  return mShape->slotSpan();
}

// Overwrites a live slot. The first call handles the value being lost for incremental marking, the
// second records a possible edge from a tenured object into the nursery. For a slot with no live
// value, initSlot is the counterpart.
void NativeObject::setSlot(uint32_t aSlot, const JS::Value& aValue) {
  gc::SetValueField(slotAddress(aSlot), aValue);
  PostWriteBarrierSlot(this, aSlot, aValue);
}

// The dynamic capacity for aSpan slots, chosen so that capacity plus 2 is a power of two: 7 slots
// beyond the fixed ones give 16 - 2 = 14. Classes other than arrays get at least 6, so a single
// extra slot gives 6 where an array gets 2. Growth and shrinking both use this function, so they
// agree on the steps.
uint32_t NativeObject::DynamicSlotsCount(uint32_t aFixed, uint32_t aSpan, const JSClass* aClass) {
  if (aSpan <= aFixed) return 0;
  uint32_t n = aSpan - aFixed;
  uint32_t count = RoundUpPow2(n + 2) - 2;
  if (!IsArrayClass(aClass) && count < 6) count = 6;
  return count;
}

// Replaces the slot buffer by one of aNewCapacity. A shared or nursery buffer cannot be
// reallocated, so a new one is taken and filled; a malloced one goes through realloc. On failure
// the error is reported and the object still has its old, intact buffer.
bool NativeObject::growSlots(JSContext* aCx, uint32_t aOldCapacity, uint32_t aNewCapacity) {
  ObjectSlots* old = slotsHeader();
  size_t bytes = sizeof(ObjectSlots) + size_t(aNewCapacity) * sizeof(JS::Value);
  ObjectSlots* header;
  // Malloced slots are charged to the zone; nursery memory is not.
  ssize_t charge = ssize_t(aNewCapacity - aOldCapacity) * ssize_t(sizeof(JS::Value));
  if (old->isShared() || gc::IsBufferInsideNursery(this, old)) {
    bool malloced;
    header = static_cast<ObjectSlots*>(NewObjectBuffer(aCx, this, bytes, &malloced));
    if (!header) return false;
    if (old->isShared()) {
      // The marker in the shared header must not be copied: an own header starts with id 0, which
      // means that none has been stored yet.
      header->dictionarySlotSpan = old->dictionarySlotSpan;
      header->uniqueIdOrShared = 0;
    } else {
      // The smaller of both capacities, so the copy stays within both buffers. The header goes
      // along, which carries the dictionary span and unique id over.
      uint32_t kept = old->capacity < aNewCapacity ? old->capacity : aNewCapacity;
      memcpy(static_cast<void*>(header), old,
             sizeof(ObjectSlots) + size_t(kept) * sizeof(JS::Value));
    }
    // The earlier storage was shared or nursery memory and was not charged, so a malloced buffer
    // is charged in full and not by the difference.
    charge = malloced ? ssize_t(aNewCapacity) * ssize_t(sizeof(JS::Value)) : 0;
  } else {
    header = static_cast<ObjectSlots*>(js_realloc(old, bytes));
    if (!header) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  header->capacity = aNewCapacity;
  // The new slots must hold proper values now, because allocDictionarySlot later raises the span
  // over them without writing them.
  for (uint32_t i = aOldCapacity; i < aNewCapacity; ++i) header->slots()[i] = JS::UndefinedValue();
  ChargeMalloc(this, charge);
  mSlots = header->slots();
  return true;
}

// Gives back slot memory above aNewCapacity. The caller must no longer need the slots cut off;
// their values pass the barrier here. It cannot fail: when there is nothing to give back, or the
// block cannot be made smaller, the object stays usable.
void NativeObject::shrinkSlots(JSContext* aCx, uint32_t aOldCapacity, uint32_t aNewCapacity) {
  (void)aCx;
  ObjectSlots* old = slotsHeader();
  if (old->isShared() || aNewCapacity >= aOldCapacity) return;
  for (uint32_t i = aNewCapacity; i < aOldCapacity; ++i) PreBarrierValue(old->slots()[i]);
  if (gc::IsBufferInsideNursery(this, old)) {
    // Nursery memory is given back by the next minor collection.
    old->capacity = aNewCapacity;
    return;
  }
  // The header stays even at capacity 0: it holds the unique id and the dictionary span.
  size_t bytes = sizeof(ObjectSlots) + size_t(aNewCapacity) * sizeof(JS::Value);
  auto* header = static_cast<ObjectSlots*>(js_realloc(old, bytes));
  if (!header) header = old;  // keeping the larger block is harmless
  header->capacity = aNewCapacity;
  ChargeMalloc(this, -ssize_t(aOldCapacity - aNewCapacity) * ssize_t(sizeof(JS::Value)));
  mSlots = header->slots();
}

// Makes room for aSpan slots without changing the span itself. With 4 fixed slots and a span of 5
// the capacity becomes 6 for a plain object, so the next five properties need no new buffer.
bool NativeObject::ensureSlotsForSpan(JSContext* aCx, uint32_t aSpan) {
  uint32_t needed = DynamicSlotsCount(numFixedSlots(), aSpan, getClass());
  uint32_t capacity = numDynamicSlots();
  if (needed <= capacity) return true;
  return growSlots(aCx, capacity, needed);
}

// Gives the object's lasting id, asking the zone's table at the first call and the copy in the
// slot header afterwards. False means that the failure was reported.
bool NativeObject::ensureUniqueId(JSContext* aCx, uint64_t* aId) {
  ObjectSlots* header = slotsHeader();
  if (!header->isShared() && header->uniqueIdOrShared) {
    *aId = header->uniqueIdOrShared;
    return true;
  }
  // The zone's table stays the one source of ids (tables keyed by cells match through it); the
  // header keeps a copy with the object.
  uint64_t id;
  if (!gc::EnsureCellUniqueId(this, &id)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  // The shared header cannot take an id, so the object gets a header of its own with capacity 0.
  // Later growth sees a header that is not shared and carries the id along.
  if (header->isShared()) {
    bool malloced;
    auto* fresh =
        static_cast<ObjectSlots*>(NewObjectBuffer(aCx, this, sizeof(ObjectSlots), &malloced));
    if (!fresh) return false;
    fresh->capacity = 0;
    fresh->dictionarySlotSpan = header->dictionarySlotSpan;
    mSlots = fresh->slots();
    header = fresh;
  }
  header->uniqueIdOrShared = id;
  *aId = id;
  return true;
}

// Hands out a slot in dictionary mode, preferring freed ones. These form a list: the map holds the
// first slot number and each freed slot holds the next as an int32, with kNoSlot at the end. The
// slot comes back undefined. If nothing is free the span grows by one.
bool NativeObject::allocDictionarySlot(JSContext* aCx, uint32_t* aSlot) {
  DictionaryPropMap* map = mShape->propMap()->asDictionary();
  uint32_t head = map->freeList();
  if (head != PropertyInfo::kNoSlot) {
    *aSlot = head;
    // The link to the next free slot has to be read before the slot is reset to undefined on the
    // following line.
    map->setFreeList(uint32_t(getSlot(head).ToInt32()));
    setSlot(head, JS::UndefinedValue());
    return true;
  }
  uint32_t span = slotsHeader()->dictionarySlotSpan;
  if (span >= PropertyInfo::kMaxSlot) {
    aCx->ReportAllocationOverflow();
    return false;
  }
  // Capacity comes before the span: the tracer reads up to the span, so it must not pass the end
  // of the buffer, and a failed allocation leaves the span as it was.
  if (!ensureSlotsForSpan(aCx, span + 1)) return false;
  slotsHeader()->dictionarySlotSpan = span + 1;
  *aSlot = span;
  return true;
}

// Gives a dictionary slot back. With a span of 6, freeing slot 5 lowers the span to 5, while
// freeing slot 2 stores the old list head in slot 2 and makes 2 the new head. Slots on the list
// stay below the span, so the tracer still reads them, as harmless integers. The old value is gone
// afterwards, so callers that need it must read it first.
void NativeObject::freeDictionarySlot(uint32_t aSlot) {
  DictionaryPropMap* map = mShape->propMap()->asDictionary();
  if (aSlot + 1 == slotsHeader()->dictionarySlotSpan) {
    // The last slot simply shrinks the span.
    setSlot(aSlot, JS::UndefinedValue());
    slotsHeader()->dictionarySlotSpan = aSlot;
    return;
  }
  setSlot(aSlot, JS::Int32Value(int32_t(map->freeList())));
  map->setFreeList(aSlot);
}

// ---- Elements -------------------------------------------------------------------------------

namespace {
// Slots (header included) for r elements.
bool ComputeElementsAllocationSlots(JSContext* aCx, uint32_t aRequired, uint32_t aLengthHint,
                                    uint32_t* aSlots) {
  // Requests near the 28-bit limit are refused before sizes are computed from them. This limit
  // also bounds what reserveDenseElements lets through.
  if (aRequired >= 0xFFFFFFE) {
    aCx->ReportOutOfMemory();
    return false;
  }
  uint32_t n;
  if (aRequired < 0xFFFFE) {
    // Header and elements together fill a power of two: 7 elements need 9 slots and get 16, which
    // leaves a capacity of 14.
    n = RoundUpPow2(aRequired + ObjectElements::kHeaderSlots);
    // When doubling would pass about two thirds of the array's known length, the buffer is sized
    // for that length instead. For length 100 and 65 required, doubling gives 128 slots; 126 is
    // above 66, so the size becomes 816 bytes or 102 slots, exactly 100 elements. With length 1000
    // and 10 required, 14 is not above 666 and the 16 slots stay.
    if (aLengthHint >= aRequired && n - 2 > ((2 * aLengthHint / 3) & ~1u)) {
      uint64_t bytes = uint64_t(aLengthHint) * 8 + 16;
      // The byte size is rounded up to a coarser unit the longer the array is. Length 1000 needs
      // 8016 bytes, which becomes 8192 and so 1024 slots.
      uint64_t unit = aLengthHint < 509 ? 16 : aLengthHint < 130559 ? 4096 : 1 << 20;
      bytes = (bytes + unit - 1) / unit * unit;
      n = uint32_t(bytes / 8);
    }
    // At least 8 slots, so the smallest buffer holds 6 elements.
    if (n < 8) n = 8;
  } else {
    static constexpr uint32_t kBuckets[] = {
        0x100000,  0x200000,  0x300000,  0x400000,  0x500000,  0x600000,  0x700000,
        0x800000,  0x900000,  0xB00000,  0xD00000,  0xF00000,  0x1100000, 0x1400000,
        0x1700000, 0x1A00000, 0x1E00000, 0x2200000, 0x2700000, 0x2C00000, 0x3200000,
        0x3900000, 0x4100000, 0x4A00000, 0x5400000, 0x5F00000, 0x6B00000, 0x7900000,
        0x8900000, 0x9B00000, 0xAF00000, 0xC500000, 0xDE00000, 0xFA00000};
    // Large buffers grow in steps smaller than doubling. The first step that holds the elements
    // and the header wins, so 0x100000 elements take 0x200000 slots; beyond the last step this
    // maximum is used.
    n = 0xFFFFFFF;
    for (uint32_t bucket : kBuckets) {
      if (aRequired + 2 <= bucket) {
        n = bucket;
        break;
      }
    }
  }
  *aSlots = n;
  return true;
}
}  // namespace

// Overwrites an element below the initialized length. The position recorded for the nursery counts
// from the start of the buffer: index 2 with 3 shifted elements is noted as 5. After one more
// shift the same element is index 1 with 4 shifted, which is still 5.
void NativeObject::setDenseElement(uint32_t aIndex, const JS::Value& aValue) {
  gc::SetValueField(&mElements[aIndex], aValue);
  PostWriteBarrierSlot(this, aIndex + elementsHeader()->numShifted(), aValue);
}

// For a place that holds no live value, such as one just past the old contents. The old bits are
// not shown to the marker, so a live element must go through setDenseElement instead.
void NativeObject::initDenseElement(uint32_t aIndex, const JS::Value& aValue) {
  mElements[aIndex] = aValue;
  PostWriteBarrierSlot(this, aIndex + elementsHeader()->numShifted(), aValue);
}

// The packed mark is taken away before the hole is written, so code that trusts packed elements
// does not meet one. A hole is no cell and needs no nursery record.
void NativeObject::setDenseElementHole(uint32_t aIndex) {
  markDenseElementsNotPacked();
  gc::SetValueField(&mElements[aIndex], MagicHole());
}

// Sets how many elements count as live. Values cut off by a shorter length pass the barrier first.
// When the length grows, the caller must already have written the new places, since the tracer
// reads up to this length, and must have made sure of the capacity.
void NativeObject::setDenseInitializedLength(uint32_t aLength) {
  ObjectElements* header = elementsHeader();
  // The shared empty headers are never written, not even with the value they hold.
  if (header->initializedLength == aLength) return;
  for (uint32_t i = aLength; i < header->initializedLength; ++i) PreBarrierValue(mElements[i]);
  header->initializedLength = aLength;
}

// Makes room for at least aRequired elements beyond the shifted ones, keeping contents and header
// fields. Space in front left by earlier shifts is used up first where that pays. On failure the
// error is reported and the elements are still valid, though they may have been slid back to the
// start of the buffer.
bool NativeObject::growElements(JSContext* aCx, uint32_t aRequired) {
  ObjectElements* header = elementsHeader();
  uint32_t shifted = header->numShifted();
  if (shifted > 0) {
    // Worth sliding back when few elements have to move or when shifted space takes up about two
    // thirds of the buffer. With 70 shifted and capacity 30 the test is 30 < 102 / 3 = 34, so the
    // capacity becomes 100 and often no allocation is needed.
    if (header->initializedLength < 21 || header->capacity < (shifted + header->capacity + 2) / 3) {
      reclaimShiftedElements();
      header = elementsHeader();
      shifted = 0;
      if (header->capacity >= aRequired) return true;
    }
    // The sum is formed in 64 bits because it could wrap in 32 and lead to a buffer that is far
    // too small.
    if (uint64_t(aRequired) + shifted > UINT32_MAX) {
      reclaimShiftedElements();
      header = elementsHeader();
      shifted = 0;
    }
  }
  uint32_t slots;
  bool isArray = IsArrayClass(getClass());
  // An array whose length can no longer change gains nothing from spare room, so it gets exactly
  // what was asked.
  if (isArray && header->hasNonwritableArrayLength()) {
    slots = aRequired + shifted + ObjectElements::kHeaderSlots;
  } else if (!ComputeElementsAllocationSlots(aCx, aRequired + shifted, isArray ? header->length : 0,
                                             &slots)) {
    return false;
  }
  size_t bytes = size_t(slots) * sizeof(JS::Value);
  JS::Value* base;
  uint32_t oldSlots = 0;
  bool malloced = true;
  // These buffers do not come from malloc and cannot be reallocated. The start of the buffer lies
  // before the header by the shifted count, and it is that start which is tested.
  if (IsEmptyElementsHeader(header) || (header->flags & ObjectElements::kInline) ||
      gc::IsBufferInsideNursery(this, reinterpret_cast<JS::Value*>(header) - shifted)) {
    base = static_cast<JS::Value*>(NewObjectBuffer(aCx, this, bytes, &malloced));
    if (!base) return false;
    JS::Value* oldBase = reinterpret_cast<JS::Value*>(header) - shifted;
    // The shifted places are copied too, so the header keeps its distance from the start and
    // positions recorded for the nursery still match. Of the elements only the initialized ones
    // matter.
    memcpy(base, oldBase,
           (size_t(shifted) + ObjectElements::kHeaderSlots + header->initializedLength) *
               sizeof(JS::Value));
  } else {
    oldSlots = shifted + ObjectElements::kHeaderSlots + header->capacity;
    JS::Value* oldBase = reinterpret_cast<JS::Value*>(header) - shifted;
    base = static_cast<JS::Value*>(js_realloc(oldBase, bytes));
    if (!base) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  auto* newHeader = reinterpret_cast<ObjectElements*>(base + shifted);
  // The header may have been copied from an inline buffer or the second shared one, and these
  // marks would be wrong for a buffer of the object's own.
  newHeader->flags &= ~(ObjectElements::kInline | ObjectElements::kSecondEmpty);
  newHeader->capacity = slots - shifted - ObjectElements::kHeaderSlots;
  mElements = newHeader->elements();
  if (malloced)
    ChargeMalloc(this, (ssize_t(slots) - ssize_t(oldSlots)) * ssize_t(sizeof(JS::Value)));
  return true;
}

// Gives back unused element memory where it can; failing is fine and leaves the larger buffer.
// aRequired must cover the initialized elements, because nothing here shortens that length or runs
// a barrier for values cut off.
void NativeObject::shrinkElements(JSContext* aCx, uint32_t aRequired) {
  ObjectElements* header = elementsHeader();
  if (IsEmptyElementsHeader(header) || (header->flags & ObjectElements::kInline)) return;
  // Nursery memory is given back by the next minor collection.
  if (gc::IsBufferInsideNursery(this,
                                reinterpret_cast<JS::Value*>(header) - header->numShifted())) {
    return;
  }
  uint32_t shifted = header->numShifted();
  if (shifted > 0 && header->capacity < (shifted + header->capacity + 2) / 3) {
    reclaimShiftedElements();
    header = elementsHeader();
    shifted = 0;
  }
  uint32_t slots;
  if (!ComputeElementsAllocationSlots(aCx, aRequired + shifted, 0, &slots)) {
    // Shrinking is optional, so an error reported while computing the size must not stay pending
    // for a caller that gets no result to check.
    aCx->ClearExceptionIfThrowing();
    return;
  }
  uint32_t oldSlots = shifted + ObjectElements::kHeaderSlots + header->capacity;
  // The rounded size is no smaller than what the object has, so there is nothing to win.
  if (slots >= oldSlots) return;
  JS::Value* oldBase = reinterpret_cast<JS::Value*>(header) - shifted;
  auto* base = static_cast<JS::Value*>(js_realloc(oldBase, size_t(slots) * sizeof(JS::Value)));
  if (!base) return;
  auto* newHeader = reinterpret_cast<ObjectElements*>(base + shifted);
  newHeader->capacity = slots - shifted - ObjectElements::kHeaderSlots;
  mElements = newHeader->elements();
  ChargeMalloc(this, -(ssize_t(oldSlots) - ssize_t(slots)) * ssize_t(sizeof(JS::Value)));
}

// Undoes earlier shifts by sliding header and elements back to the start of the buffer. With 3
// shifted and capacity 5, the shifted count becomes 0 and the capacity 8. Pointers to the old
// header or elements are stale afterwards, so callers fetch the header again.
void NativeObject::reclaimShiftedElements() {
  ObjectElements* header = elementsHeader();
  uint32_t shifted = header->numShifted();
  if (!shifted) return;
  uint32_t initLength = header->initializedLength;
  JS::Value* oldElements = mElements;
  auto* newHeader =
      reinterpret_cast<ObjectElements*>(reinterpret_cast<JS::Value*>(header) - shifted);
  // Saved before the move, because the elements sliding down can overwrite the old header.
  ObjectElements copy = *header;
  JS::Value* newElements = reinterpret_cast<JS::Value*>(newHeader + 1);
  memmove(newElements, oldElements, size_t(initLength) * sizeof(JS::Value));
  *newHeader = copy;
  newHeader->setNumShifted(0);
  newHeader->capacity += shifted;
  // Places behind the moved elements still hold old copies; they are reset as far as the elements
  // moved and the capacity reaches.
  for (uint32_t i = initLength; i < initLength + shifted && i < newHeader->capacity; ++i) {
    newElements[i] = JS::UndefinedValue();
  }
  mElements = newElements;
}

// Drops the first aCount elements by moving the header forward over them instead of moving the
// rest down. With 10 elements and capacity 10, dropping 2 leaves 8 elements, capacity 8 and 2
// shifted. False means that nothing was changed and the caller has to move the elements itself.
bool NativeObject::tryShiftDenseElements(uint32_t aCount) {
  ObjectElements* header = elementsHeader();
  if (IsEmptyElementsHeader(header) || (header->flags & ObjectElements::kInline) ||
      header->initializedLength < aCount ||
      header->numShifted() + aCount > ObjectElements::kMaxShifted) {
    return false;
  }
  // The dropped values must be shown to the marker now, since the new header is about to be
  // written over the last of them.
  for (uint32_t i = 0; i < aCount; ++i) PreBarrierValue(mElements[i]);
  // A local copy, since for a count of 1 the new header overlaps the old one.
  ObjectElements copy = *header;
  auto* newHeader = reinterpret_cast<ObjectElements*>(mElements + aCount) - 1;
  *newHeader = copy;
  newHeader->setNumShifted(copy.numShifted() + aCount);
  newHeader->capacity -= aCount;
  newHeader->initializedLength -= aCount;
  mElements = newHeader->elements();
  return true;
}

// Opens aCount undefined elements in front, the reverse of tryShiftDenseElements. Room left by
// earlier shifts is used directly; if that is too little, contents are first slid toward the
// unused end. False leaves the object unchanged.
bool NativeObject::tryUnshiftDenseElements(uint32_t aCount) {
  ObjectElements* header = elementsHeader();
  if (IsEmptyElementsHeader(header) || (header->flags & ObjectElements::kInline)) return false;
  uint32_t shifted = header->numShifted();
  if (aCount > shifted) {
    uint32_t unused = header->capacity - header->initializedLength;
    if (header->initializedLength < 11 || aCount > ObjectElements::kMaxShifted ||
        header->hasNonwritableArrayLength() || unused < aCount - shifted) {
      return false;
    }
    // Half of the unused room is moved to the front beyond what is needed, so that further
    // insertions there are cheap. With 20 elements, capacity 30, nothing shifted and aCount 2, the
    // slide is 2 + 5 = 7; opening 2 then leaves 5 shifted, 22 elements and capacity 25. The limits
    // below still leave at least aCount, because the tests above made sure of it.
    uint32_t toShift = aCount + unused / 2 - shifted;
    if (toShift > unused) toShift = unused;
    if (shifted + toShift >= ObjectElements::kMaxShifted + 1) {
      toShift = ObjectElements::kMaxShifted - shifted;
    }
    uint32_t initLength = header->initializedLength;
    // Slide the contents toward the end, then move the header with them.
    memmove(mElements + toShift, mElements, size_t(initLength) * sizeof(JS::Value));
    // The places just left behind keep stale copies otherwise, or bits of the old header's
    // neighbours, so they are cleared before the header is placed among them.
    for (uint32_t i = 0; i < toShift; ++i) mElements[i] = JS::UndefinedValue();
    ObjectElements copy = *header;
    auto* moved = reinterpret_cast<ObjectElements*>(mElements + toShift) - 1;
    *moved = copy;
    moved->setNumShifted(shifted + toShift);
    moved->capacity -= toShift;
    mElements = moved->elements();
    header = moved;
    shifted += toShift;
  }
  ObjectElements copy = *header;
  auto* opened = reinterpret_cast<ObjectElements*>(mElements - aCount) - 1;
  *opened = copy;
  opened->setNumShifted(shifted - aCount);
  opened->capacity += aCount;
  opened->initializedLength += aCount;
  mElements = opened->elements();
  // The opened places now count as initialized, and the header was just moved off some of them, so
  // they need proper values before the tracer can look.
  for (uint32_t i = 0; i < aCount; ++i) mElements[i] = JS::UndefinedValue();
  return true;
}

// Moves aCount elements within the buffer, where both ranges may overlap. The initialized length
// is not touched, so both ranges must lie within the buffer and the caller adjusts the length.
void NativeObject::moveDenseElements(uint32_t aDest, uint32_t aSource, uint32_t aCount) {
  if (zoneHeap()->needsIncrementalBarrier()) {
    // With marking under way the overwritten values must pass the barrier one at a time, so
    // memmove will not do. The direction keeps sources intact: moving 3 elements from 0 to 1 has
    // to start with the last, or the first would be copied over the others.
    if (aDest < aSource) {
      for (uint32_t i = 0; i < aCount; ++i) {
        gc::SetValueField(&mElements[aDest + i], mElements[aSource + i]);
      }
    } else {
      for (uint32_t i = aCount; i-- > 0;) {
        gc::SetValueField(&mElements[aDest + i], mElements[aSource + i]);
      }
    }
  } else {
    memmove(mElements + aDest, mElements + aSource, size_t(aCount) * sizeof(JS::Value));
  }
  PostWriteBarrierSlots(this, aDest, aCount);
}

// Tells whether fewer than one eighth of aRequired places would be filled, counting the aExtra new
// ones as filled. For 8000 required and 1 extra, 999 present elements are needed: a packed array
// with 998 is too sparse, one with 999 is not.
bool NativeObject::elementsWouldBeTooSparse(uint32_t aRequired, uint32_t aExtra) const {
  if (aRequired >= 0xFFFFFFE) return true;
  uint32_t minimum = aRequired / 8;
  if (aExtra >= minimum) return false;
  uint32_t needed = minimum - aExtra;
  // Fewer places than needed elements settles the question without a scan.
  if (getDenseCapacity() < needed) return true;
  uint32_t initLength = getDenseInitializedLength();
  if (elementsHeader()->isPacked()) return initLength < needed;
  // With holes about, the present elements are counted one by one, stopping as soon as enough are
  // found.
  uint32_t present = 0;
  for (uint32_t i = 0; i < initLength; ++i) {
    if (!IsHole(mElements[i]) && ++present >= needed) return false;
  }
  return true;
}

// Makes aIndex to aIndex + aExtra - 1 usable as dense elements. Success means that the places are
// initialized, Incomplete that the values do not belong in dense storage and nothing was reported,
// Failure that growing failed with the error reported.
DenseResult NativeObject::reserveDenseElements(JSContext* aCx, uint32_t aIndex, uint32_t aExtra) {
  uint64_t required64 = uint64_t(aIndex) + aExtra;
  if (required64 > UINT32_MAX) return DenseResult::Incomplete;
  uint32_t required = uint32_t(required64);
  auto fill = [&]() {
    ObjectElements* header = elementsHeader();
    if (header->initializedLength >= required) return DenseResult::Success;
    // A gap before aIndex stays as holes, so the elements stop being packed. With 3 elements,
    // aIndex 5 and aExtra 2, places 3 to 6 become holes and the length 7. Without a gap the packed
    // mark stays, so the caller must fill the aExtra places at once.
    if (header->initializedLength < aIndex) header->flags |= ObjectElements::kNonPacked;
    for (uint32_t i = header->initializedLength; i < required; ++i) mElements[i] = MagicHole();
    header->initializedLength = required;
    return DenseResult::Success;
  };
  if (getDenseCapacity() >= required) return fill();
  // Once indexed properties sit in the shape, growing the elements could let an index exist in
  // both places. tryDensifyIndexedProperties is the way back.
  if (hasFlag(kObjectFlagIndexed)) return DenseResult::Incomplete;
  // Up to 1000 places the density does not matter; beyond that the test keeps a single far index
  // from allocating a huge buffer.
  if (required >= 1001) {
    if (required >= 0xFFFFFFE || elementsWouldBeTooSparse(required, aExtra)) {
      return DenseResult::Incomplete;
    }
  }
  if (!growElements(aCx, required)) return DenseResult::Failure;
  return fill();
}

// Tries to move the indexed properties of a dictionary object into elements. It gives Incomplete,
// with the object untouched, if they are too sparse or one of them is not a plain data property.
DenseResult NativeObject::tryDensifyIndexedProperties(JSContext* aCx) {
  if (!inDictionaryMode() || !nonProxyIsExtensible()) return DenseResult::Incomplete;
  uint32_t span = slotSpan();
  // The full scan below runs at spans such as 1, 2, 4 and 8, so an object gaining properties one
  // by one does not pay for it at each of them.
  if (span != 1 && (span & (span - 1)) != 0) return DenseResult::Incomplete;
  uint32_t count = 0;
  uint32_t maxIndex = 0;
  for (PropMapIter it(mShape->propMap(), mShape->propMapLength()); !it.done(); it.next()) {
    uint32_t index;
    if (!it.key().isArrayIndex(&index)) continue;
    // An element has no attributes of its own, so an accessor or a property with changed
    // attributes cannot be moved.
    if (it.info().flags() != kDefaultDataFlags) return DenseResult::Incomplete;
    ++count;
    if (index + 1 > maxIndex) maxIndex = index + 1;
  }
  // The same one-eighth rule as for growth: 100 properties with highest index 799 pass, since 800
  // is not below 800, and with highest index 800 they do not.
  if (maxIndex > ObjectElements::kMaxDenseElements || uint64_t(count) * 8 < maxIndex) {
    return DenseResult::Incomplete;
  }
  // Grown first, because the move writes into the elements without testing the capacity.
  if (maxIndex > getDenseCapacity() && !growElements(aCx, maxIndex)) return DenseResult::Failure;
  return moveIndexedPropertiesToElements(aCx, maxIndex) ? DenseResult::Success
                                                        : DenseResult::Failure;
}

// Marks the elements as sealed, or as frozen too when aLevel is 1. Named properties are handled
// separately by freezeOrSealProperties. The shape flag is set first because that step can fail,
// while the header flags cannot.
bool NativeObject::applyElementsIntegrityLevel(JSContext* aCx, int aLevel) {
  ObjectElements* header = elementsHeader();
  if (IsEmptyElementsHeader(header) || hasFlag(kObjectFlagFrozenElements)) return true;
  if (aLevel == 1 && !addObjectFlags(aCx, kObjectFlagFrozenElements)) return false;
  header->flags |= ObjectElements::kSealed | ObjectElements::kNotExtensible;
  if (aLevel == 1) header->flags |= ObjectElements::kFrozen;
  return true;
}

// ---- Arrays ---------------------------------------------------------------------------------

void SetArrayLengthField(NativeObject* aArray, uint32_t aLength) {
  ObjectElements* header = aArray->elementsHeader();
  if (IsEmptyElementsHeader(header)) {
    // The shared empty headers are never written: a zero length needs no storage.
    HLV_RELEASE_ASSERT(aLength == 0);
    return;
  }
  header->length = aLength;
}

// Makes an array whose length lives in the element header. The length property has no slot; it is
// a custom data property that merely makes the name visible in the shape. The capacity is at least
// aLength, so a large length allocates that much at once.
NativeObject* NewArrayObject(JSContext* aCx, JSObject* aProto, uint32_t aLength,
                             uint32_t aCapacity) {
  NativeObject* array =
      NativeObject::Create(aCx, &ArrayObjectClass, aProto, gc::AllocKind::Object0);
  if (!array) return nullptr;
  // The length's atom, map and shape may allocate, and so collect: the array lives only here.
  Rooted<JSObject*> root(aCx->runtime(), RootKind::Object, array);
  JSAtom* lengthAtom =
      aCx->runtime()->commonNames ? aCx->runtime()->commonNames[cn::length] : nullptr;
  // The table of common names may not exist yet, in which case the atom is looked up by its text.
  if (!lengthAtom) {
    lengthAtom = Atomize(aCx, "length", 6);
    if (!lengthAtom) return nullptr;
  }
  array = root.get()->asNative();
  if (!array->addCustomDataProperty(aCx, PropertyKey::NonIntAtom(lengthAtom), kWritable)) {
    return nullptr;
  }
  array = root.get()->asNative();
  uint32_t capacity = aCapacity > aLength ? aCapacity : aLength;
  if (capacity > 0 || aLength > 0) {
    // A nonzero length needs a real header even before an element is stored, as the shared one
    // cannot hold it. The length is still 0 here, so it does not influence the size: a capacity of
    // 4 gets 8 slots, room for 6 elements.
    if (!array->growElements(aCx, capacity ? capacity : 1)) return nullptr;
  }
  SetArrayLengthField(array, aLength);
  return array;
}

// ---- Shape transitions ----------------------------------------------------------------------

bool NativeObject::replaceShape(JSContext* aCx, uint32_t aObjectFlags, TaggedProto aProto) {
  // Gives the object a shape with the same properties but other flags or another prototype. A
  // dictionary object gets a new shape of its own over the same map, one with properties a shared
  // shape from the table, an empty one an initial shape. The new shape is set last, so a failure
  // leaves the object as it was.
  Shape* shape;
  if (inDictionaryMode()) {
    BaseShape* base = mShape->base();
    if (!(aProto == mShape->proto())) {
      base = BaseShape::FindOrCreate(aCx, getClass(), mShape->realm(), aProto);
      if (!base) return false;
    }
    shape = Shape::NewDictionary(aCx, base, aObjectFlags, mShape->propMap()->asDictionary(),
                                 mShape->propMapLength(), numFixedSlots());
  } else if (mShape->propMap()) {
    BaseShape* base = mShape->base();
    if (!(aProto == mShape->proto())) {
      base = BaseShape::FindOrCreate(aCx, getClass(), mShape->realm(), aProto);
      if (!base) return false;
    }
    shape = Shape::FindOrCreateWithPropMap(aCx, base, numFixedSlots(), mShape->propMap(),
                                           mShape->propMapLength(), aObjectFlags);
  } else {
    shape = Shape::FindOrCreateInitial(aCx, getClass(), mShape->realm(), aProto, numFixedSlots(),
                                       aObjectFlags);
  }
  if (!shape) return false;
  setShape(shape);
  return true;
}

// Adds flags and keeps the ones already there. If they are set nothing is allocated, so repeated
// calls are cheap; otherwise the object gets another shape, and a shape read before the call is
// out of date.
bool NativeObject::addObjectFlags(JSContext* aCx, uint32_t aFlags) {
  if ((mShape->objectFlags() & aFlags) == aFlags) return true;
  return replaceShape(aCx, mShape->objectFlags() | aFlags, mShape->proto());
}

// The fuse is made before the flag is set, so an object carrying the flag has its entry in the
// map. If setting the flag fails the entry merely goes unused, since FuseOf tests the flag first.
bool AddObjectFuse(JSContext* aCx, NativeObject* aObject) {
  ObjectFuseMap* fuses = GetObjectFuseMap(aCx);
  if (!fuses || !fuses->getOrCreate(aCx, aObject)) return false;
  return aObject->addObjectFlags(aCx, kObjectFlagHasObjectFuse);
}

namespace {
// The flag test spares ordinary objects the lookup in the map. Null means that there is no fuse to
// tell.
ObjectFuse* FuseOf(JSContext* aCx, JSObject* aObject) {
  if (!aObject->hasFlag(kObjectFlagHasObjectFuse)) return nullptr;
  ShapeZone* shapes = aCx->Zone()->shapeZone;
  return shapes && shapes->objectFuses ? shapes->objectFuses->get(aObject) : nullptr;
}
}  // namespace

// Replaces the prototype. Watchers and fuses are told first, while the chain still leads along the
// old prototypes. No test for a cycle is made here, so the caller must have ruled one out.
bool NativeObject::setPrototype(JSContext* aCx, JSObject* aProto) {
  NoteFuseWatchedChange(aCx, this, PropertyKey(), /* aProtoChange */ true);
  // Code that folded properties found along the old chain is discarded.
  for (JSObject* object = this; object; object = object->staticPrototype()) {
    if (ObjectFuse* fuse = FuseOf(aCx, object)) fuse->handleProtoMutation(aCx);
  }
  // As at creation, a new prototype gets its id and flag before an object points to it.
  if (aProto && aProto->isNative() && !aProto->hasFlag(kObjectFlagUsedAsPrototype)) {
    uint64_t id;
    if (!gc::EnsureCellUniqueId(aProto, &id)) {
      aCx->ReportOutOfMemory();
      return false;
    }
    if (!aProto->asNative()->addObjectFlags(aCx, kObjectFlagUsedAsPrototype)) return false;
  }
  return replaceShape(aCx, mShape->objectFlags(), TaggedProto(aProto));
}

// Gives the object a property map of its own that can be edited in place. Slot numbers and values
// stay where they are. There is no way back to shared shapes from here, and a failure leaves the
// object in its old mode.
bool NativeObject::toDictionaryMode(JSContext* aCx) {
  if (inDictionaryMode()) return true;
  uint32_t span = mShape->slotSpan();
  DictionaryPropMap* map = mShape->propMap() ? SharedPropMap::ToDictionaryMap(
                                                   aCx, mShape->propMap(), mShape->propMapLength())
                                             : DictionaryPropMap::CreateEmpty(aCx);
  if (!map) return false;
  Shape* shape =
      Shape::NewDictionary(aCx, mShape->base(), mShape->objectFlags(), map,
                           mShape->propMap() ? mShape->propMapLength() : 0, numFixedSlots());
  if (!shape) return false;
  // From now on the span is kept in the slot header, which an object without dynamic slots does
  // not own yet, so it gets one of capacity 0.
  if (slotsHeader()->isShared()) {
    bool malloced;
    auto* header =
        static_cast<ObjectSlots*>(NewObjectBuffer(aCx, this, sizeof(ObjectSlots), &malloced));
    if (!header) return false;
    header->capacity = 0;
    header->uniqueIdOrShared = 0;
    mSlots = header->slots();
  }
  // Stored before the shape is set: as soon as the object counts as a dictionary, slotSpan reads
  // this field.
  slotsHeader()->dictionarySlotSpan = span;
  setShape(shape);
  return true;
}

// Must be called before a dictionary object's map is edited. The edit happens in place, so code
// that remembered the old shape would otherwise still match an object whose properties have
// changed. An object with a shared shape is converted instead.
bool NativeObject::newDictionaryShape(JSContext* aCx) {
  if (!inDictionaryMode()) return toDictionaryMode(aCx);
  Shape* shape = Shape::NewDictionary(aCx, mShape->base(), mShape->objectFlags(),
                                      mShape->propMap()->asDictionary(), mShape->propMapLength(),
                                      numFixedSlots());
  if (!shape) return false;
  setShape(shape);
  return true;
}

namespace {
// Conversion before adding: long chains, or chains that were copied or branched before.
bool ShouldConvertToDictionary(PropMap* aMap) {
  // Chains with fewer than 32 earlier maps stay shared and those with 100 or more are converted.
  // In between it depends on whether the last two maps show an earlier conversion or a branch.
  if (!aMap || aMap->numPreviousMaps() < 32) return false;
  if (aMap->numPreviousMaps() >= 100) return true;
  PropMap* previous = aMap->previous();
  if (aMap->hadDictionaryConversion() || (previous && previous->hadDictionaryConversion())) {
    return true;
  }
  auto parentIsPrevious = [](PropMap* aMap) {
    if (!aMap->isShared()) return true;
    PropMapAndIndex parent = static_cast<SharedPropMap*>(aMap)->parent();
    // A map whose parent is not the map before it was started from the middle of another chain,
    // which is the sign of a branch.
    return parent.map() == aMap->previous();
  };
  return !parentIsPrevious(aMap) || (previous && !parentIsPrevious(previous));
}
}  // namespace

// Adds a property that the object must not have yet, as no lookup is made. The slot comes back in
// aSlot holding undefined, and the caller stores the value. Long shared chains are turned into a
// dictionary first.
bool NativeObject::addProperty(JSContext* aCx, PropertyKey aKey, uint8_t aFlags, uint32_t* aSlot) {
  NoteFuseWatchedChange(aCx, this, aKey, false);
  if (!inDictionaryMode() && ShouldConvertToDictionary(mShape->propMap())) {
    if (!toDictionaryMode(aCx)) return false;
  }
  if (inDictionaryMode()) {
    // The fresh shape belongs to this object alone, so it can be updated in place once slot and
    // map entry exist.
    if (!newDictionaryShape(aCx)) return false;
    uint32_t slot;
    if (!allocDictionarySlot(aCx, &slot)) return false;
    DictionaryPropMap* map = mShape->propMap()->asDictionary();
    uint32_t length = mShape->propMapLength();
    uint32_t flags = mShape->objectFlags();
    if (!DictionaryPropMap::AddProperty(aCx, &map, &length, aKey, aFlags, slot, &flags)) {
      return false;
    }
    mShape->updateDictionary(flags, map, length);
    *aSlot = slot;
    return true;
  }
  return addSharedProperty(aCx, aKey, aFlags, aSlot);
}

// Moves the object to the shape that follows its own when aKey is added. The shape's cache is
// asked first, then the property maps and the shape table, so objects built in the same order end
// up sharing shapes.
bool NativeObject::addSharedProperty(JSContext* aCx, PropertyKey aKey, uint8_t aFlags,
                                     uint32_t* aSlot) {
  HLV_RELEASE_ASSERT(!inDictionaryMode());
  Shape* old = mShape;
  Shape* target = old->lookupAddCache(aKey, aFlags);
  bool created = false;
  if (!target) {
    PropMap* map = old->propMap();
    uint32_t length = old->propMapLength();
    uint32_t flags = old->objectFlags();
    uint32_t slot;
    if (!SharedPropMap::AddProperty(aCx, getClass()->reservedSlots(), &map, &length, aKey, aFlags,
                                    &flags, &slot)) {
      return false;
    }
    target = Shape::FindOrCreateWithPropMap(aCx, old->base(), numFixedSlots(), map, length, flags,
                                            &created);
    if (!target) return false;
  }
  uint32_t slot = target->lastInfo().slot();
  // Room for the slot comes before the shape, whose span tells the tracer how far to read. With 4
  // fixed slots, slot 4 asks for a span of 5 and gets 6 dynamic slots. A failure here leaves the
  // old shape in place.
  if (slot >= numFixedSlots() && !ensureSlotsForSpan(aCx, slot + 1)) return false;
  // The slot was not live under the old shape, so no old value has to pass the barrier. It must
  // hold a proper value before the new shape brings it into the span.
  initSlot(slot, JS::UndefinedValue());
  setShape(target);
  // A shape made just now is not cached; it enters the cache once the same step finds it again in
  // the table. The second test skips a target that came from the cache itself.
  if (!created && old->lookupAddCache(aKey, aFlags) != target && !old->addToCache(aCx, target)) {
    // The cache is an optimisation: the object has its shape.
    aCx->ClearExceptionIfThrowing();
  }
  *aSlot = slot;
  return true;
}

// Adds a property without a slot, whose value is kept elsewhere, such as an array's length in its
// element header. No storage grows, so only map and shape change. The key must not exist yet.
bool NativeObject::addCustomDataProperty(JSContext* aCx, PropertyKey aKey, uint8_t aFlags) {
  if (inDictionaryMode()) {
    if (!newDictionaryShape(aCx)) return false;
    DictionaryPropMap* map = mShape->propMap()->asDictionary();
    uint32_t length = mShape->propMapLength();
    uint32_t flags = mShape->objectFlags();
    if (!DictionaryPropMap::AddProperty(aCx, &map, &length, aKey, aFlags | kCustomDataProperty,
                                        PropertyInfo::kNoSlot, &flags)) {
      return false;
    }
    mShape->updateDictionary(flags, map, length);
    return true;
  }
  PropMap* map = mShape->propMap();
  uint32_t length = mShape->propMapLength();
  uint32_t flags = mShape->objectFlags();
  if (!SharedPropMap::AddCustomDataProperty(aCx, &map, &length, aKey, aFlags, &flags)) {
    return false;
  }
  Shape* shape =
      Shape::FindOrCreateWithPropMap(aCx, mShape->base(), numFixedSlots(), map, length, flags);
  if (!shape) return false;
  setShape(shape);
  return true;
}

// Changes the attributes of an existing property; the key must be present or the process stops.
// aSlot gets the slot to store the value in, or kNoSlot for a custom data property. If the last
// property of a shared chain changes, the object can stay shared, otherwise it becomes a
// dictionary.
bool NativeObject::changeProperty(JSContext* aCx, PropertyKey aKey, uint8_t aFlags,
                                  uint32_t* aSlot) {
  NoteFuseWatchedChange(aCx, this, aKey, false);
  uint32_t index;
  PropMap* holder = mShape->lookup(aCx, aKey, &index);
  HLV_RELEASE_ASSERT(holder);
  PropertyInfo old = holder->getPropertyInfo(index);
  uint32_t objectFlags = mShape->objectFlags();
  // An accessor may be about to get another getter or setter in the same slot, which the
  // attributes do not show. The flag forces a new shape the first time, even when the attributes
  // stay the same.
  if (old.isAccessorProperty()) objectFlags |= kObjectFlagHadGetterSetterChange;
  if (old.flags() == aFlags) {
    *aSlot = old.slot();
    if (objectFlags != mShape->objectFlags()) {
      return replaceShape(aCx, objectFlags, mShape->proto());
    }
    return true;
  }
  bool wantsSlot = !(aFlags & kCustomDataProperty);
  // The slot number has to stay, so this route needs a property that has one, or a new form that
  // wants none.
  if (!inDictionaryMode() && holder == mShape->propMap() && index + 1 == mShape->propMapLength() &&
      (old.hasSlot() || !wantsSlot)) {
    // The last property of a shared chain: truncate and re-add it.
    PropMap* map = mShape->propMap();
    uint32_t length = mShape->propMapLength() - 1;
    // The last map held just this property, so the chain now ends in the map before it, which is
    // full. Without one the chain is empty.
    if (length == 0) {
      map = map->previous();
      length = map ? PropMap::kCapacity : 0;
    }
    if (!wantsSlot) {
      if (!SharedPropMap::AddCustomDataProperty(aCx, &map, &length, aKey, aFlags, &objectFlags)) {
        return false;
      }
    } else if (!SharedPropMap::AddPropertyWithKnownSlot(aCx, &map, &length, aKey, aFlags,
                                                        old.slot(), &objectFlags)) {
      return false;
    }
    Shape* shape = Shape::FindOrCreateWithPropMap(aCx, mShape->base(), numFixedSlots(), map, length,
                                                  objectFlags);
    if (!shape) return false;
    setShape(shape);
    *aSlot = wantsSlot ? old.slot() : PropertyInfo::kNoSlot;
    return true;
  }
  if (!newDictionaryShape(aCx)) return false;
  // Conversion may have copied the properties into new maps, so the holder and index found before
  // can no longer be used.
  holder = mShape->lookup(aCx, aKey, &index);
  HLV_RELEASE_ASSERT(holder);
  uint32_t slot = old.slot();
  // Only the slot changes hands here: one is taken if the property needs it for the first time,
  // and given back if it no longer wants one.
  if (wantsSlot && !old.hasSlot()) {
    if (!allocDictionarySlot(aCx, &slot)) return false;
  } else if (!wantsSlot && old.hasSlot()) {
    freeDictionarySlot(old.slot());
    slot = PropertyInfo::kNoSlot;
  }
  // Read again from the new shape, adding just the one flag that was decided above.
  objectFlags = mShape->objectFlags() | (objectFlags & kObjectFlagHadGetterSetterChange);
  holder->asDictionary()->changePropertyInfo(aCx, index, aFlags, slot, &objectFlags);
  mShape->updateDictionary(objectFlags, mShape->propMap()->asDictionary(), mShape->propMapLength());
  *aSlot = slot;
  return true;
}

// Removes a property; a missing key counts as success. The last property of a shared chain is cut
// off, so the object can keep sharing shapes, while a property from the middle makes it a
// dictionary. Attributes are not tested, so refusing a non-configurable property is up to the
// caller.
bool NativeObject::removeProperty(JSContext* aCx, PropertyKey aKey) {
  NoteFuseWatchedChange(aCx, this, aKey, false);
  uint32_t index;
  PropMap* holder = mShape->lookup(aCx, aKey, &index);
  if (!holder) return true;
  PropertyInfo info = holder->getPropertyInfo(index);
  bool wasTracked = false;
  if (ObjectFuse* fuse = FuseOf(aCx, this)) fuse->handlePropertyRemove(aCx, info, &wasTracked);
  if (info.isAccessorProperty() && !hasFlag(kObjectFlagHadGetterSetterChange)) {
    if (!addObjectFlags(aCx, kObjectFlagHadGetterSetterChange)) return false;
    // Setting the flag replaced the shape, so the holder is looked up again before it is compared
    // with the shape's map.
    holder = mShape->lookup(aCx, aKey, &index);
  }
  if (wasTracked) {
    // A tracked slot goes through the dictionary route so that its state can be reset after.
    if (!removeDictionaryProperty(aCx, aKey, info)) return false;
    if (ObjectFuse* fuse = FuseOf(aCx, this)) fuse->resetPropertyState(info);
    return true;
  }
  if (!inDictionaryMode() && holder == mShape->propMap() && index + 1 == mShape->propMapLength()) {
    PropMap* map = mShape->propMap();
    uint32_t length = mShape->propMapLength() - 1;
    if (length == 0) {
      map = map->previous();
      length = map ? PropMap::kCapacity : 0;
    }
    // With no property left the object returns to its initial shape.
    uint32_t objectFlags = mShape->objectFlags();
    if (!map) objectFlags &= ~kPropertyDerivedFlags;
    Shape* shape =
        Shape::FindOrCreateInitialOrWithPropMap(aCx, getClass(), mShape->realm(), mShape->proto(),
                                                numFixedSlots(), map, length, objectFlags);
    if (!shape) return false;
    if (info.hasSlot() && !info.isCustomDataProperty()) {
      // Cleared while the old shape still covers the slot. The store runs the barrier for the
      // removed value, and a later reuse does not find it.
      setSlot(info.slot(), JS::UndefinedValue());
      // Memory is given back if the slot was the top of the span. With 4 fixed slots, removing
      // slot 10 lowers the need from 14 to 6 dynamic slots, while removing slot 9 keeps 6 and
      // skips the call.
      if (info.slot() == shape->slotSpan() && info.slot() >= numFixedSlots()) {
        uint32_t needed = DynamicSlotsCount(numFixedSlots(), info.slot(), getClass());
        if (needed < numDynamicSlots()) shrinkSlots(aCx, numDynamicSlots(), needed);
      }
    }
    setShape(shape);
    return true;
  }
  return removeDictionaryProperty(aCx, aKey, info);
}

// Removes a property by editing the object's own map, converting the object first if it is still
// shared. The property must exist.
bool NativeObject::removeDictionaryProperty(JSContext* aCx, PropertyKey aKey, PropertyInfo aInfo) {
  if (!newDictionaryShape(aCx)) return false;
  DictionaryPropMap* map = mShape->propMap()->asDictionary();
  // Removal works through the table, and making it can fail, so that is done before slot and entry
  // are touched.
  if (!map->hasTable() && !map->createTable(aCx)) return false;
  uint32_t index;
  PropMap* holder = mShape->lookup(aCx, aKey, &index);
  HLV_RELEASE_ASSERT(holder);
  // Done before the map entry goes, as freeDictionarySlot works on the map the shape names at that
  // moment and RemoveProperty may hand back a different one.
  if (aInfo.hasSlot() && !aInfo.isCustomDataProperty()) freeDictionarySlot(aInfo.slot());
  uint32_t length = mShape->propMapLength();
  DictionaryPropMap::RemoveProperty(aCx, &map, &length, holder, index);
  mShape->updateDictionary(mShape->objectFlags(), map, length);
  return true;
}

// Changes the attributes of the named properties according to aLevel. A dictionary is edited in
// place under a fresh shape, while a shared chain is rebuilt, since other objects use the old one.
// Elements are left to applyElementsIntegrityLevel.
bool NativeObject::freezeOrSealProperties(JSContext* aCx, int aLevel) {
  if (!mShape->propMap()) return true;
  uint32_t flags = mShape->objectFlags();
  if (inDictionaryMode()) {
    if (!newDictionaryShape(aCx)) return false;
    DictionaryPropMap* map = mShape->propMap()->asDictionary();
    DictionaryPropMap::FreezeOrSealProperties(aCx, aLevel, map, mShape->propMapLength(), &flags);
    mShape->updateDictionary(flags, map, mShape->propMapLength());
    return true;
  }
  PropMap* map = mShape->propMap();
  if (!SharedPropMap::FreezeOrSealProperties(aCx, aLevel, &map, mShape->propMapLength(), &flags)) {
    return false;
  }
  Shape* shape = Shape::FindOrCreateWithPropMap(aCx, mShape->base(), numFixedSlots(), map,
                                                mShape->propMapLength(), flags);
  if (!shape) return false;
  setShape(shape);
  return true;
}

// Moves indexed properties out of the property map into the elements. The caller must have grown
// the elements to aNewInitLength and checked that these properties are plain data with slots, as
// nothing here tests that.
bool NativeObject::moveIndexedPropertiesToElements(JSContext* aCx, uint32_t aNewInitLength) {
  if (!newDictionaryShape(aCx)) return false;
  ObjectElements* header = elementsHeader();
  // The places are filled with holes first, because setDenseElement treats what it overwrites as a
  // live value and some indexes may stay empty.
  if (header->initializedLength < aNewInitLength) {
    header->flags |= ObjectElements::kNonPacked;
    for (uint32_t i = header->initializedLength; i < aNewInitLength; ++i) {
      mElements[i] = MagicHole();
    }
    header->initializedLength = aNewInitLength;
  }
  DictionaryPropMap* map = mShape->propMap()->asDictionary();
  if (!map->hasTable() && !map->createTable(aCx)) return false;
  uint32_t length = mShape->propMapLength();
  // The newest map is filled up to the shape's length and those before it up to kCapacity, which
  // is why the bound changes after the first round.
  uint32_t mapLength = length;
  for (DictionaryPropMap* m = map; m; m = m->dictionaryPrevious()) {
    for (uint32_t i = 0; i < mapLength; ++i) {
      uint32_t index;
      if (!m->hasKey(i) || !m->getKey(i).isArrayIndex(&index)) continue;
      PropertyInfo info = m->getPropertyInfo(i);
      // The value is copied before the slot is freed, since freeing overwrites it with undefined
      // or a free-list link.
      setDenseElement(index, getSlot(info.slot()));
      freeDictionarySlot(info.slot());
      // The key is needed to find the table entry, so this comes before the map entry is cleared.
      map->table()->remove(m->getKey(i));
      m->clearEntry(i);
      map->incHoleCount();
    }
    mapLength = PropMap::kCapacity;
  }
  // Entries were merely turned into holes so far, because the loop was still walking the maps. Now
  // that it is done, the chain can be trimmed and compacted.
  DictionaryPropMap::TrimTrailingHoles(&map, &length);
  DictionaryPropMap::MaybeCompact(aCx, &map, &length);
  mShape->updateDictionary(mShape->objectFlags() & ~kObjectFlagIndexed, map, length);
  return true;
}

// ---- The collector's view -------------------------------------------------------------------

void NativeObject::finalize() {
  // Frees the malloced buffers and leaves nursery ones to the minor collection. Both pointers are
  // set back to the shared empty headers, so a second call finds nothing to free.
  ObjectSlots* slots = slotsHeader();
  if (!slots->isShared() && !gc::IsBufferInsideNursery(this, slots)) js_free(slots);
  mSlots = EmptySlotsPointer();
  ObjectElements* header = elementsHeader();
  if (!IsEmptyElementsHeader(header) && !(header->flags & ObjectElements::kInline)) {
    // The block begins before the header by the shifted count, and only that first address may be
    // passed to js_free.
    JS::Value* base = reinterpret_cast<JS::Value*>(header) - header->numShifted();
    if (!gc::IsBufferInsideNursery(this, base)) js_free(base);
  }
  mElements = gEmptyElementsHeader.elements();
}

// Called on the promoted copy, whose pointers still lead to the buffers of aOld; that is why the
// nursery test is made with aOld. Nursery buffers are replaced by malloced ones before their
// memory is reused, malloced ones are simply kept. Returns the bytes copied.
size_t NativeObject::moveBuffersOutOfNursery(const NativeObject* aOld) {
  size_t moved = 0;
  ObjectSlots* slots = slotsHeader();
  if (!slots->isShared() && gc::IsBufferInsideNursery(aOld, slots)) {
    size_t bytes = sizeof(ObjectSlots) + size_t(slots->capacity) * sizeof(JS::Value);
    auto* fresh = static_cast<ObjectSlots*>(js_malloc(bytes));
    // A promotion under way cannot be undone or reported as an error, so running out of memory
    // ends the process.
    if (!fresh) CrashOnUnhandlableOOM("Nursery::maybeMoveRawBufferOnPromotion");
    memcpy(static_cast<void*>(fresh), slots, bytes);
    mSlots = fresh->slots();
    ChargeMalloc(this, ssize_t(fresh->capacity) * ssize_t(sizeof(JS::Value)));
    moved += bytes;
  }
  ObjectElements* header = elementsHeader();
  if (!IsEmptyElementsHeader(header) && !(header->flags & ObjectElements::kInline)) {
    uint32_t shifted = header->numShifted();
    JS::Value* base = reinterpret_cast<JS::Value*>(header) - shifted;
    if (gc::IsBufferInsideNursery(aOld, base)) {
      // Shifted places, header and spare capacity are copied as one piece, so the header keeps its
      // offset and the capacity stays true.
      size_t count = size_t(shifted) + ObjectElements::kHeaderSlots + header->capacity;
      auto* fresh = static_cast<JS::Value*>(js_malloc(count * sizeof(JS::Value)));
      if (!fresh) CrashOnUnhandlableOOM("Nursery::maybeMoveRawBufferOnPromotion");
      memcpy(static_cast<void*>(fresh), base, count * sizeof(JS::Value));
      mElements = reinterpret_cast<ObjectElements*>(fresh + shifted)->elements();
      ChargeMalloc(this, ssize_t(count) * ssize_t(sizeof(JS::Value)));
      moved += count * sizeof(JS::Value);
    }
  }
  return moved;
}

// Visits the shape, the slots up to the span and the initialized elements, then lets the class
// visit what it keeps elsewhere. Spare capacity is left out because it holds no live values.
void TraceNativeObject(Tracer* aTrc, JSObject* aObject) {
  Shape* shape = aObject->shape();
  TraceCellEdge(aTrc, reinterpret_cast<gc::Cell**>(&shape), "shape");
  // Objects without native slots, such as proxies, have a layout this code cannot read, so their
  // own operations trace them.
  if (!shape->isNative()) {
    if (HasNonNativeObjectOps()) NonNativeOps().trace(aTrc, aObject);
    return;
  }
  NativeObject* object = aObject->asNative();
  uint32_t fixed = object->numFixedSlots();
  uint32_t span = object->slotSpan();
  for (uint32_t i = 0; i < span; ++i) {
    AutoTracingIndex index(aTrc, i);
    JS::Value* slot = object->slotAddress(i);
    JS::TraceHeapEdge(aTrc, slot, i < fixed ? "objectFixedSlots" : "objectDynamicSlots");
  }
  uint32_t initLength = object->getDenseInitializedLength();
  for (uint32_t i = 0; i < initLength; ++i) {
    AutoTracingIndex index(aTrc, i);
    JS::TraceHeapEdge(aTrc, &object->elements()[i], "objectElements");
  }
  const JSClass* clasp = shape->getObjectClass();
  if (clasp->cOps && clasp->cOps->trace) clasp->cOps->trace(aTrc, aObject);
}

namespace {
// The marker's view of a native object: its slots and elements, scanned in budgeted ranges.
bool NativeSlotLayout(JSObject* aObject, gc::ObjectSlotLayout* aLayout) {
  // False tells the marker that there is no slot layout to scan. For native objects the counts
  // split at the fixed slots: 4 fixed and a span of 10 give 4 and 6, while a span of 3 gives 3 and
  // no dynamic part.
  if (!aObject->shape()->isNative()) return false;
  NativeObject* object = aObject->asNative();
  uint32_t fixed = object->numFixedSlots();
  uint32_t span = object->slotSpan();
  aLayout->shape = reinterpret_cast<gc::Cell*>(object->shape());
  aLayout->fixedSlots = object->fixedSlots();
  aLayout->fixedCount = span < fixed ? span : fixed;
  aLayout->dynamicSlots = span > fixed ? object->slotAddress(fixed) : nullptr;
  aLayout->dynamicCount = span > fixed ? span - fixed : 0;
  aLayout->elements = object->elements();
  aLayout->elementCount = object->getDenseInitializedLength();
  aLayout->shiftedElements = object->elementsHeader()->numShifted();
  return true;
}

// The class hook alone, without slots and elements: those are described by NativeSlotLayout and
// would otherwise be visited twice.
void TraceNativeClassChildren(Tracer* aTrc, JSObject* aObject) {
  const JSClass* clasp = aObject->shape()->getObjectClass();
  if (clasp->cOps && clasp->cOps->trace) clasp->cOps->trace(aTrc, aObject);
}

const char* NativeClassName(JSObject* aObject) { return aObject->getClass()->name; }
size_t MoveObjectBuffersOnPromotion(JSObject* aCopy, JSObject* aOld) {
  if (!aCopy->isNative()) return 0;
  return aCopy->asNative()->moveBuffersOutOfNursery(aOld->asNative());
}

gc::AllocKind NativeTenureKind(JSObject* aObject) {
  // A proxy keeps the kind it was allocated with.
  if (!aObject->isNative()) return aObject->arena()->allocKind;
  // The copy keeps the fixed slots its shape describes: elements are never stored inline, so an
  // array needs no room beyond them.
  NativeObject* object = aObject->asNative();
  return ForegroundOrBackgroundKind(SlotsToThingKind(object->numFixedSlots()),
                                    object->getClass());
}

// Relies on the object kinds being the values 0 to 27 of AllocKind, so a change to that order has
// to be followed here.
bool IsObjectKind(gc::AllocKind aKind) { return size_t(aKind) <= 27; }


// What sweeping calls for dead cells of the object model.
void FinalizeDeadObject(JSObject* aObject) {
  if (!aObject->isNative()) {
    if (HasNonNativeObjectOps()) NonNativeOps().finalize(aObject);
    return;
  }
  NativeObject* object = aObject->asNative();
  // Weak map data and the class finalizer go first, as they may still read the object's slots; its
  // buffers are freed last.
  FinalizeWeakMapObject(object);
  const JSClass* clasp = object->getClass();
  if (clasp->cOps && clasp->cOps->finalize) clasp->cOps->finalize(object);
  object->finalize();
}
// The shape's cache is given up with the cell.
void FinalizeDeadShape(gc::Cell* aShape) { reinterpret_cast<Shape*>(aShape)->purgeCache(); }
void FinalizeDeadPropMap(gc::Cell* aMap) { reinterpret_cast<PropMap*>(aMap)->finalize(); }
// A zone in which no shapes were set up has no tables, hence the null test.
void SweepShapeTables(gc::ZoneHeap* aZone) {
  if (ShapeZone* shapes = aZone->zone->shapeZone) shapes->sweep();
}
void PurgeShapeCaches(gc::ZoneHeap* aZone) {
  if (ShapeZone* shapes = aZone->zone->shapeZone) shapes->purgeShapeCaches();
}
// The shape tables hash cells by address and are not updated after a move.
bool ObjectCellsMayMove(gc::ZoneHeap* aZone) { return !aZone->zone->shapeZone; }
}  // namespace

// Adds this object model to the collector's hooks. The current set is read, changed and installed
// again, so hooks not named here keep their values.
void InstallObjectModel() {
  gc::ObjectModelHooks model = gc::GetObjectModelHooks();
  model.traceChildren = TraceNativeObject;
  model.className = NativeClassName;
  model.tenureKind = NativeTenureKind;
  model.slotLayout = NativeSlotLayout;
  model.traceClassChildren = TraceNativeClassChildren;
  model.objectMoved = MoveObjectBuffersOnPromotion;
  gc::ObjectModelSeam().Install(model);
  gc::CellSweepingHooks finalizers = gc::GetCellSweepingHooks();
  finalizers.finalizeObject = FinalizeDeadObject;
  finalizers.finalizeShape = FinalizeDeadShape;
  finalizers.finalizePropMap = FinalizeDeadPropMap;
  finalizers.sweepShapeTables = SweepShapeTables;
  finalizers.purgeShapeCaches = PurgeShapeCaches;
  finalizers.zoneCellsMayMove = ObjectCellsMayMove;
  gc::CellSweepingSeam().Install(finalizers);
}

// Releases at shutdown what the cells own outside the heap, dead or alive: object buffers, class
// data, property map tables and shape caches. Cells themselves are not freed, so an object can
// still reach its class through its shape, whichever arena is visited first. The objects must not
// be used afterwards.
void FinishObjectModel(JSRuntime* aRuntime) {
  if (!aRuntime->gc) return;
  for (gc::ZoneHeap* zone : aRuntime->gc->zones) {
    gc::ForEachArena(zone, [](gc::Arena* aArena) {
      gc::AllocKind kind = aArena->allocKind;
      if (IsObjectKind(kind)) {
        gc::ForEachAllocatedCell(aArena, [](gc::Cell* aCell) {
          auto* object = reinterpret_cast<NativeObject*>(aCell);
          if (!object->isNative()) {
            if (HasNonNativeObjectOps()) NonNativeOps().finalize(object);
            return;
          }
          FinalizeWeakMapObject(object);
          // What a class keeps outside the heap goes with its objects at shutdown too.
          const JSClass* clasp = object->getClass();
          if (clasp->cOps && clasp->cOps->finalize) clasp->cOps->finalize(object);
          object->finalize();
        });
      } else if (kind == gc::AllocKind::CompactPropMap || kind == gc::AllocKind::NormalPropMap ||
                 kind == gc::AllocKind::DictPropMap) {
        gc::ForEachAllocatedCell(
            aArena, [](gc::Cell* aCell) { reinterpret_cast<PropMap*>(aCell)->finalize(); });
      } else if (kind == gc::AllocKind::Shape) {
        gc::ForEachAllocatedCell(
            aArena, [](gc::Cell* aCell) { reinterpret_cast<Shape*>(aCell)->purgeCache(); });
      }
    });
    if (ShapeZone* shapes = zone->zone->shapeZone) {
      delete shapes;
      // Set to null because the sweeping hooks take a null pointer to mean that the zone has no
      // shape tables.
      zone->zone->shapeZone = nullptr;
    }
  }
}

}  // namespace js
