/*
 * Lets objects of one compartment be used from another by putting a wrapper in their place.
 * WrapObject strips existing wrappers, returns the object itself if it turns out to be local, and
 * otherwise reuses the wrapper recorded in the compartment's map or creates and records one. The
 * maps hang off compartments linked in a list on the runtime, and a single root tracer walks that
 * list to keep wrappers and targets alive. A compartment therefore has to be registered before its
 * map entries can be traced.
 */
#include "js/src/vm/Compartment.h"

#include <string.h>

#include "js/src/gc/Marking.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/proxy/CrossCompartmentWrapper.h"
#include "js/src/proxy/DeadObjectProxy.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

void TraceWrapperMaps(Tracer* aTrc, void* aData) {
  auto* runtime = static_cast<JSRuntime*>(aData);
  for (Compartment* c = runtime->compartments; c; c = c->nextInRuntime) {
    if (!c->wrappers) continue;
    CompartmentWrapperMap::Map::ModIterator it(c->wrappers->map);
    for (; !it.Done(); it.Next()) {
      // The value can be updated in place, but the key determines the entry's position in the
      // table. The key is therefore traced through a local copy, and the entry is rekeyed only if
      // the object has moved.
      TraceCellEdge(aTrc, reinterpret_cast<gc::Cell**>(&it.Get().value), "wrapper map value");
      JSObject* key = it.Get().key;
      auto* cell = reinterpret_cast<gc::Cell*>(key);
      TraceCellEdge(aTrc, &cell, "wrapper map key");
      auto* moved = reinterpret_cast<JSObject*>(cell);
      if (moved != key) it.RekeyCurrent(moved, moved);
    }
  }
}

bool IsDebuggerObject(const JSObject* aObject) {
  return strcmp(aObject->getClass()->name, "Debugger") == 0;
}

}  // namespace

Compartment* ObjectCompartment(const JSObject* aObject) {
  Realm* realm = JS::GetObjectRealmOrNull(const_cast<JSObject*>(aObject));
  return realm ? realm->compartment : nullptr;
}

bool RegisterCompartment(JSContext* aCx, Compartment* aCompartment) {
  JSRuntime* runtime = aCx->runtime();
  // One tracer serves the whole runtime: it receives the runtime as its data and walks the list
  // afresh each time, so compartments added later need no tracer of their own.
  if (!runtime->compartmentTracerAdded) {
    if (!AddBlackRootTracer(runtime, TraceWrapperMaps, runtime)) {
      aCx->ReportOutOfMemory();
      return false;
    }
    runtime->compartmentTracerAdded = true;
  }
  // The compartment is changed only after the tracer is in place, so a failed registration leaves
  // it unlinked.
  aCompartment->runtime = runtime;
  aCompartment->nextInRuntime = runtime->compartments;
  runtime->compartments = aCompartment;
  return true;
}

void UnregisterCompartment(Compartment* aCompartment) {
  // A compartment that was never registered has no runtime to be unlinked from, but its map is
  // still freed below.
  if (JSRuntime* runtime = aCompartment->runtime) {
    // Walking the links instead of the compartments lets the list head and later entries be
    // unlinked by the same assignment.
    for (Compartment** link = &runtime->compartments; *link; link = &(*link)->nextInRuntime) {
      if (*link == aCompartment) {
        *link = aCompartment->nextInRuntime;
        break;
      }
    }
  }
  if (aCompartment->wrappers) {
    // The map was constructed in place in js_calloc memory by PutWrapper, so it needs an explicit
    // destructor call and js_free instead of delete.
    aCompartment->wrappers->~CompartmentWrapperMap();
    js_free(aCompartment->wrappers);
    aCompartment->wrappers = nullptr;
  }
}

JSObject* LookupWrapper(Compartment* aCompartment, JSObject* aTarget) {
  if (!aCompartment->wrappers) return nullptr;
  auto p = aCompartment->wrappers->map.Find(aTarget);
  return p ? p->value : nullptr;
}

bool PutWrapper(JSContext* aCx, Compartment* aCompartment, JSObject* aTarget, JSObject* aWrapper) {
  // The map is created with the first wrapper, which is why lookup, removal and tracing all accept
  // a compartment without one.
  if (!aCompartment->wrappers) {
    void* memory = js_calloc(sizeof(CompartmentWrapperMap));
    if (!memory) {
      aCx->ReportOutOfMemory();
      return false;
    }
    aCompartment->wrappers = new (memory) CompartmentWrapperMap();
  }
  if (!aCompartment->wrappers->map.Put(std::move(aTarget), std::move(aWrapper))) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return true;
}

void RemoveWrapper(Compartment* aCompartment, JSObject* aTarget) {
  if (aCompartment->wrappers) aCompartment->wrappers->map.Remove(aTarget);
}

// ---- Wrapping ---------------------------------------------------------------------------------

bool Compartment::WrapValue(JSContext* aCx, JS::Value* aValue) {
  // Strings, BigInts and symbols belong to the zone, which every realm of the runtime shares:
  // they cross compartments as they are.
  if (!aValue->IsObject()) return true;
  JSObject* object = aValue->ToObjectOrNull();
  if (!WrapObject(aCx, &object)) return false;
  *aValue = JS::ObjectValue(object);
  return true;
}

bool Compartment::WrapString(JSContext*, JSString**) { return true; }

bool Compartment::WrapDescriptor(JSContext* aCx, PropertyDescriptor* aDesc) {
  // Parts are wrapped one after another in place, so after a failure the descriptor may mix
  // wrapped and unwrapped parts and should not be used.
  if (aDesc->hasValue && !WrapValue(aCx, &aDesc->value)) return false;
  if (aDesc->getter && !WrapObject(aCx, &aDesc->getter)) return false;
  return !aDesc->setter || WrapObject(aCx, &aDesc->setter);
}

namespace {

// The object aObject stands for when seen from aCompartment: a cross-compartment wrapper is
// followed to its target, so a round trip hands back the original and no wrapper ever wraps
// another.
JSObject* StripCrossCompartmentWrappers(JSObject* aObject) {
  while (IsCrossCompartmentWrapper(aObject)) {
    JSObject* target = AsProxy(aObject)->target();
    // A wrapper without a target ends the walk and is itself returned.
    if (!target) break;
    aObject = target;
  }
  return aObject;
}

}  // namespace

bool Compartment::WrapObject(JSContext* aCx, JSObject** aObject) {
  JSObject* object = *aObject;
  if (!object) return true;
  Compartment* home = ObjectCompartment(object);
  // Objects of no realm and objects already in this compartment, including its own wrappers, are
  // returned unchanged.
  if (!home || home == this) return true;
  // From here on a wrapper may have to be created, so the caller must already have entered a realm
  // of this compartment.
  HLV_RELEASE_ASSERT(CurrentRealm(aCx) && CurrentRealm(aCx)->compartment == this);
  object = StripCrossCompartmentWrappers(object);
  home = ObjectCompartment(object);
  // This is the round trip: an object of A that was wrapped for B and is passed back to A comes
  // out as the original object.
  if (!home || home == this) {
    gc::ExposeGCThingToActiveJS(JS::GCCellPtr(object, JS::TraceKind::Object));
    *aObject = object;
    return true;
  }
  if (JSObject* wrapper = LookupWrapper(this, object)) {
    // The wrapper may be handed to script while the collector marks incrementally.
    gc::ExposeGCThingToActiveJS(JS::GCCellPtr(wrapper, JS::TraceKind::Object));
    *aObject = wrapper;
    return true;
  }
  // Creating a proxy can trigger a collection, so the target is rooted and read back through the
  // root afterwards.
  Rooted<JSObject*> target(aCx->runtime(), RootKind::Object, object);
  if (!AllowsNewWrapperFor(object)) {
    // The dead proxy is not recorded in the map, so a later request for the same target does not
    // find it there.
    JSObject* dead = NewDeadProxyObject(aCx, target.get());
    if (!dead) return false;
    *aObject = dead;
    return true;
  }
  JSObject* wrapper = DefaultWrapHook(aCx, nullptr, target.get());
  if (!wrapper) return false;
  // The wrapper is recorded before it is handed out, so the next request finds the same one and
  // object identity holds within the compartment. If recording fails, *aObject keeps its old
  // value.
  if (!PutWrapper(aCx, this, target.get(), wrapper)) return false;
  *aObject = wrapper;
  return true;
}

// Unlike WrapObject, this neither looks in the wrapper map nor changes it: aExisting is passed to
// the wrap hook, and keeping the map in step is left to the caller.
bool Compartment::Rewrap(JSContext* aCx, JSObject** aObject, JSObject* aExisting) {
  JSObject* object = StripCrossCompartmentWrappers(*aObject);
  Compartment* home = ObjectCompartment(object);
  if (!home || home == this) {
    *aObject = object;
    return true;
  }
  if (!AllowsNewWrapperFor(object)) {
    JSObject* dead = NewDeadProxyObject(aCx, object);
    if (!dead) return false;
    *aObject = dead;
    return true;
  }
  JSObject* wrapper = DefaultWrapHook(aCx, aExisting, object);
  if (!wrapper) return false;
  *aObject = wrapper;
  return true;
}

bool Compartment::AllowsNewWrapperFor(JSObject* aObject) const {
  // The Debugger exemption comes first, so it overrides both flags below. The first flag blocks
  // new wrappers made in this compartment for other targets; the second blocks those pointing into
  // the target's realm, wherever they are made.
  if (IsDebuggerObject(aObject)) return true;
  if (outgoingWrappersNuked) return false;
  Realm* realm = JS::GetObjectRealmOrNull(aObject);
  return !realm || !realm->incomingWrappersNuked;
}

JSObject* Compartment::GlobalForNewWrappers() const {
  for (Realm* realm = realms; realm; realm = realm->nextInCompartment) {
    // Takes the first realm in list order whose global is ready; the result is null when none has
    // one yet.
    if (JS::RealmHasReadyGlobal(realm)) return JS::GetRealmGlobalOrNull(realm);
  }
  return nullptr;
}

}  // namespace js
