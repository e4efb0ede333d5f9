/*
 * Maps slot counts and element storage to allocation kinds, then uses those kinds to measure
 * native objects. SlotsToThingKind gives the base kind, and the typed-array, WebAssembly and
 * plain-object paths shift it by one or two for finalization, so these functions depend on the
 * numeric order of gc::AllocKind. ObjectTenuredSize adds out-of-cell storage to the size of the
 * chosen kind, while ObjectAddSizeOfExcludingThis measures only buffers outside the cell and the
 * nursery.
 */
#include "js/src/vm/ObjectSizes.h"

#include <string.h>

#include "js/src/gc/Nursery.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {
// Indexed by slot count, with neighbouring counts sharing a kind: 3 and 4 slots give 9, and 9 to
// 12 give 21. The gaps between the values leave room for the +1 and +2 finalizer variants.
constexpr uint8_t kSlotsToThingKind[17] = {2,  5,  5,  9,  9,  13, 13, 17, 17,
                                           21, 21, 21, 21, 25, 25, 25, 25};
constexpr uint64_t kBackgroundFinalizedKinds = 0x122F29999990ull;
constexpr uint32_t kClassBackgroundFinalize = 1u << 23;

bool HasFinalizeHook(const JSClass* aClass) { return aClass->cOps && aClass->cOps->finalize; }
}  // namespace

gc::AllocKind SlotsToThingKind(uint32_t aSlots) {
  HLV_RELEASE_ASSERT(aSlots <= 16);
  return gc::AllocKind(kSlotsToThingKind[aSlots]);
}

gc::AllocKind ForegroundOrBackgroundKind(gc::AllocKind aKind, const JSClass* aClass) {
  if (!HasFinalizeHook(aClass)) return aKind;
  return gc::AllocKind(size_t(aKind) + ((aClass->flags & kClassBackgroundFinalize) ? 2 : 1));
}

bool IsBackgroundFinalizedKind(gc::AllocKind aKind) {
  // The bound is tested first because shifting a 64-bit value by 64 or more is undefined.
  return size_t(aKind) < 64 && ((kBackgroundFinalizedKinds >> size_t(aKind)) & 1);
}

gc::AllocKind ArrayTenureKind(uint32_t aCapacity, bool aElementsInNursery) {
  if (!aElementsInNursery) return gc::AllocKind::Object0;
  // The cut-off at 14 leaves room for the elements header, since SlotsToThingKind stops the
  // process above 16 slots.
  return aCapacity <= 14 ? SlotsToThingKind(aCapacity + ObjectElements::kHeaderSlots)
                         : gc::AllocKind::Object2;
}

uint32_t TypedArrayElementSize(uint32_t aScalarType) {
  static constexpr uint8_t kSizes[15] = {1, 1, 2, 2, 4, 4, 4, 8, 1, 8, 8, 2, 0, 8, 16};
  if (aScalarType > 14 || aScalarType == 12) HLV_CRASH("invalid scalar type");
  return kSizes[aScalarType];
}

gc::AllocKind FixedLengthTypedArrayTenureKind(const JSClass* aClass, uint32_t aFixedSlots,
                                              bool aHasBuffer, bool aInlineData,
                                              uint32_t aElementSize, uint64_t aLength) {
  if (aHasBuffer) return ForegroundOrBackgroundKind(SlotsToThingKind(aFixedSlots), aClass);
  if (aInlineData) {
    uint64_t bytes = aElementSize * aLength;
    if (bytes < 1) bytes = 1;
    // Rounds up to whole 8-byte slots, and the minimum of one byte gives an empty array one data
    // slot. Three 4-byte elements take 12 bytes, rounded to 16, so 2 + 4 = 6 slots, kind 13, and
    // 15 after the +2.
    bytes = (bytes + 7) & ~uint64_t(7);
    // Sizes are multiples of 8 here, so the largest that passes is 96 bytes: 12 data slots plus 4
    // fixed ones, exactly the 16 that SlotsToThingKind accepts.
    if (bytes > 103) return gc::AllocKind::Object16Tenured;
    return gc::AllocKind(size_t(SlotsToThingKind(uint32_t(bytes / 8) + 4)) + 2);
  }
  uint32_t reserved = aClass->reservedSlots();
  if (reserved > 16) return gc::AllocKind::Object16Tenured;
  return gc::AllocKind(size_t(SlotsToThingKind(reserved)) + 2);
}

gc::AllocKind WasmArrayTenureKind(const JSClass* aClass, bool aOutOfLine, uint32_t aElementSize,
                                  uint32_t aCount) {
  gc::AllocKind kind;
  if (aOutOfLine) {
    kind = gc::AllocKind::Object2;
  } else {
    uint32_t product;
    uint32_t total;
    // The 8 is space ahead of the elements and the 7 prepares the rounding below. Five 4-byte
    // elements give 20 + 15 = 35, masked to 32, which is 4 slots.
    if (__builtin_mul_overflow(aCount, aElementSize, &product) ||
        __builtin_add_overflow(product, 8u + 7u, &total)) {
      HLV_CRASH(
          "HLV_RELEASE_ASSERT(mIsValid) (Invalid checked integer (division by zero or integer "
          "overflow))");
    }
    total &= ~7u;
    kind = total <= 128 ? SlotsToThingKind(total / 8) : gc::AllocKind::Object16;
  }
  return ForegroundOrBackgroundKind(kind, aClass);
}

gc::AllocKind ObjectTenureKind(NativeObject* aObject) {
  const JSClass* clasp = aObject->getClass();
  if (IsArrayClass(clasp)) {
    // Elements never live in a nursery yet.
    return ArrayTenureKind(aObject->getDenseCapacity(), /* aElementsInNursery = */ false);
  }
  return ForegroundOrBackgroundKind(SlotsToThingKind(aObject->numFixedSlots()), clasp);
}

size_t ObjectTenuredSize(NativeObject* aObject) {
  size_t size = gc::ThingSize(ObjectTenureKind(aObject));
  size += sizeof(JS::Value) * aObject->numDynamicSlots();
  ObjectElements* header = aObject->elementsHeader();
  // Inline elements already lie within the cell's size. For separate ones, shifted-off entries
  // still occupy the buffer, so capacity 6 with 2 shifted counts as 8 values.
  if (!IsEmptyElementsHeader(header) && !(header->flags & ObjectElements::kInline)) {
    size += sizeof(JS::Value) * (size_t(header->numShifted()) + header->capacity);
  }
  return size;
}

void ObjectAddSizeOfExcludingThis(NativeObject* aObject, MallocSizeOf aMallocSizeOf,
                                  ObjectClassSizes* aSizes) {
  // Buffers in the nursery are part of its chunks, not malloc blocks.
  ObjectSlots* slots = aObject->slotsHeader();
  if (!slots->isShared() && !gc::IsBufferInsideNursery(aObject, slots)) {
    aSizes->objectsGCBuffersSlots += aMallocSizeOf(slots);
  }
  ObjectElements* header = aObject->elementsHeader();
  if (!IsEmptyElementsHeader(header) && !(header->flags & ObjectElements::kInline)) {
    // Shifting moves the header forward inside its buffer, so stepping back by the shifted count
    // recovers the block's start, which is the address aMallocSizeOf has to be given.
    JS::Value* base = reinterpret_cast<JS::Value*>(header) - header->numShifted();
    if (!gc::IsBufferInsideNursery(aObject, base)) {
      aSizes->objectsGCBuffersElementsNormal += aMallocSizeOf(base);
    }
  }
}

}  // namespace js
