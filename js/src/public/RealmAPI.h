// The embedding's realm scopes and cross-compartment wrapping: code outside the engine enters a
// realm before it creates objects or calls script, and wraps every value it hands to script into
// the current compartment. Also the global objects with their creation options.
//
// Context thread only. Guards nest strictly: each restores exactly what its constructor saw.
#ifndef JS_SRC_PUBLIC_REALMAPI_H_
#define JS_SRC_PUBLIC_REALMAPI_H_

#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/Value.h"

class JSObject;

namespace JS {

using RealmCreationOptions = js::RealmCreationOptions;

// Enters the realm of an object (a wrapper's own realm, never its target's).
class AutoObjectRealm {
 public:
  AutoObjectRealm(JSContext* aCx, JSObject* aObject);
  ~AutoObjectRealm();
  AutoObjectRealm(const AutoObjectRealm&) = delete;
  AutoObjectRealm& operator=(const AutoObjectRealm&) = delete;

 protected:
  AutoObjectRealm(JSContext* aCx, Realm* aRealm);

 private:
  JSContext* mCx;
  Realm* mSaved;
};

// As AutoObjectRealm; with a null object the context is in no realm for the scope.
class AutoMaybeRealm : public AutoObjectRealm {
 public:
  AutoMaybeRealm(JSContext* aCx, JSObject* aObject);
};

// Enters a realm directly (the embedder's own realm pointer).
class AutoRealmEntry : public AutoObjectRealm {
 public:
  AutoRealmEntry(JSContext* aCx, Realm* aRealm) : AutoObjectRealm(aCx, aRealm) {}
};

// Replace the object (or the value's object or string) by its form in the current compartment;
// false with the exception pending and the handle unchanged. A null object stays null.
[[nodiscard]] bool WrapObjectIntoCurrentCompartment(JSContext* aCx, JSObject** aObject);
[[nodiscard]] bool WrapValueIntoCurrentCompartment(JSContext* aCx, Value* aValue);
[[nodiscard]] bool WrapPropertyDescriptorIntoCurrentCompartment(JSContext* aCx,
                                                                js::PropertyDescriptor* aDesc);

// The current realm's global, or null outside every realm.
JSObject* CurrentGlobalOrNull(JSContext* aCx);
// The global of an object that is not a cross-compartment wrapper.
JSObject* GetNonCCWObjectGlobal(JSObject* aObject);
bool ObjectIsInContextCompartment(JSObject* aObject, JSContext* aCx);

// A new realm (and compartment, unless the options name one) with a new global of aClass (null:
// the engine's global class), which the context does not enter; null after reporting. *aRealm
// gets the realm, which lives until js::DestroyRealm.
JSObject* NewGlobalObjectWithClass(JSContext* aCx, const js::JSClass* aClass,
                                   const void* aPrincipals, const RealmCreationOptions& aOptions,
                                   Realm** aRealm);

// Standard classes are defined on a global on first lookup. Resolves aKey when it names one
// (*aResolved tells whether this call defined it); a name deleted after resolution stays deleted.
[[nodiscard]] bool ResolveStandardClass(JSContext* aCx, JSObject* aGlobal, js::PropertyKey aKey,
                                        bool* aResolved);
// Defines every standard class (and "globalThis") not yet defined on the global.
[[nodiscard]] bool EnumerateStandardClasses(JSContext* aCx, JSObject* aGlobal);
// The current global's constructor and prototype of a standard class, made when missing.
[[nodiscard]] bool GetStandardConstructor(JSContext* aCx, uint32_t aProtoKey, JSObject** aObject);
[[nodiscard]] bool GetStandardPrototype(JSContext* aCx, uint32_t aProtoKey, JSObject** aObject);

// Gives aTarget's contents to aOrigObject's identity: afterwards the object that stands for
// aOrigObject in aTarget's compartment is returned, aOrigObject itself (in its own compartment)
// is a wrapper of it, and every cross-compartment wrapper of aOrigObject leads to it. Both must
// be swappable proxies that are not cross-compartment wrappers, and nothing may wrap aTarget
// yet. Every failure stops the process.
JSObject* TransplantObject(JSContext* aCx, JSObject* aOrigObject, JSObject* aTarget);
// Points every cross-compartment wrapper of aOldTarget at aNewTarget; false after reporting.
[[nodiscard]] bool RetargetAllWrappersOfObject(JSContext* aCx, JSObject* aOldTarget,
                                               JSObject* aNewTarget);

// Answers, for one compartment, the remote proxy that stands for a browsing context there (or
// null).
class CompartmentTransplantCallback {
 public:
  virtual ~CompartmentTransplantCallback() = default;
  virtual JSObject* getObjectToTransplant(js::Compartment* aCompartment) = 0;
};

}  // namespace JS

namespace js {
// Replaces the remote proxies the callback names, one per compartment, by wrappers of *aTarget.
// Each proxy is finalized and made dead first; one that lives in *aTarget's own compartment takes
// *aTarget's contents, and *aTarget then names it. Every failure stops the process.
void RemapRemoteWindowProxies(JSContext* aCx, JS::CompartmentTransplantCallback* aCallback,
                              JSObject** aTarget);

// Strips every wrapper, stopping at a window proxy; a window proxy gives its realm's global.
JSObject* UnwrapAllWrappersToWindow(JSContext* aCx, JSObject* aObject);
}  // namespace js

#endif  // JS_SRC_PUBLIC_REALMAPI_H_
