// The embedding's compile, evaluate and execute entry points: source text (UTF-16 or UTF-8, an
// open file or a path) becomes a global script, which runs against the realm's global lexical
// environment or against a non-syntactic chain of the embedding's objects.
#ifndef JS_SRC_VM_COMPILEANDEVALUATE_H_
#define JS_SRC_VM_COMPILEANDEVALUATE_H_

#include <stddef.h>
#include <stdio.h>

#include "js/src/frontend/CompileDriver.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace js {
class JSScript;
class NativeObject;
struct EnvironmentObjectList;
}  // namespace js

namespace JS {

using CompileOptions = js::frontend::CompileOptions;

// A compiled global script, or null with the exception pending (a syntax error as its
// SyntaxError).
js::JSScript* CompileScript(JSContext* aCx, const CompileOptions& aOptions, const char16_t* aText,
                            size_t aLength);
js::JSScript* CompileScriptUtf8(JSContext* aCx, const CompileOptions& aOptions, const char* aUtf8,
                                size_t aLength);
// The whole file as UTF-8 text; "error reading file: ..." when it cannot be read, and "source is
// too long" from 2^32 bytes on.
js::JSScript* CompileScriptFromFile(JSContext* aCx, const CompileOptions& aOptions, FILE* aFile);
// The file at aPath (standard input for null or "-", which stays open), its name the path and its
// first line 1; "can't open" when it cannot be opened.
js::JSScript* CompileScriptFromPath(JSContext* aCx, const CompileOptions& aOptions,
                                    const char* aPath);

// Whether the UTF-8 text is a complete unit: false only when it failed to parse because it ended
// too early (the shell then reads another line). Leaves no exception pending.
bool IsCompilableUnit(JSContext* aCx, JSObject* aGlobal, const char* aUtf8, size_t aLength);

// Runs the script in the realm's global lexical environment; *aResult is its completion value.
// False with the exception pending, or with nothing pending when the script was stopped.
[[nodiscard]] bool ExecuteScript(JSContext* aCx, js::JSScript* aScript, Value* aResult);
[[nodiscard]] bool ExecuteScriptNoResult(JSContext* aCx, js::JSScript* aScript);
// Runs a script of a non-syntactic scope in the non-syntactic chain of the objects.
[[nodiscard]] bool ExecuteScriptInChain(JSContext* aCx, const js::EnvironmentObjectList& aEnvChain,
                                        js::JSScript* aScript, Value* aResult);

// Compiles and runs in the realm's global lexical environment.
[[nodiscard]] bool EvaluateUtf8(JSContext* aCx, const CompileOptions& aOptions, const char* aUtf8,
                                size_t aLength, Value* aResult);
[[nodiscard]] bool Evaluate(JSContext* aCx, const CompileOptions& aOptions, const char16_t* aText,
                            size_t aLength, Value* aResult);

}  // namespace JS

namespace js {
// The script of compiled data (whose reference it takes over; null data gives null), or null
// after reporting. The outermost scopes hang from aEnclosingScope (eval code: the scope of the
// call), or from none.
JSScript* InstantiateCompiledScript(JSContext* aCx, frontend::CompiledScriptData* aData,
                                    gc::Cell* aEnclosingScope = nullptr);
// Runs aScript in aEnvironment, which must be a global lexical environment unless the script has
// a non-syntactic scope.
[[nodiscard]] bool ExecuteScriptInEnvironment(JSContext* aCx, NativeObject* aEnvironment,
                                              JSScript* aScript, JS::Value* aResult);
}  // namespace js

#endif  // JS_SRC_VM_COMPILEANDEVALUATE_H_
