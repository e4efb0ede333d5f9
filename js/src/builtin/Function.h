// The Function standard class: Function.prototype (itself a function that returns undefined)
// with toString, toSource, call, apply, Symbol.hasInstance and the caller and arguments
// accessors, and the Function constructor.
#ifndef JS_SRC_BUILTIN_FUNCTION_H_
#define JS_SRC_BUILTIN_FUNCTION_H_

#include "js/src/vm/GlobalObject.h"

namespace js {

extern const StandardClassSpec kFunctionClassSpec;

// The Function constructor: building functions from text waits for the compile interface.
[[nodiscard]] bool FunctionConstructorNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

}  // namespace js

#endif  // JS_SRC_BUILTIN_FUNCTION_H_
