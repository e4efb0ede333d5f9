// Source-like text of any value, as toSource methods and diagnostics show it: strings quoted,
// symbols as their Symbol(...) or Symbol.for(...) expressions, negative zero as -0, boxed
// primitives as new Number(5) and the like, and other objects through their own toSource.
#ifndef JS_SRC_VM_VALUETOSOURCE_H_
#define JS_SRC_VM_VALUETOSOURCE_H_

#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;
class JSString;

namespace js {

// The source text of aValue; null after reporting.
JSString* ValueToSource(JSContext* aCx, const JS::Value& aValue);
// Calls aFunction with aObject as this (null when there is none) and no arguments; false with
// the callee's exception pending.
[[nodiscard]] bool CallToSourceMethod(JSContext* aCx, const JS::Value& aFunction, JSObject* aObject,
                                      JS::Value* aResult);
// "new " aClassName "(" source text of the object's primitive ")"; null after reporting.
JSString* BoxedPrimitiveToSource(JSContext* aCx, JSObject* aObject, const char* aClassName);

// Whether a property key is printed as its source text (a symbol as Symbol(...), a string
// quoted) or as its string value.
enum class IdToPrintableBehavior : bool { IdIsIdentifier = false, IdIsPropertyKey = true };
// A new NUL-terminated UTF-8 text of the key (js_free); null after reporting.
char* IdToPrintableUTF8(JSContext* aCx, PropertyKey aKey, IdToPrintableBehavior aBehavior);

}  // namespace js

#endif  // JS_SRC_VM_VALUETOSOURCE_H_
