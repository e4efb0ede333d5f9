/*
 * Ties a table of breakpoint sites to a collector-managed object through one reserved slot holding
 * the table's address. Creation fills the slot, and the class hooks for tracing and finalizing
 * read it back through the same helper, which gives null while the slot is undefined.
 */
#include "js/src/frontend/DebugScriptObject.h"

#include <new>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"

namespace js {

namespace {

const JSClassOps kDebugScriptObjectOps = {
    .resolve = nullptr,
    .mayResolve = nullptr,
    .call = nullptr,
    .trace = DebugScriptObject::trace,
    .weakmapKeyDelegate = nullptr,
    .finalize = DebugScriptObject::finalize,
};

DebugScript* RecordOf(const JSObject* aObject) {
  const JS::Value& slot =
      static_cast<const NativeObject*>(aObject)->getSlot(DebugScriptObject::kDebugScriptSlot);
  // This test must precede the cast, or the bits of undefined would be taken for an address.
  if (slot.IsUndefined()) return nullptr;
  return reinterpret_cast<DebugScript*>(uintptr_t(slot.AsRawBits()));
}

}  // namespace

DebugScript* DebugScript::Create(uint32_t aSlotCount) {
  // The slots run past the one-element array in the same block. With 8-byte pointers the array
  // starts at byte 24, so 3 slots take 48 bytes; 0 slots would give 24, raised to the full 32.
  size_t bytes = offsetof(DebugScript, mSites) + sizeof(BreakpointSite*) * size_t(aSlotCount);
  // Zeroed memory makes the slots beyond the declared element start out null.
  void* memory = js_calloc(bytes < sizeof(DebugScript) ? sizeof(DebugScript) : bytes);
  if (!memory) return nullptr;
  auto* record = new (memory) DebugScript();
  record->mSlotCount = aSlotCount;
  return record;
}

void DebugScript::Destroy(DebugScript* aRecord) {
  for (uint32_t i = 0; i < aRecord->mSlotCount; ++i) {
    delete aRecord->mSites[i];
    aRecord->mSites[i] = nullptr;
  }
  // The block came from js_calloc, so the destructor is run by hand and js_free releases it.
  aRecord->~DebugScript();
  js_free(aRecord);
}

const JSClass DebugScriptObject::class_ = {
    "DebugScriptObject", ClassReservedSlots(1) | (1u << 23), &kDebugScriptObjectOps};

DebugScriptObject* DebugScriptObject::create(JSContext* aCx, DebugScript* aRecord) {
  NativeObject* object =
      NativeObject::Create(aCx, &class_, nullptr, NativeObject::AllocKindForSlots(1));
  // On failure aRecord has not been taken over and still belongs to the caller.
  if (!object) return nullptr;
  object->initSlot(kDebugScriptSlot, aRecord ? JS::Value::FromRawBits(uintptr_t(aRecord))
                                             : JS::UndefinedValue());
  return static_cast<DebugScriptObject*>(object);
}

DebugScript* DebugScriptObject::debugScript() const { return RecordOf(this); }

void DebugScriptObject::trace(Tracer* aTrc, JSObject* aObject) {
  DebugScript* record = RecordOf(aObject);
  if (!record) return;
  // A site's tracing may change the record, so the count is read again after each one.
  for (uint32_t i = 0; i < record->slotCount(); ++i) {
    if (BreakpointSite* site = record->site(i)) site->trace(aTrc);
  }
}

void DebugScriptObject::finalize(NativeObject* aObject) {
  DebugScript* record = RecordOf(aObject);
  if (!record) return;
  DebugScript::Destroy(record);
  // Cleared so that a later read finds no record instead of a freed one.
  aObject->initSlot(kDebugScriptSlot, JS::UndefinedValue());
}

}  // namespace js
