/*
 * Ties native compilation data to garbage-collected objects, so that its lifetime follows theirs.
 * The create functions store the native pointer in a reserved slot as raw bits, and the accessors
 * and finalizers read it back through SlotPointer. Each class's finalizer gives up what its object
 * owns: a reference to script data, or a private byte copy. An undefined slot reads as null, which
 * lets a finalizer pass over an object that was never filled.
 */
#include "js/src/vm/StencilObject.h"

#include <string.h>

#include "js/src/frontend/CompilationStencil.h"
#include "js/src/public/ErrorAPI.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Shape.h"

namespace js {

namespace {

// A native pointer in a slot: its bits read as a double, so the collector never takes it for a
// cell.
JS::Value PointerValue(const void* aPointer) {
  return JS::Value::FromRawBits(uint64_t(uintptr_t(aPointer)));
}

template <typename T>
T* SlotPointer(NativeObject* aObject, uint32_t aSlot) {
  const JS::Value& slot = aObject->getSlot(aSlot);
  // Undefined must be caught before the cast, since its raw bits would otherwise become a bogus
  // non-null pointer.
  if (slot.IsUndefined()) return nullptr;
  return reinterpret_cast<T*>(uintptr_t(slot.AsRawBits()));
}

void FinalizeStencil(NativeObject* aObject) {
  if (auto* stencil =
          SlotPointer<frontend::CompiledScriptData>(aObject, StencilObject::kStencilSlot)) {
    JS::ReleaseCompiledScriptData(stencil);
  }
}

void FinalizeXDRBuffer(NativeObject* aObject) {
  if (auto* bytes = SlotPointer<uint8_t>(aObject, StencilXDRBufferObject::kBufferSlot)) {
    js_free(bytes);
  }
}

// No trace hook is needed: the only slot holds a native pointer, which the collector does not
// follow.
constexpr JSClassOps kStencilOps = {.resolve = nullptr,
                                    .mayResolve = nullptr,
                                    .call = nullptr,
                                    .trace = nullptr,
                                    .weakmapKeyDelegate = nullptr,
                                    .finalize = FinalizeStencil};

constexpr JSClassOps kXDRBufferOps = {.resolve = nullptr,
                                      .mayResolve = nullptr,
                                      .call = nullptr,
                                      .trace = nullptr,
                                      .weakmapKeyDelegate = nullptr,
                                      .finalize = FinalizeXDRBuffer};

NativeObject* NewHolder(JSContext* aCx, const JSClass* aClass) {
  return NewObjectWithGivenProtoAndKind(aCx, aClass, nullptr, gc::AllocKind::Object2, 0);
}

}  // namespace

const JSClass StencilObject::sClass = {
    "StencilObject", kClassForegroundFinalize | ClassReservedSlots(1), &kStencilOps};

// The reserved count must cover kBufferSlot and kLengthSlot, the highest being 1.
const JSClass StencilXDRBufferObject::sClass = {
    "StencilXDRBufferObject", kClassForegroundFinalize | ClassReservedSlots(2), &kXDRBufferOps};

NativeObject* StencilObject::create(JSContext* aCx, frontend::CompiledScriptData** aStencil) {
  NativeObject* object = NewHolder(aCx, &sClass);
  // The reference is taken before the object is checked, so the caller's pointer is cleared on
  // both paths and cannot be released twice.
  frontend::CompiledScriptData* stencil = *aStencil;
  *aStencil = nullptr;
  if (!object) {
    if (stencil) JS::ReleaseCompiledScriptData(stencil);
    return nullptr;
  }
  if (stencil) object->setSlot(kStencilSlot, PointerValue(stencil));
  return object;
}

frontend::CompiledScriptData* StencilObject::stencil(NativeObject* aObject) {
  return SlotPointer<frontend::CompiledScriptData>(aObject, kStencilSlot);
}

NativeObject* StencilXDRBufferObject::create(JSContext* aCx, const uint8_t* aBytes,
                                             size_t aLength) {
  // The length is kept as an int32 value, so the largest accepted one, 0x7FFFFFFE, still fits the
  // cast below.
  if (aLength >= 0x7FFFFFFF) {
    JS::ReportErrorFormatted(aCx, "XDR buffer is too long");
    return nullptr;
  }
  NativeObject* object = NewHolder(aCx, &sClass);
  if (!object) return nullptr;
  TempAllocPolicy policy(aCx);
  // An empty input still gets one byte, so buffer() is non-null for every object that create
  // returns, with a length of 0.
  auto* copy = static_cast<uint8_t*>(policy.AllocBytes(aLength ? aLength : 1));
  if (!copy) return nullptr;  // the object holds nothing and dies empty
  if (aLength) memcpy(copy, aBytes, aLength);
  // Nothing can fail from here on, so the pointer and its length are set together; from now on the
  // finalizer frees the copy.
  object->setSlot(kBufferSlot, PointerValue(copy));
  object->setSlot(kLengthSlot, JS::Int32Value(int32_t(aLength)));
  return object;
}

const uint8_t* StencilXDRBufferObject::buffer(NativeObject* aObject) {
  return SlotPointer<uint8_t>(aObject, kBufferSlot);
}

int32_t StencilXDRBufferObject::bufferLength(NativeObject* aObject) {
  return aObject->getSlot(kLengthSlot).ToInt32();
}

}  // namespace js
