// The embedding's object interface: objects of a class (the bindings' wrappers and the shell's
// objects), prototypes read and set, reserved slots, and the class tests.
//
// Context thread only; objects are made in the current realm. Null or false means an exception
// is pending.
#ifndef JS_SRC_PUBLIC_OBJECTAPI_H_
#define JS_SRC_PUBLIC_OBJECTAPI_H_

#include <stdint.h>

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

// Reserved slot aIndex of an object of a class with reserved slots; the index must be below the
// class's count.
const Value& GetReservedSlot(JSObject* aObject, uint32_t aIndex);
void StoreReservedSlot(JSObject* aObject, uint32_t aIndex, const Value& aValue);

bool IsPlainObject(const JSObject* aObject);
bool IsGlobalObject(const JSObject* aObject);
bool IsArgumentsObject(const JSObject* aObject);

}  // namespace JS

#endif  // JS_SRC_PUBLIC_OBJECTAPI_H_
