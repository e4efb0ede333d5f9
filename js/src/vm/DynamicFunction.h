// Functions made from strings at run time: the Function, GeneratorFunction, AsyncFunction and
// AsyncGeneratorFunction constructors.
#ifndef JS_SRC_VM_DYNAMICFUNCTION_H_
#define JS_SRC_VM_DYNAMICFUNCTION_H_

#include <stddef.h>

#include "js/src/vm/Value.h"

struct JSContext;

namespace js {

// The arguments of a native call of one of the four constructors (vp: callee, this, arguments,
// new.target when constructing): the last argument is the body, the others the parameters. The
// new function closes over the realm's global lexical environment; the result is in vp[0].
[[nodiscard]] bool ConstructFunctionFromStrings(JSContext* aCx, unsigned aArgc, JS::Value* aVp,
                                                bool aIsGenerator, bool aIsAsync);

// A closure over the global lexical environment of the function expression aText (the whole
// text one function); aSelfHosted compiles it with the engine's own intrinsics. Null after
// reporting.
JSObject* CompileFunctionText(JSContext* aCx, const char16_t* aText, size_t aLength,
                              bool aSelfHosted);

[[nodiscard]] bool GeneratorFunctionConstructorNative(JSContext* aCx, unsigned aArgc,
                                                      JS::Value* aVp);
[[nodiscard]] bool AsyncFunctionConstructorNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool AsyncGeneratorFunctionConstructorNative(JSContext* aCx, unsigned aArgc,
                                                           JS::Value* aVp);

}  // namespace js

#endif  // JS_SRC_VM_DYNAMICFUNCTION_H_
