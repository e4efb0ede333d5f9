// eval: the global eval function (indirect eval) and the direct eval the interpreter runs for
// the eval instructions. Both pass the embedding's code-generation check, try the text as JSON
// when it is bracketed or parenthesised, and otherwise compile it as eval code and run it:
// indirect eval in the realm's global lexical environment, direct eval in the caller's
// environment chain. Everything runs on the context's thread.
#ifndef JS_SRC_BUILTIN_EVAL_H_
#define JS_SRC_BUILTIN_EVAL_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/Value.h"

struct JSContext;
struct JSRuntime;
class JSObject;
class JSString;

namespace js {

class EvalCache;
class InterpreterFrame;

enum class EvalKind : uint8_t { Direct = 0, Indirect = 1 };

}  // namespace js

namespace JS {

// What code is made from a string: script source, or WebAssembly.
enum class RuntimeCode : uint8_t { JS = 0, WASM = 1 };

// The embedding's say over code made from strings; either hook may be null. The shell
// installs none, and then code generation is allowed and objects never supply source text.
struct CodeGenerationHooks {
  // Whether aCode may be compiled (*aAllowed); eval passes no parameters and its code as the
  // body. False with an exception pending when the hook itself fails.
  bool (*allowCodeGeneration)(JSContext* aCx, RuntimeCode aKind, JSString* aCode,
                              js::EvalKind aEvalKind, JSString* const* aParameterStrings,
                              size_t aParameterStringCount, JSString* aBody,
                              const Value* aParameterArgs, size_t aParameterArgCount,
                              const Value& aBodyArg, bool* aAllowed);
  // Source text for an object passed to eval (*aSource stays null when it has none).
  bool (*codeForEval)(JSContext* aCx, JSObject* aCode, JSString** aSource);
};

// The hooks stay borrowed until replaced; null removes them.
void SetCodeGenerationHooks(JSRuntime* aRuntime, const CodeGenerationHooks* aHooks);

}  // namespace JS

namespace js {

// The shared kernel of both kinds: aCallerFrame and aPc are null for an indirect eval, whose
// environment is the global lexical environment. False with an exception pending.
[[nodiscard]] bool PerformEval(JSContext* aCx, const JS::Value& aArgument, EvalKind aKind,
                               InterpreterFrame* aCallerFrame, JSObject* aEnvChain,
                               const uint8_t* aPc, JS::Value* aResult);

// The native of the global eval function.
bool IndirectEval(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

// Whether aFunction is a native function running IndirectEval.
bool IsBuiltinEvalFunction(const JSObject* aFunction);

// Defines the global "eval" on the current realm's global; false after reporting.
[[nodiscard]] bool DefineGlobalEval(JSContext* aCx, JSObject* aGlobal);

// Entries in the runtime's eval cache.
uint32_t EvalCacheCountForTesting(JSRuntime* aRuntime);

// Wires direct eval into the interpreter.
void InstallEval();

}  // namespace js

#endif  // JS_SRC_BUILTIN_EVAL_H_
