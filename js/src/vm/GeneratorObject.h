// The generator built-ins: %GeneratorFunction% with its prototype, %GeneratorPrototype% with
// next, return and throw, and Iterator with Iterator.prototype above it. A generator object (the
// interpreter's GeneratorObjectClass) is resumed by running its saved frame through a resume
// function per resume kind, compiled once per realm and kept in the method's extended slot.
#ifndef JS_SRC_VM_GENERATOROBJECT_H_
#define JS_SRC_VM_GENERATOROBJECT_H_

#include <stdint.h>

#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace js {

struct JSClass;
struct StandardClassSpec;
extern const StandardClassSpec kGeneratorFunctionClassSpec;
// %AsyncFunction% and its prototype, which async functions, arrows and methods inherit from.
extern const StandardClassSpec kAsyncFunctionClassSpec;
// Iterator: an abstract constructor (only a subclass may construct it) whose prototype holds
// [Symbol.iterator]() returning this and the Symbol.toStringTag accessor.
extern const StandardClassSpec kIteratorClassSpec;
extern const JSClass IteratorClass;
extern const JSClass IteratorPrototypeClass;

// The realm's %GeneratorPrototype% (made with %GeneratorFunction% when missing); null after
// reporting.
JSObject* GetOrCreateGeneratorPrototype(JSContext* aCx);
// The realm's %GeneratorFunction.prototype%; null after reporting.
JSObject* GetOrCreateGeneratorFunctionPrototype(JSContext* aCx);
JSObject* GetOrCreateAsyncFunctionPrototype(JSContext* aCx);

// Whether the generator object is suspended after a yield, or still before its first resume.
bool GeneratorIsSuspended(JSObject* aGenerator);
bool GeneratorIsRunning(JSObject* aGenerator);
// Whether a suspended generator waits after a yield (not the initial one), or after an await;
// false for a running or closed one.
bool GeneratorIsAfterYield(JSObject* aGenerator);
bool GeneratorIsAfterAwait(JSObject* aGenerator);

// The setter of Iterator.prototype's accessors: assigning through the prototype itself is
// refused (naming aName), on another object aKey becomes or stays an own data property.
[[nodiscard]] bool SetWithoutReplacingOnIteratorPrototype(JSContext* aCx, const JS::Value& aThis,
                                                          PropertyKey aKey,
                                                          const JS::Value& aValue,
                                                          const char* aName);

}  // namespace js

#endif  // JS_SRC_VM_GENERATOROBJECT_H_
