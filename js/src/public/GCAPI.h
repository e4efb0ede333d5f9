// The embedding's collector interface: full collections on request, extra black roots and the
// gray-root tracer of the embedding, finalize and weak-pointer hooks, the malloc memory held by
// cells, and weak pointers swept after a collection.
//
// Context thread only, except the memory accounting (atomic; sweeping threads adjust the same
// counters). Registered callbacks are plain function pointers with a data word.
#ifndef JS_SRC_PUBLIC_GCAPI_H_
#define JS_SRC_PUBLIC_GCAPI_H_

#include <stddef.h>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/GCReasons.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/SliceBudget.h"
#include "js/src/gc/Tracer.h"
#include "js/src/public/EmbeddingCallbacks.h"

struct JSContext;
struct JSRuntime;
class JSObject;

namespace js {
class Tracer;
class Shape;
struct Compartment;
}  // namespace js

namespace JS {

using TraceOp = void (*)(js::Tracer* aTrc, void* aData);
using GrayRootsTraceOp = bool (*)(js::Tracer* aTrc, js::gc::SliceBudget& aBudget, void* aData);
using FinalizeCallback = js::gc::GCRuntime::FinalizeHook;
using WeakPointerZonesCallback = js::gc::GCRuntime::WeakPointerHook;

// Malloc from the engine's general arena and from its string-buffer arena; null on failure,
// nothing reported. Freed with js_free.
void* MallocInEngineArena(JSContext* aCx, size_t aBytes);
void* MallocInStringArena(JSContext* aCx, size_t aBytes);

// The collector's parameter table; false when the value is refused.
[[nodiscard]] bool SetGCParameter(JSContext* aCx, uint32_t aKey, uint32_t aValue);
void ResetGCParameter(JSContext* aCx, uint32_t aKey);
uint32_t GetGCParameter(JSContext* aCx, uint32_t aKey);

// Every zone, non-incrementally, with normal options.
void RunFullGC(JSContext* aCx, GCReason aReason);
// Runs a collection when the collector finds one due (a requested one, or zones near their
// thresholds).
void MaybeGC(JSContext* aCx);

// The nursery: EAGER_NURSERY_COLLECTION when an idle-time minor collection is worth doing (a
// collection is requested, the nursery is nearly full, or it has been idle long enough to
// shrink), else NO_REASON. A runtime without a nursery never wants one.
GCReason WantEagerMinorGC(JSRuntime* aRuntime);
// A minor collection with aReason when one is wanted.
void MaybeRunNurseryCollection(JSRuntime* aRuntime, GCReason aReason);
// A minor collection with aReason, unless one ended no more than aMinInterval ticks (of the
// collector's clock) ago.
void RunNurseryCollection(JSRuntime* aRuntime, GCReason aReason, int64_t aMinInterval);
// Whether the atoms zone is being collected (or needs barriers for a collection).
bool AtomsZoneIsCollecting(JSRuntime* aRuntime);
// Things of system zones are added to the cycle collector's graph one by one.
bool ZoneIsSystem(Zone* aZone);
// Black roots traced at every collection, in the order they were added.
[[nodiscard]] bool AddExtraGCRootsTracer(JSContext* aCx, TraceOp aOp, void* aData);
void RemoveExtraGCRootsTracer(JSContext* aCx, TraceOp aOp, void* aData);
// The embedding's one gray-root tracer (replacing the previous one).
void SetGrayRootsTracer(JSContext* aCx, GrayRootsTraceOp aOp, void* aData);
[[nodiscard]] bool AddFinalizeCallback(JSContext* aCx, FinalizeCallback aCallback, void* aData);
// Removes every entry with the callback; false when there was none.
bool RemoveFinalizeCallback(JSContext* aCx, FinalizeCallback aCallback);
// Called while weak pointers are swept, with the tracer to hand to UpdateWeakPointerAfterGC.
[[nodiscard]] bool AddWeakPointerZonesCallback(JSContext* aCx, WeakPointerZonesCallback aCallback,
                                               void* aData);
void RemoveWeakPointerZonesCallback(JSContext* aCx, WeakPointerZonesCallback aCallback);
// Called once per compartment of every zone being swept, with the sweeping tracer.
[[nodiscard]] bool AddWeakPointerCompartmentCallback(JSContext* aCx,
                                                     WeakPointerCompartmentCallback aCallback,
                                                     void* aData);
void RemoveWeakPointerCompartmentCallback(JSContext* aCx, WeakPointerCompartmentCallback aCallback);
// Told after a minor collection promoted objects. Minor collections do not call it yet.
void SetObjectsTenuredCallback(JSContext* aCx, ObjectsTenuredCallback aCallback, void* aData);
// Told before a compartment is destroyed.
using DestroyCompartmentCallback = void (*)(JSRuntime* aRuntime, js::Compartment* aCompartment);
void SetDestroyCompartmentCallback(JSContext* aCx, DestroyCompartmentCallback aCallback);
// The cycle-collected runtime's hook that drops a pointer from its own table; null clears it.
void SetCellForgetCallback(JSContext* aCx, CellForgetCallback aCallback);
CellForgetCallback GetCellForgetCallback(JSContext* aCx);
// Called from inside a collection with a FinalizationRegistry clean-up function and the
// registry's incumbent global; the embedding queues the pair and runs it from a task.
using FinalizationRegistryCleanupCallback = void (*)(JSObject* aCleanup, JSObject* aGlobal,
                                                     void* aData);
void SetFinalizationRegistryCleanupCallback(JSContext* aCx,
                                            FinalizationRegistryCleanupCallback aCallback,
                                            void* aData);

// Malloc memory a cell keeps alive, charged to (or released from) the cell's zone; reaching the
// zone's threshold requests a collection. Zero bytes change nothing.
void AccountMemoryToCellZone(const js::gc::Cell* aCell, size_t aBytes);
void ReleaseMemoryFromCellZone(const js::gc::Cell* aCell, size_t aBytes);
// The malloc bytes charged to a cell's zone.
size_t CellZoneMallocBytes(const js::gc::Cell* aCell);

// Sweeps a weak edge: a dying object's slot becomes null. True when the object survived (or the
// slot was null).
bool UpdateWeakPointerAfterGC(js::Tracer* aTrc, JSObject** aSlot);
// The same through the tracer's own weak-edge operation ("External weak pointer"): a null slot
// is true without asking the tracer.
bool UpdateWeakPointerAfterGCUnbarriered(js::Tracer* aTrc, JSObject** aSlot);

// What the cycle collector sees of weak maps: every entry of every weak map, as (map, key,
// value). The map is the collector's table object (a script WeakMap reaches its table through
// its first reserved slot) and the value the cell the table holds (for a script WeakMap, the
// holder object whose first slot is the entry's value).
class WeakMapTracer {
 public:
  explicit WeakMapTracer(JSRuntime* aRuntime) : runtime(aRuntime) {}
  virtual ~WeakMapTracer() = default;
  virtual void trace(JSObject* aMap, GCCellPtr aKey, GCCellPtr aValue) = 0;
  JSRuntime* runtime;
};
void TraceAllWeakMappings(WeakMapTracer* aTrc);
// The gray-marked targets of the cross-compartment wrappers held by the zone's compartments,
// each as an edge "gray CCW target".
void TraceGrayWrapperTargets(js::Tracer* aTrc, Zone* aZone);
// True when the global of every realm in the zone is tenured and marked gray (or there are no
// realms).
bool ZoneGlobalsAreAllGray(Zone* aZone);
// True while the compartment's zone is being swept or compacted.
bool CompartmentIsBeingSwept(js::Compartment* aCompartment);
// The base shape's global ("baseshape_global") and prototype ("baseshape_proto"), then the
// shape's property data.
void TraceShapeChildrenForCycleCollector(js::Tracer* aTrc, js::Shape* aShape);
// The zone of a tenured cell (from its chunk); the zone must belong to a live runtime.
Zone* GetTenuredCellZone(const js::gc::Cell* aCell);
inline Zone* GetTenuredObjectZone(const JSObject* aObject) {
  return GetTenuredCellZone(reinterpret_cast<const js::gc::Cell*>(aObject));
}

// Keeps content script from running while painting code interrupts script; the previous state
// comes back when the guard goes.
class AutoDisallowContentScript {
 public:
  explicit AutoDisallowContentScript(JSContext* aCx);
  ~AutoDisallowContentScript();
  AutoDisallowContentScript(const AutoDisallowContentScript&) = delete;
  AutoDisallowContentScript& operator=(const AutoDisallowContentScript&) = delete;

 private:
  JSRuntime* mRuntime;
  bool mWasAllowed;
};
bool ContentScriptAllowed(JSContext* aCx);

}  // namespace JS

namespace js::gc {
// The zone of a nursery cell, from the allocation site its header word names.
inline JS::Zone* GetNurseryCellZone(const Cell* aCell) {
  uintptr_t header = reinterpret_cast<const uintptr_t*>(aCell)[-1];
  return *reinterpret_cast<JS::Zone* const*>(header & ~uintptr_t(3));
}
}  // namespace js::gc

namespace js {
// An ordinary object whose enumerable getters read the collector's counters when accessed
// ("gcBytes", "gcNumber", "lastStartReason" ...), with a "zone" object describing the reading
// context's zone; null on failure, the error pending.
JSObject* NewGCMemoryInfoObject(JSContext* aCx);
}  // namespace js

#endif  // JS_SRC_PUBLIC_GCAPI_H_
