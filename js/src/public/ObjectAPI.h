// The embedding's object interface: objects of a class (the bindings' wrappers and the shell's
// objects), prototypes read and set, reserved slots, and the class tests.
//
// Context thread only; objects are made in the current realm. Null or false means an exception
// is pending.
#ifndef JS_SRC_PUBLIC_OBJECTAPI_H_
#define JS_SRC_PUBLIC_OBJECTAPI_H_

#include <stdint.h>

#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace JS {

// A null class makes an ordinary object; otherwise the class's standard prototype of the current
// global is used (the realm's Object.prototype for classes without one).
JSObject* NewObjectOfClassDefaultProto(JSContext* aCx, const js::JSClass* aClass);
// A null prototype makes an object without one.
JSObject* NewObjectOfClassWithProto(JSContext* aCx, const js::JSClass* aClass, JSObject* aProto);
JSObject* NewEmptyPlainObject(JSContext* aCx);

// [[GetPrototypeOf]], running a proxy's handler.
[[nodiscard]] bool GetPrototypeOfObject(JSContext* aCx, JSObject* aObject, JSObject** aProto);
// The prototype stored with the object, without any lookup.
JSObject* GetStaticPrototype(JSObject* aObject);
// [[SetPrototypeOf]]; a refusal is reported as a TypeError.
[[nodiscard]] bool SetObjectPrototype(JSContext* aCx, JSObject* aObject, JSObject* aProto);
// Later prototype changes of the object are refused; *aSucceeded false when a proxy refused.
[[nodiscard]] bool SetImmutablePrototype(JSContext* aCx, JSObject* aObject, bool* aSucceeded);
// "prototype" on the constructor (not writable, enumerable or configurable), then "constructor"
// on the prototype (writable and configurable).
[[nodiscard]] bool LinkConstructorToPrototype(JSContext* aCx, JSObject* aConstructor,
                                              JSObject* aPrototype);

// A class on aTarget: its prototype (of aClass, null: an ordinary object) made with aParentProto
// (null: the realm's Object.prototype), the specs defined on it, and, with a constructor
// native, a constructor of aArity linked to it that gets the static specs; without one the
// prototype stands for the constructor. The constructor is defined on aTarget under aName.
// Gives the prototype (and *aConstructor when asked).
JSObject* DefineClassOnObject(JSContext* aCx, JSObject* aTarget, const js::JSClass* aClass,
                              JSObject* aParentProto, const char* aName, js::Native aConstructor,
                              unsigned aArity, const PropertySpec* aProtoProperties,
                              const FunctionSpec* aProtoFunctions,
                              const PropertySpec* aStaticProperties,
                              const FunctionSpec* aStaticFunctions,
                              JSObject** aConstructorOut);
// Freezes aObject and every object reachable through its slots and dense elements. An object
// that is not extensible is taken as frozen already (so cycles end).
[[nodiscard]] bool DeepFreezeObject(JSContext* aCx, JSObject* aObject);

// What built-in an object is, by its class; wrappers answer for their target.
enum class BuiltinClassKind : uint32_t {
  Object = 0,
  Array = 1,
  Number = 2,
  String = 3,
  Boolean = 4,
  RegExp = 5,
  ArrayBuffer = 6,
  SharedArrayBuffer = 7,
  Date = 8,
  Set = 9,
  Map = 10,
  Promise = 11,
  MapIterator = 12,
  SetIterator = 13,
  Arguments = 14,
  Error = 15,
  BigInt = 16,
  Function = 17,
  Other = 18,
};
[[nodiscard]] bool GetBuiltinClassKind(JSContext* aCx, JSObject* aObject, BuiltinClassKind* aKind);

// Reserved slot aIndex of an object of a class with reserved slots; the index must be below the
// class's count.
const Value& GetReservedSlot(JSObject* aObject, uint32_t aIndex);
void StoreReservedSlot(JSObject* aObject, uint32_t aIndex, const Value& aValue);

bool IsPlainObject(const JSObject* aObject);
bool IsGlobalObject(const JSObject* aObject);
bool IsArgumentsObject(const JSObject* aObject);

}  // namespace JS

#endif  // JS_SRC_PUBLIC_OBJECTAPI_H_
