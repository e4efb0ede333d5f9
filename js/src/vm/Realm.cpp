#include "js/src/vm/Realm.h"

#include <string.h>

#include <new>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"

namespace js {

namespace {

// One xorshift128+ step.
uint64_t NextRandom(uint64_t (&aState)[2]) {
  uint64_t s1 = aState[0];
  const uint64_t s0 = aState[1];
  aState[0] = s0;
  s1 ^= s1 << 23;
  aState[1] = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
  return aState[1] + s0;
}

}  // namespace

bool Realm::MayCaptureThrowStack() {
  if ((debugModeBits & 0x01) || alwaysCaptureStacks || isSystem) return true;
  if (throwStackCaptureCount > 50) return false;
  ++throwStackCaptureCount;
  return true;
}

void Realm::NextRandomKeyPair(uint64_t* aFirst, uint64_t* aSecond) {
  uint64_t first = NextRandom(randomKeyState);
  uint64_t second = NextRandom(randomKeyState);
  *aFirst = second;
  *aSecond = first;
}

Realm* CreateRealm(JSContext* aCx, const void* aPrincipals, const RealmCreationOptions& aOptions) {
  void* memory = js_calloc(sizeof(Realm));
  if (!memory) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  auto* realm = new (memory) Realm();
  realm->creationOptions = aOptions;
  realm->runtime = aCx->runtime();
  realm->zone = aCx->Zone();
  if (aOptions.existingCompartment) {
    realm->compartment = aOptions.existingCompartment;
  } else {
    void* compartment = js_calloc(sizeof(Compartment));
    if (!compartment) {
      realm->~Realm();
      js_free(realm);
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    realm->compartment = new (compartment) Compartment();
    realm->ownsCompartment = true;
  }
  ++realm->compartment->realmCount;
  realm->principals = aPrincipals;
  realm->isSystem = aPrincipals && aPrincipals == aCx->runtime()->trustedPrincipals;
  // The hash scramblers' keys start from the realm's address mixed with a constant; they only
  // need to differ between realms.
  realm->randomKeyState[0] = uint64_t(uintptr_t(realm)) ^ 0x9E3779B97F4A7C15ull;
  realm->randomKeyState[1] = (uint64_t(uintptr_t(realm)) << 1) | 1;
  return realm;
}

void DestroyRealm(JSContext* aCx, Realm* aRealm) {
  if (aCx->Realm() == aRealm) aCx->SetRealm(nullptr);
  Compartment* compartment = aRealm->compartment;
  bool owns = aRealm->ownsCompartment;
  aRealm->~Realm();
  js_free(aRealm);
  if (compartment && --compartment->realmCount == 0 && owns) {
    compartment->~Compartment();
    js_free(compartment);
  }
}

AutoRealm::AutoRealm(JSContext* aCx, Realm* aRealm)
    : mCx(aCx), mSaved(aCx->Realm()), mRealm(aRealm) {
  aCx->SetRealm(aRealm);
  if (aRealm) ++aRealm->enterCount;
}

AutoRealm::~AutoRealm() {
  if (mRealm) --mRealm->enterCount;
  mCx->SetRealm(mSaved);
}

}  // namespace js

namespace JS {

JSObject* GetRealmGlobalOrNull(Realm* aRealm) { return aRealm->global; }

bool RealmHasReadyGlobal(Realm* aRealm) { return aRealm->global && !aRealm->initializingGlobal; }

Realm* GetObjectRealmOrNull(JSObject* aObject) {
  return static_cast<Realm*>(aObject->shape()->realm());
}

void* GetRealmPrivate(Realm* aRealm) { return aRealm->realmPrivate; }
void SetRealmPrivate(Realm* aRealm, void* aPrivate) { aRealm->realmPrivate = aPrivate; }

JSObject* CurrentObjectPrototype(JSContext* aCx) {
  return js::GlobalPrototypeSlot(js::CurrentGlobal(aCx), js::kProtoKeyObject);
}

JSObject* CurrentFunctionPrototype(JSContext* aCx) {
  return js::GlobalPrototypeSlot(js::CurrentGlobal(aCx), js::kProtoKeyFunction);
}

JSObject* GetOrCreateGlobalPlainObject(JSContext* aCx) {
  return js::GetOrCreateGlobalPlainObject(aCx, js::CurrentGlobal(aCx));
}

Realm* GetFunctionRealm(JSContext* aCx, JSObject* aObject) {
  JSObject* object = aObject;
  for (;;) {
    if (js::IsFunctionObject(object)) return GetObjectRealmOrNull(object);
    const js::JSClass* clasp = object->getClass();
    // A bound function's target is its reserved slot 0.
    if (strcmp(clasp->name, "BoundFunction") == 0) {
      object = object->asNative()->getSlot(0).ToObjectOrNull();
      continue;
    }
    return js::CurrentRealm(aCx);
  }
}

}  // namespace JS
