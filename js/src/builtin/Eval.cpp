#include "js/src/builtin/Eval.h"

#include <new>
#include <string_view>

#include "js/src/builtin/JSON.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/frontend/BytecodeUtil.h"
#include "js/src/frontend/CompileDriver.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/FrameIter.h"
#include "js/src/vm/GlobalDeclarations.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScopeBindings.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringConcat.h"

void JS::SetCodeGenerationHooks(JSRuntime* aRuntime, const CodeGenerationHooks* aHooks) {
  aRuntime->codeGenerationHooks = aHooks;
}

namespace js {

// ---- The eval cache ------------------------------------------------------------------------

struct EvalCacheLookup {
  JSString* str;  // linear
  JSScript* callerScript;
  const uint8_t* pc;
};

struct EvalCacheEntry {
  JSString* str;
  JSScript* script;
  JSScript* callerScript;
  const uint8_t* pc;
};

struct EvalCacheHasher {
  using Lookup = EvalCacheLookup;
  static HashNumber Hash(const Lookup& aLookup) {
    const JSString* str = aLookup.str;
    HashNumber h = str->HasLatin1Chars() ? HashChars(str->Latin1Chars(), str->Length())
                                         : HashChars(str->TwoByteChars(), str->Length());
    for (uint64_t bits : {uint64_t(uintptr_t(aLookup.callerScript)), uint64_t(uintptr_t(aLookup.pc))}) {
      h = AddToHash(h, uint32_t(bits));
      h = AddToHash(h, uint32_t(bits >> 32));
    }
    return h;
  }
  static bool Match(const EvalCacheEntry& e, const Lookup& aLookup) {
    return e.callerScript == aLookup.callerScript && e.pc == aLookup.pc &&
           EqualStrings(e.str, aLookup.str);
  }
};

// The runtime's cache of scripts compiled for direct evals inside functions, keyed by the
// text and the call site. A script is taken out while it runs and put back when it finished.
// The cache traces nothing: the collector empties it whenever it traces the runtime's roots,
// so an entry never outlives a collection that might free or move what it points to.
class EvalCache {
 public:
  // Freed with the runtime, after its collector (and with it the purge's registration).
  EvalCache() = default;

  // The cached script of the key, removed from the cache; null when there is none.
  JSScript* Take(const EvalCacheLookup& aLookup) {
    auto p = mTable.Find(aLookup);
    if (!p) return nullptr;
    JSScript* script = p->GetKey().script;
    mTable.RemoveAtAndShrink(p);
    return script;
  }
  // Adds the key's script; a failure only loses the caching.
  void Put(const EvalCacheLookup& aLookup, JSScript* aScript) {
    auto p = mTable.FindForInsert(aLookup);
    if (p.Found()) return;
    (void)mTable.InsertAt(p, EvalCacheEntry{aLookup.str, aScript, aLookup.callerScript,
                                            aLookup.pc});  // a full cache just misses
  }
  uint32_t Count() const { return mTable.Count(); }

  static void Purge(Tracer*, void* aCache) { static_cast<EvalCache*>(aCache)->mTable.Clear(); }

 private:
  EngineHashSet<EvalCacheEntry, EvalCacheHasher> mTable;
};

namespace {

using RootedValue = Rooted<JS::Value>;

void DestroyEvalCache(JSRuntime* aRuntime) {
  delete aRuntime->evalCache;
  aRuntime->evalCache = nullptr;
}

EvalCache* GetEvalCache(JSRuntime* aRuntime) {
  if (aRuntime->evalCache) return aRuntime->evalCache;
  auto* cache = new (std::nothrow) EvalCache();
  if (!cache) return nullptr;
  if (!AddBlackRootTracer(aRuntime, EvalCache::Purge, cache)) {
    delete cache;
    return nullptr;
  }
  aRuntime->evalCache = cache;
  aRuntime->destroyEvalCache = DestroyEvalCache;
  return cache;
}

// Whether a script may be run again from the cache: one that makes objects (inner functions,
// regular expressions, literals) would share them between runs.
bool IsCacheable(const JSScript* aScript) {
  const PrivateScriptData* data = aScript->data();
  for (uint32_t i = 0; data && i < data->thingCount; ++i) {
    JS::GCCellPtr thing = data->thing(i);
    if (thing && thing.kind() == JS::TraceKind::Object) return false;
  }
  return true;
}

// The embedding's check; with no hook code generation is allowed.
bool CheckCodeGeneration(JSContext* aCx, EvalKind aKind, JSString* aCode,
                         const JS::Value& aArgument) {
  bool allowed = aCx->bypassCodeGenerationCheck;
  const JS::CodeGenerationHooks* hooks = aCx->runtime()->codeGenerationHooks;
  if (!allowed && hooks && hooks->allowCodeGeneration) {
    if (!hooks->allowCodeGeneration(aCx, JS::RuntimeCode::JS, aCode, aKind, nullptr, 0, aCode,
                                    nullptr, 0, aArgument, &allowed)) {
      return false;
    }
  } else if (!allowed) {
    allowed = true;
  }
  if (!allowed) return ReportErrorNumberASCII(aCx, JSMSG_CSP_BLOCKED_EVAL) && false;
  return true;
}

template <typename CharT>
bool TryJsonChars(JSContext* aCx, const CharT* aChars, size_t aLength, JS::Value* aResult) {
  bool bracketed = aChars[0] == '[' && aChars[aLength - 1] == ']';
  bool parenthesised = aChars[0] == '(' && aChars[aLength - 1] == ')';
  if (!bracketed && !parenthesised) return true;
  if (parenthesised) return JsonParseForEval(aCx, aChars + 1, aLength - 2, aResult);
  return JsonParseForEval(aCx, aChars, aLength, aResult);
}

// JSON-looking text is parsed as JSON, much faster than compiling it; *aResult stays undefined
// when the text is not JSON.
bool TryEvalAsJSON(JSContext* aCx, JSString* aSource, JS::Value* aResult) {
  *aResult = JS::UndefinedValue();
  size_t length = aSource->Length();
  if (length < 2) return true;
  // The parse may collect: it reads a copy, not the string's own buffer.
  if (aSource->HasLatin1Chars()) {
    EngineVector<Latin1Char, 64> chars;
    if (!chars.Append(aSource->Latin1Chars(), length)) {
      aCx->ReportOutOfMemory();
      return false;
    }
    return TryJsonChars(aCx, chars.Begin(), length, aResult);
  }
  EngineVector<char16_t, 64> chars;
  if (!chars.Append(aSource->TwoByteChars(), length)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return TryJsonChars(aCx, chars.Begin(), length, aResult);
}

// The names bound by let, const or class in the global lexical environment, when a direct
// eval's vars would pass it on their way to the global: other scripts' declarations, which no
// scope of the caller records. The names' text goes to aText, one view per name to aNames once
// aText is complete.
bool CollectGlobalLexicals(JSContext* aCx, JSObject* aEnvChain, EngineVector<char16_t, 64>* aText,
                           EngineVector<std::u16string_view, 8>* aNames) {
  JSObject* varObj = VarDeclarationTarget(aEnvChain);
  EngineVector<size_t, 8> ends;
  for (JSObject* env = aEnvChain; env && env != varObj; env = EnclosingEnvironmentOf(aCx, env)) {
    if (!IsGlobalLexicalEnvironment(env)) continue;
    PropertyKeyVector keys;
    if (!CollectPropertyKeys(aCx, env, kCollectOwnOnly | kCollectHidden, &keys)) return false;
    for (const PropertyKey& key : keys) {
      if (!key.isAtom()) continue;
      JSAtom* atom = key.toAtom();
      size_t length = atom->Length();
      bool ok = true;
      for (size_t i = 0; ok && i < length; ++i) {
        ok = aText->Append(atom->HasLatin1Chars() ? char16_t(atom->Latin1Chars()[i])
                                                  : atom->TwoByteChars()[i]);
      }
      if (!ok || !ends.Append(aText->Length())) {
        aCx->ReportOutOfMemory();
        return false;
      }
    }
  }
  size_t begin = 0;
  for (size_t end : ends) {
    if (!aNames->Append(std::u16string_view(aText->Begin() + begin, end - begin))) {
      aCx->ReportOutOfMemory();
      return false;
    }
    begin = end;
  }
  return true;
}

JSScript* CompileEval(JSContext* aCx, JSString* aSource, EvalKind aKind,
                      InterpreterFrame* aCallerFrame, JSObject* aEnvChain, const uint8_t* aPc) {
  // The file name and position are the nearest script's.
  frontend::CompileOptions options;
  StackFrameIter iter(aCx);
  options.fileName = !iter.done() && iter.filename() ? iter.filename() : "eval";
  options.mutedErrors = !iter.done() && iter.mutedErrors();
  options.strict = aKind == EvalKind::Direct && aPc &&
                   (JSOp(*aPc) == JSOp::StrictEval || JSOp(*aPc) == JSOp::StrictSpreadEval);
  frontend::EvalCompileOptions eval;
  eval.direct = aKind == EvalKind::Direct;
  if (eval.direct && aCallerFrame && aPc) {
    // The eval is compiled inside the scope of its call.
    eval.enclosingScope = static_cast<JSScript*>(aCallerFrame->script())->innermostScope(aPc);
    eval.environment = aEnvChain;
  }
  EngineVector<char16_t, 64> lexicalText;
  EngineVector<std::u16string_view, 8> lexicals;
  if (eval.direct && !options.strict) {
    if (!CollectGlobalLexicals(aCx, aEnvChain, &lexicalText, &lexicals)) return nullptr;
    eval.callerLexicals = lexicals.Begin();
    eval.callerLexicalCount = lexicals.Length();
  }
  size_t length = aSource->Length();
  frontend::CompiledScriptData* data = nullptr;
  if (aSource->HasTwoByteChars()) {
    data = frontend::CompileEvalToCompiledData(aCx, options, eval, aSource->TwoByteChars(),
                                               length);
  } else {
    EngineVector<char16_t, 64> wide;
    if (!wide.Reserve(length)) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    const Latin1Char* chars = aSource->Latin1Chars();
    for (size_t i = 0; i < length; ++i) (void)wide.Append(char16_t(chars[i]));  // reserved
    data = frontend::CompileEvalToCompiledData(aCx, options, eval, wide.Begin(), length);
  }
  return InstantiateCompiledScript(aCx, data, eval.enclosingScope);
}

}  // namespace

bool PerformEval(JSContext* aCx, const JS::Value& aArgument, EvalKind aKind,
                 InterpreterFrame* aCallerFrame, JSObject* aEnvChain, const uint8_t* aPc,
                 JS::Value* aResult) {
  RootedValue env(aCx->runtime(), RootKind::Value, JS::ObjectValue(aEnvChain));
  RootedValue source(aCx->runtime(), RootKind::Value);
  if (aArgument.IsString()) {
    source.set(aArgument);
  } else if (aArgument.IsObject()) {
    const JS::CodeGenerationHooks* hooks = aCx->runtime()->codeGenerationHooks;
    JSString* supplied = nullptr;
    if (hooks && hooks->codeForEval &&
        !hooks->codeForEval(aCx, aArgument.ToObjectOrNull(), &supplied)) {
      return false;
    }
    if (supplied) source.set(JS::StringValue(supplied));
  }
  if (!source.get().IsString()) {
    *aResult = aArgument;
    return true;
  }
  if (!CheckCodeGeneration(aCx, aKind, source.get().ToString(), aArgument)) return false;
  JSString* flat = FlattenString(aCx, source.get().ToString());
  if (!flat) return false;
  source.set(JS::StringValue(flat));

  RootedValue json(aCx->runtime(), RootKind::Value);
  if (!TryEvalAsJSON(aCx, flat, &json.get())) return false;
  if (!json.get().IsUndefined()) {
    *aResult = json.get();
    return true;
  }

  // Only a direct eval in a function frame uses the cache: global, module and eval code run
  // each call site once or rarely.
  EvalCache* cache = nullptr;
  EvalCacheLookup lookup{source.get().ToString(), nullptr, aPc};
  Rooted<JSScript*> scriptRoot(aCx->runtime(), RootKind::Script, nullptr);
  if (aKind == EvalKind::Direct && aCallerFrame && aCallerFrame->isFunctionFrame()) {
    cache = GetEvalCache(aCx->runtime());
    lookup.callerScript = static_cast<JSScript*>(aCallerFrame->script());
    if (cache) scriptRoot.set(cache->Take(lookup));
  }
  if (!scriptRoot.get()) {
    scriptRoot.set(CompileEval(aCx, source.get().ToString(), aKind, aCallerFrame,
                               env.get().ToObjectOrNull(), aPc));
    if (!scriptRoot.get()) return false;
  }
  RunRequest request;
  request.kind = RunRequest::Kind::Execute;
  request.script = scriptRoot.get();
  request.environmentChain = env.get().ToObjectOrNull();
  *aResult = JS::UndefinedValue();
  request.result = aResult;
  bool ok = Interpret(aCx, request);
  // A collection during the run emptied the cache; the key's string is still rooted here.
  if (ok && cache && !aCx->IsExceptionPending() && IsCacheable(scriptRoot.get())) {
    lookup.str = source.get().ToString();
    cache->Put(lookup, scriptRoot.get());
  }
  return ok;
}

uint32_t EvalCacheCountForTesting(JSRuntime* aRuntime) {
  return aRuntime->evalCache ? aRuntime->evalCache->Count() : 0;
}

bool IndirectEval(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  NativeObject* lexical = GlobalLexicalEnvironment(aCx);
  if (!lexical) return false;
  JS::Value result;
  if (!PerformEval(aCx, call.arg(0), EvalKind::Indirect, nullptr, lexical, nullptr, &result)) {
    return false;
  }
  call.setResult(result);
  return true;
}

bool IsBuiltinEvalFunction(const JSObject* aFunction) {
  return IsFunctionObject(aFunction) && FunctionIsNative(aFunction) &&
         FunctionNative(aFunction) == IndirectEval;
}

bool DefineGlobalEval(JSContext* aCx, JSObject* aGlobal) {
  PropertyKey key = PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::eval]);
  return DefineFunctionProperty(aCx, aGlobal, key, IndirectEval, 1, AttrResolving) != nullptr;
}

namespace {

// Only the current realm's own eval evaluates directly: another realm's is an indirect eval in
// that realm.
bool IsRealmEval(JSContext* aCx, JSObject* aCallee) {
  return IsBuiltinEvalFunction(aCallee) && aCallee->shape()->realm() == aCx->Realm();
}

bool DirectEvalHook(JSContext* aCx, InterpreterFrame* aFrame, const uint8_t* aPc,
                    const JS::Value& aSource, JS::Value* aResult) {
  return PerformEval(aCx, aSource, EvalKind::Direct, aFrame, aFrame->environmentChain(), aPc,
                     aResult);
}

}  // namespace

void InstallEval() {
  InterpreterHooks hooks = GetInterpreterHooks();
  hooks.isRealmEvalFunction = IsRealmEval;
  hooks.directEval = DirectEvalHook;
  InterpreterSeam().Install(hooks);
}

}  // namespace js
