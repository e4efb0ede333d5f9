// Scope cells with binding data and environment shapes, made from a compiled stencil.
#include <atomic>

#include "js/src/frontend/ScopeContext.h"
#include "js/src/frontend/ScriptInstantiation.h"
#include "js/src/frontend/StencilInstantiation.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ScopeBindings.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringConcat.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

using frontend::CompilationStencil;
using frontend::StencilAtomCache;

// The creation installed before ours; it keeps the scopes that carry a leading object.
gc::Cell* (*sPreviousCreateScope)(JSContext*, const CompilationStencil&, uint32_t, gc::Cell*,
                                  const StencilAtomCache&) = nullptr;

// Binding data blocks live as long as the process: the collector does not finalize scope cells,
// so a block is linked into a process-wide list (its word before the data) instead of leaking.
std::atomic<uintptr_t*> sBindingDataBlocks{nullptr};

uintptr_t* NewBindingData(JSContext* aCx, size_t aWords) {
  auto* block = static_cast<uintptr_t*>(js_calloc((aWords + 1) * sizeof(uintptr_t)));
  if (!block) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  uintptr_t* head = sBindingDataBlocks.load(std::memory_order_relaxed);
  do {
    block[0] = reinterpret_cast<uintptr_t>(head);
  } while (!sBindingDataBlocks.compare_exchange_weak(head, block, std::memory_order_release,
                                                     std::memory_order_relaxed));
  return block + 1;
}

bool IsLexicalKind(ScopeKind aKind) {
  switch (aKind) {
    case ScopeKind::Lexical:
    case ScopeKind::SimpleCatch:
    case ScopeKind::Catch:
    case ScopeKind::NamedLambda:
    case ScopeKind::StrictNamedLambda:
    case ScopeKind::FunctionLexical:
    case ScopeKind::ClassBody:
      return true;
    default:
      return false;
  }
}

JSAtom* StencilAtom(JSContext* aCx, const CompilationStencil& aStencil, uint32_t aRef,
                    const StencilAtomCache& aAtoms) {
  JSString* string =
      frontend::IsTableAtom(aRef) ? aAtoms.Get(aRef - frontend::kTableAtomBase) : nullptr;
  // Longer names may have been made as plain strings; bindings are keyed by atoms.
  if (string) return string->IsAtom() ? reinterpret_cast<JSAtom*>(string) : AtomizeString(aCx, string);
  return const_cast<frontend::ParserAtomTable&>(aStencil.atoms)
      .AtomToJSAtom(aCx, aRef, const_cast<StencilAtomCache&>(aAtoms));
}

// The environment shape: a template environment of the scope's class with a property for each
// closed-over binding at the slot the bytecode addresses it by.
Shape* NewEnvironmentShape(JSContext* aCx, ScopeKind aKind, const uintptr_t* aNames,
                           uint32_t aCount, uint32_t aSlotSpan) {
  bool lexical = IsLexicalKind(aKind);
  const JSClass* clasp = lexical                        ? &LexicalEnvironmentClass
                         : aKind == ScopeKind::Function ? &CallObjectClass
                                                        : &VarEnvironmentClass;
  uint32_t fixed = aSlotSpan < 16 ? aSlotSpan : 16;
  NativeObject* env = NativeObject::Create(aCx, clasp, nullptr, NativeObject::AllocKindForSlots(fixed));
  if (!env) return nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(env));
  uint32_t expected = FirstEnvironmentBindingSlot(aKind);
  for (uint32_t i = 0; i < aCount; ++i) {
    uintptr_t word = aNames[i];
    if (!(word & kNameClosedOver) || !NameWordAtom(word)) continue;
    uint8_t flags = kEnumerable;
    if (!(lexical && (word & kNameConstOrFunction))) flags |= kWritable;
    uint32_t slot = 0;
    PropertyKey key = PropertyKey::NonIntAtom(NameWordAtom(word));
    if (!env->addSharedProperty(aCx, key, flags, &slot)) {
      return nullptr;
    }
    HLV_RELEASE_ASSERT(slot == expected);
    ++expected;
  }
  uint32_t objectFlags = lexical ? kObjectFlagNotExtensible : kObjectFlagHoldsVarDeclarations;
  if (!env->addObjectFlags(aCx, objectFlags)) return nullptr;
  return env->shape();
}

}  // namespace

gc::Cell* NewScopeWithBindings(JSContext* aCx, ScopeKind aKind, gc::Cell* aEnclosing,
                               uintptr_t* aData, bool aEnvironment, uint32_t aSlotSpan) {
  Shape* shape = nullptr;
  if (aEnvironment) {
    uint32_t span = aSlotSpan;
    if (span < FirstEnvironmentBindingSlot(aKind)) span = FirstEnvironmentBindingSlot(aKind);
    size_t first = IsLexicalKind(aKind) ? 2 : aKind == ScopeKind::Function ? 3 : 1;
    const uintptr_t* names = aData ? aData + first : nullptr;
    uint32_t count = aData ? uint32_t(aData[0]) : 0;
    shape = NewEnvironmentShape(aCx, aKind, names, count, span);
    if (!shape) return nullptr;
  }
  Rooted<JS::Value> shapeRoot(aCx->runtime(), RootKind::Value,
                              shape ? JS::PrivateGCThingValue(shape) : JS::UndefinedValue());
  gc::Cell* cell = gc::AllocateTenuredCell(aCx, gc::AllocKind::Scope);
  if (!cell) return nullptr;
  auto* words = reinterpret_cast<uintptr_t*>(cell);
  words[0] = reinterpret_cast<uintptr_t>(aData);
  words[1] = uintptr_t(aKind);
  words[2] = reinterpret_cast<uintptr_t>(shape);
  words[3] = reinterpret_cast<uintptr_t>(aEnclosing);
  return cell;
}

uintptr_t* NewScopeBindingData(JSContext* aCx, size_t aWords) { return NewBindingData(aCx, aWords); }

namespace {

gc::Cell* CreateScopeWithBindings(JSContext* aCx, const CompilationStencil& aStencil,
                                  uint32_t aIndex, gc::Cell* aEnclosing,
                                  const StencilAtomCache& aAtoms) {
  const frontend::GrowableCompilationStencil& items = aStencil.items;
  const frontend::StencilScope& record = items.scopes[aIndex];
  uint32_t begin = items.scopeBindingStarts[aIndex];
  uint32_t end = aIndex + 1 < items.scopeBindingStarts.Length()
                     ? items.scopeBindingStarts[aIndex + 1]
                     : uint32_t(items.scopeBindings.Length());
  uint32_t count = end > begin ? end - begin : 0;
  bool global = record.kind == ScopeKind::Global || record.kind == ScopeKind::NonSyntactic;
  bool eval = record.kind == ScopeKind::Eval || record.kind == ScopeKind::StrictEval;
  bool function = record.kind == ScopeKind::Function;
  // A function scope without an environment keeps its bindings in argument and frame slots
  // the bytecode addresses directly: the creation before ours makes it without binding data,
  // unless its parameters hold expressions. Those parameters live in frame slots, in order,
  // and start uninitialised, so a dead-zone error needs their names.
  bool handled =
      global || eval || IsLexicalKind(record.kind) || record.kind == ScopeKind::FunctionBodyVar ||
      (function &&
       (record.flags & (frontend::kScopeHasEnvironment | frontend::kScopeHasParameterExpressions)));
  if (record.kind == ScopeKind::With) {
    // A with scope has no bindings; its environment is made from the statement's object.
    return NewScopeWithBindings(aCx, ScopeKind::With, aEnclosing, nullptr, false, 0);
  }
  if (function && !handled) {
    // Only the canonical function is recorded (the names stay with the bytecode's slots): code
    // compiled later inside the function's scopes reads its kind and flags from there.
    uintptr_t* data = NewBindingData(aCx, 3);
    if (!data) return nullptr;
    return NewScopeWithBindings(aCx, ScopeKind::Function, aEnclosing, data, false, 0);
  }
  if (!handled || (count == 0 && !(record.flags & frontend::kScopeHasEnvironment))) {
    return sPreviousCreateScope(aCx, aStencil, aIndex, aEnclosing, aAtoms);
  }
  // A function scope's data has the parameter word (parameter expressions, the end of the
  // positional formals) and the canonical function before its names. The stencil does not say
  // which names are formals, so the positional end stays zero: the bytecode addresses arguments
  // by their slot and moves closed-over ones into the call object itself.
  uint32_t firstName = function ? 3 : (global || IsLexicalKind(record.kind)) ? 2 : 1;
  uintptr_t* data = NewBindingData(aCx, firstName + count);
  if (!data) return nullptr;
  uintptr_t* names = data + firstName;
  uint32_t frameBindings = 0;
  // Global names go in three ranges (var, let, const); the others keep their order, which is
  // the order of their environment slots.
  uint32_t lexicalStart = global ? record.environmentSlotCount : count;
  uint32_t written = 0;
  for (int pass = 0; pass < (global ? 3 : 1); ++pass) {
    if (global && pass == 1) data[1] = written;
    if (global && pass == 2) data[1] |= uint64_t(written) << 32;
    for (uint32_t b = begin; b < end; ++b) {
      frontend::BindingNameEntry entry = items.scopeBindings[b];
      bool flagged = entry & frontend::kBindingConstOrFunction;
      if (global) {
        int range = b - begin < lexicalStart ? 0 : flagged ? 2 : 1;
        if (range != pass) continue;
      }
      JSAtom* atom = StencilAtom(aCx, aStencil, entry & frontend::kBindingAtomMask, aAtoms);
      if (!atom) return nullptr;
      uintptr_t word = reinterpret_cast<uintptr_t>(atom);
      if (entry & frontend::kBindingClosedOver) word |= kNameClosedOver;
      if (flagged) word |= kNameConstOrFunction;
      if (!(entry & frontend::kBindingClosedOver)) ++frameBindings;
      names[written++] = word;
    }
  }
  if (IsLexicalKind(record.kind)) data[1] = record.frameSlotStart;
  if (function && (record.flags & frontend::kScopeHasParameterExpressions)) data[1] = 1;
  uint32_t nextFrameSlot =
      (IsLexicalKind(record.kind) || record.kind == ScopeKind::FunctionBodyVar)
          ? record.frameSlotStart + frameBindings
          : 0;
  data[0] = uint64_t(count) | (uint64_t(nextFrameSlot) << 32);
  bool environment = (record.flags & frontend::kScopeHasEnvironment) && !global;
  return NewScopeWithBindings(aCx, record.kind, aEnclosing, data, environment,
                              record.environmentSlotCount);
}

bool InitFunctionEnvironments(JSContext* aCx, InterpreterFrame* aFrame) {
  return PushFunctionEnvironments(aCx, aFrame);
}

uint16_t ScopeContextFunctionFlags(JSObject* aFunction) { return FunctionFlags(aFunction); }

uint32_t ScopeContextFunctionImmutableFlags(JSObject* aFunction) {
  BaseScript* script = FunctionScript(aFunction);
  return script ? script->immutableFlags() : 0;
}

gc::Cell* CallEnvironmentBodyScope(JSObject* aEnv, uint32_t* aHops) {
  for (JSObject* env = aEnv; env;) {
    if (env->getClass() == &CallObjectClass) {
      JSObject* callee = env->asNative()->getSlot(kCallCalleeSlot).ToObjectOrNull();
      BaseScript* script = callee ? FunctionScript(callee) : nullptr;
      if (script && !script->isLazy()) return static_cast<JSScript*>(script)->bodyScope();
    }
    ++*aHops;
    // A global, or any object that is not an environment, ends the walk.
    if (!IsEnvironmentObject(env)) return nullptr;
    env = env->asNative()->getSlot(kEnvEnclosingSlot).ToObjectOrNull();
  }
  return nullptr;
}

}  // namespace

void InstallEnvironments() {
  frontend::StencilInstantiationHooks hooks = frontend::GetStencilInstantiationHooks();
  if (hooks.createScope != CreateScopeWithBindings) {
    sPreviousCreateScope = hooks.createScope;
    hooks.createScope = CreateScopeWithBindings;
    frontend::StencilInstantiationSeam().Install(hooks);
  }
  InterpreterFrameHooks frames = GetInterpreterFrameHooks();
  // A frame pushes environments at entry for a call object or a named-lambda environment.
  frames.needsFunctionEnvironment = [](BaseScript* aScript) {
    return ScriptNeedsCallObject(aScript) || ScriptNeedsNamedLambdaEnvironment(aScript);
  };
  frames.initFunctionEnvironment = InitFunctionEnvironments;
  InterpreterFrameSeam().Install(frames);
  frontend::ScopeContextSeam().Install({
      .functionFlags = ScopeContextFunctionFlags,
      .functionImmutableFlags = ScopeContextFunctionImmutableFlags,
      .callEnvironmentBodyScope = CallEnvironmentBodyScope,
  });
}

}  // namespace js
