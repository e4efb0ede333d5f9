// The Boolean standard class: the Boolean function and constructor, and Boolean.prototype's
// toSource, toString and valueOf, with the class spec that makes them on a global. Natives follow
// the convention of builtin/BigInt.h.
#ifndef JS_SRC_BUILTIN_BOOLEAN_H_
#define JS_SRC_BUILTIN_BOOLEAN_H_

#include "js/src/vm/Shape.h"
#include "js/src/vm/Value.h"

class JSAtom;
class JSObject;

namespace js {

// A boolean primitive, or an object of class "Boolean" (wrappers are not looked through).
bool IsBooleanValue(const JS::Value& aValue);
// The common-name atom "true" or "false".
JSAtom* BooleanToString(JSContext* aCx, bool aValue);
// Boolean.prototype: a Boolean object holding false, with the given prototype; null after
// reporting.
JSObject* BooleanCreatePrototype(JSContext* aCx, JSObject* aObjectPrototype);

[[nodiscard]] bool BooleanConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool BooleanToSource(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool BooleanToStringNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool BooleanValueOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp);


struct StandardClassSpec;
// The class description the realm's standard-class set-up makes Boolean from.
extern const StandardClassSpec kBooleanClassSpec;

}  // namespace js

#endif  // JS_SRC_BUILTIN_BOOLEAN_H_
