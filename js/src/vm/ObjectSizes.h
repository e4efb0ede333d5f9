// Object sizes and tenure kinds: the memory an object owns besides its cell, the allocation kind
// it needs in the tenured heap, and the kinds of the engine's array-like objects computed from
// their element storage.
#ifndef JS_SRC_VM_OBJECTSIZES_H_
#define JS_SRC_VM_OBJECTSIZES_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/Heap.h"
#include "js/src/vm/NativeObject.h"

namespace js {

// The object kind for a fixed-slot count of 0 to 16.
gc::AllocKind SlotsToThingKind(uint32_t aSlots);
// The kind for a class: +1 for a finalize hook, +2 when it may also run in the background.
gc::AllocKind ForegroundOrBackgroundKind(gc::AllocKind aKind, const JSClass* aClass);
bool IsBackgroundFinalizedKind(gc::AllocKind aKind);

// The tenure kind of an array by where its elements live.
gc::AllocKind ArrayTenureKind(uint32_t aCapacity, bool aElementsInNursery);
// A fixed-length typed array: with a buffer, the class's fixed slots; with inline data of
// aLength elements of aElementSize bytes, room for them after the four fixed slots.
gc::AllocKind FixedLengthTypedArrayTenureKind(const JSClass* aClass, uint32_t aFixedSlots,
                                              bool aHasBuffer, bool aInlineData,
                                              uint32_t aElementSize, uint64_t aLength);
// Element size of a typed-array scalar type 0 to 14 (12 has none and stops the process).
uint32_t TypedArrayElementSize(uint32_t aScalarType);
// A WebAssembly array of aCount elements of aElementSize bytes stored inline (or out of line).
gc::AllocKind WasmArrayTenureKind(const JSClass* aClass, bool aOutOfLine, uint32_t aElementSize,
                                  uint32_t aCount);

// The tenure kind of a native object.
gc::AllocKind ObjectTenureKind(NativeObject* aObject);
// Bytes the object will occupy after tenuring (cell, dynamic slots, elements).
size_t ObjectTenuredSize(NativeObject* aObject);

struct ObjectClassSizes {
  size_t objectsGCBuffersSlots = 0;
  size_t objectsGCBuffersElementsNormal = 0;
  size_t objectsMallocHeapMisc = 0;
  size_t objectsNonHeapMisc = 0;
};
using MallocSizeOf = size_t (*)(const void* aBlock);
void ObjectAddSizeOfExcludingThis(NativeObject* aObject, MallocSizeOf aMallocSizeOf,
                                  ObjectClassSizes* aSizes);

}  // namespace js

#endif  // JS_SRC_VM_OBJECTSIZES_H_
