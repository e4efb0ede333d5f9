#include "js/src/frontend/CompileDriver.h"

#include <string.h>

#include <algorithm>

#include "js/src/frontend/BytecodeEmitter.h"
#include "js/src/frontend/BytecodeUtil.h"
#include "js/src/frontend/ScopeContext.h"
#include "js/src/vm/HelperThreads.h"
#include "js/src/vm/JSContext.h"
#include "platform/hlvglue/Assertions.h"

namespace js::frontend {

namespace {

ScriptSourceDataKind TextKind(const unsigned char*, bool aRetrievable) {
  return aRetrievable ? ScriptSourceDataKind::RetrievableUtf8
                      : ScriptSourceDataKind::UncompressedUtf8;
}
ScriptSourceDataKind TextKind(const char16_t*, bool aRetrievable) {
  return aRetrievable ? ScriptSourceDataKind::RetrievableUtf16
                      : ScriptSourceDataKind::UncompressedUtf16;
}

// Records the source's names, position and (unless the embedding keeps it) its text.
template <typename Unit>
bool InitSource(CompilationContext* aCx, StencilSource* aSource, const CompileOptions& aOptions,
                const Unit* aUnits, size_t aLength) {
  if (aOptions.fileName &&
      !aSource->SetFileName(aCx, aOptions.fileName, strlen(aOptions.fileName))) {
    return false;
  }
  aSource->mutedErrors = aOptions.mutedErrors;
  aSource->startLine = aOptions.lineno;
  aSource->startColumn = std::min(aOptions.column, kColumnLimit);
  if (aOptions.discardSource) {
    aSource->data.SetRetrievableOrMissing(ScriptSourceDataKind::Missing);
    return true;
  }
  if (aOptions.sourceIsLazy) {
    aSource->data.SetRetrievableOrMissing(TextKind(aUnits, true));
    return true;
  }
  return aSource->data.SetUncompressed(aCx, TextKind(aUnits, false), aUnits, aLength);
}

// A new stencil whose storage compiles on behalf of aCx; null with out of memory recorded.
CompilationStencil* NewStencilFor(CompilationContext* aCx) {
  CompilationStencil* stencil = CompilationStencil::Create();
  if (!stencil) {
    aCx->OnOutOfMemory();
    return nullptr;
  }
  stencil->Storage()->AdoptSettingsFrom(aCx);
  return stencil;
}

template <typename Unit>
CompilationStencil* Compile(CompilationContext* aCx, const CompileOptions& aOptions,
                            CompileTarget aTarget, const Unit* aUnits, size_t aLength,
                            bool aNonSyntactic = false, const EvalCompileOptions* aEval = nullptr) {
  StencilRef stencil(NewStencilFor(aCx));
  if (!stencil) return nullptr;
  CompilationContext* storage = stencil->Storage();
  EmitOptions emit;
  emit.strict = aOptions.strict;
  emit.selfHosted = aOptions.selfHosted;
  emit.noScriptRval = aOptions.noScriptRval;
  emit.isRunOnce = aOptions.isRunOnce && aTarget == CompileTarget::Global;
  emit.fileName = aOptions.fileName;
  emit.mutedErrors = aOptions.mutedErrors;
  emit.goal = aTarget == CompileTarget::Module ? ParseGoal::Module
              : aTarget == CompileTarget::Eval ? ParseGoal::Eval
                                               : ParseGoal::Script;
  emit.startLine = aOptions.lineno;
  emit.startColumn = std::min(aOptions.column, kColumnLimit);
  emit.nonSyntactic = aNonSyntactic;
  if (aEval) {
    emit.callerLexicals = aEval->callerLexicals;
    emit.callerLexicalCount = aEval->callerLexicalCount;
  }
  // A direct eval reads its enclosing scopes before it is parsed.
  ScopeContext scopeContext;
  RuntimeScopeNameCache scopeCache;
  bool ok = true;
  if (aEval && aEval->direct && aEval->enclosingScope) {
    CompilationInput input{CompilationTarget::Eval, EnclosingScopeRef(aEval->enclosingScope)};
    ok = scopeContext.initFromInput(storage, input, &stencil->atoms, &scopeCache,
                                    /* aInheritThis = */ true, aEval->environment);
    emit.scopeContext = &scopeContext;
    emit.evalFunctionThis = scopeContext.thisBindingKind >= 2;
  }
  emit.lazyFunctions =
      aOptions.eagerDelazificationStrategy != DelazificationOption::ParseEverythingEagerly &&
      aTarget != CompileTarget::Eval && !aOptions.selfHosted && !aNonSyntactic &&
      !aOptions.discardSource && !aOptions.sourceIsLazy;
  stencil->lazyParsing = emit.lazyFunctions;
  stencil->strictOption = aOptions.strict;
  ok = ok && InitSource(storage, &stencil->source, aOptions, aUnits, aLength) &&
       CompileScriptToStencil(storage, &stencil->atoms, aUnits, aLength, emit, &stencil->items);
  if (ok && aTarget == CompileTarget::Module && !stencil->items.scriptExtras.Empty()) {
    stencil->items.scriptExtras[0].immutableFlags |= kImmutableFlagIsModule;
  }
  if (ok && aTarget == CompileTarget::Eval && !stencil->items.scriptExtras.Empty()) {
    stencil->items.scriptExtras[0].immutableFlags |= kImmutableFlagIsForEval;
  }
  if (ok && aNonSyntactic) {
    for (StencilScope& scope : stencil->items.scopes) {
      if (scope.kind == ScopeKind::Global) scope.kind = ScopeKind::NonSyntactic;
    }
  }
  // A failure that recorded nothing would look like success to the caller.
  if (!ok && !storage->HadErrors()) storage->OnOutOfMemory();
  storage->MoveRecordsTo(aCx);
  storage->DetachSettings();
  return ok ? stencil.forget() : nullptr;
}

template <typename Unit>
CompiledScriptData* CompileToData(CompilationContext* aCx, const CompileOptions& aOptions,
                                  CompileTarget aTarget, const Unit* aUnits, size_t aLength) {
  StencilRef stencil(Compile(aCx, aOptions, aTarget, aUnits, aLength,
                             aTarget == CompileTarget::Global && aOptions.nonSyntacticScope));
  if (!stencil) return nullptr;
  return CompiledScriptData::Create(aCx, stencil.get());
}

template <typename Unit>
CompiledScriptData* CompileOnContext(JSContext* aCx, const CompileOptions& aOptions,
                                     CompileTarget aTarget, const Unit* aUnits, size_t aLength) {
  CompilationContext fc;
  fc.BindToJSContext(aCx);
  CompiledScriptData* data = CompileToData(&fc, aOptions, aTarget, aUnits, aLength);
  // The records are the outcome; a failed conversion has already reported on aCx.
  (void)fc.ConvertToRuntimeErrors(aCx, CompilationContext::WarningMode::Report);
  return data;
}

}  // namespace

CompiledScriptData* CompileEvalToCompiledData(JSContext* aCx, const CompileOptions& aOptions,
                                              const EvalCompileOptions& aEval,
                                              const char16_t* aUtf16, size_t aLength) {
  CompilationContext fc;
  fc.BindToJSContext(aCx);
  CompiledScriptData* data = nullptr;
  StencilRef stencil(
      Compile(&fc, aOptions, CompileTarget::Eval, aUtf16, aLength, aEval.direct, &aEval));
  if (stencil) data = CompiledScriptData::Create(&fc, stencil.get());
  // The records are the outcome; a failed conversion has already reported on aCx.
  (void)fc.ConvertToRuntimeErrors(aCx, CompilationContext::WarningMode::Report);
  return data;
}

namespace {

bool IsNameLookup(JSOp aOp) {
  switch (aOp) {
    case JSOp::GetName:
    case JSOp::SetName:
    case JSOp::StrictSetName:
    case JSOp::BindName:
    case JSOp::BindUnqualifiedName:
    case JSOp::GetBoundName:
    case JSOp::DelName:
      return true;
    default:
      return false;
  }
}

bool SameText(const CompilationStencil& aStencil, ParserAtomRef aAtom, const char* aName) {
  EngineVector<char16_t, 32> text;
  if (!aStencil.atoms.AppendText(aAtom, &text)) return false;
  size_t length = strlen(aName);
  if (length != text.Length()) return false;
  for (size_t k = 0; k < length; ++k) {
    if (text[k] != char16_t(uint8_t(aName[k]))) return false;
  }
  return true;
}

// Whether the script's own global declarations shadow the name.
bool DeclaredAtTopLevel(const CompilationStencil& aStencil, const char* aName) {
  const GrowableCompilationStencil& g = aStencil.items;
  for (size_t k = 0; k < g.scopes.Length(); ++k) {
    ScopeKind kind = g.scopes[k].kind;
    if (kind != ScopeKind::Global && kind != ScopeKind::NonSyntactic) continue;
    uint32_t end = k + 1 < g.scopes.Length() ? g.scopeBindingStarts[k + 1]
                                             : uint32_t(g.scopeBindings.Length());
    for (uint32_t b = g.scopeBindingStarts[k]; b < end; ++b) {
      if (SameText(aStencil, g.scopeBindings[b] & kBindingAtomMask, aName)) return true;
    }
  }
  return false;
}

// Whether the script may read one of the names that it does not declare itself: it looks one
// up through the environment chain, or it has a direct eval (which may name any of them).
bool UsesAnyName(const CompilationStencil& aStencil, const char* const* aNames, size_t aCount) {
  EngineVector<const char*, 8> usable;
  for (size_t n = 0; n < aCount; ++n) {
    if (!DeclaredAtTopLevel(aStencil, aNames[n]) && !usable.Append(aNames[n])) return true;
  }
  if (usable.Empty()) return false;
  const GrowableCompilationStencil& g = aStencil.items;
  for (uint32_t i = 0; i < g.scripts.Length(); ++i) {
    SharedImmutableScriptData* shared = g.sharedData.Get(i);
    if (!shared) continue;
    uint32_t thingCount = 0;
    const ScriptThingRef* things = aStencil.GCThingSpan(i, &thingCount);
    const EngineVector<uint8_t, 0>& code = shared->data->code;
    for (size_t offset = 0; offset < code.Length(); offset += CodeSpec(JSOp(code[offset])).length) {
      JSOp op = JSOp(code[offset]);
      if (op == JSOp::Eval || op == JSOp::SpreadEval || op == JSOp::StrictEval ||
          op == JSOp::StrictSpreadEval) {
        return true;
      }
      if (!IsNameLookup(op)) continue;
      uint32_t index = GET_UINT32(code.Begin() + offset);
      if (index >= thingCount) continue;
      for (const char* name : usable) {
        if (SameText(aStencil, things[index], name)) return true;
      }
    }
  }
  return false;
}

}  // namespace

CompilationStencil* CompileGlobalScriptWithBindings(CompilationContext* aCx,
                                                    const CompileOptions& aOptions,
                                                    const char16_t* aUtf16, size_t aLength,
                                                    const char* const* aNames, size_t aCount) {
  StencilRef stencil(Compile(aCx, aOptions, CompileTarget::Global, aUtf16, aLength, true));
  if (!stencil) return nullptr;
  if (!UsesAnyName(*stencil.get(), aNames, aCount)) {
    aCx->SetExtraBindingsUnused(true);
    return nullptr;
  }
  return stencil.forget();
}

CompilationStencil* CompileWithExtraBindings(CompilationContext* aCx,
                                             const CompileOptions& aOptions, const char16_t* aUtf16,
                                             size_t aLength, const char* const* aNames,
                                             size_t aCount, bool* aUsedBindings) {
  *aUsedBindings = true;
  CompilationStencil* stencil =
      CompileGlobalScriptWithBindings(aCx, aOptions, aUtf16, aLength, aNames, aCount);
  if (stencil || !aCx->ExtraBindingsUnused()) return stencil;
  aCx->SetExtraBindingsUnused(false);
  aCx->ClearErrors();
  *aUsedBindings = false;
  return Compile(aCx, aOptions, CompileTarget::Global, aUtf16, aLength);
}

CompilationStencil* CompileToStencil(CompilationContext* aCx, const CompileOptions& aOptions,
                                     CompileTarget aTarget, const unsigned char* aUtf8,
                                     size_t aLength) {
  return Compile(aCx, aOptions, aTarget, aUtf8, aLength);
}

CompilationStencil* CompileToStencil(CompilationContext* aCx, const CompileOptions& aOptions,
                                     CompileTarget aTarget, const char16_t* aUtf16,
                                     size_t aLength) {
  return Compile(aCx, aOptions, aTarget, aUtf16, aLength);
}

CompiledScriptData* CompileGlobalToCompiledDataNoContext(CompilationContext* aCx,
                                                         const CompileOptions& aOptions,
                                                         const unsigned char* aUtf8,
                                                         size_t aLength) {
  return CompileToData(aCx, aOptions, CompileTarget::Global, aUtf8, aLength);
}

CompiledScriptData* CompileGlobalToCompiledDataNoContext(CompilationContext* aCx,
                                                         const CompileOptions& aOptions,
                                                         const char16_t* aUtf16, size_t aLength) {
  return CompileToData(aCx, aOptions, CompileTarget::Global, aUtf16, aLength);
}

CompiledScriptData* CompileModuleToCompiledDataNoContext(CompilationContext* aCx,
                                                         const CompileOptions& aOptions,
                                                         const char16_t* aUtf16, size_t aLength) {
  return CompileToData(aCx, aOptions, CompileTarget::Module, aUtf16, aLength);
}

CompiledScriptData* CompileGlobalToCompiledData(JSContext* aCx, const CompileOptions& aOptions,
                                                const unsigned char* aUtf8, size_t aLength) {
  return CompileOnContext(aCx, aOptions, CompileTarget::Global, aUtf8, aLength);
}

CompiledScriptData* CompileGlobalToCompiledData(JSContext* aCx, const CompileOptions& aOptions,
                                                const char16_t* aUtf16, size_t aLength) {
  return CompileOnContext(aCx, aOptions, CompileTarget::Global, aUtf16, aLength);
}

CompiledScriptData* CompileModuleToCompiledData(JSContext* aCx, const CompileOptions& aOptions,
                                                const char16_t* aUtf16, size_t aLength) {
  return CompileOnContext(aCx, aOptions, CompileTarget::Module, aUtf16, aLength);
}

CompiledScriptData* CompileModuleToCompiledData(JSContext* aCx, const CompileOptions& aOptions,
                                                const unsigned char* aUtf8, size_t aLength) {
  return CompileOnContext(aCx, aOptions, CompileTarget::Module, aUtf8, aLength);
}

namespace {

// Emits into the one stencil a delazification fills.
class OneFunctionSink final : public LazyFunctionSink {
 public:
  explicit OneFunctionSink(GrowableCompilationStencil* aStencil) : mStencil(aStencil) {}
  GrowableCompilationStencil* StencilFor(size_t) override { return mStencil; }
  bool Emitted(size_t, GrowableCompilationStencil*) override { return true; }

 private:
  GrowableCompilationStencil* mStencil;
};

// Holds the initial stencil's text as units, inflated into a copy of our own when compressed.
class SourceUnits {
 public:
  explicit SourceUnits(const ScriptSourceData& aData) {
    if (!aData.HasSourceText()) return;
    mLength = aData.Length();
    if (aData.IsCompressed()) {
      mCopy = aData.CopyUnits();
      mUnits = mCopy;
    } else {
      size_t bytes = 0;
      mUnits = aData.UncompressedBytes(&bytes);
    }
  }
  ~SourceUnits() { js_free(mCopy); }
  SourceUnits(const SourceUnits&) = delete;
  SourceUnits& operator=(const SourceUnits&) = delete;
  const uint8_t* Units() const { return mUnits; }
  size_t Length() const { return mLength; }

 private:
  const uint8_t* mUnits = nullptr;
  uint8_t* mCopy = nullptr;
  size_t mLength = 0;
};

// The first compilation's options, for compiling its text again.
EmitOptions RecompileOptions(const CompilationStencil& aInitial) {
  const StencilSource& source = aInitial.source;
  EmitOptions emit;
  emit.strict = aInitial.strictOption;
  emit.fileName = source.fileName;
  emit.mutedErrors = source.mutedErrors;
  emit.goal = aInitial.IsModule() ? ParseGoal::Module : ParseGoal::Script;
  emit.startLine = source.startLine;
  emit.startColumn = source.startColumn;
  return emit;
}

}  // namespace

CompilationStencil* DelazifyFromStencil(CompilationContext* aCx, CompiledScriptData* aData,
                                        uint32_t aScriptIndex, DelazificationError* aError) {
  *aError = DelazificationError::None;
  CompilationStencil* initial = aData->InitialStencil();
  if (aScriptIndex >= initial->ScriptCount()) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(idx < storage_.size())", __LINE__);
  }
  if (initial->Script(aScriptIndex).scriptFlags & kScriptHasSharedData) {
    initial->AddRef();
    return initial;
  }
  if (CompilationStencil* published = aData->Delazification(aScriptIndex)) {
    published->AddRef();
    return published;
  }
  const ScriptSourceData& text = initial->source.data;
  SourceUnits units(text);
  if (!units.Units()) {
    if (text.HasSourceText()) aCx->OnOutOfMemory();
    *aError = DelazificationError::NoSourceText;
    return nullptr;
  }
  StencilRef stencil(NewStencilFor(aCx));
  if (!stencil) {
    *aError = DelazificationError::CompilationFailed;
    return nullptr;
  }
  CompilationContext* storage = stencil->Storage();
  EmitOptions emit = RecompileOptions(*initial);
  emit.lazyFunctions = true;
  uint32_t start = initial->items.scriptExtras[aScriptIndex].sourceStart;
  stencil->lazyParsing = true;
  stencil->strictOption = initial->strictOption;
  stencil->lazyFunctionKey = start + 1;
  OneFunctionSink sink(&stencil->items);
  bool ok = text.IsUtf16()
                ? CompileLazyFunctionsToStencils(storage, &stencil->atoms,
                                                 reinterpret_cast<const char16_t*>(units.Units()),
                                                 units.Length(), emit, &start, 1, &sink)
                : CompileLazyFunctionsToStencils(storage, &stencil->atoms, units.Units(),
                                                 units.Length(), emit, &start, 1, &sink);
  if (!ok && !storage->HadErrors()) storage->OnOutOfMemory();
  storage->MoveRecordsTo(aCx);
  storage->DetachSettings();
  if (!ok) {
    *aError = DelazificationError::CompilationFailed;
    return nullptr;
  }
  return stencil.forget();
}

CompilationStencil* DelazifyAndPublish(CompilationContext* aCx, CompiledScriptData* aData,
                                       uint32_t aScriptIndex, DelazificationError* aError) {
  CompilationStencil* stencil = DelazifyFromStencil(aCx, aData, aScriptIndex, aError);
  if (!stencil) return nullptr;
  if (stencil == aData->InitialStencil() || stencil == aData->Delazification(aScriptIndex)) {
    // Borrowed from aData, which holds its own reference.
    ReleaseCompilationStencil(stencil);
    return stencil;
  }
  return aData->StoreDelazification(stencil);
}

CompilationStencil* EagerStencilAndPublish(CompilationContext* aCx, CompiledScriptData* aData,
                                           DelazificationError* aError) {
  *aError = DelazificationError::None;
  if (CompilationStencil* published = aData->EagerStencil()) return published;
  CompilationStencil* initial = aData->InitialStencil();
  const ScriptSourceData& text = initial->source.data;
  SourceUnits units(text);
  if (!units.Units()) {
    if (text.HasSourceText()) aCx->OnOutOfMemory();
    *aError = DelazificationError::NoSourceText;
    return nullptr;
  }
  StencilRef stencil(NewStencilFor(aCx));
  if (!stencil) {
    *aError = DelazificationError::CompilationFailed;
    return nullptr;
  }
  CompilationContext* storage = stencil->Storage();
  EmitOptions emit = RecompileOptions(*initial);
  stencil->strictOption = initial->strictOption;
  bool ok = text.IsUtf16()
                ? CompileScriptToStencil(storage, &stencil->atoms,
                                         reinterpret_cast<const char16_t*>(units.Units()),
                                         units.Length(), emit, &stencil->items)
                : CompileScriptToStencil(storage, &stencil->atoms, units.Units(), units.Length(),
                                         emit, &stencil->items);
  if (!ok && !storage->HadErrors()) storage->OnOutOfMemory();
  storage->MoveRecordsTo(aCx);
  storage->DetachSettings();
  if (!ok) {
    *aError = DelazificationError::CompilationFailed;
    return nullptr;
  }
  return aData->PublishEagerStencil(stencil.forget());
}

namespace {

// Function flags as the delazification tasks read them.
constexpr uint16_t kTaskFunctionInterpreted = 0x0020;
constexpr uint16_t kTaskFunctionInterpretedLazy = 0x0040;

void AddRefSet(void* aSet) { JS::AddRefCompiledScriptData(static_cast<CompiledScriptData*>(aSet)); }
void ReleaseSet(void* aSet) {
  JS::ReleaseCompiledScriptData(static_cast<CompiledScriptData*>(aSet));
}
void* PrepareSet(void* aSet) {
  auto* data = static_cast<CompiledScriptData*>(aSet);
  if (!data->InitialStencil()->lazyParsing) return nullptr;
  data->AddRef();
  return data;
}

bool ScriptInfoOf(const StencilFunctionRef& aRef, StencilScriptInfo* aInfo) {
  const CompilationStencil* initial =
      static_cast<CompiledScriptData*>(aRef.stencilSet)->InitialStencil();
  if (aRef.scriptIndex >= initial->ScriptCount()) return false;
  const StencilScript& script = initial->Script(aRef.scriptIndex);
  const StencilScriptExtra& extra = initial->items.scriptExtras[aRef.scriptIndex];
  bool compiled = script.scriptFlags & kScriptHasSharedData;
  aInfo->functionFlags =
      uint16_t((script.functionFlags & kFunctionDiscarded) |
               (compiled ? kTaskFunctionInterpreted : kTaskFunctionInterpretedLazy));
  aInfo->scriptFlags = script.scriptFlags;
  aInfo->sourceStart = extra.sourceStart;
  aInfo->sourceEnd = extra.sourceEnd;
  aInfo->gcThings = initial->GCThingSpan(aRef.scriptIndex, &aInfo->gcThingCount);
  return true;
}

bool CompileFunctionOfSet(const StencilFunctionRef& aRef, bool* aFlaggedError) {
  CompilationContext cx;
  // The recursion checks keep the compile inside three quarters of the helper's stack.
  char here;
  HelperThreadState* helpers = HelperThreadStateOrNull();
  size_t quota = helpers ? helpers->stackQuota() / 4 * 3 : 0;
  if (quota && quota < uintptr_t(&here)) cx.SetStackLimit(uintptr_t(&here) - quota);
  DelazificationError error;
  CompilationStencil* stencil = DelazifyAndPublish(
      &cx, static_cast<CompiledScriptData*>(aRef.stencilSet), aRef.scriptIndex, &error);
  *aFlaggedError = !stencil && cx.HasError();
  return stencil != nullptr;
}

}  // namespace

DelazificationHooks StencilDelazificationHooks() {
  DelazificationHooks hooks = GetDelazificationHooks();
  hooks.addRefStencilSet = AddRefSet;
  hooks.releaseStencilSet = ReleaseSet;
  hooks.prepareDelazification = PrepareSet;
  hooks.releaseDelazification = ReleaseSet;
  hooks.scriptInfo = ScriptInfoOf;
  hooks.compileLazyFunction = CompileFunctionOfSet;
  return hooks;
}

void InstallStencilDelazification() { DelazificationSeam().Install(StencilDelazificationHooks()); }

}  // namespace js::frontend
