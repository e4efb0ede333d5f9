// Transplanting: an object keeps its identity for script while what it stands for is replaced
// by another object's contents, possibly of another compartment.
#include "js/src/gc/GCHashTable.h"
#include "js/src/gc/WeakTargetTables.h"
#include "js/src/proxy/CrossCompartmentWrapper.h"
#include "js/src/proxy/Proxy.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/vm/Compartment.h"
#include "platform/hlvglue/Assertions.h"

namespace JS {

namespace {

// __LINE__ is the line of this helper, not of the caller, so the text is what tells one failed
// check from another.
void StopUnless(bool aHolds, const char* aText) {
  if (!aHolds) halvane::detail::StopWithReason(aText, __LINE__);
}

// Both sides must be proxies because the exchange works on proxy contents. A cross-compartment
// wrapper is refused, as it only stands for an object that lives elsewhere.
void CheckTransplantable(JSObject* aObject) {
  StopUnless(js::IsProxy(aObject), "HLV_RELEASE_ASSERT(obj->is<ProxyObject>())");
  StopUnless(!js::IsCrossCompartmentWrapper(aObject),
             "HLV_RELEASE_ASSERT(!obj->is<CrossCompartmentWrapperObject>())");
}

// A target that something already wraps would leave that wrapper pointing at the old contents.
void CheckUnwrappedTarget(JSContext* aCx, JSObject* aTarget) {
  // Each compartment keeps its own wrapper table, so all of them have to be searched.
  for (js::Compartment* c = aCx->runtime()->compartments; c; c = c->nextInRuntime) {
    if (js::LookupWrapper(c, aTarget)) HLV_CRASH("wrapper found for target object");
  }
  StopUnless(!js::gc::IsFinalizationObserverTarget(aTarget),
             "HLV_RELEASE_ASSERT(!gc::GCRuntime::isFinalizationObserverTarget(ObjectValue("
             "*target)))");
}

// Both objects must share a compartment, since only the realm of aA is entered; the callers
// arrange this before swapping.
void SwapInRealm(JSContext* aCx, JSObject* aA, JSObject* aB) {
  js::AutoRealm entered(aCx, GetObjectRealmOrNull(aA));
  js::ExchangeProxyContents(aCx, js::AsProxy(aA), js::AsProxy(aB));
}

}  // namespace

// Returns the object that now carries the target's contents: aOrigObject within one compartment,
// otherwise the destination's existing wrapper of it, or aTarget when there is none. Across
// compartments aOrigObject itself ends up as a wrapper of that result, so references held by old
// scripts still lead to it. A failure part way crashes, because the exchange cannot be undone.
JSObject* TransplantObject(JSContext* aCx, JSObject* aOrigObject, JSObject* aTarget) {
  StopUnless(aOrigObject != aTarget, "HLV_RELEASE_ASSERT(origobj != target)");
  CheckTransplantable(aOrigObject);
  CheckTransplantable(aTarget);
  CheckUnwrappedTarget(aCx, aTarget);
  // No collection may move or free the objects while they trade places.
  aCx->EnterGCSuppression();
  js::Compartment* destination = js::ObjectCompartment(aTarget);
  js::Compartment* origin = js::ObjectCompartment(aOrigObject);
  JSObject* newIdentity = aTarget;
  if (origin == destination) {
    SwapInRealm(aCx, aOrigObject, aTarget);
    newIdentity = aOrigObject;
  } else if (JSObject* wrapper = js::LookupWrapper(destination, aOrigObject)) {
    // The destination's wrapper keeps its identity for the scripts that hold it.
    newIdentity = wrapper;
    // Cut before the swap, so the contents that pass into aTarget no longer lead to aOrigObject.
    js::NukeCrossCompartmentWrapper(aCx, wrapper);
    SwapInRealm(aCx, wrapper, aTarget);
  }
  // Wrappers of aOrigObject in other compartments are pointed at the new identity before
  // aOrigObject is itself turned into a wrapper below.
  if (!js::RemapWrappersOfTarget(aCx, aOrigObject, newIdentity)) HLV_CRASH("JS_TransplantObject");
  if (origin != destination) {
    js::AutoRealm entered(aCx, GetObjectRealmOrNull(aOrigObject));
    JSObject* wrapper = newIdentity;
    // With the origin realm entered, this yields the origin's own wrapper of the new identity,
    // whose contents are then swapped into aOrigObject.
    if (!WrapObjectIntoCurrentCompartment(aCx, &wrapper)) {
      StopUnless(aCx->isThrowingOutOfMemory() || aCx->isThrowingOverRecursed(),
                 "HLV_RELEASE_ASSERT(cx->isThrowingOutOfMemory() || "
                 "cx->isThrowingOverRecursed())");
      HLV_CRASH("JS_TransplantObject");
    }
    StopUnless(js::IsWrapper(wrapper),
               "HLV_RELEASE_ASSERT(newIdentityWrapper->is<WrapperObject>())");
    StopUnless(js::AsProxy(wrapper)->target() == newIdentity,
               "HLV_RELEASE_ASSERT(Wrapper::wrappedObject(newIdentityWrapper) == newIdentity)");
    SwapInRealm(aCx, aOrigObject, wrapper);
    // The origin's table still names the wrapper that has just given up its contents. Redirecting
    // the entry makes later wrapping in that compartment produce aOrigObject.
    if (js::LookupWrapper(origin, newIdentity) &&
        !js::PutWrapper(aCx, origin, newIdentity, aOrigObject)) {
      HLV_CRASH("JS_TransplantObject");
    }
  }
  aCx->LeaveGCSuppression();
  return newIdentity;
}

bool RetargetAllWrappersOfObject(JSContext* aCx, JSObject* aOldTarget, JSObject* aNewTarget) {
  return js::RemapWrappersOfTarget(aCx, aOldTarget, aNewTarget);
}

}  // namespace JS

namespace js {

// Takes at most one proxy per compartment from the callback, kills it, and makes it stand for
// *aTarget. A proxy in the target's own compartment receives the contents and replaces *aTarget;
// the others are remapped to the final target.
void RemapRemoteWindowProxies(JSContext* aCx, JS::CompartmentTransplantCallback* aCallback,
                              JSObject** aTarget) {
  JS::CheckTransplantable(*aTarget);
  JS::CheckUnwrappedTarget(aCx, *aTarget);
  aCx->EnterGCSuppression();
  char marker = 0;
  // The stack is checked before any proxy is touched, since running out later would leave some of
  // them dead and not yet remapped.
  if (!aCx->IsStackAddressInLimit(uintptr_t(&marker), StackKind::SystemCode)) {
    aCx->ReportOverRecursed();
    HLV_CRASH("js::RemapRemoteWindowProxies");
  }
  JSRuntime* runtime = aCx->runtime();
  Compartment* targetCompartment = ObjectCompartment(*aTarget);
  RootedGCVector<JSObject> proxies(runtime);
  JSObject* sameCompartmentProxy = nullptr;
  // Raised for the length of the walk and lowered after it; the loop has no return in between, so
  // the count stays balanced.
  runtime->gc->activeZoneIterations.fetch_add(1, std::memory_order_relaxed);
  for (Compartment* c = runtime->compartments; c; c = c->nextInRuntime) {
    if (c->zone && c->zone->IsAtomsZone()) continue;
    JSObject* proxy = aCallback->getObjectToTransplant(c);
    if (!proxy) continue;
    JS::CheckTransplantable(proxy);
    // The proxy's own state goes; it stays a dead proxy until it is rewrapped or swapped.
    NukeProxyObject(aCx, proxy);
    if (ObjectCompartment(proxy) == targetCompartment) {
      sameCompartmentProxy = proxy;
    } else if (!proxies->Append(proxy)) {
      HLV_CRASH("js::RemapRemoteWindowProxies");
    }
  }
  runtime->gc->activeZoneIterations.fetch_sub(1, std::memory_order_relaxed);
  // This has to precede the loop below: the swap changes *aTarget, and the remaining proxies must
  // be remapped to the object that finally holds the contents.
  if (sameCompartmentProxy) {
    JS::SwapInRealm(aCx, sameCompartmentProxy, *aTarget);
    *aTarget = sameCompartmentProxy;
  }
  for (size_t i = 0; i < proxies->Length(); ++i) {
    RemapWrapper(aCx, (*proxies.operator->())[i], *aTarget);
  }
  aCx->LeaveGCSuppression();
}

}  // namespace js
