/*
 * Creates objects of a given class, reads and changes their prototypes and reserved slots, defines
 * whole classes on a target, freezes object graphs and tells built-in kinds apart. Most calls
 * check or choose their arguments and pass on to the engine's own object operations.
 * DefineClassOnObject is the longest path: it builds a prototype and perhaps a constructor, links
 * and fills them, and publishes the result on the target last. Class tests compare class pointers,
 * so they depend on each built-in having its own static class record.
 */
#include "js/src/public/ObjectAPI.h"

#include "js/src/builtin/Date.h"
#include "js/src/builtin/MapObject.h"
#include "js/src/builtin/ObjectOperations.h"
#include "js/src/builtin/Promise.h"
#include "js/src/builtin/RegExp.h"
#include "js/src/gc/Roots.h"
#include "js/src/proxy/Proxy.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/public/FunctionAPI.h"
#include "js/src/vm/ArrayBufferObject.h"
#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/SharedArrayObject.h"
#include "js/src/public/ErrorAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/ArgumentsObject.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "platform/hlvglue/Assertions.h"

namespace JS {

namespace {

js::gc::AllocKind KindForClass(const js::JSClass* aClass) {
  uint32_t slots = aClass->reservedSlots();
  // The size is asked for by reserved slots, with 16 as the ceiling: a class with 3 asks for 3,
  // one with 20 asks for 16.
  return js::NativeObject::AllocKindForSlots(slots < 16 ? slots : 16);
}

}  // namespace

JSObject* NewObjectOfClassDefaultProto(JSContext* aCx, const js::JSClass* aClass) {
  if (!aClass) return js::NewPlainObjectInRealm(aCx);
  JSObject* proto = nullptr;
  uint32_t key = js::ClassProtoKey(aClass);
  // The prototype key picks the class's own standard prototype; a class without a key falls back
  // to Object.prototype.
  proto = key != js::JSProto_Null ? js::GetGlobalObjectHooks().standardPrototype(aCx, key)
                              : CurrentObjectPrototype(aCx);
  // Null here means the lookup failed. Passing it on would instead make an object without a
  // prototype and lose the error.
  if (!proto) return nullptr;
  return js::NewObjectWithGivenProtoAndKind(aCx, aClass, proto, KindForClass(aClass), 0);
}

JSObject* NewObjectOfClassWithProto(JSContext* aCx, const js::JSClass* aClass, JSObject* aProto) {
  if (!aClass) return js::NewPlainObjectWithProto(aCx, aProto);
  return js::NewObjectWithGivenProtoAndKind(aCx, aClass, aProto, KindForClass(aClass), 0);
}

JSObject* NewEmptyPlainObject(JSContext* aCx) { return js::NewPlainObjectInRealm(aCx); }

bool GetPrototypeOfObject(JSContext* aCx, JSObject* aObject, JSObject** aProto) {
  return js::GetPrototypeOfObject(aCx, aObject, aProto);
}

JSObject* GetStaticPrototype(JSObject* aObject) { return aObject->staticPrototype(); }

bool SetObjectPrototype(JSContext* aCx, JSObject* aObject, JSObject* aProto) {
  ObjectOperationResult result;
  // There are two ways to fail: the operation itself throws, or it completes with a refusal stored
  // in result. The second has raised no exception yet, so it is turned into one below.
  if (!js::SetPrototypeWithResult(aCx, aObject, aProto, &result)) return false;
  return result.ok() || result.ReportWithoutKey(aCx);
}

bool SetImmutablePrototype(JSContext* aCx, JSObject* aObject, bool* aSucceeded) {
  return js::MakePrototypeImmutable(aCx, aObject, aSucceeded);
}

bool LinkConstructorToPrototype(JSContext* aCx, JSObject* aConstructor, JSObject* aPrototype) {
  PropertyKey prototypeKey;
  PropertyKey constructorKey;
  // The steps run in order and stop at the first failure, so an error in the last one leaves the
  // constructor with its "prototype" but the prototype without "constructor".
  return NameToPropertyKey(aCx, "prototype", &prototypeKey) &&
         NameToPropertyKey(aCx, "constructor", &constructorKey) &&
         js::DefineDataPropertyById(aCx, aConstructor, prototypeKey, ObjectValue(aPrototype),
                                    js::AttrReadOnly | js::AttrPermanent) &&
         js::DefineDataPropertyById(aCx, aPrototype, constructorKey, ObjectValue(aConstructor),
                                    0);
}

const Value& GetReservedSlot(JSObject* aObject, uint32_t aIndex) {
  // Checked against the class and not the object's slot count, so that ordinary property slots
  // cannot be reached by this index.
  HLV_RELEASE_ASSERT(aIndex < aObject->getClass()->reservedSlots());
  return aObject->asNative()->getSlot(aIndex);
}

void StoreReservedSlot(JSObject* aObject, uint32_t aIndex, const Value& aValue) {
  // The same bound as in GetReservedSlot; it is checked before anything is written.
  HLV_RELEASE_ASSERT(aIndex < aObject->getClass()->reservedSlots());
  aObject->asNative()->setSlot(aIndex, aValue);
}

bool IsPlainObject(const JSObject* aObject) {
  // An exact class match: a wrapper around a plain object is not plain here, unlike in
  // GetBuiltinClassKind.
  return aObject->getClass() == &js::PlainObjectClass;
}

bool IsGlobalObject(const JSObject* aObject) { return aObject->getClass()->isGlobal(); }

bool IsArgumentsObject(const JSObject* aObject) {
  return js::ArgumentsObject::IsArgumentsObject(aObject);
}

JSObject* DefineClassOnObject(JSContext* aCx, JSObject* aTarget, const js::JSClass* aClass,
                              JSObject* aParentProto, const char* aName, js::Native aConstructor,
                              unsigned aArity, const PropertySpec* aProtoProperties,
                              const FunctionSpec* aProtoFunctions,
                              const PropertySpec* aStaticProperties,
                              const FunctionSpec* aStaticFunctions,
                              JSObject** aConstructorOut) {
  PropertyKey name;
  // The key is made before any object, so a failure here leaves nothing half built.
  if (!NameToPropertyKey(aCx, aName, &name)) return nullptr;
  if (!aParentProto) {
    aParentProto = CurrentObjectPrototype(aCx);
    if (!aParentProto) return nullptr;
  }
  JSRuntime* rt = aCx->runtime();
  // Both new objects are held in roots because each later step allocates and may collect. The raw
  // pointers below are taken from the roots again when needed.
  js::Rooted<Value> proto(rt, js::RootKind::Value, UndefinedValue());
  js::Rooted<Value> ctor(rt, js::RootKind::Value, UndefinedValue());
  {
    JSObject* made = NewObjectOfClassWithProto(aCx, aClass, aParentProto);
    if (!made) return nullptr;
    proto.set(ObjectValue(made));
  }
  // Without a constructor native the prototype itself is what gets defined on the target and
  // handed out through aConstructorOut.
  ctor.set(proto.get());
  if (aConstructor) {
    JSObject* made = NewNativeFunction(aCx, aConstructor, aArity, kFunctionConstructor, aName);
    if (!made) return nullptr;
    ctor.set(ObjectValue(made));
    // Linked before the specs are defined, so "constructor" is already on the prototype when its
    // own properties and functions are added.
    if (!LinkConstructorToPrototype(aCx, made, proto.get().ToObjectOrNull())) return nullptr;
  }
  JSObject* protoObject = proto.get().ToObjectOrNull();
  if ((aProtoProperties && !DefinePropertiesFromSpecs(aCx, protoObject, aProtoProperties)) ||
      (aProtoFunctions && !DefineFunctionsFromSpecs(aCx, protoObject, aProtoFunctions))) {
    return nullptr;
  }
  // The static specs are ignored when there is no constructor; otherwise they would land on the
  // prototype.
  if (aConstructor) {
    JSObject* ctorObject = ctor.get().ToObjectOrNull();
    if ((aStaticProperties && !DefinePropertiesFromSpecs(aCx, ctorObject, aStaticProperties)) ||
        (aStaticFunctions && !DefineFunctionsFromSpecs(aCx, ctorObject, aStaticFunctions))) {
      return nullptr;
    }
  }
  // Publishing comes last: if an earlier step fails, the target never receives the name.
  if (!js::DefineDataPropertyById(aCx, aTarget, name, ctor.get(), 0)) return nullptr;
  if (aConstructorOut) *aConstructorOut = ctor.get().ToObjectOrNull();
  return proto.get().ToObjectOrNull();
}

bool DeepFreezeObject(JSContext* aCx, JSObject* aObject) {
  // Long chains of objects recurse deeply: over-recursion is an error, not a crash.
  char marker = 0;
  // The address of a local variable stands for the current stack depth, and is compared with the
  // limit for the kind of code this realm runs.
  if (!aCx->IsStackAddressInLimit(uintptr_t(&marker), aCx->StackKindForCurrentRealm())) {
    aCx->ReportOverRecursed();
    return false;
  }
  bool extensible = false;
  if (!js::IsExtensibleObject(aCx, aObject, &extensible)) return false;
  // This test ends cycles. With A and B pointing at each other, A is frozen before its slots are
  // walked; B leads back to A, which is no longer extensible, and the recursion returns. Freezing
  // after the walk would never finish.
  if (!extensible) return true;
  if (!js::SetObjectIntegrityLevel(aCx, aObject, js::IntegrityLevel::Frozen)) return false;
  // Only native objects have the slots and dense elements walked below; others, such as proxies,
  // are frozen without going deeper.
  if (!aObject->getClass()->isNative()) return true;
  // The recursion can allocate and, through proxies, run script, so the object is kept alive for
  // the whole walk.
  js::Rooted<Value> root(aCx->runtime(), js::RootKind::Value, ObjectValue(aObject));
  js::NativeObject* native = aObject->asNative();
  // The span is read again on each round, as is the dense length below, so the loops stay within
  // the object's current size.
  for (uint32_t slot = 0; slot < native->slotSpan(); ++slot) {
    const Value& value = native->getSlot(slot);
    if (value.IsObject() && !DeepFreezeObject(aCx, value.ToObjectOrNull())) return false;
  }
  // Indexed elements are stored apart from the named slots, so array contents need a loop of their
  // own.
  for (uint32_t i = 0; i < native->getDenseInitializedLength(); ++i) {
    const Value& value = native->getDenseElement(i);
    if (value.IsObject() && !DeepFreezeObject(aCx, value.ToObjectOrNull())) return false;
  }
  return true;
}

namespace {

bool IsErrorClass(const js::JSClass* aClass) {
  // The error classes lie next to each other in one array, so a half-open address range covers
  // them all without naming each.
  return aClass >= &js::ErrorObjectClasses[0] &&
         aClass < &js::ErrorObjectClasses[js::kErrorClassCount];
}

}  // namespace

bool GetBuiltinClassKind(JSContext*, JSObject* aObject, BuiltinClassKind* aKind) {
  if (js::IsWrapper(aObject)) {
    // A wrapper that refuses to be unwrapped is classified by its own class, not reported as an
    // error.
    JSObject* target = js::CheckedUnwrapStatic(aObject);
    aObject = target ? target : aObject;
  }
  const js::JSClass* c = aObject->getClass();
  struct Entry {
    const js::JSClass* clasp;
    BuiltinClassKind kind;
  };
  // Several classes may share a kind: fixed-length, resizable and immutable buffers all answer
  // ArrayBuffer. A class missing from the table, and not caught by the two tests after the loop,
  // answers Other.
  static const Entry kTable[] = {
      {&js::PlainObjectClass, BuiltinClassKind::Object},
      {&js::ArrayObjectClass, BuiltinClassKind::Array},
      {&js::NumberObjectClass, BuiltinClassKind::Number},
      {&js::StringObjectClass, BuiltinClassKind::String},
      {&js::BooleanObjectClass, BuiltinClassKind::Boolean},
      {&js::RegExpObjectClass, BuiltinClassKind::RegExp},
      {&js::FixedLengthArrayBufferObjectClass, BuiltinClassKind::ArrayBuffer},
      {&js::ResizableArrayBufferObjectClass, BuiltinClassKind::ArrayBuffer},
      {&js::ImmutableArrayBufferObjectClass, BuiltinClassKind::ArrayBuffer},
      {&js::FixedLengthSharedArrayBufferObjectClass, BuiltinClassKind::SharedArrayBuffer},
      {&js::GrowableSharedArrayBufferObjectClass, BuiltinClassKind::SharedArrayBuffer},
      {&js::DateObjectClass, BuiltinClassKind::Date},
      {&js::SetObjectClass, BuiltinClassKind::Set},
      {&js::MapObjectClass, BuiltinClassKind::Map},
      {&js::PromiseObjectClass, BuiltinClassKind::Promise},
      {&js::MapIteratorClass, BuiltinClassKind::MapIterator},
      {&js::SetIteratorClass, BuiltinClassKind::SetIterator},
      {&js::BigIntObjectClass, BuiltinClassKind::BigInt},
      {&js::FunctionClass, BuiltinClassKind::Function},
      {&js::ExtendedFunctionClass, BuiltinClassKind::Function},
  };
  *aKind = BuiltinClassKind::Other;
  for (const Entry& entry : kTable) {
    if (entry.clasp == c) *aKind = entry.kind;
  }
  // Arguments objects and errors are recognised by predicates instead of table entries, and these
  // override whatever the loop found.
  if (js::ArgumentsObject::IsArgumentsObject(aObject)) *aKind = BuiltinClassKind::Arguments;
  if (IsErrorClass(c)) *aKind = BuiltinClassKind::Error;
  return true;
}

}  // namespace JS
