// Instantiation: a finished stencil becomes, on the main thread of a JS context, the GC things
// the interpreter runs: atoms, the script source object, one function object per function
// script, one GC scope per stencil scope (enclosing scopes first), and the scripts, the top
// level last. The atoms are made here; source objects, functions, scopes and scripts are made by
// the script engine's core through StencilInstantiationHooks, whose defaults report that script
// instantiation is not part of this build. Everything made so far is rooted for the whole
// instantiation, so a collection in the middle (which the midInstantiation hook may force) keeps
// it alive and updates moved pointers.
#ifndef JS_SRC_FRONTEND_STENCILINSTANTIATION_H_
#define JS_SRC_FRONTEND_STENCILINSTANTIATION_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/frontend/CompilationStencil.h"
#include "js/src/vm/EngineMalloc.h"
#include "kelcom/base/Seam.h"
#include "platform/hlvglue/Assertions.h"

class JSObject;
class JSString;
struct JSContext;
namespace JS {
class Value;
}

namespace js {
class Tracer;
namespace gc {
struct Cell;
}
}  // namespace js

namespace js::frontend {

// GC pointers sized once per instantiation; one element lives inline.
template <typename T>
class PreAllocateableGCArray {
 public:
  PreAllocateableGCArray() = default;
  ~PreAllocateableGCArray() { js_free(mElems); }
  PreAllocateableGCArray(const PreAllocateableGCArray&) = delete;
  PreAllocateableGCArray& operator=(const PreAllocateableGCArray&) = delete;

  // Takes storage allocated ahead (zeroed; none for a length of 1).
  void Adopt(size_t aLength, void** aStorage) {
    HLV_RELEASE_ASSERT(mLength == 0 && mElems == nullptr);
    HLV_RELEASE_ASSERT(aLength <= 1 ? aStorage == nullptr : aStorage != nullptr);
    mLength = aLength;
    mElems = reinterpret_cast<T**>(aStorage);
  }

  // Null entries; false with out of memory recorded on aCx (the array is then unsized).
  [[nodiscard]] bool Allocate(CompilationContext* aCx, size_t aLength);
  size_t Length() const { return mLength; }
  T*& operator[](size_t aIndex) {
    HLV_RELEASE_ASSERT(aIndex < mLength);
    return mLength == 1 ? mInline : mElems[aIndex];
  }
  T* const& operator[](size_t aIndex) const {
    HLV_RELEASE_ASSERT(aIndex < mLength);
    return mLength == 1 ? mInline : mElems[aIndex];
  }

 private:
  size_t mLength = 0;
  T* mInline = nullptr;
  T** mElems = nullptr;
};

// What an instantiation made. Traced as a root while the instantiation runs; afterwards the
// caller roots it (or takes what it needs) before anything can collect.
struct CompilationGCOutput {
  gc::Cell* script = nullptr;  // the top-level script
  JSObject* module = nullptr;
  JSObject* sourceObject = nullptr;
  PreAllocateableGCArray<JSObject> functions;  // by script index
  PreAllocateableGCArray<gc::Cell> scopes;     // by scope index
  uint32_t functionIndexBase = 0;
  uint32_t scopeIndexBase = 0;
  // Set by the caller to compile a live lazy function in place: script lazyRootIndex of the
  // stencil is that function, whose lazy script is made full; its function object is not made
  // again, sourceObject is the one it has, and its outermost scopes hang from its enclosing
  // scope. Only the function and the functions inside it are made (script becomes its script).
  // Without a lazy script, lazyEnclosingScope (when set) is the scope the outermost scopes of
  // the stencil hang from: the scope of a direct eval's call.
  gc::Cell* lazyScript = nullptr;
  JSObject* lazyFunction = nullptr;
  gc::Cell* lazyEnclosingScope = nullptr;
  uint32_t lazyRootIndex = 0;

  void Trace(Tracer* aTrc);
};

// The seam to the script engine's core, which owns script source objects, functions, scopes and
// scripts. Every maker answers null after reporting on aCx.
struct StencilInstantiationHooks {
  // The source object of the stencil's source; "support for script instantiation is not
  // enabled" without the script core.
  JSObject* (*createSourceObject)(JSContext* aCx, const CompilationStencil& aStencil);
  // The function object of script aIndex named aName (null for an anonymous function).
  JSObject* (*createFunction)(JSContext* aCx, const CompilationStencil& aStencil, uint32_t aIndex,
                              JSString* aName);
  // The GC scope of scope aIndex inside aEnclosing (null: the global's empty scope), its
  // binding names taken from aAtoms.
  gc::Cell* (*createScope)(JSContext* aCx, const CompilationStencil& aStencil, uint32_t aIndex,
                           gc::Cell* aEnclosing, const StencilAtomCache& aAtoms);
  // The script of script aIndex (its function is aOutput.functions[aIndex] unless it is the top
  // level), full when it has bytecode, lazy otherwise; its things come from aOutput and aAtoms.
  gc::Cell* (*createScript)(JSContext* aCx, const CompilationStencil& aStencil, uint32_t aIndex,
                            CompilationGCOutput& aOutput, const StencilAtomCache& aAtoms);
  // Called between the steps above: tests force a collection here.
  void (*midInstantiation)(JSContext* aCx);
  // The object of a regular expression literal (its pattern checked when it was parsed); the
  // literal's evaluations copy it. Without the RegExp class: not enabled.
  JSObject* (*createRegExp)(JSContext* aCx, JSString* aPattern, uint8_t aFlags);
};
halvane::Seam<StencilInstantiationHooks>& StencilInstantiationSeam();
inline const StencilInstantiationHooks& GetStencilInstantiationHooks() {
  return StencilInstantiationSeam().Get();
}

// Instantiates aStencil into aOutput (which must be empty) and aAtoms. False after reporting on
// aCx; what was made so far stays in the output for the collector.
[[nodiscard]] bool InstantiateStencil(JSContext* aCx, const CompilationStencil& aStencil,
                                      StencilAtomCache* aAtoms, CompilationGCOutput* aOutput);

// Instantiates the initial stencil of aData. When the stencil left functions lazy, the new
// source holds a reference on aData: those functions are compiled from it when first called.
[[nodiscard]] bool InstantiateCompiledData(JSContext* aCx, CompiledScriptData* aData,
                                           StencilAtomCache* aAtoms, CompilationGCOutput* aOutput);

}  // namespace js::frontend

namespace js::frontend {

// Sizes of the output arrays, allocated ahead of instantiation (any thread: malloc only).
struct PreallocatedGCOutput {
  size_t functionsLength = 0;
  void** functions = nullptr;  // absent for a length of 1
  size_t scopesLength = 0;
  void** scopes = nullptr;
};

// Fills (allocating when empty) the record in *aHolder for aStencil. False with out of memory
// recorded on aCx; the record then stays in the holder with what was set so far.
[[nodiscard]] bool PreallocateGCOutput(CompilationContext* aCx, const CompilationStencil& aStencil,
                                       PreallocatedGCOutput** aHolder);

// The self-hosted JIT code cache keeps the Baseline code of a self-hosted function for the next
// realm that instantiates it, keyed by the function's name and whether the code carries debug
// instrumentation. There is no Baseline tier yet, so the cache holds nothing and every realm
// instantiates the self-hosted library from its stencil; the cache is not consulted at all while
// "javascript.options.experimental.self_hosted_cache" is off.
struct JitCacheKey {
  JSString* name = nullptr;
  bool debugInstrumentation = false;
};
bool SelfHostedJitCacheEnabled();
// The cached code of aKey, or null (always, for now).
void* LookupSelfHostedJitCode(const JitCacheKey& aKey);

// Delazification strategies, by their option names.
enum class DelazificationStrategy : uint8_t {
  OnDemandOnly = 0,
  CheckConcurrentWithOnDemand = 1,
  ConcurrentDepthFirst = 2,
  ConcurrentLargeFirst = 3,
  ParseEverythingEagerly = 4,
};

}  // namespace js::frontend

namespace JS {

struct InstantiateOptions {
  bool skipFileNameValidation = false;
  bool hideScriptFromDebugger = false;
  bool deferDebugMetadata = false;
  js::frontend::DelazificationStrategy eagerDelazificationStrategy =
      js::frontend::DelazificationStrategy::OnDemandOnly;
  bool forceFullParse = false;
};

// The process-wide setting that parses everything eagerly (code coverage sets it): instantiate
// options then default to that strategy, and asking for another prints a warning and keeps it.
void SetParseEverythingEagerly(bool aOn);
InstantiateOptions DefaultInstantiateOptions();
// The strategy an instantiation uses; prints the warning when aAsked cannot be honoured.
js::frontend::DelazificationStrategy EffectiveDelazificationStrategy(
    js::frontend::DelazificationStrategy aAsked);

// Instantiates aData's stencil as a global script; aPreallocated (may be null) gives its arrays
// to the output. Null after reporting on aCx.
js::gc::Cell* InstantiateScriptStencil(JSContext* aCx, const InstantiateOptions& aOptions,
                                       js::frontend::CompiledScriptData* aData,
                                       js::frontend::PreallocatedGCOutput** aPreallocated);
JSObject* InstantiateModuleStencil(JSContext* aCx, const InstantiateOptions& aOptions,
                                   js::frontend::CompiledScriptData* aData,
                                   js::frontend::PreallocatedGCOutput** aPreallocated);
void DestroyPreallocatedGCOutput(js::frontend::PreallocatedGCOutput** aHolder);

// Stencils never point into a serialised buffer: decoding copies.
inline bool CompiledScriptDataBorrowsBuffer(js::frontend::CompiledScriptData*) { return false; }
bool CompiledScriptDataCanBeSerialized(js::frontend::CompiledScriptData* aData);
// Code units of the source text; 0 when the stencil holds none.
uint64_t GetCompiledScriptDataSourceLength(js::frontend::CompiledScriptData* aData);
// The whole source as a string, or undefined when the stencil holds no text. False after
// reporting on aCx.
bool GetCompiledScriptDataSourceText(JSContext* aCx, js::frontend::CompiledScriptData* aData,
                                     JS::Value* aOut);

}  // namespace JS

#endif  // JS_SRC_FRONTEND_STENCILINSTANTIATION_H_
