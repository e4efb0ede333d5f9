/*
 * Turns a stencil into live engine things and offers that to the embedding through the JS
 * functions at the end. InstantiateStencil works in phases: atoms, source object, functions,
 * scopes, then scripts, each phase using what the earlier ones stored in CompilationGCOutput.
 * Creation itself goes through a replaceable table of hooks. The same path serves a whole stencil
 * or, when the output names a lazy script, one function compiled in place together with the
 * functions inside it. A stack root keeps the atoms and the output traced throughout.
 */
#include "js/src/frontend/StencilInstantiation.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>
#include <type_traits>

#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/EnginePrefs.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/ScriptSourceObject.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/Value.h"

namespace js::frontend {

namespace {

// Shared by the default hooks below: they report this error and return null, so an instantiation
// without real hooks fails with an error instead of calling through an empty table.
bool NotEnabled(JSContext* aCx) {
  return ReportErrorNumberASCII(aCx, JSMSG_SUPPORT_NOT_ENABLED, "script instantiation");
}
JSObject* NoSourceObject(JSContext* aCx, const CompilationStencil&) {
  (void)NotEnabled(aCx);  // reporters answer false; the null result carries the failure
  return nullptr;
}
JSObject* NoFunction(JSContext* aCx, const CompilationStencil&, uint32_t, JSString*) {
  (void)NotEnabled(aCx);  // as above
  return nullptr;
}
gc::Cell* NoScope(JSContext* aCx, const CompilationStencil&, uint32_t, gc::Cell*,
                  const StencilAtomCache&) {
  (void)NotEnabled(aCx);  // as above
  return nullptr;
}
gc::Cell* NoScript(JSContext* aCx, const CompilationStencil&, uint32_t, CompilationGCOutput&,
                   const StencilAtomCache&) {
  (void)NotEnabled(aCx);  // as above
  return nullptr;
}
void NoPause(JSContext*) {}
JSObject* NoRegExp(JSContext* aCx, JSString*, uint8_t) {
  (void)ReportErrorNumberASCII(aCx, JSMSG_SUPPORT_NOT_ENABLED, "regular expression literals");
  return nullptr;
}

// constinit has the defaults in place before any dynamic initialiser runs, so the table can be
// used at any point of startup.
constinit halvane::Seam<StencilInstantiationHooks> sInstantiationSeam({
    .createSourceObject = NoSourceObject,
    .createFunction = NoFunction,
    .createScope = NoScope,
    .createScript = NoScript,
    .midInstantiation = NoPause,
    .createRegExp = NoRegExp,
});

// Keeps the output and the atoms alive (and their pointers current) while instantiating.
class InstantiationRoot final : public TraceableRoot {
 public:
  // Pushes a link onto the runtime's list of traceable stack roots. The link points into this
  // object, which therefore must stay where it was built.
  InstantiationRoot(JSContext* aCx, StencilAtomCache* aAtoms, CompilationGCOutput* aOutput)
      : mAtoms(aAtoms), mOutput(aOutput) {
    StackRoot** head = &RuntimeRoots(aCx->runtime()).stack[size_t(RootKind::Traceable)];
    mLink = {head, *head, static_cast<TraceableRoot*>(this)};
    *head = &mLink;
  }
  // Restores the previous head, which is right only if roots end in the reverse order of their
  // making; keep this a local variable.
  ~InstantiationRoot() override { *mLink.head = mLink.previous; }
  void trace(Tracer* aTrc, const char*) override {
    mAtoms->Trace(aTrc);
    mOutput->Trace(aTrc);
  }

 private:
  StencilAtomCache* mAtoms;
  CompilationGCOutput* mOutput;
  StackRoot mLink;
};

// Passes the address of each slot, not its value, so a collector that moves things can update the
// array. Slots not filled yet are null and are visited too.
template <typename T>
void TraceArray(Tracer* aTrc, PreAllocateableGCArray<T>& aArray, JS::TraceKind aKind) {
  const char* name = aArray.Length() == 1 ? "PreAllocateableGCArray::inlineElem_"
                                          : "PreAllocateableGCArray::elems_";
  for (size_t i = 0; i < aArray.Length(); ++i) (void)TraceEdgeOfKind(aTrc, &aArray[i], aKind, name);
}

}  // namespace

halvane::Seam<StencilInstantiationHooks>& StencilInstantiationSeam() { return sInstantiationSeam; }

// Lengths 0 and 1 allocate nothing, because a single element lives inside the array object. Longer
// storage is zeroed at once: a collection may trace it long before the last slot is filled. An
// array can be given a nonzero length only once.
template <typename T>
bool PreAllocateableGCArray<T>::Allocate(CompilationContext* aCx, size_t aLength) {
  HLV_RELEASE_ASSERT(mLength == 0);
  if (aLength > 1) {
    mElems = static_cast<T**>(aCx->MallocArray(aLength, sizeof(T*)));
    if (!mElems) return false;
    memset(mElems, 0, aLength * sizeof(T*));
  }
  mLength = aLength;
  return true;
}

// The template's body is only in this source file, so the element types used elsewhere have to be
// instantiated here to link.
template class PreAllocateableGCArray<JSObject>;
template class PreAllocateableGCArray<gc::Cell>;

// Every collected pointer of the output needs an edge here; one left out could dangle or go stale
// when a hook triggers a collection.
void CompilationGCOutput::Trace(Tracer* aTrc) {
  (void)TraceEdgeOfKind(aTrc, &script, JS::TraceKind::Script, "compilation-gc-output-script");
  (void)TraceEdgeOfKind(aTrc, &module, JS::TraceKind::Object, "compilation-gc-output-module");
  (void)TraceEdgeOfKind(aTrc, &sourceObject, JS::TraceKind::Object, "compilation-gc-output-source");
  TraceArray(aTrc, functions, JS::TraceKind::Object);
  TraceArray(aTrc, scopes, JS::TraceKind::Scope);
  (void)TraceEdgeOfKind(aTrc, &lazyScript, JS::TraceKind::Script, "compilation-gc-output-lazy");
  (void)TraceEdgeOfKind(aTrc, &lazyFunction, JS::TraceKind::Object,
                        "compilation-gc-output-lazy-function");
  (void)TraceEdgeOfKind(aTrc, &lazyEnclosingScope, JS::TraceKind::Scope,
                        "compilation-gc-output-lazy-enclosing");
}

// A non-null lazyScript in aOutput selects compiling in place; the caller must then also have set
// lazyRootIndex, sourceObject and lazyFunction. After a false result aOutput may be partly filled.
bool InstantiateStencil(JSContext* aCx, const CompilationStencil& aStencil,
                        StencilAtomCache* aAtoms, CompilationGCOutput* aOutput) {
  const StencilInstantiationHooks& hooks = GetStencilInstantiationHooks();
  CompilationContext fc;
  fc.BindToJSContext(aCx);
  // Registered before the first collected thing is made; later steps rely on it to keep their
  // results alive.
  InstantiationRoot root(aCx, aAtoms, aOutput);
  const GrowableCompilationStencil& g = aStencil.items;
  uint32_t scriptCount = uint32_t(g.scripts.Length());
  HLV_RELEASE_ASSERT(scriptCount > 0);
  bool inPlace = aOutput->lazyScript != nullptr;
  uint32_t rootIndex = aOutput->lazyRootIndex;
  HLV_RELEASE_ASSERT(!inPlace || rootIndex < scriptCount);
  // Arrays allocated ahead arrive with their lengths set.
  bool ok = (aOutput->functions.Length() == scriptCount ||
             aOutput->functions.Allocate(&fc, scriptCount)) &&
            (aOutput->scopes.Length() == g.scopes.Length() ||
             aOutput->scopes.Allocate(&fc, g.scopes.Length()));
  // Compiling a function in place makes only it and the functions inside it; their atoms are
  // made as they are met rather than the whole stencil's.
  EngineVector<bool, 0> made;
  // Walks from the root function through the function entries of each thing list. The made flags
  // double as the visited set, so a function enters the pending list at most once and the walk
  // ends even if entries repeat.
  if (ok && inPlace) {
    EngineVector<uint32_t, 16> pending;
    ok = made.GrowBy(scriptCount) && pending.Append(rootIndex);
    if (ok) made[rootIndex] = true;
    while (ok && !pending.Empty()) {
      uint32_t index = pending.Back();
      pending.PopBack();
      uint32_t count = 0;
      const ScriptThingRef* things = aStencil.GCThingSpan(index, &count);
      for (uint32_t t = 0; ok && t < count; ++t) {
        // The kind is in the top four bits: 0x70000005 is kind 7, a function, with index 5, while
        // 0x60000002 is a scope and is passed over.
        if (ThingKind(things[t]) != kThingFunctionTag >> 28) continue;
        uint32_t inner = things[t] & kThingIndexMask;
        if (inner >= scriptCount || made[inner]) continue;
        made[inner] = true;
        ok = pending.Append(inner);
      }
    }
    // These two vectors are not tied to fc, so their failure is recorded by hand for the
    // conversion at the end to report.
    if (!ok) fc.OnOutOfMemory();
  } else if (ok) {
    ok = InstantiateUsedAtoms(aCx, &fc, aStencil.atoms.Records(), *aAtoms);
  }
  // With a whole stencil every index counts as made; in place, only those the walk reached.
  auto isMade = [&](uint32_t aIndex) {
    return !inPlace || (aIndex < made.Length() && made[aIndex]);
  };
  if (ok) {
    // Called here, after the functions and after the scopes, each time when all that was made so
    // far is held by the root.
    hooks.midInstantiation(aCx);
    if (inPlace) {
      HLV_RELEASE_ASSERT(aOutput->sourceObject && aOutput->lazyFunction);
      // The function being compiled already exists and may be referenced, so it takes its slot as
      // it is instead of being created again.
      aOutput->functions[rootIndex] = aOutput->lazyFunction;
    } else {
      aOutput->sourceObject = hooks.createSourceObject(aCx, aStencil);
      ok = aOutput->sourceObject != nullptr;
    }
  }
  // Functions first: scopes name the function they belong to, scripts their function.
  uint32_t start = inPlace || g.scripts[0].functionFlags == 0 ? 1 : 0;
  for (uint32_t i = start; ok && i < scriptCount; ++i) {
    if (!isMade(i) || (inPlace && i == rootIndex)) continue;
    // Stays null for a function without a name, which is not a failure; only a name that could not
    // be made clears ok.
    JSString* name = nullptr;
    ParserAtomRef atom = g.scripts[i].functionName;
    // Compiling in place skipped the atom walk, so a table atom may not be cached yet; it then
    // falls to the second branch, which makes it.
    if (IsTableAtom(atom) && aAtoms->Get(atom - kTableAtomBase)) {
      // Function names are marked for the stencil, so the atom walk above made them.
      name = aAtoms->Get(atom - kTableAtomBase);
    } else if (atom != kNullAtom) {
      // Static and well-known names are the runtime's own; the table is not touched for them.
      name = const_cast<ParserAtomTable&>(aStencil.atoms).AtomToJSAtom(aCx, atom, *aAtoms);
      ok = name != nullptr;
    }
    if (ok) {
      aOutput->functions[i] = hooks.createFunction(aCx, aStencil, i, name);
      ok = aOutput->functions[i] != nullptr;
    }
  }
  if (ok) hooks.midInstantiation(aCx);
  for (uint32_t k = 0; ok && k < g.scopes.Length(); ++k) {
    const StencilScope& scope = g.scopes[k];
    // Scopes of functions that are not being made keep a null slot.
    if (!isMade(scope.functionIndex)) continue;
    gc::Cell* enclosing = nullptr;
    // Having an enclosing scope in the stencil is not enough. If function 4 is compiled in place
    // and its scope 6 sits in scope 2 of function 0, scope 2 was not made, and lazyEnclosingScope
    // stands in for it.
    if ((scope.flags & kScopeHasEnclosing) &&
        isMade(g.scopes[scope.enclosingScopeIndex].functionIndex)) {
      // The emitter appends a scope after the one that encloses it.
      HLV_RELEASE_ASSERT(scope.enclosingScopeIndex < k);
      enclosing = aOutput->scopes[scope.enclosingScopeIndex];
    } else {
      // The outermost scopes of a function compiled in place hang from where it was made, those
      // of a direct eval from the scope of its call.
      enclosing = aOutput->lazyEnclosingScope;
    }
    aOutput->scopes[k] = hooks.createScope(aCx, aStencil, k, enclosing, *aAtoms);
    ok = aOutput->scopes[k] != nullptr;
  }
  if (ok) hooks.midInstantiation(aCx);
  // Inner scripts before the top level, which refers to them through its things.
  for (uint32_t i = scriptCount; ok && i-- > 1;) {
    // With three scripts the order is 2, 1, and then 0 below. In place, the root script is held
    // back in the same way, so that the scripts inside it come first.
    if (!isMade(i) || (inPlace && i == rootIndex)) continue;
    ok = hooks.createScript(aCx, aStencil, i, *aOutput, *aAtoms) != nullptr;
  }
  if (ok) {
    aOutput->script = hooks.createScript(aCx, aStencil, inPlace ? rootIndex : 0, *aOutput, *aAtoms);
    ok = aOutput->script != nullptr;
  }
  // Records of the frontend side (out of memory while sizing) become reports here.
  if (!fc.ConvertToRuntimeErrors(aCx, CompilationContext::WarningMode::Report)) ok = false;
  // A failure recorded on fc makes the call fail even when every thing was created.
  return ok;
}

bool InstantiateCompiledData(JSContext* aCx, CompiledScriptData* aData,
                             StencilAtomCache* aAtoms, CompilationGCOutput* aOutput) {
  if (!InstantiateStencil(aCx, *aData->InitialStencil(), aAtoms, aOutput)) return false;
  // Functions left lazy are compiled later from this same data, so the source object takes a
  // counted reference. It is added only after success, which leaves the count untouched on
  // failure.
  if (aData->InitialStencil()->lazyParsing) {
    // Released by the source object's finalizer (the script instantiation's hook).
    aData->AddRef();
    static_cast<ScriptSourceObject*>(aOutput->sourceObject)
        ->setCompiledData(reinterpret_cast<uintptr_t>(aData));
  }
  return true;
}

bool SelfHostedJitCacheEnabled() {
  return GetEnginePrefBool(EnginePref::experimental_self_hosted_cache);
}

void* LookupSelfHostedJitCode(const JitCacheKey&) {
  // Filled by the Baseline tier once it compiles self-hosted functions.
  return nullptr;
}

// Does the sizing ahead of time without a JSContext. On failure the record and whatever it already
// holds stay in *aHolder, to be freed by DestroyPreallocatedGCOutput.
bool PreallocateGCOutput(CompilationContext* aCx, const CompilationStencil& aStencil,
                         PreallocatedGCOutput** aHolder) {
  if (!*aHolder) {
    void* memory = aCx->Malloc(sizeof(PreallocatedGCOutput));
    if (!memory) return false;
    *aHolder = new (memory) PreallocatedGCOutput();
  }
  PreallocatedGCOutput* record = *aHolder;
  auto sized = [aCx](size_t aLength, size_t* aOutLength, void*** aOutStorage) {
    *aOutLength = aLength;
    // Follows the rule of PreAllocateableGCArray::Allocate: up to one element needs no storage, so
    // a null pointer with length 1 is a valid result.
    if (aLength <= 1) return true;
    auto* storage = static_cast<void**>(aCx->MallocArray(aLength, sizeof(void*)));
    if (!storage) return false;
    memset(storage, 0, aLength * sizeof(void*));
    *aOutStorage = storage;
    return true;
  };
  return sized(aStencil.ScriptCount(), &record->functionsLength, &record->functions) &&
         sized(aStencil.items.scopes.Length(), &record->scopesLength, &record->scopes);
}

}  // namespace js::frontend

namespace JS {

using js::frontend::DelazificationStrategy;

namespace {
// Atomic because the setting is process-wide and may be read on one thread while another changes
// it.
std::atomic<bool> sParseEverythingEagerly{false};

template <typename Result>
Result* Instantiate(JSContext* aCx, const InstantiateOptions& aOptions,
                    js::frontend::CompiledScriptData* aData,
                    js::frontend::PreallocatedGCOutput** aPreallocated, bool aModule) {
  (void)EffectiveDelazificationStrategy(aOptions.eagerDelazificationStrategy);  // only warns:
  // lazy functions compile on their first call; no background delazification is started here
  js::frontend::CompilationGCOutput output;
  // Moves the arrays into the output and empties the record, so destroying the record later cannot
  // free them a second time.
  if (aPreallocated && *aPreallocated) {
    js::frontend::PreallocatedGCOutput* record = *aPreallocated;
    output.functions.Adopt(record->functionsLength, record->functions);
    output.scopes.Adopt(record->scopesLength, record->scopes);
    *record = js::frontend::PreallocatedGCOutput();
  }
  js::frontend::StencilAtomCache atoms;
  if (!js::frontend::InstantiateCompiledData(aCx, aData, &atoms, &output)) {
    return nullptr;
  }
  // The root ended inside InstantiateStencil, so this is a bare pointer: the caller must root it
  // before anything can collect.
  if constexpr (std::is_same_v<Result, JSObject>) {
    (void)aModule;
    return output.module;
  } else {
    return output.script;
  }
}
}  // namespace

void SetParseEverythingEagerly(bool aOn) { sParseEverythingEagerly.store(aOn); }

InstantiateOptions DefaultInstantiateOptions() {
  InstantiateOptions options;
  if (sParseEverythingEagerly.load()) {
    options.eagerDelazificationStrategy = DelazificationStrategy::ParseEverythingEagerly;
  }
  return options;
}

// The process-wide setting wins over a different strategy, with a warning; if it is off, or the
// caller asks for the same thing, the request passes unchanged.
DelazificationStrategy EffectiveDelazificationStrategy(DelazificationStrategy aAsked) {
  if (!sParseEverythingEagerly.load() || aAsked == DelazificationStrategy::ParseEverythingEagerly) {
    return aAsked;
  }
  fputs(
      "WARNING: Parsing Everything Eagerly is already set and it cannot be disabled by other "
      "parsing strategy.\nThe provided strategy is going to be ignored.\n\nParse Everything "
      "Eagerly might be used by Code Coverage to ensure that all functions are known when the "
      "report is generated.\n",
      stderr);
  return DelazificationStrategy::ParseEverythingEagerly;
}

js::gc::Cell* InstantiateScriptStencil(JSContext* aCx, const InstantiateOptions& aOptions,
                                       js::frontend::CompiledScriptData* aData,
                                       js::frontend::PreallocatedGCOutput** aPreallocated) {
  return Instantiate<js::gc::Cell>(aCx, aOptions, aData, aPreallocated, false);
}

JSObject* InstantiateModuleStencil(JSContext* aCx, const InstantiateOptions& aOptions,
                                   js::frontend::CompiledScriptData* aData,
                                   js::frontend::PreallocatedGCOutput** aPreallocated) {
  return Instantiate<JSObject>(aCx, aOptions, aData, aPreallocated, true);
}

// Arrays adopted by an instantiation have left the record, so only unused ones are freed here.
// Clearing the holder makes a second call harmless.
void DestroyPreallocatedGCOutput(js::frontend::PreallocatedGCOutput** aHolder) {
  js::frontend::PreallocatedGCOutput* record = *aHolder;
  if (!record) return;
  js_free(record->scopes);
  js_free(record->functions);
  js_free(record);
  *aHolder = nullptr;
}

bool CompiledScriptDataCanBeSerialized(js::frontend::CompiledScriptData* aData) {
  return !aData->InitialStencil()->HasAsmJSModules();
}

// Counts units of the uncompressed text, not stored bytes. The kind is checked first because
// Length() stops the process when there is no text; 0 can thus mean either an empty text or none.
uint64_t GetCompiledScriptDataSourceLength(js::frontend::CompiledScriptData* aData) {
  const js::frontend::ScriptSourceData& data = aData->InitialStencil()->source.data;
  return data.HasSourceText() ? data.Length() : 0;
}

// Undefined means the stencil holds no text, whereas an empty text gives an empty string.
bool GetCompiledScriptDataSourceText(JSContext* aCx, js::frontend::CompiledScriptData* aData,
                                     JS::Value* aOut) {
  const js::frontend::ScriptSourceData& data = aData->InitialStencil()->source.data;
  if (!data.HasSourceText()) {
    *aOut = JS::UndefinedValue();
    return true;
  }
  // UTF-8 text is widened here, so the string can be shorter than data.Length(): a two-byte "é"
  // becomes one unit.
  js::EngineVector<char16_t, 32> units;
  if (!data.AppendSubstring(0, data.Length(), &units)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  JSString* text = js::NewStringCopyTwoByte(aCx, units.Begin(), units.Length());
  if (!text) return false;
  *aOut = JS::StringValue(text);
  return true;
}

}  // namespace JS
