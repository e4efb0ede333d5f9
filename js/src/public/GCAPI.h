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

struct JSContext;
struct JSRuntime;
class JSObject;

namespace js {
class Tracer;
}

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

// Malloc memory a cell keeps alive, charged to (or released from) the cell's zone; reaching the
// zone's threshold requests a collection. Zero bytes change nothing.
void AccountMemoryToCellZone(const js::gc::Cell* aCell, size_t aBytes);
void ReleaseMemoryFromCellZone(const js::gc::Cell* aCell, size_t aBytes);
// The malloc bytes charged to a cell's zone.
size_t CellZoneMallocBytes(const js::gc::Cell* aCell);

// Sweeps a weak edge: a dying object's slot becomes null. True when the object survived (or the
// slot was null).
bool UpdateWeakPointerAfterGC(js::Tracer* aTrc, JSObject** aSlot);

}  // namespace JS

namespace js {
// An ordinary object whose enumerable getters read the collector's counters when accessed
// ("gcBytes", "gcNumber", "lastStartReason" ...), with a "zone" object describing the reading
// context's zone; null on failure, the error pending.
JSObject* NewGCMemoryInfoObject(JSContext* aCx);
}  // namespace js

#endif  // JS_SRC_PUBLIC_GCAPI_H_
