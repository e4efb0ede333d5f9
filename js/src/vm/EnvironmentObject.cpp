/*
 * Creates, classifies and queries the environment objects that form scope chains, each linked
 * outward through its enclosing slot. Environments for a scope take their shape from it through
 * NewScopedEnvironment, and PushFunctionEnvironments puts them on a frame. The realm keeps the
 * global lexical environment and a list of rooted non-syntactic ones, which BuildNonSyntacticChain
 * fills and LexicalEnvironmentForVariablesObject searches. With environments forward property
 * operations to their object, and lookup and has also consult its unscopables. Creation functions
 * return null on failure.
 */
#include "js/src/vm/EnvironmentObject.h"

#include <string.h>

#include <new>

#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptData.h"
#include "js/src/vm/Symbols.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

// The addresses of these class records are the type tags that the classification functions
// compare. Each reserved slot count has to cover the fixed slots that the matching constructor
// fills.
const JSClass CallObjectClass = {"Call", kClassIsEnvironment | ClassReservedSlots(2), nullptr};
const JSClass VarEnvironmentClass = {"Var", kClassIsEnvironment | ClassReservedSlots(2), nullptr};
const JSClass ModuleEnvironmentClass = {"ModuleEnvironmentObject",
                                        kClassIsEnvironment | ClassReservedSlots(4), nullptr};
const JSClass WasmInstanceEnvironmentClass = {
    "WasmInstance", kClassIsEnvironment | ClassReservedSlots(2), nullptr};
const JSClass WasmFunctionCallClass = {"WasmCall", kClassIsEnvironment | ClassReservedSlots(2),
                                       nullptr};
const JSClass LexicalEnvironmentClass = {
    "LexicalEnvironment", kClassIsEnvironment | ClassReservedSlots(kLexicalReservedSlots), nullptr};
// One slot is enough, since this object carries only its enclosing link; variables declared on it
// become ordinary properties.
const JSClass NonSyntacticVariablesClass = {
    "NonSyntacticVariablesObject", kClassIsEnvironment | ClassReservedSlots(1), nullptr};

namespace {

// Any access to a runtime-lexical-error environment throws its error for the name.
bool RuntimeLexicalErrorLookup(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                               JSObject** aHolder, PropertyResult* aResult) {
  *aHolder = nullptr;
  *aResult = PropertyResult();
  // The outputs were cleared above, so a caller never sees a holder from this lookup, only the
  // outcome of reporting the error.
  return RuntimeLexicalErrorAccess(aCx, aObject, aKey);
}
const JSObjectOps kRuntimeLexicalErrorOps = {RuntimeLexicalErrorLookup};

JSObject* WithObject(JSObject* aEnv) {
  return aEnv->asNative()->getSlot(kWithObjectSlot).ToObjectOrNull();
}

// A receiver that is the with environment itself stands for its object.
JS::Value WithReceiver(JSObject* aEnv, const JS::Value& aReceiver) {
  // Without this swap, a getter or setter reached through a with environment would receive the
  // internal environment object as its this value.
  if (aReceiver.IsObject() && aReceiver.ToObjectOrNull() == aEnv) {
    return JS::ObjectValue(WithObject(aEnv));
  }
  return aReceiver;
}

// Atoms are unique, so comparing pointers is enough to recognise the two internal names. The with
// lookup uses this to keep them from being resolved on a script's object.
bool IsInternalThisName(JSContext* aCx, PropertyKey aKey) {
  JSAtom** names = aCx->runtime()->commonNames;
  return aKey.isAtom() &&
         (aKey.toAtom() == names[cn::dot_this] || aKey.toAtom() == names[cn::dot_newTarget]);
}

bool TruthyValue(const JS::Value& aValue) {
  if (aValue.IsInt32()) return aValue.ToInt32() != 0;
  if (aValue.IsBoolean()) return aValue.ToBoolean();
  if (aValue.IsNullOrUndefined()) return false;
  if (aValue.IsDouble()) {
    double d = aValue.ToDouble();
    // NaN differs from itself, so the first test makes it false; the second handles 0 and -0.
    return d == d && d != 0;
  }
  if (aValue.IsSymbol()) return true;
  // Values that none of the tests above settles, such as strings, are left to the general
  // conversion.
  return ConvertValueToBooleanSlow(aValue);
}

JSObject* NoWindowProxy(JSObject*) { return nullptr; }
// Until other hooks are installed there is no window proxy, and ThisObjectOf hands back the global
// itself.
constinit halvane::Seam<WindowProxyHooks> sWindowProxySeam({.windowProxyOf = NoWindowProxy});

// An environment of aClass whose shape is the scope's environment shape (or the class's empty
// shape when the scope has none), slot 0 the enclosing environment.
NativeObject* NewScopedEnvironment(JSContext* aCx, const JSClass* aClass, gc::Cell* aScope,
                                   JSObject* aEnclosing) {
  // The scope's shape already maps its binding names to slots, so no properties are added here. A
  // null scope and a scope without a shape both take the second path and start with the reserved
  // slots alone.
  auto* shape = reinterpret_cast<Shape*>(aScope ? ScopeView(aScope).environmentShape() : nullptr);
  NativeObject* env = shape ? NewObjectWithShape(aCx, shape)
                            : NativeObject::Create(aCx, aClass, nullptr,
                                                   NativeObject::AllocKindForSlots(
                                                       aClass->reservedSlots()));
  if (!env) return nullptr;
  // A prepared shape brings its own class. A scope of the wrong kind would otherwise give an
  // object whose reserved slots mean something else than the caller is about to store.
  HLV_RELEASE_ASSERT(env->getClass() == aClass);
  if (aEnclosing) env->initSlot(kEnvEnclosingSlot, JS::ObjectValue(aEnclosing));
  return env;
}

// Every binding slot from the first one through the slot of the shape's last property holds
// the uninitialized-binding marker.
void PrefillUninitialized(NativeObject* env) {
  // Reserved slots are skipped and the rest up to the span are marked: with a span of
  // kLexicalReservedSlots + 2, exactly two bindings. The marker is what lets a binding that has
  // not been initialised yet be told from one holding undefined.
  uint32_t span = env->slotSpan();
  for (uint32_t slot = kLexicalReservedSlots; slot < span; ++slot) {
    env->initSlot(slot, UninitializedLexicalValue());
  }
}

bool IsNamedLambdaKind(ScopeKind aKind) {
  return aKind == ScopeKind::NamedLambda || aKind == ScopeKind::StrictNamedLambda;
}

// The named-lambda scope a function script starts with, or null.
gc::Cell* NamedLambdaScopeOf(BaseScript* aScript) {
  // A lazy script is answered with null before its data is looked at.
  if (!aScript || aScript->isLazy()) return nullptr;
  const PrivateScriptData* data = aScript->data();
  if (!data || data->thingCount == 0) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(idx < storage_.size())", __LINE__);
  }
  // Only the script's first GC thing is examined. If it is not a scope, or is a scope of another
  // kind, the function has no named-lambda scope.
  JS::GCCellPtr first = data->thing(0);
  if (!first || first.kind() != JS::TraceKind::Scope) return nullptr;
  return IsNamedLambdaKind(ScopeView(first.asCell()).kind()) ? first.asCell() : nullptr;
}

}  // namespace

bool ScriptNeedsCallObject(BaseScript* aScript) {
  if (!aScript || aScript->isLazy() || !(aScript->immutableFlags() & BaseScript::kIsFunction)) {
    return false;
  }
  // A shape on the body scope is the sign that a call object is needed. For a function without
  // one, PushFunctionEnvironments adds no call object.
  ScopeView body(static_cast<JSScript*>(aScript)->bodyScope());
  return body.kind() == ScopeKind::Function && body.environmentShape();
}

bool ScriptNeedsNamedLambdaEnvironment(BaseScript* aScript) {
  if (!aScript || !(aScript->immutableFlags() & BaseScript::kIsFunction)) return false;
  gc::Cell* lambda = NamedLambdaScopeOf(aScript);
  // Having the scope is not enough: without an environment shape no object is made for the
  // function's own name.
  return lambda && ScopeView(lambda).environmentShape();
}

namespace {

bool CalleeNeedsCallObject(BaseScript* aScript) { return ScriptNeedsCallObject(aScript); }

// The result is null while the context is in no realm, so callers test it before use.
RealmEnvironments* EnvironmentsOf(JSContext* aCx) {
  auto* realm = static_cast<Realm*>(aCx->Realm());
  return realm ? &realm->environments : nullptr;
}

NativeObject* RealmGlobal(JSContext* aCx) {
  auto* realm = static_cast<Realm*>(aCx->Realm());
  return realm ? realm->global : nullptr;
}

}  // namespace

halvane::Seam<WindowProxyHooks>& WindowProxySeam() { return sWindowProxySeam; }

const JSClass RuntimeLexicalErrorClass = {"RuntimeLexicalError",
                                          kClassIsEnvironment | ClassReservedSlots(2), nullptr,
                                          &kRuntimeLexicalErrorOps};

BindingNameText::BindingNameText(JSContext* aCx, JSAtom* aAtom) {
  EngineVector<char, 64> quoted;
  if (!aAtom || !KeyToMessageText(aCx, PropertyKey::NonIntAtom(aAtom), &quoted)) {
    // Any exception from making the text is dropped, so that it does not stand in the way of the
    // error the name is wanted for.
    aCx->ClearExceptionIfThrowing();
    (void)text.Append("?", 2);  // within the inline storage: cannot fail
    return;
  }
  // The message shows the bare text, also of names that look like indexes.
  size_t begin = 0, end = quoted.Length();
  while (end > 0 && quoted[end - 1] == '\0') --end;
  // Quotes are removed only as a pair. For the name 12 quoted with a final null, the length is 5;
  // trimming the null gives end 4, and the range 1 to 3 leaves 12.
  if (end >= 2 && quoted[0] == '"' && quoted[end - 1] == '"') {
    ++begin;
    --end;
  }
  // The second append can fail after the first has succeeded, leaving text without a terminator.
  // The fallback therefore clears it before storing "?" with its null.
  if (!text.Append(quoted.begin() + begin, end - begin) || !text.Append('\0')) {
    text.Clear();
    (void)text.Append("?", 2);  // within the inline storage: cannot fail
  }
}

RealmEnvironments::~RealmEnvironments() {
  for (PersistentRooted<JS::Value>* root : nonSyntactic) {
    // These roots were built with placement new in js_malloc memory by BuildNonSyntacticChain, so
    // they are destroyed by hand before being released.
    root->~PersistentRooted<JS::Value>();
    js_free(root);
  }
}

// ---- Classification ------------------------------------------------------------------------

bool IsEnvironmentObject(const JSObject* aObject) {
  const JSClass* clasp = aObject->getClass();
  // A new environment class has to be added here too. EnclosingEnvironmentOf would otherwise treat
  // its objects as ordinary ones and jump straight to the global, skipping the rest of their
  // chain.
  return clasp == &CallObjectClass || clasp == &VarEnvironmentClass ||
         clasp == &ModuleEnvironmentClass || clasp == &WasmInstanceEnvironmentClass ||
         clasp == &WasmFunctionCallClass || clasp == &LexicalEnvironmentClass ||
         clasp == &NonSyntacticVariablesClass || clasp == &WithEnvironmentClass ||
         clasp == &RuntimeLexicalErrorClass;
}

bool IsLexicalEnvironment(const JSObject* aObject) {
  return aObject->getClass() == &LexicalEnvironmentClass;
}

bool IsScopedLexicalEnvironment(const JSObject* aObject) {
  // Extensibility separates two uses of one class. Scoped environments have a fixed set of
  // bindings and keep their scope in kLexicalScopeOrThisSlot; extensible ones gain bindings later
  // and keep a this object in that same slot.
  return IsLexicalEnvironment(aObject) && !aObject->nonProxyIsExtensible();
}

bool IsExtensibleLexicalEnvironment(const JSObject* aObject) {
  return IsLexicalEnvironment(aObject) && aObject->nonProxyIsExtensible();
}

bool IsGlobalLexicalEnvironment(const JSObject* aObject) {
  if (!IsExtensibleLexicalEnvironment(aObject)) return false;
  JSObject* enclosing =
      const_cast<JSObject*>(aObject)->asNative()->getSlot(kEnvEnclosingSlot).ToObjectOrNull();
  // A non-syntactic lexical environment is extensible as well, but BuildNonSyntacticChain encloses
  // it in a with environment, so the enclosing object's class tells them apart.
  return enclosing && enclosing->getClass()->isGlobal();
}

gc::Cell* LexicalEnvironmentScope(const JSObject* aEnv) {
  const JS::Value& v = const_cast<JSObject*>(aEnv)->asNative()->getSlot(kLexicalScopeOrThisSlot);
  // An extensible environment holds an ordinary object value here, not a private GC thing, and so
  // gives null.
  return v.IsPrivateGCThing() ? static_cast<gc::Cell*>(v.ToPrivateGCThing()) : nullptr;
}

// Takes one step outward. An environment follows its slot, a global ends the chain with null, and
// any other object is treated as sitting directly on the current realm's global.
JSObject* EnclosingEnvironmentOf(JSContext* aCx, JSObject* aObject) {
  if (IsEnvironmentObject(aObject)) {
    return aObject->asNative()->getSlot(kEnvEnclosingSlot).ToObjectOrNull();
  }
  if (aObject->getClass()->isGlobal()) return nullptr;
  return RealmGlobal(aCx);
}

JSObject* ThisObjectOf(JSObject* aObject) {
  if (aObject->getClass()->isGlobal()) {
    // Only a global can be replaced by its window proxy, and a null answer from the hook falls
    // through to the object itself.
    if (JSObject* proxy = WindowProxySeam().Get().windowProxyOf(aObject)) return proxy;
  }
  return aObject;
}

// ---- Creation ------------------------------------------------------------------------------

NativeObject* NewCallObjectForFrame(JSContext* aCx, InterpreterFrame* aFrame) {
  auto* script = static_cast<JSScript*>(aFrame->script());
  // The chain current at this moment becomes the enclosing one, so a named-lambda environment must
  // already be on the frame when this runs.
  NativeObject* env = NewScopedEnvironment(aCx, &CallObjectClass, script->bodyScope(),
                                           aFrame->environmentChain());
  if (!env) return nullptr;
  // The callee is the way back from a call object to its scope: ScopeOfEnvironment goes from here
  // to the script and its body scope.
  env->initSlot(kCallCalleeSlot, JS::ObjectValue(aFrame->callee()));
  return env;
}

NativeObject* NewVarEnvironment(JSContext* aCx, gc::Cell* aScope, JSObject* aEnclosing) {
  NativeObject* env = NewScopedEnvironment(aCx, &VarEnvironmentClass, aScope, aEnclosing);
  if (!env) return nullptr;
  env->initSlot(kVarScopeSlot, JS::PrivateGCThingValue(aScope));
  return env;
}

NativeObject* NewBlockEnvironment(JSContext* aCx, gc::Cell* aScope, JSObject* aEnclosing) {
  NativeObject* env = NewScopedEnvironment(aCx, &LexicalEnvironmentClass, aScope, aEnclosing);
  if (!env) return nullptr;
  // Done before the environment is handed out, so code that reaches a binding ahead of its
  // declaration meets the marker.
  PrefillUninitialized(env);
  env->initSlot(kLexicalScopeOrThisSlot, JS::PrivateGCThingValue(aScope));
  return env;
}

// Same class and slot layout as a block environment, but the binding slots are not filled with the
// uninitialized marker.
NativeObject* NewClassBodyEnvironment(JSContext* aCx, gc::Cell* aScope, JSObject* aEnclosing) {
  NativeObject* env = NewScopedEnvironment(aCx, &LexicalEnvironmentClass, aScope, aEnclosing);
  if (!env) return nullptr;
  env->initSlot(kLexicalScopeOrThisSlot, JS::PrivateGCThingValue(aScope));
  return env;
}

// Gives a block a second environment with the current values, as a loop with let bindings needs
// for each iteration: closures over the old one keep their own variables.
NativeObject* CloneBlockEnvironment(JSContext* aCx, NativeObject* aEnv) {
  gc::Cell* scope = LexicalEnvironmentScope(aEnv);
  JSObject* enclosing = aEnv->getSlot(kEnvEnclosingSlot).ToObjectOrNull();
  // The source must survive the allocation below, because its slots are read afterwards.
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(aEnv));
  NativeObject* copy = NewBlockEnvironment(aCx, scope, enclosing);
  if (!copy) return nullptr;
  uint32_t span = copy->slotSpan();
  for (uint32_t slot = kLexicalReservedSlots; slot < span; ++slot) {
    // Both objects take their shape from the same scope, so a slot index names the same binding in
    // each. A binding still uninitialised in the source carries its marker across.
    copy->setSlot(slot, aEnv->getSlot(slot));
  }
  return copy;
}

// Unlike CloneBlockEnvironment, no values are carried over: scope and enclosing environment are
// the same, and every binding starts uninitialised again.
NativeObject* RecreateBlockEnvironment(JSContext* aCx, NativeObject* aEnv) {
  return NewBlockEnvironment(aCx, LexicalEnvironmentScope(aEnv),
                             aEnv->getSlot(kEnvEnclosingSlot).ToObjectOrNull());
}

NativeObject* NewNamedLambdaEnvironment(JSContext* aCx, gc::Cell* aScope, JSObject* aCallee,
                                        JSObject* aEnclosing) {
  NativeObject* env = NewBlockEnvironment(aCx, aScope, aEnclosing);
  if (!env) return nullptr;
  // The function's own name is the first binding after the reserved slots. Storing the callee at
  // once replaces the marker put there by NewBlockEnvironment, so the name is readable from the
  // start.
  env->setSlot(kLexicalReservedSlots, JS::ObjectValue(aCallee));
  return env;
}

namespace {

// There is no scope here, so the object starts with reserved slots alone and stays extensible;
// bindings are added as properties later. The shared slot holds the this object, already exchanged
// for a window proxy where there is one.
NativeObject* NewExtensibleLexical(JSContext* aCx, JSObject* aEnclosing, JSObject* aThis) {
  NativeObject* env = NativeObject::Create(aCx, &LexicalEnvironmentClass, nullptr,
                                           NativeObject::AllocKindForSlots(kLexicalReservedSlots));
  if (!env) return nullptr;
  env->initSlot(kEnvEnclosingSlot, JS::ObjectValue(aEnclosing));
  env->initSlot(kLexicalScopeOrThisSlot, JS::ObjectValue(ThisObjectOf(aThis)));
  return env;
}

}  // namespace

NativeObject* NewGlobalLexicalEnvironment(JSContext* aCx, NativeObject* aGlobal) {
  // The global serves twice, as the enclosing object and as the source of the this value.
  NativeObject* env = NewExtensibleLexical(aCx, aGlobal, aGlobal);
  if (!env) return nullptr;
  // A global with a fuse gives its lexical environment one too.
  if (aGlobal->hasFlag(kObjectFlagHasObjectFuse)) {
    // Adding the fuse may allocate, and nothing else refers to the new environment yet.
    Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(env));
    if (!AddObjectFuse(aCx, env)) return nullptr;
  }
  return env;
}

NativeObject* NewNonSyntacticLexicalEnvironment(JSContext* aCx, JSObject* aEnclosing,
                                                JSObject* aThisObject) {
  return NewExtensibleLexical(aCx, aEnclosing, aThisObject);
}

NativeObject* NewNonSyntacticVariablesObject(JSContext* aCx) {
  // The object is enclosed by the global lexical environment, so names it lacks are still found
  // among global let and const bindings and then on the global.
  NativeObject* lexical = GlobalLexicalEnvironment(aCx);
  if (!lexical) return nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(lexical));
  NativeObject* env = NativeObject::Create(aCx, &NonSyntacticVariablesClass, nullptr,
                                           NativeObject::AllocKindForSlots(1));
  if (!env) return nullptr;
  env->initSlot(kEnvEnclosingSlot, JS::ObjectValue(lexical));
  Rooted<JS::Value> envRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(env));
  // The flag marks this object as a place where var declarations land.
  if (!env->addObjectFlags(aCx, kObjectFlagHoldsVarDeclarations)) return nullptr;
  return env;
}

namespace {

// The last slot has two meanings: a scope for an environment made from a scope, or a boolean for
// one made from an object list. WithEnvironmentHonoursUnscopables reads both.
NativeObject* NewWith(JSContext* aCx, JSObject* aObject, JSObject* aEnclosing,
                      const JS::Value& aScopeOrFlag) {
  NativeObject* env = NativeObject::Create(aCx, &WithEnvironmentClass, nullptr,
                                           NativeObject::AllocKindForSlots(kWithReservedSlots));
  if (!env) return nullptr;
  env->initSlot(kEnvEnclosingSlot, aEnclosing ? JS::ObjectValue(aEnclosing) : JS::NullValue());
  env->initSlot(kWithObjectSlot, JS::ObjectValue(aObject));
  // The this slot can differ from the object slot: for a global with a window proxy, lookups use
  // the global while this is the proxy.
  env->initSlot(kWithThisSlot, JS::ObjectValue(ThisObjectOf(aObject)));
  env->initSlot(kWithScopeOrFlagSlot, aScopeOrFlag);
  return env;
}

}  // namespace

NativeObject* NewWithEnvironment(JSContext* aCx, JSObject* aObject, JSObject* aEnclosing,
                                 gc::Cell* aScope) {
  return NewWith(aCx, aObject, aEnclosing, JS::PrivateGCThingValue(aScope));
}

NativeObject* NewWithEnvironment(JSContext* aCx, JSObject* aObject, JSObject* aEnclosing,
                                 bool aHonoursUnscopables) {
  return NewWith(aCx, aObject, aEnclosing, JS::BooleanValue(aHonoursUnscopables));
}

NativeObject* NewRuntimeLexicalErrorEnvironment(JSContext* aCx, JSObject* aEnclosing,
                                                uint32_t aErrorNumber) {
  NativeObject* env = NativeObject::Create(aCx, &RuntimeLexicalErrorClass, nullptr,
                                           NativeObject::AllocKindForSlots(2));
  if (!env) return nullptr;
  env->initSlot(kEnvEnclosingSlot, aEnclosing ? JS::ObjectValue(aEnclosing) : JS::NullValue());
  // The number is kept as an Int32 value and cast back to unsigned by RuntimeLexicalErrorAccess.
  env->initSlot(kRuntimeLexicalErrorNumberSlot, JS::Int32Value(int32_t(aErrorNumber)));
  return env;
}

namespace {

// Each binding name of the scope, in binding order, set to the optimized-out marker.
bool SetBindingsOptimizedOut(JSContext* aCx, NativeObject* aEnv, gc::Cell* aScope) {
  // No scope means no bindings to mark, which counts as success; placeholders for functions
  // without a compiled script rely on this.
  if (!aScope) return true;
  ScopeView scope(aScope);
  const uintptr_t* names = scope.names();
  uint32_t count = names ? scope.nameCount() : 0;
  for (uint32_t i = 0; i < count; ++i) {
    uintptr_t word = names[i];
    // The low two bits of a name word are not part of the atom's address. A word of 3 or less
    // therefore has no atom, and the entry is skipped; a word of 0x5009 would give the atom at
    // 0x5008.
    if (word <= 3) continue;
    auto* atom = reinterpret_cast<JSAtom*>(word & ~uintptr_t(3));
    ObjectOpResult result;
    // Placeholders are created without the scope's shape, so their bindings do not exist yet and
    // an ordinary property set has to add them.
    if (!NativeSetProperty(aCx, aEnv, PropertyKey::NonIntAtom(atom),
                           MagicValue(MagicReason::OptimizedOut), JS::ObjectValue(aEnv),
                           &result)) {
      return false;
    }
    // There are two ways to fail. A false return above is passed on as it is, while a refused set
    // returns true with a failure code, which is turned into an error here.
    if (!result.ok()) {
      BindingNameText text(aCx, atom);
      return ReportErrorNumberASCII(aCx, result.failureCode(), text.get());
    }
  }
  return true;
}

// Placeholders stand in for environments whose real values are gone, so the real nesting is not
// rebuilt: each is enclosed directly by the global lexical environment.
NativeObject* NewPlaceholder(JSContext* aCx, const JSClass* aClass, uint32_t aSlots) {
  NativeObject* lexical = GlobalLexicalEnvironment(aCx);
  if (!lexical) return nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(lexical));
  NativeObject* env =
      NativeObject::Create(aCx, aClass, nullptr, NativeObject::AllocKindForSlots(aSlots));
  if (!env) return nullptr;
  env->initSlot(kEnvEnclosingSlot, JS::ObjectValue(lexical));
  return env;
}

}  // namespace

NativeObject* NewCallObjectDebugPlaceholder(JSContext* aCx, JSObject* aCallee) {
  NativeObject* env = NewPlaceholder(aCx, &CallObjectClass, 2);
  if (!env) return nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(env));
  env->initSlot(kCallCalleeSlot, JS::ObjectValue(aCallee));
  if (!env->addObjectFlags(aCx, kObjectFlagHoldsVarDeclarations)) return nullptr;
  BaseScript* script = GetInterpreterFrameHooks().calleeScript(aCallee);
  // A lazy callee has no body scope to read, and its placeholder then has no bindings at all.
  gc::Cell* body =
      script && !script->isLazy() ? static_cast<JSScript*>(script)->bodyScope() : nullptr;
  if (!SetBindingsOptimizedOut(aCx, env, body)) return nullptr;
  return env;
}

NativeObject* NewVarEnvironmentDebugPlaceholder(JSContext* aCx, gc::Cell* aScope) {
  NativeObject* env = NewPlaceholder(aCx, &VarEnvironmentClass, 2);
  if (!env) return nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(env));
  if (!env->addObjectFlags(aCx, kObjectFlagHoldsVarDeclarations) ||
      !SetBindingsOptimizedOut(aCx, env, aScope)) {
    return nullptr;
  }
  env->setSlot(kVarScopeSlot, JS::PrivateGCThingValue(aScope));
  return env;
}

NativeObject* NewBlockEnvironmentDebugPlaceholder(JSContext* aCx, gc::Cell* aScope) {
  NativeObject* env = NewPlaceholder(aCx, &LexicalEnvironmentClass, kLexicalReservedSlots);
  if (!env) return nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(env));
  // The bindings must be added first, since a non-extensible object would refuse them. The flag
  // afterwards makes the placeholder count as a scoped environment, whose last stored slot is read
  // as a scope.
  if (!SetBindingsOptimizedOut(aCx, env, aScope) ||
      !env->addObjectFlags(aCx, kObjectFlagNotExtensible)) {
    return nullptr;
  }
  env->setSlot(kLexicalScopeOrThisSlot, JS::PrivateGCThingValue(aScope));
  return env;
}

void SetGlobalLexicalWindowProxy(NativeObject* aEnv, JSObject* aWindowProxy) {
  // Only in an extensible environment does this slot hold the this object; in a block environment
  // the store would overwrite its scope.
  HLV_RELEASE_ASSERT(IsGlobalLexicalEnvironment(aEnv));
  aEnv->setSlot(kLexicalScopeOrThisSlot, JS::ObjectValue(aWindowProxy));
}

// Made on the first request and then kept by the realm, so every caller in a realm shares one
// object. Null can mean that there is no realm or global, or that creation failed.
NativeObject* GlobalLexicalEnvironment(JSContext* aCx) {
  RealmEnvironments* envs = EnvironmentsOf(aCx);
  if (!envs) return nullptr;
  if (envs->globalLexical.get().IsObject()) {
    return envs->globalLexical.get().ToObjectOrNull()->asNative();
  }
  NativeObject* global = RealmGlobal(aCx);
  if (!global) return nullptr;
  NativeObject* env = NewGlobalLexicalEnvironment(aCx, global);
  if (!env) return nullptr;
  // The persistent root is registered only once, just before its first use.
  if (!envs->globalLexical.isInList()) envs->globalLexical.init(aCx->runtime(), RootKind::Value);
  envs->globalLexical.set(JS::ObjectValue(env));
  return env;
}

// ---- Chains --------------------------------------------------------------------------------

JSObject* BuildWithChain(JSContext* aCx, const EnvironmentObjectList& aList,
                         JSObject* aTerminating) {
  HLV_RELEASE_ASSERT(!aList.envChain.Empty());
  // The root follows the newest environment, which keeps the part built so far alive across the
  // next allocation.
  Rooted<JS::Value> current(aCx->runtime(), RootKind::Value,
                            aTerminating ? JS::ObjectValue(aTerminating) : JS::NullValue());
  // Building from the last entry inward makes the first entry innermost. For the list a, b, first
  // b is wrapped around aTerminating, then a around b, so a name is looked for in a, then b, then
  // aTerminating.
  for (size_t i = aList.envChain.Length(); i-- > 0;) {
    NativeObject* env = NewWithEnvironment(aCx, aList.envChain[i],
                                           current.get().ToObjectOrNull(),
                                           aList.honoursUnscopables);
    if (!env) return nullptr;
    current.set(JS::ObjectValue(env));
  }
  return current.get().ToObjectOrNull();
}

JSObject* LexicalEnvironmentForVariablesObject(JSContext* aCx, JSObject* aObject) {
  if (aObject->getClass()->isGlobal()) return GlobalLexicalEnvironment(aCx);
  JSObject* key = aObject;
  // The search goes by the wrapped object and not by the with environment, so a new chain over the
  // same object finds the lexical environment made earlier.
  if (aObject->getClass() == &WithEnvironmentClass) {
    key = aObject->asNative()->getSlot(kWithObjectSlot).ToObjectOrNull();
  }
  RealmEnvironments* envs = EnvironmentsOf(aCx);
  if (!envs) return nullptr;
  for (PersistentRooted<JS::Value>* root : envs->nonSyntactic) {
    NativeObject* env = root->get().ToObjectOrNull()->asNative();
    // BuildNonSyntacticChain is what adds to this list, and it always encloses the environment in
    // a with environment; that is why the slot is read without a class check.
    JSObject* with = env->getSlot(kEnvEnclosingSlot).ToObjectOrNull();
    if (with->asNative()->getSlot(kWithObjectSlot).ToObjectOrNull() == key) return env;
  }
  return nullptr;
}

JSObject* BuildNonSyntacticChain(JSContext* aCx, const EnvironmentObjectList& aList) {
  if (aList.envChain.Empty()) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(!envChain.empty())", __LINE__);
  }
  NativeObject* globalLexical = GlobalLexicalEnvironment(aCx);
  if (!globalLexical) return nullptr;
  // The chain is built before the realm's list is searched. If the innermost object is already
  // known, this new chain is dropped, and the earlier environment is returned with the chain it
  // was made with.
  JSObject* innermost = BuildWithChain(aCx, aList, globalLexical);
  if (!innermost) return nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(innermost));
  if (!innermost->asNative()->addObjectFlags(aCx, kObjectFlagHoldsVarDeclarations)) {
    return nullptr;
  }
  // The realm keeps one lexical environment per key object, made on the first request.
  if (JSObject* known = LexicalEnvironmentForVariablesObject(aCx, innermost)) return known;
  JSObject* key = innermost->asNative()->getSlot(kWithObjectSlot).ToObjectOrNull();
  NativeObject* env = NewNonSyntacticLexicalEnvironment(aCx, innermost, key);
  if (!env) return nullptr;
  // Not null at this point: GlobalLexicalEnvironment has already succeeded, which needs a realm.
  RealmEnvironments* envs = EnvironmentsOf(aCx);
  // Each root gets its own block, so its address stays the same when the vector of pointers grows.
  void* memory = js_malloc(sizeof(PersistentRooted<JS::Value>));
  if (!memory) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  auto* rooted = new (memory) PersistentRooted<JS::Value>(aCx->runtime(), RootKind::Value,
                                                           JS::ObjectValue(env));
  // A failed append leaves the vector unchanged, so nobody else would release the root; it is
  // taken apart here in the reverse order of its making.
  if (!envs->nonSyntactic.Append(rooted)) {
    rooted->~PersistentRooted<JS::Value>();
    js_free(memory);
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return env;
}

// ---- Function frames -----------------------------------------------------------------------

bool IsInitialNamedLambdaEnvironment(InterpreterFrame* aFrame, JSObject* aEnv) {
  BaseScript* script = aFrame->script();
  if (!ScriptNeedsNamedLambdaEnvironment(script)) return false;
  gc::Cell* lambda = NamedLambdaScopeOf(script);
  // With a call object still to come, the named-lambda environment is not the last one the
  // function start puts on the frame, so it does not count as the initial one.
  if (CalleeNeedsCallObject(script)) return false;
  return IsScopedLexicalEnvironment(aEnv) && LexicalEnvironmentScope(aEnv) == lambda;
}

bool PushFunctionEnvironments(JSContext* aCx, InterpreterFrame* aFrame) {
  BaseScript* script = aFrame->script();
  // The named-lambda environment goes on first so that the call object encloses it. The finished
  // chain runs from the call object to the function's own name and then to the environment the
  // frame began with.
  if (ScriptNeedsNamedLambdaEnvironment(script)) {
    gc::Cell* lambda = NamedLambdaScopeOf(script);
    NativeObject* env =
        NewNamedLambdaEnvironment(aCx, lambda, aFrame->callee(), aFrame->environmentChain());
    if (!env) return false;
    aFrame->setEnvironmentChain(env);
    // The frame is marked ready only when its last environment is in place: here if the function
    // has no call object, otherwise below. After a failed call object the flag is still unset.
    if (IsInitialNamedLambdaEnvironment(aFrame, env)) {
      aFrame->addFlags(InterpreterFrame::kEnvironmentReady);
    }
  }
  if (CalleeNeedsCallObject(script)) {
    NativeObject* call = NewCallObjectForFrame(aCx, aFrame);
    if (!call) return false;
    aFrame->setEnvironmentChain(call);
    aFrame->addFlags(InterpreterFrame::kEnvironmentReady);
  }
  return true;
}

// ---- Queries -------------------------------------------------------------------------------

JSObject* BindTargetForGlobalName(JSContext* aCx, NativeObject* aGlobal, JSAtom* aName) {
  PropertyKey key = PropertyKey::NonIntAtom(aName);
  NativeObject* lexical = GlobalLexicalEnvironment(aCx);
  PropertyResult prop;
  // Global let and const bindings shadow properties of the global, so they are searched first, and
  // one found here settles the answer even when that answer is null.
  if (lexical && NativeLookupOwnPropertyPure(aCx, lexical, key, &prop) && prop.found()) {
    // A read-only binding, such as a const, is no target.
    if (prop.kind != PropertyResult::Kind::NativeProperty || !prop.info.writable()) return nullptr;
    const JS::Value& value = lexical->getSlot(prop.info.slot());
    // A binding still before its initialisation is no target either. The uninitialized marker is
    // the one magic value accepted here; a different one stops the process.
    if (IsMagic(value)) {
      if (value.AsRawBits() != UninitializedLexicalValue().AsRawBits()) {
        halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(whyMagic() == why)", __LINE__);
      }
      return nullptr;
    }
    return lexical;
  }
  prop = PropertyResult();
  // Only a non-configurable property qualifies, because it cannot be deleted later and so stays a
  // fixed target. An ordinary configurable global property gives null.
  if (NativeLookupOwnPropertyPure(aCx, aGlobal, key, &prop) && prop.found() &&
      prop.kind == PropertyResult::Kind::NativeProperty && !prop.info.configurable()) {
    return aGlobal;
  }
  return nullptr;
}

// The list is made on first use, so an environment that registers nothing never pays for an array.
// Later calls return the same one.
NativeObject* GetOrCreateDisposableList(JSContext* aCx, NativeObject* aEnv) {
  const JS::Value& list = aEnv->getSlot(kLexicalDisposablesSlot);
  if (list.IsObject()) return list.ToObjectOrNull()->asNative();
  NativeObject* array = NewArrayObject(aCx, nullptr, 0);
  if (!array) return nullptr;
  aEnv->setSlot(kLexicalDisposablesSlot, JS::ObjectValue(array));
  return array;
}

void ClearDisposableList(NativeObject* aEnv) {
  // Undefined is not an object, so the next request for the list starts a new array instead of
  // reusing the old one.
  aEnv->setSlot(kLexicalDisposablesSlot, JS::UndefinedValue());
}

// ---- Property operations ----

bool WithEnvironmentHonoursUnscopables(const JSObject* aEnv) {
  const JS::Value& v = const_cast<JSObject*>(aEnv)->asNative()->getSlot(kWithScopeOrFlagSlot);
  // A scope in the slot means that unscopables are honoured without asking further; otherwise the
  // stored boolean decides.
  return v.IsPrivateGCThing() || (v.IsBoolean() && v.ToBoolean());
}

bool UnscopablesVerdict(JSContext* aCx, JSObject* aObject, PropertyKey aKey, bool* aScopable) {
  PropertyKey unscopablesKey =
      PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::unscopables));
  JS::Value unscopables;
  if (!GetPropertyOfObject(aCx, aObject, unscopablesKey, &unscopables)) return false;
  // An object without an unscopables object hides nothing.
  if (!unscopables.IsObject()) {
    *aScopable = true;
    return true;
  }
  JS::Value blocked;
  // The entry is judged by truthiness: with an unscopables object of { values: true }, the name
  // values is hidden, while a missing or false entry leaves a name visible. Both property reads
  // can fail, and then aScopable is not set.
  if (!GetPropertyOfObject(aCx, unscopables.ToObjectOrNull(), aKey, &blocked)) return false;
  *aScopable = !TruthyValue(blocked);
  return true;
}

bool GetPropertyWithObjectReceiver(JSContext* aCx, JSObject* aObject, JSObject* aReceiver,
                                   PropertyKey aKey, JS::Value* aValue) {
  return NativeGetProperty(aCx, aObject->asNative(), JS::ObjectValue(aReceiver), aKey, aValue);
}

bool WithEnvironmentLookupProperty(JSContext* aCx, JSObject* aEnv, PropertyKey aKey,
                                   JSObject** aHolder, PropertyResult* aResult) {
  *aHolder = nullptr;
  *aResult = PropertyResult();
  // Reported as not found without asking the object, so the search goes on in the enclosing
  // environment.
  if (IsInternalThisName(aCx, aKey)) return true;
  JSObject* target = WithObject(aEnv);
  if (!LookupPropertyById(aCx, target, aKey, aHolder, aResult)) return false;
  // Unscopables are consulted only for a name the object really has. The order matters, since
  // reading them can run a getter that a script can observe.
  if (!aResult->found() || !WithEnvironmentHonoursUnscopables(aEnv)) return true;
  bool scopable = true;
  if (!UnscopablesVerdict(aCx, target, aKey, &scopable)) return false;
  // A hidden name must look absent, so the holder and result that the lookup filled in are both
  // cleared.
  if (!scopable) {
    *aHolder = nullptr;
    *aResult = PropertyResult();
  }
  return true;
}

// Has follows the same rule as lookup, but answers with a flag and does not set the internal names
// apart.
bool WithEnvironmentHasProperty(JSContext* aCx, JSObject* aEnv, PropertyKey aKey, bool* aFound) {
  JSObject* target = WithObject(aEnv);
  if (!NativeHasProperty(aCx, target->asNative(), aKey, aFound)) return false;
  if (!*aFound || !WithEnvironmentHonoursUnscopables(aEnv)) return true;
  // The name is known to exist here, so the verdict itself becomes the answer.
  return UnscopablesVerdict(aCx, target, aKey, aFound);
}

// Get, set, define, describe and delete go straight to the object without consulting unscopables;
// that decision belongs to the lookup or has that comes before.
bool WithEnvironmentGetProperty(JSContext* aCx, JSObject* aEnv, const JS::Value& aReceiver,
                                PropertyKey aKey, JS::Value* aValue) {
  return NativeGetProperty(aCx, WithObject(aEnv)->asNative(), WithReceiver(aEnv, aReceiver), aKey,
                           aValue);
}

bool WithEnvironmentSetProperty(JSContext* aCx, JSObject* aEnv, PropertyKey aKey,
                                const JS::Value& aValue, const JS::Value& aReceiver,
                                ObjectOpResult* aResult) {
  return NativeSetProperty(aCx, WithObject(aEnv)->asNative(), aKey, aValue,
                           WithReceiver(aEnv, aReceiver), aResult);
}

bool WithEnvironmentDefineProperty(JSContext* aCx, JSObject* aEnv, PropertyKey aKey,
                                   const PropertyDescriptor& aDesc, ObjectOpResult* aResult) {
  return NativeDefineProperty(aCx, WithObject(aEnv)->asNative(), aKey, aDesc, aResult);
}

bool WithEnvironmentGetOwnPropertyDescriptor(JSContext* aCx, JSObject* aEnv, PropertyKey aKey,
                                             PropertyDescriptor* aDesc, bool* aFound) {
  return NativeGetOwnPropertyDescriptor(aCx, WithObject(aEnv)->asNative(), aKey, aDesc, aFound);
}

bool WithEnvironmentDeleteProperty(JSContext* aCx, JSObject* aEnv, PropertyKey aKey,
                                   ObjectOpResult* aResult) {
  return NativeDeleteProperty(aCx, WithObject(aEnv)->asNative(), aKey, aResult);
}

bool ReportLexicalErrorForId(JSContext* aCx, uint32_t aErrorNumber, PropertyKey aKey) {
  // Bindings are named by atoms, so another kind of key here means a caller's mistake and stops
  // the process.
  if (!aKey.isAtom()) {
    HLV_CRASH("RuntimeLexicalErrorObject should only be used with property names");
  }
  BindingNameText text(aCx, aKey.toAtom());
  return ReportErrorNumberASCII(aCx, aErrorNumber, text.get());
}

bool RuntimeLexicalErrorAccess(JSContext* aCx, JSObject* aEnv, PropertyKey aKey) {
  if (!aKey.isAtom()) {
    HLV_CRASH("RuntimeLexicalErrorObject should only be used with property names");
  }
  uint32_t number = uint32_t(aEnv->asNative()->getSlot(kRuntimeLexicalErrorNumberSlot).ToInt32());
  return ReportLexicalErrorForId(aCx, number, aKey);
}

gc::Cell* ScopeOfEnvironment(JSObject* aEnv) {
  const JSClass* clasp = aEnv->getClass();
  NativeObject* env = aEnv->asNative();
  if (clasp == &CallObjectClass) {
    JSObject* callee = env->getSlot(kCallCalleeSlot).ToObjectOrNull();
    // A call object stores no scope itself. The way leads through its callee to the script, and a
    // lazy script has no body scope to give.
    BaseScript* script = callee ? GetInterpreterFrameHooks().calleeScript(callee) : nullptr;
    return script && !script->isLazy() ? static_cast<JSScript*>(script)->bodyScope() : nullptr;
  }
  if (clasp == &LexicalEnvironmentClass) {
    // In an extensible lexical environment the slot holds a this object, so there is no scope to
    // return.
    if (!aEnv->nonProxyIsExtensible()) return LexicalEnvironmentScope(aEnv);
    return nullptr;
  }
  if (clasp == &VarEnvironmentClass || clasp == &WasmInstanceEnvironmentClass ||
      clasp == &WasmFunctionCallClass) {
    // The three classes are read alike, so the scope has to stay in slot 1 in each of them.
    const JS::Value& v = env->getSlot(1);
    return v.IsPrivateGCThing() ? static_cast<gc::Cell*>(v.ToPrivateGCThing()) : nullptr;
  }
  // Module, with, non-syntactic and error environments end up here, even a with environment that
  // does hold a scope.
  return nullptr;
}

const char* EnvironmentTypeName(const JSObject* aEnv) {
  const JSClass* clasp = aEnv->getClass();
  if (clasp == &CallObjectClass) return "CallObject";
  if (clasp == &VarEnvironmentClass) return "VarEnvironmentObject";
  if (clasp == &ModuleEnvironmentClass) return "ModuleEnvironmentObject";
  if (clasp == &WasmInstanceEnvironmentClass) return "WasmInstanceEnvironmentObject";
  if (clasp == &WasmFunctionCallClass) return "WasmFunctionCallObject";
  if (clasp == &LexicalEnvironmentClass) {
    if (IsScopedLexicalEnvironment(aEnv)) {
      gc::Cell* scope = LexicalEnvironmentScope(aEnv);
      // One class covers several names, so the scope's kind decides. Without a scope the kind
      // falls back to Lexical and the name is that of a block.
      ScopeKind kind = scope ? ScopeView(scope).kind() : ScopeKind::Lexical;
      if (kind == ScopeKind::ClassBody) return "ClassBodyLexicalEnvironmentObject";
      if (IsNamedLambdaKind(kind)) return "NamedLambdaObject";
      return "BlockLexicalEnvironmentObject";
    }
    // What is left is extensible, and the class of the enclosing object tells the global one from
    // the non-syntactic ones.
    return IsGlobalLexicalEnvironment(aEnv) ? "GlobalLexicalEnvironmentObject"
                                            : "NonSyntacticLexicalEnvironmentObject";
  }
  if (clasp == &NonSyntacticVariablesClass) return "NonSyntacticVariablesObject";
  if (clasp == &WithEnvironmentClass) return "WithEnvironmentObject";
  if (clasp == &RuntimeLexicalErrorClass) return "RuntimeLexicalErrorObject";
  return "EnvironmentObject";
}

}  // namespace js
