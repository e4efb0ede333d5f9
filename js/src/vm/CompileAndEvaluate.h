// The embedding's compile-and-run entry points: UTF-8 source text becomes a global script that
// runs against the global of the context's realm.
#ifndef JS_SRC_VM_COMPILEANDEVALUATE_H_
#define JS_SRC_VM_COMPILEANDEVALUATE_H_

#include <stddef.h>

#include "js/src/frontend/CompileDriver.h"
#include "js/src/vm/Value.h"

struct JSContext;

namespace JS {

using CompileOptions = js::frontend::CompileOptions;

// Compiles aUtf8 as a global script and runs it in the current realm; *aResult is the script's
// completion value. False with the exception pending (a syntax error as its SyntaxError), or with
// nothing pending when the script was stopped.
[[nodiscard]] bool EvaluateUtf8(JSContext* aCx, const CompileOptions& aOptions, const char* aUtf8,
                                size_t aLength, Value* aResult);

}  // namespace JS

#endif  // JS_SRC_VM_COMPILEANDEVALUATE_H_
