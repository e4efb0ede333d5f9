// The BigInt standard class: wrapper objects, the BigInt function (callable, not constructible),
// BigInt.asIntN and BigInt.asUintN, and BigInt.prototype's valueOf, toString and toLocaleString.
//
// Natives take the engine's native convention: aVp holds the callee, this (the is-constructing
// magic value when called as a constructor), the aArgc arguments and, when constructing,
// new.target; the result goes into aVp[0]. False means an exception is pending. The class spec makes
// the constructor and prototype objects on a global.
#ifndef JS_SRC_BUILTIN_BIGINT_H_
#define JS_SRC_BUILTIN_BIGINT_H_

#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Shape.h"

class JSObject;

namespace js {

// The prototype object's own class; it is no BigInt object.
extern const JSClass BigIntPrototypeClass;

// A wrapper object of class "BigInt" whose slot 0 holds the BigInt; null after reporting.
JSObject* BigIntObjectCreate(JSContext* aCx, JS::BigInt* aBigInt);
JS::BigInt* BigIntObjectUnbox(JSObject* aObject);

// A BigInt primitive, or an object of class "BigInt" (wrappers are not looked through).
bool IsBigIntValue(const JS::Value& aValue);

[[nodiscard]] bool BigIntConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool BigIntAsUintN(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool BigIntAsIntN(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool BigIntValueOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool BigIntToString(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool BigIntToLocaleString(JSContext* aCx, unsigned aArgc, JS::Value* aVp);


struct StandardClassSpec;
// The class description the realm's standard-class set-up makes BigInt from.
extern const StandardClassSpec kBigIntClassSpec;

}  // namespace js

#endif  // JS_SRC_BUILTIN_BIGINT_H_
