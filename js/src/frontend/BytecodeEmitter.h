// The bytecode emitter: turns the parse tree of a script and of every function in it into
// instructions, source notes, scope and try notes and script-thing lists, collected into a
// GrowableCompilationStencil (script 0 is the top level, inner functions follow in the order
// they are emitted). Names are resolved once, by a scope analysis over the whole tree, to an
// argument slot, a frame slot, an environment coordinate, a global or a dynamic lookup.
//
// Emission fails with exactly one error on the compilation context: the limits of operands
// ("too many locals", "too many function arguments", "script too large", "too many
// yield/await/finally/case locations"), over-recursion or allocation failure, or, for the few
// forms not compiled yet, "support for <construct> is not enabled".
#ifndef JS_SRC_FRONTEND_BYTECODEEMITTER_H_
#define JS_SRC_FRONTEND_BYTECODEEMITTER_H_

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ParseNode.h"
#include "js/src/frontend/Parser.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/frontend/Stencil.h"

namespace js::frontend {

// Where a binding lives at run time, as the emitter resolved it.
enum class BindingLocationKind : uint8_t {
  Dynamic = 0,
  Global = 1,
  Intrinsic = 2,
  FunctionSelf = 3,
  ArgumentSlot = 4,
  FrameSlot = 5,
  EnvironmentCoordinate = 6,
  DebugEnvironmentCoordinate = 7,
  Import = 8,
  DynamicAnnexB = 9
};

// How a binding behaves at run time.
enum class BindingKind : uint8_t {
  Import = 0,
  FormalParameter = 1,
  Var = 2,
  Let = 3,
  Const = 4,
  NamedLambdaSelf = 5,
  Synthetic = 6,
  PrivateMethod = 7,
  Using = 8
};

struct BindingLocation {
  BindingLocationKind kind = BindingLocationKind::Dynamic;
  BindingKind bindingKind = BindingKind::Import;
  uint16_t hops = 0xFFFF;
  uint32_t slot = 0;

  static BindingLocation Dynamic() { return {}; }
  static BindingLocation Global() {
    return {BindingLocationKind::Global, BindingKind::Var, 0xFFFF, 0};
  }
  bool IsLexical() const {
    return bindingKind == BindingKind::Let || bindingKind == BindingKind::Const;
  }
};

// The positions the emitter needs from the source: lines and columns of offsets, and the
// error report at an offset (which returns false).
class EmitterErrorReporter {
 public:
  virtual uint32_t LineAt(uint32_t aOffset) = 0;
  virtual uint32_t ColumnAt(uint32_t aOffset) = 0;
  // aArg2 is the second argument of the messages that take two.
  virtual bool ReportAt(uint32_t aOffset, unsigned aNumber, const char* aArg,
                        const char* aArg2 = nullptr) = 0;

 protected:
  ~EmitterErrorReporter() = default;
};

class ScopeContext;

struct EmitOptions {
  bool strict = false;
  // Named in error reports; borrowed for the compilation.
  const char* fileName = nullptr;
  bool mutedErrors = false;
  ParseGoal goal = ParseGoal::Script;
  // A non-syntactic global (the debugger's extra bindings): names the script does not declare
  // are looked up through the environment chain instead of on the global.
  bool nonSyntactic = false;
  // Eval code run by a direct eval inside a function: this and new.target are the function's,
  // read through the environment chain.
  bool evalFunctionThis = false;
  // Code compiled inside an existing scope chain (direct eval): the enclosing function's super
  // and private names, and the scopes its free names resolve in. Borrowed for the compilation.
  ScopeContext* scopeContext = nullptr;
  // Direct eval code: the lexically declared names of the caller's scopes between the eval and
  // its variables object (UTF-16, borrowed for the compilation).
  const std::u16string_view* callerLexicals = nullptr;
  size_t callerLexicalCount = 0;
  // The engine's own library: calls of its intrinsic names become instruction sequences and
  // iteration uses the content-call instructions.
  bool selfHosted = false;
  // The script's completion value is not wanted: expression statements drop their values.
  bool noScriptRval = false;
  // The script runs once only: constant object and array literals at its top level, outside
  // loops, are made when it is instantiated and used as they are.
  bool isRunOnce = false;
  // Functions are left lazy: their records hold position, flags and inner functions, and their
  // bytecode is emitted when they are compiled on their own (CompileLazyFunctionsToStencils).
  bool lazyFunctions = false;
  uint32_t startLine = 1;
  uint32_t startColumn = 1;
};

// Emits the parsed script aRoot (with the function boxes of its parse) into aStencil. False
// with one error recorded on aCx; a failed emission leaves the stencil as it was.
[[nodiscard]] bool EmitScriptToStencil(CompilationContext* aCx, ParserAtomTable* aAtoms,
                                       EmitterErrorReporter* aReporter, ParseNode* aRoot,
                                       const EmitOptions& aOptions,
                                       GrowableCompilationStencil* aStencil);

// Parses, folds and emits UTF-8 or UTF-16 source: the whole frontend of a classic script.
[[nodiscard]] bool CompileScriptToStencil(CompilationContext* aCx, ParserAtomTable* aAtoms,
                                          const unsigned char* aUnits, size_t aLength,
                                          const EmitOptions& aOptions,
                                          GrowableCompilationStencil* aStencil);
[[nodiscard]] bool CompileScriptToStencil(CompilationContext* aCx, ParserAtomTable* aAtoms,
                                          const char16_t* aUnits, size_t aLength,
                                          const EmitOptions& aOptions,
                                          GrowableCompilationStencil* aStencil);

// Where CompileLazyFunctionsToStencils puts each function it compiles.
class LazyFunctionSink {
 public:
  // An empty stencil for the aIndex-th function.
  virtual GrowableCompilationStencil* StencilFor(size_t aIndex) = 0;
  // The function is in the stencil; false stops the compilation (with an error recorded).
  virtual bool Emitted(size_t aIndex, GrowableCompilationStencil* aStencil) = 0;

 protected:
  ~LazyFunctionSink() = default;
};

// Compiles lazy functions of a script: the whole text is parsed and its names resolved as for
// the first compilation, then each function whose source starts at one of aSourceStarts is
// emitted on its own, as script 0 of its stencil, with the same bytecode an eager compilation
// gives it. Its inner functions stay lazy, as scripts 1, 2, ... in source order; scopes that
// enclose the function are left to the stencil the function came from. aOptions are the first
// compilation's. False with one error recorded on aCx.
[[nodiscard]] bool EmitLazyFunctionsToStencils(CompilationContext* aCx, ParserAtomTable* aAtoms,
                                               EmitterErrorReporter* aReporter, ParseNode* aRoot,
                                               const EmitOptions& aOptions,
                                               const uint32_t* aSourceStarts, size_t aCount,
                                               LazyFunctionSink* aSink);
[[nodiscard]] bool CompileLazyFunctionsToStencils(CompilationContext* aCx, ParserAtomTable* aAtoms,
                                                  const unsigned char* aUnits, size_t aLength,
                                                  const EmitOptions& aOptions,
                                                  const uint32_t* aSourceStarts, size_t aCount,
                                                  LazyFunctionSink* aSink);
[[nodiscard]] bool CompileLazyFunctionsToStencils(CompilationContext* aCx, ParserAtomTable* aAtoms,
                                                  const char16_t* aUnits, size_t aLength,
                                                  const EmitOptions& aOptions,
                                                  const uint32_t* aSourceStarts, size_t aCount,
                                                  LazyFunctionSink* aSink);

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_BYTECODEEMITTER_H_
