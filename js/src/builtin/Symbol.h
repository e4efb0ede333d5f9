// The Symbol standard class: the Symbol function with for, keyFor and the well-known symbols,
// and Symbol.prototype with toString, valueOf, description, [Symbol.toPrimitive] and
// [Symbol.toStringTag]. Symbol wrapper objects are the conversions' SymbolObjectClass.
#ifndef JS_SRC_BUILTIN_SYMBOL_H_
#define JS_SRC_BUILTIN_SYMBOL_H_

#include "js/src/vm/Value.h"

struct JSContext;

namespace js {

[[nodiscard]] bool SymbolConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool SymbolStaticFor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool SymbolStaticKeyFor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool SymbolToString(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
// valueOf and [Symbol.toPrimitive].
[[nodiscard]] bool SymbolValueOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool SymbolDescriptionGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

struct StandardClassSpec;
// The class description the realm's standard-class set-up makes Symbol from.
extern const StandardClassSpec kSymbolClassSpec;

}  // namespace js

#endif  // JS_SRC_BUILTIN_SYMBOL_H_
