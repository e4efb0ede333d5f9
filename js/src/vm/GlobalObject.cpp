#include "js/src/vm/GlobalObject.h"

#include <string.h>

#include <new>

#include "js/src/vm/Atoms.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/PropertyKey.h"

namespace js {

namespace {

bool CallHostFunction(JSContext* aCx, JSObject* aCallee, const JS::Value& aThis,
                      const JS::Value* aArgs, uint32_t aArgc, JS::Value* aResult) {
  const JS::Value& slot = aCallee->asNative()->getSlot(0);
  auto native = reinterpret_cast<HostNative>(uintptr_t(slot.AsRawBits()));
  *aResult = JS::UndefinedValue();
  return native(aCx, aThis, aArgs, aArgc, aResult);
}

constexpr JSClassOps kHostFunctionOps = {.resolve = nullptr,
                                         .mayResolve = nullptr,
                                         .call = CallHostFunction,
                                         .trace = nullptr,
                                         .weakmapKeyDelegate = nullptr,
                                         .finalize = nullptr};

bool DefineValue(JSContext* aCx, NativeObject* aObject, const char* aName, const JS::Value& aValue,
                 uint8_t aFlags) {
  JSAtom* atom = Atomize(aCx, aName, strlen(aName));
  if (!atom) return false;
  ObjectOpResult result;
  if (!NativeDefineProperty(aCx, aObject, PropertyKey::FromAtom(atom),
                            PropertyDescriptor::Data(aValue, aFlags), &result)) {
    return false;
  }
  return result.ok();
}

}  // namespace

const JSClass GlobalObjectClass = {"global", kClassIsGlobal, nullptr};
const JSClass HostFunctionClass = {"Function", ClassReservedSlots(1), &kHostFunctionOps};

Realm* NewRealmWithGlobal(JSContext* aCx) {
  void* memory = js_calloc(sizeof(Realm));
  if (!memory) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  auto* realm = new (memory) Realm();
  void* saved = aCx->Realm();
  aCx->SetRealm(realm);
  realm->global = NativeObject::Create(aCx, &GlobalObjectClass, nullptr, gc::AllocKind::Object16);
  if (!realm->global) {
    aCx->SetRealm(saved);
    realm->~Realm();
    js_free(realm);
    return nullptr;
  }
  realm->globalRoot.set(JS::ObjectValue(realm->global));
  realm->globalRoot.init(aCx->runtime(), RootKind::Value);
  return realm;
}

void DestroyRealm(JSContext* aCx, Realm* aRealm) {
  if (aCx->Realm() == aRealm) aCx->SetRealm(nullptr);
  aRealm->~Realm();
  js_free(aRealm);
}

NativeObject* CurrentGlobal(JSContext* aCx) {
  auto* realm = static_cast<Realm*>(aCx->Realm());
  return realm ? realm->global : nullptr;
}

NativeObject* NewHostFunction(JSContext* aCx, const char* aName, HostNative aNative,
                              uint16_t aLength) {
  NativeObject* function =
      NativeObject::Create(aCx, &HostFunctionClass, nullptr, NativeObject::AllocKindForSlots(4));
  if (!function) return nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(function));
  // A code pointer's bits read as a number, so that the collector never takes it for a cell.
  function->initSlot(0, JS::Value::FromRawBits(uint64_t(uintptr_t(aNative))));
  JSAtom* name = Atomize(aCx, aName, strlen(aName));
  if (!name) return nullptr;
  if (!DefineValue(aCx, function, "length", JS::Int32Value(aLength), kConfigurable) ||
      !DefineValue(aCx, function, "name", JS::StringValue(name), kConfigurable)) {
    return nullptr;
  }
  return function;
}

bool DefineHostFunction(JSContext* aCx, NativeObject* aObject, const char* aName,
                        HostNative aNative, uint16_t aLength, uint8_t aFlags) {
  NativeObject* function = NewHostFunction(aCx, aName, aNative, aLength);
  if (!function) return false;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(function));
  return DefineValue(aCx, aObject, aName, JS::ObjectValue(function), aFlags);
}

}  // namespace js

const char* JS::GetImplementationVersionText() { return "Rookwing153.7.0"; }
