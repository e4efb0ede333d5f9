/*
 * Implements the script-visible WeakMap and WeakSet: constructors, prototype methods and the class
 * specs that install them. Each collection object keeps an engine weak-map table in its slot, and
 * the methods check their receiver's class, turn the key into a GC cell and work on that table. A
 * map entry leads to a one-slot holder with the value, while a set entry leads to the key's own
 * cell. WeakKeyCell requires a key that passed CanBeHeldWeakly, so that test comes first in every
 * method. Construction from an iterable goes through the script-visible "set" or "add" property
 * rather than writing to the table directly.
 */
#include "js/src/builtin/WeakMapObject.h"

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/ObjectOperations.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/WeakMap.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

using RootedValue = Rooted<JS::Value>;

// Slot 0 of a WeakMap or WeakSet object: the engine weak-map object that owns the entries.
constexpr uint32_t kTableObjectSlot = 0;

// A WeakMap value is kept in a one-slot holder cell, so that any value (not only objects) can be
// the ephemeron's value.
const JSClass kWeakMapValueClass = {"WeakMapValue", ClassReservedSlots(1), nullptr};

// The prototypes have classes of their own, different from those of the instances. ThisCollection
// therefore rejects a method called on the prototype object itself, which has no table.
const JSClass WeakMapPrototypeClass = {"WeakMap.prototype", 0, nullptr};
const JSClass WeakSetPrototypeClass = {"WeakSet.prototype", 0, nullptr};

// Returns null if the slot does not hold an object. The methods below use the result without a
// check, relying on NewWeakCollection to hand out only objects whose slot is filled.
ObjectToObjectWeakMap* TableOf(JSObject* aCollection) {
  const JS::Value& slot = aCollection->asNative()->getSlot(kTableObjectSlot);
  if (!slot.IsObject()) return nullptr;
  return WeakMapOf(slot.ToObjectOrNull()->asNative());
}

}  // namespace

// ThisCollection compares these class addresses, so a WeakSet passed to a WeakMap method is
// refused even though both have the same layout.
const JSClass WeakMapObjectClass = {"WeakMap", ClassReservedSlots(1), nullptr};
const JSClass WeakSetObjectClass = {"WeakSet", ClassReservedSlots(1), nullptr};

// Objects qualify, and so do symbols except those from the registry. A registered symbol can be
// obtained again from its string key, so its entry could never be known to be unreachable.
bool CanBeHeldWeakly(const JS::Value& aValue) {
  if (aValue.IsObject()) return true;
  return aValue.IsSymbol() && SharedSymbol(aValue.ToSymbol())->Code() != JS::Symbol::kRegistryCode;
}

// Symbols are keyed by their shared cell rather than the one in the value, so lookups and
// insertions agree on a single key. Call it only for values that CanBeHeldWeakly accepts.
gc::Cell* WeakKeyCell(const JS::Value& aValue) {
  if (aValue.IsObject()) return reinterpret_cast<gc::Cell*>(aValue.ToObjectOrNull());
  HLV_ASSERT(aValue.IsSymbol());
  return reinterpret_cast<gc::Cell*>(SharedSymbol(aValue.ToSymbol()));
}

// The reverse of WeakKeyCell. A symbol key is the shared cell, so it must first be turned into a
// symbol for the context's zone, and that step can fail.
bool WeakKeyCellValue(JSContext* aCx, gc::Cell* aKey, JS::Value* aOut) {
  if (aKey->getTraceKind() == JS::TraceKind::Object) {
    *aOut = JS::ObjectValue(reinterpret_cast<JSObject*>(aKey));
    return true;
  }
  JS::Symbol* symbol = SymbolForContextZone(aCx, reinterpret_cast<JS::Symbol*>(aKey));
  if (!symbol) return false;
  *aOut = JS::SymbolValue(symbol);
  return true;
}

// Counts the entries currently in the table and gives 0 for an object that has no table.
uint32_t WeakCollectionCount(JSObject* aCollection) {
  ObjectToObjectWeakMap* table = TableOf(aCollection);
  return table ? table->count() : 0;
}

namespace {

// Returns the receiver if it has exactly the expected class. Otherwise it reports the error and
// returns null, so callers just return false.
JSObject* ThisCollection(JSContext* aCx, JS::Value* aVp, const JSClass* aClass) {
  const JS::Value& thisv = aVp[1];
  if (thisv.IsObject() && thisv.ToObjectOrNull()->getClass() == aClass) {
    return thisv.ToObjectOrNull();
  }
  (void)ReportIncompatibleMethod(aCx, aVp);
  return nullptr;
}

bool ReportCannotBeHeldWeakly(JSContext* aCx, unsigned aNumber, const JS::Value& aValue) {
  ReportValueError(aCx, aNumber, aValue);
  return false;
}

NativeObject* NewWeakCollection(JSContext* aCx, const JSClass* aClass, JSObject* aProto) {
  // Rooted because creating the table may trigger a collection before the prototype is used.
  RootedValue proto(aCx->runtime(), RootKind::Value, JS::ObjectValue(aProto));
  NativeObject* table = NewWeakMapObject(aCx);
  if (!table) return nullptr;
  RootedValue tableRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(table));
  NativeObject* object = NativeObject::Create(aCx, aClass, proto.get().ToObjectOrNull(),
                                              NativeObject::AllocKindForSlots(1));
  if (!object) return nullptr;
  // The table is made before the object, so the slot can be filled right after creation and a
  // collection without a table is not handed out.
  object->initSlot(kTableObjectSlot, tableRoot.get());
  return object;
}

// aKey is a value that can be held weakly.
bool WeakMapPut(JSContext* aCx, JSObject* aMap, const JS::Value& aKey, const JS::Value& aValue) {
  RootedValue map(aCx->runtime(), RootKind::Value, JS::ObjectValue(aMap));
  RootedValue key(aCx->runtime(), RootKind::Value, aKey);
  RootedValue value(aCx->runtime(), RootKind::Value, aValue);
  ObjectToObjectWeakMap* table = TableOf(aMap);
  // An existing key keeps its holder and gets the new value stored in it. This path allocates
  // nothing and leaves the table unchanged.
  if (JSObject* holder = table->lookup(WeakKeyCell(aKey))) {
    holder->asNative()->setSlot(0, aValue);
    return true;
  }
  NativeObject* holder =
      NativeObject::Create(aCx, &kWeakMapValueClass, nullptr, NativeObject::AllocKindForSlots(1));
  if (!holder) return false;
  holder->initSlot(0, value.get());
  // Map and key are read back from their roots, since creating the holder may have moved what the
  // raw arguments refer to.
  if (!TableOf(map.get().ToObjectOrNull())->put(WeakKeyCell(key.get()), holder)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return true;
}

// Shared by both constructors. It creates the empty collection first and then, unless the iterable
// is null or undefined, feeds each item to the adder method. An error in any step abandons the
// whole construction.
bool ConstructWeakCollection(JSContext* aCx, unsigned aArgc, JS::Value* aVp, bool aIsMap) {
  NativeCall call{aArgc, aVp};
  const char* name = aIsMap ? "WeakMap" : "WeakSet";
  uint32_t key = aIsMap ? kProtoKeyWeakMap : kProtoKeyWeakSet;
  if (!call.constructing()) return ReportErrorNumberASCII(aCx, JSMSG_BUILTIN_CTOR_NO_NEW, name);
  JSObject* proto = nullptr;
  if (!GetPrototypeFromConstructor(aCx, call.newTarget(), key, &proto)) return false;
  // The lookup can succeed without finding a prototype object; the current global's default
  // prototype is used then.
  if (!proto) {
    NativeObject* global = CurrentGlobal(aCx);
    proto = global ? GetOrCreatePrototype(aCx, global, key) : nullptr;
    if (!proto) return false;
  }
  NativeObject* object =
      NewWeakCollection(aCx, aIsMap ? &WeakMapObjectClass : &WeakSetObjectClass, proto);
  if (!object) return false;
  RootedValue collection(aCx->runtime(), RootKind::Value, JS::ObjectValue(object));
  JS::Value iterable = call.arg(0);
  if (iterable.IsNullOrUndefined()) {
    call.setResult(collection.get());
    return true;
  }
  RootedValue iterableRoot(aCx->runtime(), RootKind::Value, iterable);
  JSRuntime* rt = aCx->runtime();
  // The adder is looked up once, before iteration starts. A replaced "set" or "add" on the
  // prototype is honoured, but a change made while iterating has no effect on this construction.
  // It is not looked up at all without an iterable.
  PropertyKey adderKey = PropertyKey::NonIntAtom(rt->commonNames[aIsMap ? cn::set : cn::add]);
  JS::Value adder;
  if (!GetPropertyOfObject(aCx, collection.get().ToObjectOrNull(), adderKey, &adder)) return false;
  if (!IsCallable(adder)) {
    return ReportErrorNumberASCII(aCx, JSMSG_NOT_FUNCTION, DescribeValueType(adder));
  }
  RootedValue adderRoot(aCx->runtime(), RootKind::Value, adder);
  // The step function captures nothing and gets its context through a void pointer. State points
  // to the roots rather than holding plain values, so each step sees the current locations after a
  // collection.
  struct State {
    RootedValue* collection;
    RootedValue* adder;
    bool isMap;
  } state{&collection, &adderRoot, aIsMap};
  auto step = [](JSContext* aCx2, const JS::Value& aItem, void* aData) -> bool {
    auto* s = static_cast<State*>(aData);
    JS::Value ignored;
    // A set passes the item on as it is; whether it can be held weakly is left to the adder.
    if (!s->isMap) {
      JS::Value args[1] = {aItem};
      return CallObject(aCx2, s->adder->get().ToObjectOrNull(), s->collection->get(), args, 1,
                        &ignored);
    }
    // A map item must be an object with the key at index 0 and the value at index 1. Any object
    // will do, not just an array.
    if (!aItem.IsObject()) {
      return ReportErrorNumberASCII(aCx2, JSMSG_INVALID_MAP_ITERABLE, "WeakMap");
    }
    RootedValue item(aCx2->runtime(), RootKind::Value, aItem);
    JS::Value k;
    if (!GetPropertyOfObject(aCx2, item.get().ToObjectOrNull(), PropertyKey::Int(0), &k)) {
      return false;
    }
    // Reading index 1 can run a getter, so the key already fetched must be rooted across it.
    RootedValue keyRoot(aCx2->runtime(), RootKind::Value, k);
    JS::Value v;
    if (!GetPropertyOfObject(aCx2, item.get().ToObjectOrNull(), PropertyKey::Int(1), &v)) {
      return false;
    }
    JS::Value args[2] = {keyRoot.get(), v};
    return CallObject(aCx2, s->adder->get().ToObjectOrNull(), s->collection->get(), args, 2,
                      &ignored);
  };
  if (!IterateValues(aCx, iterableRoot.get(), step, &state)) return false;
  call.setResult(collection.get());
  return true;
}

bool WeakMapConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ConstructWeakCollection(aCx, aArgc, aVp, true);
}
bool WeakSetConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ConstructWeakCollection(aCx, aArgc, aVp, false);
}

bool WeakMapGet(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = ThisCollection(aCx, aVp, &WeakMapObjectClass);
  if (!map) return false;
  JS::Value key = call.arg(0);
  // A key that cannot be held weakly cannot be in the table, so it gives undefined instead of an
  // error. An entry that stores undefined looks the same; has tells the two apart.
  JSObject* holder = CanBeHeldWeakly(key) ? TableOf(map)->lookup(WeakKeyCell(key)) : nullptr;
  call.setResult(holder ? holder->asNative()->getSlot(0) : JS::UndefinedValue());
  return true;
}

bool WeakMapHas(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = ThisCollection(aCx, aVp, &WeakMapObjectClass);
  if (!map) return false;
  JS::Value key = call.arg(0);
  call.setResult(
      JS::BooleanValue(CanBeHeldWeakly(key) && TableOf(map)->lookup(WeakKeyCell(key)) != nullptr));
  return true;
}

bool WeakMapDelete(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = ThisCollection(aCx, aVp, &WeakMapObjectClass);
  if (!map) return false;
  JS::Value key = call.arg(0);
  bool removed = false;
  // The lookup decides the result: true only if there was an entry to remove.
  if (CanBeHeldWeakly(key) && TableOf(map)->lookup(WeakKeyCell(key))) {
    TableOf(map)->remove(WeakKeyCell(key));
    removed = true;
  }
  call.setResult(JS::BooleanValue(removed));
  return true;
}

bool WeakMapSet(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = ThisCollection(aCx, aVp, &WeakMapObjectClass);
  if (!map) return false;
  JS::Value key = call.arg(0);
  if (!CanBeHeldWeakly(key)) {
    return ReportCannotBeHeldWeakly(aCx, JSMSG_WEAKMAP_KEY_CANT_BE_HELD_WEAKLY, key);
  }
  if (!WeakMapPut(aCx, map, key, call.arg(1))) return false;
  call.setResult(call.thisv());
  return true;
}

// Returns the stored value if the key is present, even when that value is undefined, and otherwise
// stores and returns the second argument.
bool WeakMapGetOrInsert(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = ThisCollection(aCx, aVp, &WeakMapObjectClass);
  if (!map) return false;
  JS::Value key = call.arg(0);
  if (!CanBeHeldWeakly(key)) {
    return ReportCannotBeHeldWeakly(aCx, JSMSG_WEAKMAP_KEY_CANT_BE_HELD_WEAKLY, key);
  }
  if (JSObject* holder = TableOf(map)->lookup(WeakKeyCell(key))) {
    call.setResult(holder->asNative()->getSlot(0));
    return true;
  }
  JS::Value value = call.arg(1);
  if (!WeakMapPut(aCx, map, key, value)) return false;
  // Read again from the call's arguments instead of the local copy, because WeakMapPut may have
  // allocated in between.
  call.setResult(call.arg(1));
  return true;
}

bool WeakMapGetOrInsertComputed(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = ThisCollection(aCx, aVp, &WeakMapObjectClass);
  if (!map) return false;
  JS::Value key = call.arg(0);
  if (!CanBeHeldWeakly(key)) {
    return ReportCannotBeHeldWeakly(aCx, JSMSG_WEAKMAP_KEY_CANT_BE_HELD_WEAKLY, key);
  }
  JS::Value callback = call.arg(1);
  // Tested before the lookup, so a callback that is not callable is an error even when the key is
  // already present.
  if (!IsCallable(callback)) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, callback);
    return false;
  }
  if (JSObject* holder = TableOf(map)->lookup(WeakKeyCell(key))) {
    call.setResult(holder->asNative()->getSlot(0));
    return true;
  }
  // The callback runs arbitrary script, so map and key must be rooted until they are used again.
  RootedValue mapRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(map));
  RootedValue keyRoot(aCx->runtime(), RootKind::Value, key);
  JS::Value args[1] = {key};
  JS::Value value;
  if (!CallObject(aCx, callback.ToObjectOrNull(), JS::UndefinedValue(), args, 1, &value)) {
    return false;
  }
  RootedValue valueRoot(aCx->runtime(), RootKind::Value, value);
  // The callback may itself have added this key. WeakMapPut looks the key up again and overwrites
  // such an entry, so the callback's return value is what remains stored.
  if (!WeakMapPut(aCx, mapRoot.get().ToObjectOrNull(), keyRoot.get(), valueRoot.get())) {
    return false;
  }
  call.setResult(valueRoot.get());
  return true;
}

bool WeakSetAdd(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* set = ThisCollection(aCx, aVp, &WeakSetObjectClass);
  if (!set) return false;
  JS::Value key = call.arg(0);
  if (!CanBeHeldWeakly(key)) {
    return ReportCannotBeHeldWeakly(aCx, JSMSG_WEAKSET_VAL_CANT_BE_HELD_WEAKLY, key);
  }
  gc::Cell* cell = WeakKeyCell(key);
  // The key's cell serves as its own value, which marks it as present without a holder. Adding a
  // member again stores the same pair, so the set does not change.
  if (!TableOf(set)->put(cell, cell)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  call.setResult(call.thisv());
  return true;
}

bool WeakSetHas(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* set = ThisCollection(aCx, aVp, &WeakSetObjectClass);
  if (!set) return false;
  JS::Value key = call.arg(0);
  // The lookup result is only compared with null, since a symbol member has a symbol cell as its
  // value and must not be used as an object.
  call.setResult(
      JS::BooleanValue(CanBeHeldWeakly(key) && TableOf(set)->lookup(WeakKeyCell(key)) != nullptr));
  return true;
}

bool WeakSetDelete(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* set = ThisCollection(aCx, aVp, &WeakSetObjectClass);
  if (!set) return false;
  JS::Value key = call.arg(0);
  bool removed = false;
  if (CanBeHeldWeakly(key) && TableOf(set)->lookup(WeakKeyCell(key))) {
    TableOf(set)->remove(WeakKeyCell(key));
    removed = true;
  }
  call.setResult(JS::BooleanValue(removed));
  return true;
}

JSObject* CreateWeakMapConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, WeakMapConstructor, 0, aKey);
}
JSObject* CreateWeakSetConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, WeakSetConstructor, 0, aKey);
}
// The prototype inherits from the object prototype and is a blank object without a table. Null
// means that an error occurred on the way.
JSObject* CreateWeakMapPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return CreateBlankPrototypeWithProto(aCx, &WeakMapPrototypeClass, objectProto);
}
JSObject* CreateWeakSetPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return CreateBlankPrototypeWithProto(aCx, &WeakSetPrototypeClass, objectProto);
}

// The last number is the declared argument count, and the end marker closes the list.
const JS::FunctionSpec kWeakMapProtoFunctions[] = {
    JS_FN_SPEC("has", WeakMapHas, 1),
    JS_FN_SPEC("get", WeakMapGet, 1),
    JS_FN_SPEC("delete", WeakMapDelete, 1),
    JS_FN_SPEC("set", WeakMapSet, 2),
    JS_FN_SPEC("getOrInsert", WeakMapGetOrInsert, 2),
    JS_FN_SPEC("getOrInsertComputed", WeakMapGetOrInsertComputed, 2),
    JS_FN_SPEC_END,
};

// Gives instances the tag seen by Object.prototype.toString, as in "[object WeakMap]". The empty
// entry ends the list.
const JS::PropertySpec kWeakMapProtoProperties[] = {
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "WeakMap"),
    JS::PropertySpec{},
};

const JS::FunctionSpec kWeakSetProtoFunctions[] = {
    JS_FN_SPEC("add", WeakSetAdd, 1),
    JS_FN_SPEC("delete", WeakSetDelete, 1),
    JS_FN_SPEC("has", WeakSetHas, 1),
    JS_FN_SPEC_END,
};

const JS::PropertySpec kWeakSetProtoProperties[] = {
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "WeakSet"),
    JS::PropertySpec{},
};

}  // namespace

// Ties the constructor and prototype creators to the method and property tables. The null entries
// are hooks or tables that these classes do not supply.
const StandardClassSpec kWeakMapClassSpec = {
    CreateWeakMapConstructor, CreateWeakMapPrototype,  nullptr, nullptr,
    kWeakMapProtoFunctions,   kWeakMapProtoProperties, nullptr, 0};
const StandardClassSpec kWeakSetClassSpec = {
    CreateWeakSetConstructor, CreateWeakSetPrototype,  nullptr, nullptr,
    kWeakSetProtoFunctions,   kWeakSetProtoProperties, nullptr, 0};

}  // namespace js
