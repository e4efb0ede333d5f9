// The compile drivers and entry points: source text in, a finished stencil or a shared
// CompiledScriptData out. Each compilation runs parse, fold and emit on the storage context of a
// new stencil, which borrows the caller's stack limit, name pool and allocation-failure sequence
// and hands every record back to the caller's context at the end. Entries that take a JSContext
// turn those records into its pending exception and warnings; entries that take a compilation
// context leave them there. Any thread may compile; a JSContext entry runs on its thread.
#ifndef JS_SRC_FRONTEND_COMPILEDRIVER_H_
#define JS_SRC_FRONTEND_COMPILEDRIVER_H_

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "js/src/frontend/CompilationStencil.h"
#include "js/src/frontend/Parser.h"
#include "js/src/vm/Delazification.h"

struct JSContext;
class JSObject;

namespace js::gc {
struct Cell;
}

namespace js::frontend {

struct CompileOptions {
  const char* fileName = nullptr;
  uint32_t lineno = 1;
  uint32_t column = 1;
  bool strict = false;
  bool mutedErrors = false;
  bool selfHosted = false;
  // The embedding can hand the text back on demand, so the stencil keeps none of it.
  bool sourceIsLazy = false;
  // The text is not kept at all (no function source text later).
  bool discardSource = false;
  // A global script for a non-syntactic chain: its free names are looked up through the chain.
  bool nonSyntacticScope = false;
  // Nothing reads the script's completion value.
  bool noScriptRval = false;
  // The script is run once only (a global script; its function scripts may run many times).
  bool isRunOnce = false;
  // Every strategy but ParseEverythingEagerly leaves the functions of global scripts and modules
  // lazy: checked and recorded, compiled to bytecode on first need (eval code, self-hosted and
  // non-syntactic scripts, and scripts whose text is not kept, are always eager).
  DelazificationOption eagerDelazificationStrategy = DelazificationOption::ParseEverythingEagerly;
};

// Global script, eval body or module: the parse goal and the top level's scope kind.
enum class CompileTarget : uint8_t { Global = 0, Eval = 4, Module = 5 };

// A stencil for the text, or null with the failure recorded on aCx.
CompilationStencil* CompileToStencil(CompilationContext* aCx, const CompileOptions& aOptions,
                                     CompileTarget aTarget, const unsigned char* aUtf8,
                                     size_t aLength);
CompilationStencil* CompileToStencil(CompilationContext* aCx, const CompileOptions& aOptions,
                                     CompileTarget aTarget, const char16_t* aUtf16, size_t aLength);

// The same wrapped in a new CompiledScriptData holding one reference.
CompiledScriptData* CompileGlobalToCompiledDataNoContext(CompilationContext* aCx,
                                                         const CompileOptions& aOptions,
                                                         const unsigned char* aUtf8,
                                                         size_t aLength);
CompiledScriptData* CompileGlobalToCompiledDataNoContext(CompilationContext* aCx,
                                                         const CompileOptions& aOptions,
                                                         const char16_t* aUtf16, size_t aLength);
CompiledScriptData* CompileModuleToCompiledDataNoContext(CompilationContext* aCx,
                                                         const CompileOptions& aOptions,
                                                         const char16_t* aUtf16, size_t aLength);

// A global script compiled with extra bindings: names the embedding binds around the script
// (the debugger's evaluation with bindings). The script's free names are looked up through the
// environment chain and its global scope is non-syntactic. When the script refers to none of the
// names, the result is null with only the context's extra-bindings-unused flag recorded.
CompilationStencil* CompileGlobalScriptWithBindings(CompilationContext* aCx,
                                                    const CompileOptions& aOptions,
                                                    const char16_t* aUtf16, size_t aLength,
                                                    const char* const* aNames, size_t aCount);
// The same, falling back to an ordinary global script (errors and warnings of the first attempt
// cleared) when no binding is used; aUsedBindings tells which one the stencil is.
CompilationStencil* CompileWithExtraBindings(CompilationContext* aCx,
                                             const CompileOptions& aOptions, const char16_t* aUtf16,
                                             size_t aLength, const char* const* aNames,
                                             size_t aCount, bool* aUsedBindings);

// Eval code. A direct eval is compiled inside the caller's scope chain: enclosingScope is the
// scope of the eval call (a live scope cell, read on the JSContext's thread) and environment the
// environment it runs in; what it does not find there is looked up through the environment
// chain. Without an enclosing scope the eval sees no function around it.
struct EvalCompileOptions {
  bool direct = false;
  gc::Cell* enclosingScope = nullptr;
  JSObject* environment = nullptr;
  // Lexical names the scope chain does not show: those of the global lexical environment that
  // other scripts declared (borrowed for the compilation).
  const std::u16string_view* callerLexicals = nullptr;
  size_t callerLexicalCount = 0;
};

// Entries on a JSContext: a syntax error becomes its pending SyntaxError (file, line, column),
// warnings go to the warning reporter, out of memory to its out-of-memory report.
CompiledScriptData* CompileGlobalToCompiledData(JSContext* aCx, const CompileOptions& aOptions,
                                                const unsigned char* aUtf8, size_t aLength);
CompiledScriptData* CompileGlobalToCompiledData(JSContext* aCx, const CompileOptions& aOptions,
                                                const char16_t* aUtf16, size_t aLength);
CompiledScriptData* CompileModuleToCompiledData(JSContext* aCx, const CompileOptions& aOptions,
                                                const char16_t* aUtf16, size_t aLength);
CompiledScriptData* CompileModuleToCompiledData(JSContext* aCx, const CompileOptions& aOptions,
                                                const unsigned char* aUtf8, size_t aLength);
CompiledScriptData* CompileEvalToCompiledData(JSContext* aCx, const CompileOptions& aOptions,
                                              const EvalCompileOptions& aEval,
                                              const char16_t* aUtf16, size_t aLength);

// Why DelazifyFromStencil gave no stencil.
enum class DelazificationError : uint8_t {
  None = 0,
  NoSourceText = 1,       // the stencil keeps no text to compile from
  CompilationFailed = 2,  // recorded on the context
};

// The stencil of function aScriptIndex of aData: the initial stencil when the function was
// compiled with its enclosing script, the published delazification when there is one, else a new
// delazification compiled from the initial stencil's text (its function key set; it is not
// published). One reference, or null with *aError set. Touches no GC thing: any thread.
CompilationStencil* DelazifyFromStencil(CompilationContext* aCx, CompiledScriptData* aData,
                                        uint32_t aScriptIndex, DelazificationError* aError);
// The same, publishing a new delazification in aData's slot by compare-and-swap: every caller
// gets the one stencil that won (borrowed from aData), or null with *aError set.
CompilationStencil* DelazifyAndPublish(CompilationContext* aCx, CompiledScriptData* aData,
                                       uint32_t aScriptIndex, DelazificationError* aError);

// The text of aData's initial stencil compiled eagerly (every function with its bytecode),
// published in aData once by compare-and-swap: the one stencil that won, borrowed from aData, or
// null with *aError set. Touches no GC thing: any thread.
CompilationStencil* EagerStencilAndPublish(CompilationContext* aCx, CompiledScriptData* aData,
                                           DelazificationError* aError);

// The delazification hooks over CompiledScriptData, as background delazification tasks use them:
// the stencil set is a CompiledScriptData.
DelazificationHooks StencilDelazificationHooks();
void InstallStencilDelazification();

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_COMPILEDRIVER_H_
