/*
 * Connects the embedding to the collector of a context's runtime: it starts collections, registers
 * hooks, and answers questions about zones and cells. Most calls forward to the runtime's
 * GCRuntime, while callbacks the collector has no place for are kept in the per-runtime
 * GCEmbeddingCallbacks. Compartment weak-pointer callbacks ride on a single zone hook that fans
 * out to them during sweeping. The weak-pointer updaters are meant to be called from such hooks,
 * with the tracer the hook receives. The tracing functions at the end report weak-map entries,
 * gray wrapper targets and shape edges to a caller's tracer.
 */
#include "js/src/public/GCAPI.h"

#include "js/src/builtin/FinalizationRegistry.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Nursery.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/StoreBuffer.h"
#include "js/src/vm/Compartment.h"
#include "js/src/vm/EngineLogging.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/StringCreation.h"
#include "platform/hlvglue/Assertions.h"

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
  // The zones have to be selected before the collection starts, since NonIncrementalGC is given no
  // zone list of its own.
  PrepareForFullGC(aCx);
  NonIncrementalGC(aCx, GCOptions::Normal, aReason);
}

void MaybeGC(JSContext* aCx) { (void)aCx->runtime()->gc->maybeCollect(); }

namespace {

js::gc::Nursery* UsableNursery(JSRuntime* aRuntime) {
  js::gc::GCRuntime* gc = aRuntime->gc;
  // A busy heap counts as having no usable nursery, so a request made from inside a collection
  // does not start a nested one.
  if (!gc || !gc->nursery || !gc->nursery->isEnabled() || gc->heapIsBusy()) return nullptr;
  return gc->nursery;
}

// Whether an idle-time minor collection is worth its cost now.
bool NurseryWantsEagerCollection(js::gc::GCRuntime* aGC, const js::gc::Nursery& aNursery) {
  const js::gc::GcTunables& tunables = aGC->tunables;
  size_t minimum = size_t(tunables.minNurseryBytes);
  // With a semispace nursery the minimum is compared at half size: a minNurseryBytes of 1 MiB
  // makes 512 KiB the floor.
  if (aGC->semispaceNurseryEnabled) minimum /= 2;
  const js::gc::Nursery::Space& space = aNursery.toSpace();
  bool atMinimum = aNursery.capacity == minimum;
  // An empty nursery at its smallest size has nothing to collect and nothing to shrink, so this
  // outranks even a requested collection.
  if (aNursery.isEmpty() && atMinimum) return false;
  if (aNursery.requestedReason() != GCReason::NO_REASON) return true;
  // Free space is the rest of the current chunk plus the whole chunks after it. With chunkLimit 4
  // and currentChunk 1, chunks 2 and 3 count in full, which is 4 - 1 - 1 = 2 chunks.
  size_t free = size_t(space.limit - space.position) +
                (space.chunkLimit - space.currentChunk - 1) * js::gc::kChunkSize;
  // Both limits must be crossed, the absolute one and the relative one. The relative tunable is
  // compared with a fraction, not with a number up to 100: 1 MiB free of 16 MiB is 0.0625.
  if (free < tunables.nurseryEagerCollectionThreshold &&
      double(free) / double(aNursery.capacity) < tunables.nurseryEagerCollectionThresholdPercent) {
    return true;
  }
  // Past this point the only gain is shrinking an idle nursery. That needs an earlier collection
  // to measure the idle time from and a capacity that is not already at the minimum.
  if (aNursery.lastCollectionEnd.IsNull() || atMinimum) return false;
  double idleMs = js::gc::TicksToMilliseconds(
      js::gc::SaturatingSubtract(js::gc::GCNow(), aNursery.lastCollectionEnd));
  return idleMs > tunables.nurseryEagerCollectionTimeoutMs;
}

}  // namespace

GCReason WantEagerMinorGC(JSRuntime* aRuntime) {
  js::gc::Nursery* nursery = UsableNursery(aRuntime);
  if (!nursery || !NurseryWantsEagerCollection(aRuntime->gc, *nursery)) {
    return GCReason::NO_REASON;
  }
  return GCReason::EAGER_NURSERY_COLLECTION;
}

void MaybeRunNurseryCollection(JSRuntime* aRuntime, GCReason aReason) {
  if (WantEagerMinorGC(aRuntime) == GCReason::NO_REASON) return;
  // The nursery needs no null check here: WantEagerMinorGC gives NO_REASON whenever UsableNursery
  // finds none. The collection records the caller's aReason, not EAGER_NURSERY_COLLECTION.
  aRuntime->gc->nursery->collect(GCOptions::Normal, aReason);
}

void RunNurseryCollection(JSRuntime* aRuntime, GCReason aReason, int64_t aMinInterval) {
  js::gc::Nursery* nursery = UsableNursery(aRuntime);
  if (!nursery) return;
  // A nursery that was never collected has no end time to compare, so the interval does not hold
  // back its first collection. An elapsed time equal to aMinInterval still skips.
  if (!nursery->lastCollectionEnd.IsNull() &&
      js::gc::SaturatingSubtract(js::gc::GCNow(), nursery->lastCollectionEnd) <= aMinInterval) {
    return;
  }
  nursery->collect(GCOptions::Normal, aReason);
}

bool AtomsZoneIsCollecting(JSRuntime* aRuntime) {
  js::gc::ZoneHeap* atoms = aRuntime->atomsZone ? aRuntime->atomsZone->gcHeap : nullptr;
  return atoms && (atoms->needsIncrementalBarrier() || atoms->isCollecting());
}

bool ZoneIsSystem(Zone* aZone) { return aZone->Kind() == ZoneKind::System; }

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
  // The search has to run before the removal, because afterwards the entries that would prove a
  // match are gone.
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

namespace {

// Runs the compartment callbacks for every compartment of the zones being swept.
void RunCompartmentWeakPointerCallbacks(js::Tracer* aTrc, void* aData) {
  auto* runtime = static_cast<JSRuntime*>(aData);
  GCEmbeddingCallbacks& callbacks = GCCallbacksOf(runtime);
  // The list covers the whole runtime, so compartments of zones outside this sweep are filtered
  // out here. Callbacks must not add or remove compartment callbacks, as that would change the
  // list being walked.
  for (js::Compartment* c = runtime->compartments; c; c = c->nextInRuntime) {
    if (!c->zone || !c->zone->gcHeap || !c->zone->gcHeap->isGCSweeping()) continue;
    for (const GCEmbeddingCallbacks::CompartmentEntry& entry : callbacks.compartmentWeakPointers) {
      entry.callback(aTrc, c, entry.data);
    }
  }
}

}  // namespace

bool AddWeakPointerCompartmentCallback(JSContext* aCx, WeakPointerCompartmentCallback aCallback,
                                       void* aData) {
  JSRuntime* runtime = aCx->runtime();
  GCEmbeddingCallbacks& callbacks = GCCallbacksOf(runtime);
  // The zone hook is added once, on first use, and the flag is set only on success so that a later
  // call can retry. The hook stays when the last callback is removed, and then it walks an empty
  // list; the flag stops a second hook, which would run each callback twice per sweep.
  if (!callbacks.compartmentHookAdded) {
    if (!runtime->gc->addZoneWeakPointerHook(RunCompartmentWeakPointerCallbacks, runtime)) {
      return false;
    }
    callbacks.compartmentHookAdded = true;
  }
  return callbacks.compartmentWeakPointers.Append(
      GCEmbeddingCallbacks::CompartmentEntry{aCallback, aData});
}

void RemoveWeakPointerCompartmentCallback(JSContext* aCx,
                                          WeakPointerCompartmentCallback aCallback) {
  auto& entries = GCCallbacksOf(aCx->runtime()).compartmentWeakPointers;
  // Walking backwards keeps the indexes still to be visited valid when Erase closes the gap. From
  // [A, B, A], removing A erases index 2, keeps 1 and erases 0. Entries match by callback alone,
  // whatever their data word.
  for (size_t i = entries.Length(); i-- > 0;) {
    if (entries[i].callback == aCallback) entries.Erase(i);
  }
}

void SetObjectsTenuredCallback(JSContext* aCx, ObjectsTenuredCallback aCallback, void* aData) {
  GCEmbeddingCallbacks& callbacks = GCCallbacksOf(aCx->runtime());
  callbacks.objectsTenured = aCallback;
  callbacks.objectsTenuredData = aData;
  if (aCallback) {
    JS_LOG(GC, Warning, "objects-tenured callback stored; minor collections do not call it yet");
  }
}

void SetDestroyCompartmentCallback(JSContext* aCx, DestroyCompartmentCallback aCallback) {
  aCx->runtime()->compartmentDestroyedCallback = aCallback;
}

void SetCellForgetCallback(JSContext* aCx, CellForgetCallback aCallback) {
  GCCallbacksOf(aCx->runtime()).cellForget = aCallback;
}

CellForgetCallback GetCellForgetCallback(JSContext* aCx) {
  return GCCallbacksOf(aCx->runtime()).cellForget;
}

void SetFinalizationRegistryCleanupCallback(JSContext* aCx,
                                            FinalizationRegistryCleanupCallback aCallback,
                                            void* aData) {
  SetHostCleanupFinalizationRegistryCallback(aCx, aCallback, aData);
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
  // The relaxed load gives a momentary figure, which sweeping threads may be changing at the same
  // time.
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
  // A tenured object is judged without the tracer, and a surviving one leaves the slot as it was.
  if (js::gc::IsAboutToBeFinalized(cell)) {
    *aSlot = nullptr;
    return false;
  }
  return true;
}

bool UpdateWeakPointerAfterGCUnbarriered(js::Tracer* aTrc, JSObject** aSlot) {
  if (!*aSlot) return true;
  return js::TraceEdgeOfKind(aTrc, aSlot, TraceKind::Object, "External weak pointer");
}

namespace {

// Pairs the two edges a weak map reports for each entry.
class WeakMappingPairer : public js::CallbackTracer {
 public:
  explicit WeakMappingPairer(WeakMapTracer* aTarget)
      : js::CallbackTracer(aTarget->runtime), mTarget(aTarget) {}

  // Edges arrive alternately as key and value, so traceEntries must report each entry's key first
  // and its value right after. The first call only stores the key; the second passes the pair on
  // and clears the flag for the next entry.
  void onChild(GCCellPtr aThing, const char*) override {
    if (!mHaveKey) {
      mKey = aThing;
      mHaveKey = true;
      return;
    }
    mHaveKey = false;
    mTarget->trace(mMap, mKey, aThing);
  }

  WeakMapTracer* mTarget;
  JSObject* mMap = nullptr;
  GCCellPtr mKey;
  bool mHaveKey = false;
};

// Raises the runtime's count of zone-list walks for the scope.
class AutoZoneIteration {
 public:
  explicit AutoZoneIteration(js::gc::GCRuntime* aGC) : mGC(aGC) {
    mGC->activeZoneIterations.fetch_add(1, std::memory_order_relaxed);
  }
  ~AutoZoneIteration() { mGC->activeZoneIterations.fetch_sub(1, std::memory_order_relaxed); }

 private:
  js::gc::GCRuntime* mGC;
};

}  // namespace

void TraceAllWeakMappings(WeakMapTracer* aTrc) {
  js::gc::GCRuntime* gc = aTrc->runtime->gc;
  AutoZoneIteration iterating(gc);
  WeakMappingPairer pairer(aTrc);
  for (js::gc::WeakMapBase* map = gc->marker->weakMaps; map; map = map->next) {
    pairer.mMap = reinterpret_cast<JSObject*>(map->owner);
    // Each map starts with no stored key, so an unpaired edge from one map cannot be matched with
    // the first edge of the next.
    pairer.mHaveKey = false;
    map->ops->traceEntries(&pairer, map);
  }
}

void TraceGrayWrapperTargets(js::Tracer* aTrc, Zone* aZone) {
  JSRuntime* runtime = aTrc->runtime;
  for (js::Compartment* c = runtime->compartments; c; c = c->nextInRuntime) {
    if (c->zone != aZone || !c->wrappers) continue;
    for (auto it = js::CompartmentWrapperMap::Map::ModIterator(c->wrappers->map); !it.Done();
         it.Next()) {
      JSObject* target = it.Get().key;
      auto* cell = reinterpret_cast<js::gc::Cell*>(target);
      // The nursery test comes first, so the gray mark is read only for tenured targets; young
      // ones are left out.
      if (js::gc::IsInsideNursery(cell) || !js::gc::IsMarkedGray(cell)) continue;
      // The map keeps its own key: the tracer sees a copy.
      (void)js::TraceEdgeOfKind(aTrc, &target, TraceKind::Object, "gray CCW target");
    }
  }
}

bool ZoneGlobalsAreAllGray(Zone* aZone) {
  if (!aZone->gcHeap) return true;
  JSRuntime* runtime = aZone->gcHeap->gc->rt;
  for (js::Compartment* c = runtime->compartments; c; c = c->nextInRuntime) {
    if (c->zone != aZone) continue;
    for (js::Realm* realm = c->realms; realm; realm = realm->nextInCompartment) {
      auto* global = reinterpret_cast<js::gc::Cell*>(realm->global);
      // One realm without a global, or with a young or non-gray one, settles the answer for the
      // whole zone.
      if (!global || js::gc::IsInsideNursery(global) || !js::gc::IsMarkedGray(global)) {
        return false;
      }
    }
  }
  return true;
}

bool CompartmentIsBeingSwept(js::Compartment* aCompartment) {
  js::gc::ZoneHeap* heap = aCompartment->zone ? aCompartment->zone->gcHeap : nullptr;
  return heap && (heap->state == js::gc::GCState::Sweep || heap->state == js::gc::GCState::Compact);
}

void TraceShapeChildrenForCycleCollector(js::Tracer* aTrc, js::Shape* aShape) {
  js::BaseShape* base = aShape->base();
  // The global and the prototype are traced through local copies, so a tracer that rewrites its
  // edge does not change the base shape. A missing realm or prototype simply yields no edge.
  if (auto* realm = static_cast<js::Realm*>(base->realm())) {
    JSObject* global = realm->global;
    (void)js::TraceEdgeOfKind(aTrc, &global, TraceKind::Object, "baseshape_global");
  }
  if (JSObject* proto = base->proto().toObjectOrNull()) {
    (void)js::TraceEdgeOfKind(aTrc, &proto, TraceKind::Object, "baseshape_proto");
  }
  if (js::PropMap* map = aShape->propMap()) {
    js::gc::TracePropMapChildren(reinterpret_cast<js::gc::Cell*>(map), aTrc);
  }
}

Zone* GetTenuredCellZone(const js::gc::Cell* aCell) {
  // The zone is read from the header of the chunk holding the cell, so the cell must be tenured;
  // nursery cells go through js::gc::GetNurseryCellZone. A zone whose collector has no runtime
  // stops the process in release builds too.
  Zone* zone = aCell->chunk()->header.zone;
  if (!zone->gcHeap || !zone->gcHeap->gc->rt) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(zone->runtimeFromMainThread())", __LINE__);
  }
  return zone;
}

AutoDisallowContentScript::AutoDisallowContentScript(JSContext* aCx) : mRuntime(aCx->runtime()) {
  GCEmbeddingCallbacks& callbacks = GCCallbacksOf(mRuntime);
  // Saving the old state lets guards nest: an inner guard saves false and restores false, and only
  // the outermost brings back true. Guards therefore have to end in the reverse order of their
  // creation. The flag belongs to the runtime.
  mWasAllowed = callbacks.contentScriptAllowed;
  callbacks.contentScriptAllowed = false;
}

AutoDisallowContentScript::~AutoDisallowContentScript() {
  GCCallbacksOf(mRuntime).contentScriptAllowed = mWasAllowed;
}

bool ContentScriptAllowed(JSContext* aCx) {
  return GCCallbacksOf(aCx->runtime()).contentScriptAllowed;
}

}  // namespace JS
