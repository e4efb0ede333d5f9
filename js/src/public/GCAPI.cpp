#include "js/src/public/GCAPI.h"

#include "js/src/gc/Marking.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/StoreBuffer.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringCreation.h"

namespace JS {

void* MallocInEngineArena(JSContext*, size_t aBytes) {
  return js_arena_malloc(js::MallocArena, aBytes);
}

void* MallocInStringArena(JSContext*, size_t aBytes) {
  return js_arena_malloc(js::StringBufferArena, aBytes);
}

bool SetGCParameter(JSContext* aCx, uint32_t aKey, uint32_t aValue) {
  return aCx->runtime()->gc->setGCParameter(aKey, aValue);
}

void ResetGCParameter(JSContext* aCx, uint32_t aKey) { aCx->runtime()->gc->resetGCParameter(aKey); }

uint32_t GetGCParameter(JSContext* aCx, uint32_t aKey) {
  return aCx->runtime()->gc->getGCParameter(aKey);
}

void RunFullGC(JSContext* aCx, GCReason aReason) {
  PrepareForFullGC(aCx);
  NonIncrementalGC(aCx, GCOptions::Normal, aReason);
}

bool AddExtraGCRootsTracer(JSContext* aCx, TraceOp aOp, void* aData) {
  return js::AddBlackRootTracer(aCx->runtime(), aOp, aData);
}

void RemoveExtraGCRootsTracer(JSContext* aCx, TraceOp aOp, void* aData) {
  js::RemoveBlackRootTracer(aCx->runtime(), aOp, aData);
}

void SetGrayRootsTracer(JSContext* aCx, GrayRootsTraceOp aOp, void* aData) {
  js::SetGrayRootTracer(aCx->runtime(), aOp, aData);
}

bool AddFinalizeCallback(JSContext* aCx, FinalizeCallback aCallback, void* aData) {
  return aCx->runtime()->gc->addFinalizeHook(aCallback, aData);
}

bool RemoveFinalizeCallback(JSContext* aCx, FinalizeCallback aCallback) {
  js::gc::GCRuntime* gc = aCx->runtime()->gc;
  bool found = false;
  for (const js::gc::GCRuntime::HookEntry& entry : gc->finalizeHooks) {
    if (entry.function == reinterpret_cast<void*>(aCallback)) found = true;
  }
  gc->removeFinalizeHook(aCallback);
  return found;
}

bool AddWeakPointerZonesCallback(JSContext* aCx, WeakPointerZonesCallback aCallback,
                                 void* aData) {
  return aCx->runtime()->gc->addZoneWeakPointerHook(aCallback, aData);
}

void RemoveWeakPointerZonesCallback(JSContext* aCx, WeakPointerZonesCallback aCallback) {
  aCx->runtime()->gc->removeZoneWeakPointerHook(aCallback);
}

// The zone counters are the ones string characters are charged to.
void AccountMemoryToCellZone(const js::gc::Cell* aCell, size_t aBytes) {
  if (!aBytes) return;
  js::AddStringCharsMemory(aCell->zoneHeap(), aBytes);
}

void ReleaseMemoryFromCellZone(const js::gc::Cell* aCell, size_t aBytes) {
  if (aBytes) js::RemoveStringCharsMemory(aCell->zoneHeap(), aBytes);
}

size_t CellZoneMallocBytes(const js::gc::Cell* aCell) {
  return aCell->zoneHeap()->mallocHeapSize.load(std::memory_order_relaxed);
}

bool UpdateWeakPointerAfterGC(js::Tracer* aTrc, JSObject** aSlot) {
  if (!*aSlot) return true;
  auto* cell = reinterpret_cast<js::gc::Cell*>(*aSlot);
  if (js::gc::IsInsideNursery(cell)) {
    // Only a minor collection sweeps a young cell: the tracer knows its copy or its death.
    if (!aTrc->dispatch(JS::TraceKind::Object, &cell, "weak pointer")) {
      *aSlot = nullptr;
      return false;
    }
    *aSlot = reinterpret_cast<JSObject*>(cell);
    return true;
  }
  if (js::gc::IsAboutToBeFinalized(cell)) {
    *aSlot = nullptr;
    return false;
  }
  return true;
}

}  // namespace JS
