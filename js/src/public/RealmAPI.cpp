/*
 * Moves a context between realms and carries values into the compartment it is in. A guard saves
 * the current realm, enters another and puts the saved one back when destroyed; the wrapping
 * functions and the standard-class lookups read whatever realm is current, so callers enter first
 * and wrap afterwards. The remaining functions go from an object to its realm, global or class
 * hooks, and the last strips wrappers down to a window's global.
 */
#include "js/src/public/RealmAPI.h"

#include "js/src/proxy/Wrapper.h"
#include "js/src/vm/Conversions.h"
#include "platform/hlvglue/Assertions.h"
#include "js/src/vm/NativeObject.h"

namespace JS {

AutoObjectRealm::AutoObjectRealm(JSContext* aCx, Realm* aRealm)
    : mCx(aCx), mSaved(js::CurrentRealm(aCx)) {
  aCx->SetRealm(aRealm);
  // A null realm leaves the context's zone as it was and counts no entry, so the destructor has
  // nothing to decrement for it.
  if (aRealm) {
    ++aRealm->enterCount;
    aCx->SetZone(aRealm->zone);
  }
}

AutoObjectRealm::AutoObjectRealm(JSContext* aCx, JSObject* aObject)
    : AutoObjectRealm(aCx, GetObjectRealmOrNull(aObject)) {}

AutoObjectRealm::~AutoObjectRealm() {
  // The realm left is the one current now, as a guard made inside this one has already ended.
  Realm* left = js::CurrentRealm(mCx);
  mCx->SetRealm(mSaved);
  if (mSaved) mCx->SetZone(mSaved->zone);
  // Balances the constructor's increment: entering A, then B, then A again puts A's count at 2,
  // and the two A guards bring it back to 0 as they end.
  if (left) --left->enterCount;
}

AutoMaybeRealm::AutoMaybeRealm(JSContext* aCx, JSObject* aObject)
    : AutoObjectRealm(aCx, aObject ? GetObjectRealmOrNull(aObject) : nullptr) {}

namespace {
js::Compartment* CurrentCompartment(JSContext* aCx) {
  Realm* realm = js::CurrentRealm(aCx);
  return realm ? realm->compartment : nullptr;
}
}  // namespace

bool WrapObjectIntoCurrentCompartment(JSContext* aCx, JSObject** aObject) {
  // Null returns before the compartment is looked up, so it works even outside a realm; anything
  // else needs a current realm.
  if (!*aObject) return true;
  JSObject* object = *aObject;
  // Wrapping works on a local copy, so a failure leaves the caller's pointer unchanged.
  if (!CurrentCompartment(aCx)->WrapObject(aCx, &object)) return false;
  *aObject = object;
  return true;
}

bool WrapValueIntoCurrentCompartment(JSContext* aCx, Value* aValue) {
  Value value = *aValue;
  if (!CurrentCompartment(aCx)->WrapValue(aCx, &value)) return false;
  *aValue = value;
  return true;
}

bool WrapPropertyDescriptorIntoCurrentCompartment(JSContext* aCx, js::PropertyDescriptor* aDesc) {
  return CurrentCompartment(aCx)->WrapDescriptor(aCx, aDesc);
}

JSObject* CurrentGlobalOrNull(JSContext* aCx) { return js::CurrentGlobal(aCx); }

JSObject* GetNonCCWObjectGlobal(JSObject* aObject) {
  return GetRealmGlobalOrNull(GetObjectRealmOrNull(aObject));
}

bool ObjectIsInContextCompartment(JSObject* aObject, JSContext* aCx) {
  Realm* realm = GetObjectRealmOrNull(aObject);
  // An object without a realm counts as inside when the context is in no realm either, since both
  // sides are then null.
  return (realm ? realm->compartment : nullptr) == CurrentCompartment(aCx);
}

JSObject* NewGlobalObjectWithClass(JSContext* aCx, const js::JSClass* aClass,
                                   const void* aPrincipals, const RealmCreationOptions& aOptions,
                                   Realm** aRealm) {
  return js::NewGlobalObject(aCx, aClass, aPrincipals, aOptions, aRealm);
}

bool ResolveStandardClass(JSContext* aCx, JSObject* aGlobal, js::PropertyKey aKey,
                          bool* aResolved) {
  *aResolved = false;
  const js::JSClassOps* ops = aGlobal->getClass()->cOps;
  // A non-global, or a class without the hook, is a success with nothing resolved, not an error.
  if (!aGlobal->getClass()->isGlobal() || !ops || !ops->resolve) return true;
  return ops->resolve(aCx, aGlobal->asNative(), aKey, aResolved);
}

bool EnumerateStandardClasses(JSContext* aCx, JSObject* aGlobal) {
  const js::JSClassOps* ops = aGlobal->getClass()->cOps;
  if (!aGlobal->getClass()->isGlobal() || !ops || !ops->enumerate) return true;
  return ops->enumerate(aCx, aGlobal->asNative());
}

bool GetStandardConstructor(JSContext* aCx, uint32_t aProtoKey, JSObject** aObject) {
  HLV_RELEASE_ASSERT(aProtoKey < js::kStandardClassCount, "index out of bounds");
  *aObject = js::GetGlobalObjectHooks().standardConstructor(aCx, aProtoKey);
  return *aObject != nullptr;
}

bool GetStandardPrototype(JSContext* aCx, uint32_t aProtoKey, JSObject** aObject) {
  HLV_RELEASE_ASSERT(aProtoKey < js::kStandardClassCount, "index out of bounds");
  // Bound functions share Function.prototype.
  if (aProtoKey == js::kProtoKeyBoundFunction) aProtoKey = js::kProtoKeyFunction;
  *aObject = js::GetGlobalObjectHooks().standardPrototype(aCx, aProtoKey);
  return *aObject != nullptr;
}

}  // namespace JS

namespace js {

JSObject* UnwrapAllWrappersToWindow(JSContext*, JSObject* aObject) {
  JSObject* object = IsWrapper(aObject) ? UncheckedUnwrap(aObject, true) : aObject;
  // A window proxy is the one wrapper whose class is a global's.
  if (IsWrapper(object) && object->getClass()->isGlobal()) {
    // Unwrapping stopped at the window proxy, so its realm supplies the global.
    return JS::GetNonCCWObjectGlobal(object);
  }
  return object;
}

}  // namespace js
