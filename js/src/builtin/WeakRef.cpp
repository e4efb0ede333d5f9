/*
 * Implements the script-visible weak reference: its constructor, its deref method and the entry
 * points that clear or move a target. A WeakRef holds its target as an untraced raw pointer in a
 * slot, and gc::RegisterWeakRef files it under that target so the slot can be corrected from
 * outside. Constructing and dereferencing both append the target to an array hung on the current
 * realm's WeakRef prototype, which is a strong reference. ClearKeptObjects drops those arrays, and
 * from then on the WeakRefs alone do not hold their targets.
 */
#include "js/src/builtin/WeakRef.h"

#include "js/src/builtin/Array.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/builtin/WeakMapObject.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/WeakTargetTables.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/ArrayBufferObject.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/WeakMap.h"

namespace js {

namespace {

using RootedValue = Rooted<JS::Value>;

// Slot 2 holds the target as a raw pointer, which the collector does not trace; the weak-target
// tables keep the list of a target's WeakRefs, so the two link slots stay unused.
constexpr uint32_t kTargetSlot = 2;
constexpr uint32_t kWeakRefSlotCount = 3;

// The prototype's one slot: the realm's kept objects, an array made on first need.
constexpr uint32_t kKeptObjectsSlot = 0;
// A class separate from WeakRefObjectClass, so deref called on the prototype itself fails the
// class check instead of reading a target slot that is not there.
const JSClass WeakRefPrototypeClass = {"WeakRef.prototype", ClassReservedSlots(1), nullptr};

// The target's weak key cell (an object or a shared symbol), or null once it died.
gc::Cell* TargetCell(JSObject* aWeakRef) {
  // Undefined covers two states: the target was cleared, or the constructor has not stored it yet.
  const JS::Value& slot = aWeakRef->asNative()->getSlot(kTargetSlot);
  if (slot.IsUndefined()) return nullptr;
  return static_cast<gc::Cell*>(SlotPrivatePointer(slot));
}

// Appends aTarget to the kept objects of the realm whose WeakRef prototype is aProto.
bool KeepObject(JSContext* aCx, JSObject* aProto, const JS::Value& aTarget) {
  // Creating the array can run a collection, so the prototype and the target are rooted first and
  // read back through their roots afterwards.
  RootedValue proto(aCx->runtime(), RootKind::Value, JS::ObjectValue(aProto));
  RootedValue target(aCx->runtime(), RootKind::Value, aTarget);
  JS::Value kept = aProto->asNative()->getSlot(kKeptObjectsSlot);
  if (!kept.IsObject()) {
    JSObject* array = JS::NewArrayObjectWithLength(aCx, 0);
    if (!array) return false;
    kept = JS::ObjectValue(array);
    proto.get().ToObjectOrNull()->asNative()->setSlot(kKeptObjectsSlot, kept);
  }
  RootedValue keptRoot(aCx->runtime(), RootKind::Value, kept);
  uint32_t length = 0;
  if (!JS::GetArrayLengthUint32(aCx, kept.ToObjectOrNull(), &length)) return false;
  PropertyKey key;
  // The current length is the next free index, so a call appends without looking for duplicates:
  // three derefs of one target between two clearings leave three elements.
  if (!IndexToKey(aCx, length, &key)) return false;
  return JS::DefinePropertyByIdWithValue(aCx, keptRoot.get().ToObjectOrNull(), key, target.get(),
                                         JS::kPropEnumerate);
}

// Uses the realm's standard prototype, not the one chosen for a new WeakRef: a subclass's
// prototype has no reserved slot for the array.
bool KeepInCurrentRealm(JSContext* aCx, const JS::Value& aTarget) {
  JSObject* proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyWeakRef);
  return proto && KeepObject(aCx, proto, aTarget);
}

bool WeakRefConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!call.constructing()) {
    return ReportErrorNumberASCII(aCx, JSMSG_BUILTIN_CTOR_NO_NEW, "WeakRef");
  }
  if (!CanBeHeldWeakly(call.arg(0))) return ReportErrorNumberASCII(aCx, JSMSG_BAD_WEAKREF_TARGET);
  RootedValue target(aCx->runtime(), RootKind::Value, call.arg(0));
  JSObject* proto = nullptr;
  if (!GetPrototypeFromConstructor(aCx, call.newTarget(), kProtoKeyWeakRef, &proto)) return false;
  // A null prototype after a successful lookup means new.target supplied none, so the current
  // realm's standard one is used.
  if (!proto) {
    proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyWeakRef);
    if (!proto) return false;
  }
  NativeObject* weakRef = NativeObject::Create(aCx, &WeakRefObjectClass, proto,
                                               NativeObject::AllocKindForSlots(kWeakRefSlotCount));
  if (!weakRef) return false;
  // The slots get a value before the next allocation, since a collection there may scan the new
  // object.
  for (uint32_t i = 0; i < kWeakRefSlotCount; ++i) weakRef->initSlot(i, JS::UndefinedValue());
  RootedValue weakRefRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(weakRef));
  if (!KeepInCurrentRealm(aCx, target.get()) ||
      !gc::RegisterWeakRef(aCx, WeakKeyCell(target.get()), weakRefRoot.get().ToObjectOrNull())) {
    return false;
  }
  // Stored only after registration succeeded, because the tables could not report the death or
  // move of a target to a WeakRef they do not know. The cell is taken again from the root, which
  // follows a target that moved during the calls above.
  weakRefRoot.get().ToObjectOrNull()->asNative()->setSlot(
      kTargetSlot, PrivateSlotValue(WeakKeyCell(target.get())));
  call.setResult(weakRefRoot.get());
  return true;
}

bool WeakRefDeref(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  const JS::Value& thisv = call.thisv();
  if (!thisv.IsObject() || thisv.ToObjectOrNull()->getClass() != &WeakRefObjectClass) {
    return ReportErrorNumberASCII(aCx, JSMSG_NOT_A_WEAK_REF, "Receiver of WeakRef.deref call");
  }
  gc::Cell* target = TargetCell(thisv.ToObjectOrNull());
  if (!target) {
    call.setResult(JS::UndefinedValue());
    return true;
  }
  RootedValue result(aCx->runtime(), RootKind::Value);
  if (!WeakKeyCellValue(aCx, target, &result.get())) return false;
  // Once handed out, the target must stay alive until the next clearing, so a failure to record it
  // fails the whole call.
  if (!KeepInCurrentRealm(aCx, result.get())) return false;
  if (!CurrentRealm(aCx)->compartment->WrapValue(aCx, &result.get())) return false;
  call.setResult(result.get());
  return true;
}

JSObject* CreateWeakRefConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, WeakRefConstructor, 1, aKey);
}

JSObject* CreateWeakRefPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return CreateBlankPrototypeWithProto(aCx, &WeakRefPrototypeClass, objectProto);
}

const JS::FunctionSpec kWeakRefProtoFunctions[] = {
    JS_FN_SPEC("deref", WeakRefDeref, 0),
    JS_FN_SPEC_END,
};

const JS::PropertySpec kWeakRefProtoProperties[] = {
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "WeakRef"),
    JS::PropertySpec{},
};

}  // namespace

const JSClass WeakRefObjectClass = {"WeakRef", ClassReservedSlots(kWeakRefSlotCount), nullptr};

const StandardClassSpec kWeakRefClassSpec = {
    CreateWeakRefConstructor, CreateWeakRefPrototype,  nullptr, nullptr,
    kWeakRefProtoFunctions,   kWeakRefProtoProperties, nullptr, 0};

// Unlike deref, this neither keeps the target alive nor wraps it for the current compartment. The
// cell's trace kind picks the cast, as the slot holds only an address.
JS::Value WeakRefTarget(JSObject* aWeakRef) {
  gc::Cell* target = TargetCell(aWeakRef);
  if (!target) return JS::UndefinedValue();
  if (target->getTraceKind() == JS::TraceKind::Symbol) {
    return JS::SymbolValue(reinterpret_cast<JS::Symbol*>(target));
  }
  return JS::ObjectValue(reinterpret_cast<JSObject*>(target));
}

void ClearWeakRefTarget(JSObject* aWeakRef) {
  aWeakRef->asNative()->setSlot(kTargetSlot, JS::UndefinedValue());
}

// Writes the same encoding as the constructor. The slot is not traced, so a moving collection
// would otherwise leave the old address in it.
void MoveWeakRefTarget(JSObject* aWeakRef, gc::Cell* aTarget) {
  aWeakRef->asNative()->setSlot(kTargetSlot, PrivateSlotValue(aTarget));
}

}  // namespace js

namespace JS {

// Drops each array whole, so the next KeepObject finds no object in the slot and makes a new one.
// Realms without a global or a WeakRef prototype are skipped, as they have no array to drop.
void ClearKeptObjects(JSContext* aCx) {
  for (js::Compartment* c = aCx->runtime()->compartments; c; c = c->nextInRuntime) {
    for (js::Realm* realm = c->realms; realm; realm = realm->nextInCompartment) {
      if (!realm->global) continue;
      JSObject* proto = js::GlobalPrototypeSlot(realm->global, js::kProtoKeyWeakRef);
      if (proto) proto->asNative()->setSlot(js::kKeptObjectsSlot, UndefinedValue());
    }
  }
}

}  // namespace JS
