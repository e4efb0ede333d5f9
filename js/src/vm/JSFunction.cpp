/*
 * Builds JavaScript function objects and gives them their lazy properties, names, source text and
 * call paths. A function is a native object whose reserved slots hold a packed flags word, a
 * native pointer or environment, a script and an atom, and the flags decide how the other slots
 * are read. Compiled functions start as canonical objects without an environment, get their script
 * linked in afterwards, and are cloned into closures by LambdaFromCanonical. Calls and constructs
 * lay callee, this, arguments and new.target out in one array, which RunCall hands to a native or
 * to the interpreter. InstallFunctionObjects plugs all this into the hook tables of the engine and
 * has to run before those hooks are used.
 */
#include "js/src/vm/JSFunction.h"

#include <string.h>

#include <optional>

#include "js/src/frontend/ScriptInstantiation.h"
#include "js/src/frontend/Stencil.h"
#include "js/src/frontend/StencilInstantiation.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/AsyncGeneratorObject.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/BoundFunctionObject.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GeneratorObject.h"
#include "js/src/vm/GlobalDeclarations.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/ScriptSourceObject.h"
#include "js/src/vm/SelfHosting.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/TenuredObjectsScope.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

JSAtom* Name(JSContext* aCx, uint32_t aIndex) { return aCx->runtime()->commonNames[aIndex]; }
PropertyKey NameKey(JSContext* aCx, uint32_t aIndex) {
  return PropertyKey::NonIntAtom(Name(aCx, aIndex));
}

bool CallFunctionHook(JSContext* aCx, JSObject* aCallee, const JS::Value& aThis,
                      const JS::Value* aArgs, uint32_t aArgc, JS::Value* aResult);

void TraceFunction(Tracer*, JSObject*) {
  // The script and the atom are values in the reserved slots, which the object's own tracing
  // covers; the native entry point reads as a number.
}

// The lazy own properties, in the order an ordinary function lists them.
bool FunctionEnumerate(JSContext* aCx, NativeObject* aFunction) {
  Rooted<JS::Value> function(aCx->runtime(), RootKind::Value, JS::ObjectValue(aFunction));
  // The order is visible to scripts that list own keys. A deleted "length" or "name" does not come
  // back here, because FunctionResolve sees its resolved flag and defines nothing.
  for (uint32_t name : {cn::length, cn::name, cn::prototype}) {
    // A property the function has already (a class's prototype, a static "name" method) is
    // not resolved again: resolving defines it, which a non-configurable one refuses.
    NativeObject* native = function.get().ToObjectOrNull()->asNative();
    uint32_t index;
    if (native->shape()->lookupPure(NameKey(aCx, name), &index)) continue;
    bool resolved = false;
    // The resolved result is ignored on purpose: a function that has no such property, such as
    // "prototype" on one that is neither a constructor nor a generator, is no error. A false
    // return means that defining the property failed.
    if (!FunctionResolve(aCx, native, NameKey(aCx, name), &resolved)) {
      return false;
    }
  }
  return true;
}

constexpr JSClassOps kFunctionOps = {.resolve = FunctionResolve,
                                     .mayResolve = FunctionMayResolve,
                                     .call = CallFunctionHook,
                                     .trace = TraceFunction,
                                     .weakmapKeyDelegate = nullptr,
                                     .finalize = nullptr,
                                     .enumerate = FunctionEnumerate};

// The word holds the argument count in its upper 16 bits and the flags in its lower 16. With 2
// arguments and flags 0x0010 it is 0x00020010. A count of 0x8000 or more makes the stored Int32
// negative, so the word is turned back to unsigned before it is shifted or masked.
uint32_t FlagsWord(const JSObject* aFunction) {
  return uint32_t(
      const_cast<JSObject*>(aFunction)->asNative()->getSlot(kFunctionFlagsSlot).ToInt32());
}

void SetFlagsWord(JSObject* aFunction, uint32_t aWord) {
  aFunction->asNative()->setSlot(kFunctionFlagsSlot, JS::Int32Value(int32_t(aWord)));
}

JS::Value NativeBits(Native aNative) {
  // A code pointer's bits read as a number, so that the collector never takes it for a cell.
  return JS::Value::FromRawBits(uint64_t(uintptr_t(aNative)));
}

}  // namespace

// Both classes carry the same name and hooks and differ just in reserved slots: 4 for the base
// layout, 7 when the extended slots follow. Code that tests for a function has to accept both, as
// IsFunctionObject does.
const JSClass FunctionClass = {"Function", ClassReservedSlots(4), &kFunctionOps};
const JSClass ExtendedFunctionClass = {"Function", ClassReservedSlots(7), &kFunctionOps};

bool IsFunctionObject(const JSObject* aObject) {
  const JSClass* clasp = aObject->getClass();
  return clasp == &FunctionClass || clasp == &ExtendedFunctionClass;
}
bool IsFunctionObject(const JS::Value& aValue) {
  return aValue.IsObject() && IsFunctionObject(aValue.ToObjectOrNull());
}

uint16_t FunctionFlags(const JSObject* aFunction) { return uint16_t(FlagsWord(aFunction)); }
uint16_t FunctionNargs(const JSObject* aFunction) { return uint16_t(FlagsWord(aFunction) >> 16); }

void SetFunctionFlags(JSObject* aFunction, uint16_t aFlags) {
  // Keeps the upper half, so that changing flags leaves the argument count as it was.
  SetFlagsWord(aFunction, (FlagsWord(aFunction) & 0xFFFF0000u) | aFlags);
}

Native FunctionNative(const JSObject* aFunction) {
  // For an interpreted function the same slot holds the environment, whose bits must not be taken
  // for a code pointer.
  if (FunctionIsInterpreted(aFunction)) return nullptr;
  const JS::Value& slot =
      const_cast<JSObject*>(aFunction)->asNative()->getSlot(kFunctionNativeOrEnvSlot);
  // Undoes NativeBits: the slot is read as raw bits, since it holds no ordinary tagged value.
  return reinterpret_cast<Native>(uintptr_t(slot.AsRawBits()));
}

BaseScript* FunctionScript(const JSObject* aFunction) {
  // Null has two meanings for callers: the function is native, or it is interpreted and its script
  // has not been linked yet.
  if (!FunctionIsInterpreted(aFunction)) return nullptr;
  const JS::Value& slot =
      const_cast<JSObject*>(aFunction)->asNative()->getSlot(kFunctionScriptSlot);
  // A function starts with null in this slot, so the tag is tested before the pointer is taken
  // out.
  return slot.IsPrivateGCThing() ? static_cast<BaseScript*>(slot.ToPrivateGCThing()) : nullptr;
}

void SetFunctionScript(JSObject* aFunction, BaseScript* aScript) {
  // The script is stored as a private collector pointer, which keeps it traced with the slots
  // while it stays distinct from any object or string value.
  aFunction->asNative()->setSlot(kFunctionScriptSlot,
                                 aScript ? JS::PrivateGCThingValue(aScript) : JS::NullValue());
}

JSObject* FunctionEnvironment(const JSObject* aFunction) {
  // The counterpart of the test in FunctionNative: for a native the slot holds code bits, which
  // must not be read as an object. Null is also the answer for a canonical function that no
  // closure has been made from.
  if (!FunctionIsInterpreted(aFunction)) return nullptr;
  return const_cast<JSObject*>(aFunction)
      ->asNative()
      ->getSlot(kFunctionNativeOrEnvSlot)
      .ToObjectOrNull();
}

JSAtom* FunctionAtom(const JSObject* aFunction) {
  const JS::Value& slot = const_cast<JSObject*>(aFunction)->asNative()->getSlot(kFunctionAtomSlot);
  // The cast from string to atom holds because CreateFunctionObject and SetFunctionAtom, which
  // fill this slot, take nothing but atoms. Undefined stands for no name.
  return slot.IsString() ? static_cast<JSAtom*>(slot.ToString()) : nullptr;
}

void SetFunctionAtom(JSObject* aFunction, JSAtom* aAtom) {
  aFunction->asNative()->setSlot(kFunctionAtomSlot,
                                 aAtom ? JS::StringValue(aAtom) : JS::UndefinedValue());
}

bool FunctionIsConstructor(const JSObject* aFunction) {
  return FunctionFlags(aFunction) & fnflags::kConstructor;
}

const JS::Value& FunctionExtendedSlot(const JSObject* aFunction, uint32_t aIndex) {
  // A base function has no storage past its fourth slot, so the flag is checked in release builds
  // too before an extended index is turned into a slot number.
  HLV_RELEASE_ASSERT(FunctionFlags(aFunction) & fnflags::kExtended, "isExtended()");
  HLV_RELEASE_ASSERT(aIndex < kFunctionExtendedSlotCount);
  return const_cast<JSObject*>(aFunction)->asNative()->getSlot(kFunctionExtendedSlot + aIndex);
}

void SetFunctionExtendedSlot(JSObject* aFunction, uint32_t aIndex, const JS::Value& aValue) {
  HLV_RELEASE_ASSERT(FunctionFlags(aFunction) & fnflags::kExtended, "isExtended()");
  HLV_RELEASE_ASSERT(aIndex < kFunctionExtendedSlotCount);
  aFunction->asNative()->setSlot(kFunctionExtendedSlot + aIndex, aValue);
}

// ---- Creation --------------------------------------------------------------------------------

NativeObject* CreateFunctionObject(JSContext* aCx, Native aNative, uint16_t aNargs, uint16_t aFlags,
                                   JSObject* aEnvironment, JSAtom* aAtom, JSObject* aProto,
                                   gc::AllocKind aKind) {
  // Either sign makes the function extended, the flag or the larger cell kind, and the flag is
  // then set to match. Class, cell size and flag therefore agree in the result, which the extended
  // slot accessors depend on.
  bool extended = (aFlags & fnflags::kExtended) || aKind != NativeObject::AllocKindForSlots(4);
  // Two sizes are allowed: 4 slots for a base function and 8 for an extended one, whose 7 reserved
  // slots do not fit the smaller cell.
  if (aKind != NativeObject::AllocKindForSlots(4) && aKind != NativeObject::AllocKindForSlots(8)) {
    HLV_CRASH("Bad object alloc kind");
  }
  if (extended) aFlags |= fnflags::kExtended;
  const JSClass* clasp = extended ? &ExtendedFunctionClass : &FunctionClass;
  JSObject* proto = aProto;
  // A null prototype asks for the standard Function.prototype. Looking it up can fail, in which
  // case nothing has been created yet.
  if (!proto) {
    proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyFunction);
    if (!proto) return nullptr;
  }
  NativeObject* function =
      NativeObject::Create(aCx, clasp, proto, NativeObject::AllocKindForSlots(extended ? 8 : 4));
  if (!function) return nullptr;
  // Flags are written first and decide below what goes into the shared second slot. For 3
  // arguments and flags 0x0020 the stored number is 0x00030020.
  function->initSlot(kFunctionFlagsSlot,
                     JS::Int32Value(int32_t((uint32_t(aNargs) << 16) | aFlags)));
  // The mask picks one of two uses of the slot, so aNative is ignored for an interpreted function
  // and aEnvironment for a native one.
  if (aFlags & fnflags::kInterpretedMask) {
    function->initSlot(kFunctionNativeOrEnvSlot,
                       aEnvironment ? JS::ObjectValue(aEnvironment) : JS::NullValue());
  } else {
    function->initSlot(kFunctionNativeOrEnvSlot, NativeBits(aNative));
  }
  // The script comes later, from CreateScriptAndLink for compiled functions or from
  // CloneFunctionReuseScript for closures. Until then FunctionScript answers null.
  function->initSlot(kFunctionScriptSlot, JS::NullValue());
  function->initSlot(kFunctionAtomSlot, aAtom ? JS::StringValue(aAtom) : JS::UndefinedValue());
  if (extended) {
    // The extended slots get a real value at once, because tracing covers reserved slots and a
    // collection may come before the owner fills them.
    for (uint32_t i = 0; i < kFunctionExtendedSlotCount; ++i) {
      function->initSlot(kFunctionExtendedSlot + i, JS::UndefinedValue());
    }
  }
  return function;
}

NativeObject* NewNativeFunction(JSContext* aCx, Native aNative, uint16_t aNargs, JSAtom* aAtom,
                                uint16_t aFlags) {
  // The cell kind follows the extended flag, and the interpreted bits are masked off so that
  // CreateFunctionObject stores aNative and not an environment.
  gc::AllocKind kind = NativeObject::AllocKindForSlots((aFlags & fnflags::kExtended) ? 8 : 4);
  return CreateFunctionObject(aCx, aNative, aNargs, aFlags & ~fnflags::kInterpretedMask, nullptr,
                              aAtom, nullptr, kind);
}

// Makes a second function over the same script or native, with its own environment and prototype.
// Extended slots are not copied and start as undefined, so a method's home object has to be set on
// the clone.
NativeObject* CloneFunctionReuseScript(JSContext* aCx, JSObject* aFunction, JSObject* aEnvironment,
                                       JSObject* aProto) {
  // The clone has no own properties yet. If it took over the resolved flags, FunctionResolve would
  // treat its "length" and "name" as already defined and then deleted, and they would be missing.
  uint16_t flags = FunctionFlags(aFunction) & ~(fnflags::kResolvedName | fnflags::kResolvedLength);
  bool extended = flags & fnflags::kExtended;
  Rooted<JS::Value> source(aCx->runtime(), RootKind::Value, JS::ObjectValue(aFunction));
  NativeObject* clone = CreateFunctionObject(
      aCx, FunctionNative(aFunction), FunctionNargs(aFunction), flags, aEnvironment,
      FunctionAtom(aFunction), aProto, NativeObject::AllocKindForSlots(extended ? 8 : 4));
  if (!clone) return nullptr;
  // Creating the clone can run a collection that moves the source, so the source is read back from
  // its root before its script slot is copied.
  aFunction = source.get().ToObjectOrNull();
  clone->initSlot(kFunctionScriptSlot, aFunction->asNative()->getSlot(kFunctionScriptSlot));
  return clone;
}

NativeObject* LambdaFromCanonical(JSContext* aCx, JSObject* aCanonical, JSObject* aEnvironment,
                                  JSObject* aProto) {
  // An explicit prototype wins. Otherwise the script's generator and async bits choose one; with
  // neither bit, or without a script, aProto stays null and CreateFunctionObject falls back to
  // Function.prototype.
  if (!aProto) {
    // Generator functions inherit from %GeneratorFunction.prototype%, async functions from
    // %AsyncFunction.prototype%, async generator functions from
    // %AsyncGeneratorFunction.prototype%.
    BaseScript* script = FunctionScript(aCanonical);
    uint32_t kind = script ? script->immutableFlags() & (kScriptFlagGenerator | kScriptFlagAsync) : 0;
    if (kind == kScriptFlagGenerator) {
      aProto = GetOrCreateGeneratorFunctionPrototype(aCx);
      if (!aProto) return nullptr;
    } else if (kind == kScriptFlagAsync) {
      aProto = GetOrCreateAsyncFunctionPrototype(aCx);
      if (!aProto) return nullptr;
    } else if (kind == (kScriptFlagGenerator | kScriptFlagAsync)) {
      aProto = GetOrCreateAsyncGeneratorFunctionPrototype(aCx);
      if (!aProto) return nullptr;
    }
  }
  return CloneFunctionReuseScript(aCx, aCanonical, aEnvironment, aProto);
}

NativeObject* DefineFunctionProperty(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                     Native aNative, uint16_t aNargs, uint32_t aAttrs) {
  // Making the name and the function allocates, so the holder is kept in a root and read back when
  // the property is defined.
  Rooted<JS::Value> holder(aCx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  JSAtom* atom = PropertyKeyToFunctionName(aCx, aKey, FunctionPrefixKind::None);
  if (!atom) return nullptr;
  // Bit 0x400 lies above the property attributes and asks for a constructor. With aAttrs 0x401 the
  // function becomes a constructor and the property is defined with attributes 0x01, since the
  // call below passes on the low byte alone.
  uint16_t flags = (aAttrs & 0x400) ? fnflags::kConstructor : 0;
  NativeObject* function = NewNativeFunction(aCx, aNative, aNargs, atom, flags);
  if (!function) return nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(function));
  if (!DefineDataPropertyById(aCx, holder.get().ToObjectOrNull(), aKey, JS::ObjectValue(function),
                              aAttrs & 0xFF)) {
    return nullptr;
  }
  return function;
}

// ---- Lazy own properties ------------------------------------------------------------------------

namespace {

bool IsGenerator(const JSObject* aFunction) {
  BaseScript* script = FunctionScript(aFunction);
  return script && (script->immutableFlags() & kScriptFlagGenerator);
}

// Decides whether a "prototype" property appears on first lookup. Constructors and generators have
// one; generators have it although they cannot be called with new.
bool NeedsPrototypeProperty(const JSObject* aFunction) {
  uint16_t flags = FunctionFlags(aFunction);
  // Natives of the kinds below kAsmJS get none here even when they are constructors; whoever makes
  // such a constructor defines its "prototype" directly. Kinds from kAsmJS up go on to the
  // constructor test.
  if (!(flags & fnflags::kInterpretedMask) && (flags & fnflags::kKindMask) < fnflags::kAsmJS) {
    return false;
  }
  if ((flags & fnflags::kSelfHosted) && (flags & fnflags::kBaseScript)) return false;
  if (flags & fnflags::kConstructor) return true;
  return IsGenerator(aFunction);
}

// Creates the object behind "prototype" on demand, which spares the many functions that are never
// used as constructors an extra object. The function is rooted because each creation step can
// collect.
bool ResolvePrototype(JSContext* aCx, NativeObject* aFunction) {
  Rooted<JS::Value> function(aCx->runtime(), RootKind::Value, JS::ObjectValue(aFunction));
  BaseScript* script = FunctionScript(aFunction);
  uint32_t kind = script ? script->immutableFlags() & (kScriptFlagGenerator | kScriptFlagAsync) : 0;
  // Generators and async generators give their instances a chain through the matching generator
  // prototype; other functions get a plain object over Object.prototype.
  JSObject* objectProto =
      kind == kScriptFlagGenerator ? GetOrCreateGeneratorPrototype(aCx)
      : kind == (kScriptFlagGenerator | kScriptFlagAsync)
          ? GetOrCreateAsyncGeneratorPrototype(aCx)
          : GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyObject);
  if (!objectProto) return false;
  NativeObject* proto = NewPlainObjectWithProto(aCx, objectProto);
  if (!proto) return false;
  Rooted<JS::Value> protoRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(proto));
  // An ordinary function's prototype points back through "constructor", so that (new
  // F).constructor is F. Generator prototypes have no such property in the language. Attributes of
  // 0 leave it neither read-only nor permanent.
  if (!IsGenerator(aFunction) &&
      !DefineDataPropertyById(aCx, proto, NameKey(aCx, cn::constructor), function.get(), 0)) {
    return false;
  }
  // Permanent but not read-only: scripts may assign another prototype object, but cannot delete
  // the property. That is why "prototype" needs no resolved flag, unlike "length" and "name".
  return DefineDataPropertyById(aCx, function.get().ToObjectOrNull(), NameKey(aCx, cn::prototype),
                                JS::ObjectValue(proto), AttrPermanent | AttrResolving);
}

// For scripted functions the length comes from the script and not from the argument count, as the
// two can differ: function f(a, b = 1) {} has two formals but, by the language's rules, a length
// of 1. A native's length is its argument count.
uint16_t FunctionLengthOf(const JSObject* aFunction) {
  BaseScript* script = FunctionScript(aFunction);
  if (script) {
    // Before compilation there is no bytecode to ask, so a lazy script carries the length itself.
    return script->isLazy() ? script->lazyFunctionLength()
                            : static_cast<JSScript*>(script)->bytecode()->functionLength();
  }
  return FunctionNargs(aFunction);
}

}  // namespace

uint16_t FunctionDeclaredLength(const JSObject* aFunction) { return FunctionLengthOf(aFunction); }

// Answers from the key alone, without a context or the function's state, so true means "perhaps":
// it says so for "prototype" even on functions that FunctionResolve gives none.
bool FunctionMayResolve(PropertyKey aKey, JSObject*) {
  if (!aKey.isAtom()) return false;
  JSAtom* atom = aKey.toAtom();
  const JSString* s = atom;
  size_t length = s->Length();
  // The lengths of "name", "length" and "prototype". The test rejects other keys before the
  // conversion to UTF-8, which builds a string.
  if (length != 4 && length != 6 && length != 9) return false;
  std::string text = StringToUtf8(s);
  return text == "prototype" || text == "length" || text == "name";
}

// Defines "prototype", "length" or "name" when a lookup first misses it. Returning true with
// *aResolved false means that the function has no such property; returning false means that an
// error stopped the definition.
bool FunctionResolve(JSContext* aCx, NativeObject* aFunction, PropertyKey aKey, bool* aResolved) {
  *aResolved = false;
  if (!aKey.isAtom()) return true;
  JSAtom* atom = aKey.toAtom();
  uint16_t flags = FunctionFlags(aFunction);
  if (atom == Name(aCx, cn::prototype)) {
    if (!NeedsPrototypeProperty(aFunction)) return true;
    if (!ResolvePrototype(aCx, aFunction)) return false;
    *aResolved = true;
    return true;
  }
  if (atom == Name(aCx, cn::length)) {
    // A set flag with the property missing means that a script deleted it. Defining it again would
    // undo the delete, which is allowed because the property is read-only but not permanent.
    if (flags & fnflags::kResolvedLength) return true;
    Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(aFunction));
    if (!DefineDataPropertyById(aCx, aFunction, aKey, JS::Int32Value(FunctionLengthOf(aFunction)),
                                AttrReadOnly | AttrResolving)) {
      return false;
    }
    JSObject* function = root.get().ToObjectOrNull();
    // The flag is set after the definition succeeds, so a failed attempt can be repeated. The
    // flags are read afresh from the rooted function, as the definition may have moved it.
    SetFunctionFlags(function, FunctionFlags(function) | fnflags::kResolvedLength);
    *aResolved = true;
    return true;
  }
  if (atom == Name(aCx, cn::name)) {
    if (flags & fnflags::kResolvedName) return true;
    Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(aFunction));
    // Gives the empty atom for a function without a name of its own, so anonymous functions still
    // get a "name" property. Null here is a failure, not a missing name.
    JSAtom* name = GetFunctionNameOrEmpty(aCx, aFunction);
    if (!name) return false;
    JSObject* function = root.get().ToObjectOrNull();
    if (!DefineDataPropertyById(aCx, function, aKey, JS::StringValue(name),
                                AttrReadOnly | AttrResolving)) {
      return false;
    }
    function = root.get().ToObjectOrNull();
    // The flags word has to be read again and not taken from the local copy: computing the name
    // may have cleared kLazyAccessorName, and writing the old value back would set it again.
    SetFunctionFlags(function, FunctionFlags(function) | fnflags::kResolvedName);
    *aResolved = true;
    return true;
  }
  return true;
}

// ---- Names -----------------------------------------------------------------------------------

namespace {

// Names that were inferred from context or guessed do not count: they are kept in the same slot,
// and just the flags tell them from a name written in the source.
bool HasExplicitName(const JSObject* aFunction) {
  uint16_t flags = FunctionFlags(aFunction);
  return !(flags & (fnflags::kHasInferredName | fnflags::kHasGuessedAtom)) &&
         FunctionAtom(aFunction);
}

// Computes a lazy accessor name into slot 3; false after reporting.
bool ResolveLazyAccessorName(JSContext* aCx, JSObject* aFunction) {
  uint16_t flags = FunctionFlags(aFunction);
  // While the flag is set, the atom slot holds the bare property name. A getter stored as "size"
  // becomes "get size" here on first use.
  if (!(flags & fnflags::kLazyAccessorName)) return true;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(aFunction));
  FunctionPrefixKind prefix = (flags & fnflags::kKindMask) == fnflags::kGetter
                                  ? FunctionPrefixKind::Get
                                  : FunctionPrefixKind::Set;
  JSAtom* name = ComputeAccessorName(aCx, FunctionAtom(aFunction), prefix);
  if (!name) return false;
  JSObject* function = root.get().ToObjectOrNull();
  SetFunctionAtom(function, name);
  // Cleared together with the new atom. If the flag stayed, the next request would add the prefix
  // again and give "get get size".
  SetFunctionFlags(function, FunctionFlags(function) & ~fnflags::kLazyAccessorName);
  return true;
}

// Covers Get and Set alone; None would come out as "set ". The callers in this code test for None
// before they ask for a prefix.
const char* PrefixText(FunctionPrefixKind aPrefix) {
  return aPrefix == FunctionPrefixKind::Get ? "get " : "set ";
}

}  // namespace

// A true return with *aName null means that the function has no explicit name; false means that
// computing an accessor name failed.
bool GetFunctionExplicitName(JSContext* aCx, JSObject* aFunction, JSAtom** aName) {
  if (!ResolveLazyAccessorName(aCx, aFunction)) return false;
  *aName = HasExplicitName(aFunction) ? FunctionAtom(aFunction) : nullptr;
  return true;
}

// Unlike GetFunctionExplicitName, this also hands out inferred and guessed names, which suits text
// meant for people. *aName may still be null.
bool GetFunctionDisplayName(JSContext* aCx, JSObject* aFunction, JSAtom** aName) {
  if (!ResolveLazyAccessorName(aCx, aFunction)) return false;
  *aName = FunctionAtom(aFunction);
  return true;
}

JSAtom* GetFunctionNameOrEmpty(JSContext* aCx, JSObject* aFunction) {
  if (!ResolveLazyAccessorName(aCx, aFunction)) return nullptr;
  JSAtom* atom = FunctionAtom(aFunction);
  // A guessed name must not show up as the script-visible "name", so it reads as empty. An
  // inferred one is kept, as in const f = () => {}, whose name is "f".
  if (!atom || (FunctionFlags(aFunction) & fnflags::kHasGuessedAtom)) return Name(aCx, cn::empty);
  return atom;
}

JSAtom* ComputeAccessorName(JSContext* aCx, JSAtom* aName, FunctionPrefixKind aPrefix) {
  StringBuilder builder(aCx);
  if (!builder.AppendASCII(PrefixText(aPrefix))) return nullptr;
  // Without a name the result is the prefix alone, with its trailing space.
  if (aName && !builder.AppendLinearString(aName)) return nullptr;
  return builder.FinishAsAtom();
}

// A symbol with description "foo" gives "[foo]", and "get [foo]" for a getter. A private name such
// as "#x" keeps its own spelling, without brackets.
JSAtom* SymbolToFunctionName(JSContext* aCx, JS::Symbol* aSymbol, FunctionPrefixKind aPrefix) {
  JSAtom* description = SymbolDescription(aSymbol);
  if (!description) {
    if (aPrefix == FunctionPrefixKind::None) return Name(aCx, cn::empty);
    // Both prefixes, "get " and "set ", are 4 characters long, which is the length passed here.
    return Atomize(aCx, PrefixText(aPrefix), 4);
  }
  StringBuilder builder(aCx);
  if (aPrefix != FunctionPrefixKind::None && !builder.AppendASCII(PrefixText(aPrefix))) {
    return nullptr;
  }
  bool privateName = aSymbol->Code() == JS::Symbol::kPrivateNameCode;
  if (!privateName && !builder.Append(char16_t('['))) return nullptr;
  if (!builder.AppendLinearString(description)) return nullptr;
  if (!privateName && !builder.Append(char16_t(']'))) return nullptr;
  return builder.FinishAsAtom();
}

JSAtom* PropertyKeyToFunctionName(JSContext* aCx, PropertyKey aKey, FunctionPrefixKind aPrefix) {
  // Symbols go first because they have their own bracket rule. An integer key holds no atom and is
  // turned into one: key 7 gives "7", or "get 7" with the prefix.
  if (aKey.isSymbol()) return SymbolToFunctionName(aCx, aKey.toSymbol(), aPrefix);
  JSAtom* atom;
  if (aKey.isInt()) {
    if (!IndexToAtom(aCx, aKey.toInt(), &atom)) return nullptr;
  } else {
    atom = aKey.toAtom();
  }
  if (aPrefix == FunctionPrefixKind::None) return atom;
  return ComputeAccessorName(aCx, atom, aPrefix);
}

bool SetFunctionName(JSContext* aCx, JSObject* aFunction, const JS::Value& aName,
                     FunctionPrefixKind aPrefix) {
  // ValueToAtom and the name builders can allocate, so the function is read back from this root
  // before it is written to.
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(aFunction));
  JSAtom* name;
  if (aName.IsSymbol()) {
    name = SymbolToFunctionName(aCx, aName.ToSymbol(), aPrefix);
  } else {
    JSAtom* atom = ValueToAtom(aCx, aName);
    if (!atom) return false;
    name = aPrefix == FunctionPrefixKind::None ? atom : ComputeAccessorName(aCx, atom, aPrefix);
  }
  if (!name) return false;
  JSObject* function = root.get().ToObjectOrNull();
  SetFunctionAtom(function, name);
  // The name counts as inferred from now on: it shows as the "name" property, but HasExplicitName
  // says no. The guessed bit has to go, or GetFunctionNameOrEmpty would still answer with the
  // empty atom.
  SetFunctionFlags(
      function, (FunctionFlags(function) | fnflags::kHasInferredName) & ~fnflags::kHasGuessedAtom);
  return true;
}

// Writes a terminated name into the caller's buffer and returns that buffer. aSize must be at
// least 1, because the room for the terminator is taken off by an unsigned subtraction.
const char* GetFunctionNameBytes(JSContext* aCx, JSObject* aFunction, char* aBuffer, size_t aSize) {
  JSAtom* name = nullptr;
  if (!GetFunctionExplicitName(aCx, aFunction, &name)) {
    // The caller gets a usable text whatever happens, so a failure to compute the name is dropped
    // and leaves no exception pending.
    aCx->ClearExceptionIfThrowing();
    name = nullptr;
  }
  std::string text = name ? StringToUtf8(name) : std::string("anonymous");
  // Cuts by bytes: with aSize 4, "foobar" becomes "foo" and the terminator. The cut can fall
  // inside a multi-byte character.
  size_t n = text.size() < aSize - 1 ? text.size() : aSize - 1;
  memcpy(aBuffer, text.data(), n);
  aBuffer[n] = '\0';
  return aBuffer;
}

// ---- Source text -------------------------------------------------------------------------------

namespace {

// Says whether "function name() { [native code] }" may show the name. Normal functions may; among
// other kinds it depends on whether the function is a plain native, where accessors are allowed
// too.
bool KindAllowsNameInNativeText(uint16_t aFlags) {
  uint16_t kind = aFlags & fnflags::kKindMask;
  if (kind == fnflags::kNormal) return true;
  if (!(aFlags & fnflags::kInterpretedMask) && kind < fnflags::kAsmJS) {
    return kind == fnflags::kClassConstructor || kind == fnflags::kGetter ||
           kind == fnflags::kSetter;
  }
  return kind == fnflags::kClassConstructor || kind == fnflags::kWasm;
}

// The size test comes first, and the 4 characters include the space, so a name like "getter" does
// not match.
bool StartsWithAccessorPrefix(const JSAtom* aName) {
  std::string text = StringToUtf8(aName);
  return text.size() >= 4 && (text.compare(0, 4, "get ") == 0 || text.compare(0, 4, "set ") == 0);
}

// Null covers a function without a script, a script without a source object and a source whose
// text was not kept; the caller then falls back to the native code form.
ScriptSource* SourceWithText(JSObject* aFunction) {
  BaseScript* script = FunctionScript(aFunction);
  if (!script || !script->sourceObject()) return nullptr;
  ScriptSource* source = ScriptSourceObject::sourceOf(script->sourceObject());
  return source && source->hasSourceText() ? source : nullptr;
}

}  // namespace

// Produces the text in one of three ways: the original source, the short native form for toString,
// or a fuller native form for toSource. Self-hosted functions count as having no source, so their
// bodies are not shown.
JSString* FunctionToSourceText(JSContext* aCx, JSObject* aFunction, bool aToSource) {
  uint16_t flags = FunctionFlags(aFunction);
  bool hasSource = (flags & fnflags::kInterpretedMask) && !(flags & fnflags::kSelfHosted);
  // In the toSource form a function expression is wrapped, as in (function () {}), so that the
  // text evaluates as an expression and not as a declaration. Arrow functions are expressions
  // already.
  bool addParentheses = hasSource && aToSource && (flags & fnflags::kLambda) &&
                        (flags & fnflags::kKindMask) != fnflags::kArrow;
  ScriptSource* source = hasSource ? SourceWithText(aFunction) : nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(aFunction));
  if (source && !addParentheses) {
    BaseScript* script = FunctionScript(aFunction);
    // The cache holds the bare source text per script, so closures made from one function share
    // the string. The wrapped form goes around the cache and is built below.
    if (JSString* cached = LookupFunctionTextCache(aCx, script)) return cached;
    const SourceExtent& extent = script->extent();
    JSString* text = source->textSubstring(aCx, nullptr, extent.toStringStart, extent.toStringEnd);
    if (!text) return nullptr;
    // Cutting the substring can run a collection, so the script is fetched again through the
    // rooted function before it serves as the cache key.
    AddToFunctionTextCache(aCx, FunctionScript(root.get().ToObjectOrNull()), text);
    return text;
  }
  StringBuilder builder(aCx);
  if (addParentheses && !builder.Append(char16_t('('))) return nullptr;
  if (source) {
    BaseScript* script = FunctionScript(aFunction);
    const SourceExtent& extent = script->extent();
    JSString* text = source->textSubstring(aCx, nullptr, extent.toStringStart, extent.toStringEnd);
    if (!text || !builder.AppendLinearString(text)) return nullptr;
  } else if (!aToSource) {
    if (!builder.AppendASCII("function")) return nullptr;
    JSObject* function = root.get().ToObjectOrNull();
    if (HasExplicitName(function) && KindAllowsNameInNativeText(flags)) {
      JSAtom* name = FunctionAtom(function);
      if (!builder.Append(char16_t(' '))) return nullptr;
      // A getter named "get size" prints as "function size() {...}". An accessor whose name is
      // still lazy has the bare "size" in its slot, so both states give the same text.
      if (StartsWithAccessorPrefix(name)) {
        std::string text = StringToUtf8(name).substr(4);
        JSAtom* bare = Atomize(aCx, text.data(), text.size());
        if (!bare || !builder.AppendLinearString(bare)) return nullptr;
      } else if (!builder.AppendLinearString(name)) {
        return nullptr;
      }
    }
    if (!builder.AppendASCII("() {\n    [native code]\n}")) return nullptr;
  } else {
    BaseScript* script = FunctionScript(root.get().ToObjectOrNull());
    if (script && (script->immutableFlags() & kScriptFlagAsync) && !builder.AppendASCII("async ")) {
      return nullptr;
    }
    if ((flags & fnflags::kKindMask) != fnflags::kArrow && !builder.AppendASCII("function")) {
      return nullptr;
    }
    if (IsGenerator(aFunction) && !builder.Append(char16_t('*'))) return nullptr;
    JSAtom* name = nullptr;
    if (!GetFunctionExplicitName(aCx, root.get().ToObjectOrNull(), &name)) return nullptr;
    if (name && (!builder.Append(char16_t(' ')) || !builder.AppendLinearString(name))) {
      return nullptr;
    }
    if (!builder.AppendASCII("() {\n    [native code]\n}")) return nullptr;
  }
  if (addParentheses && !builder.Append(char16_t(')'))) return nullptr;
  return builder.FinishString();
}

// Picks the text by the kind of object. Functions and bound functions have their own forms,
// non-native objects answer through their ops, and any other native object is reported as an
// incompatible receiver with a null result.
JSString* ObjectFunctionText(JSContext* aCx, JSObject* aObject, bool aToSource) {
  if (IsFunctionObject(aObject)) return FunctionToSourceText(aCx, aObject, aToSource);
  if (IsBoundFunctionObject(aObject)) {
    return BoundFunctionObject::FunToStringHook(aCx, aObject, aToSource);
  }
  if (!aObject->isNative()) return NonNativeOps().functionToString(aCx, aObject, aToSource);
  (void)ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "Function", "toString", "object");
  return nullptr;
}

// ---- Calls -------------------------------------------------------------------------------------

bool IsConstructorObject(JSObject* aObject) {
  // The non-native case has to come before the function tests, which read reserved slots that a
  // non-native object does not have in this form.
  if (!aObject->isNative()) return NonNativeOps().isConstructor(aObject);
  if (IsFunctionObject(aObject)) return FunctionIsConstructor(aObject);
  if (IsBoundFunctionObject(aObject)) return BoundFunctionObject::IsConstructor(aObject);
  return false;
}

namespace {

// Runs a call or construct whose values (callee, this, arguments, new.target when constructing)
// are in aValues; the result is in aValues[0].
bool RunCall(JSContext* aCx, JS::Value* aValues, uint32_t aArgc, bool aConstructing) {
  JSObject* callee = aValues[0].ToObjectOrNull();
  // A native runs in the realm it was made in: what it creates, errors included, is that
  // realm's; so is the error of a class constructor called without new. A scripted callee's
  // frame enters its realm itself.
  Realm* realm = JS::GetObjectRealmOrNull(callee);
  // Stays empty when the callee belongs to the current realm. When filled, it lives to the end of
  // RunCall, so the old realm comes back after the native has returned or the error has been made.
  std::optional<AutoRealm> entered;
  auto enterCalleeRealm = [&] {
    if (realm && CurrentRealm(aCx) && realm != CurrentRealm(aCx)) entered.emplace(aCx, realm);
  };
  if (FunctionIsNative(callee)) {
    // A native has no other sign of new: it finds this marker in the place of this and creates its
    // own object. With arguments a and b the array is callee, marker, a, b, new.target.
    if (aConstructing) aValues[1] = IsConstructingValue();
    enterCalleeRealm();
    return FunctionNative(callee)(aCx, aArgc, aValues);
  }
  // The language forbids calling a class without new. The check stands before any script is looked
  // up, so the class body is not compiled for a call that cannot succeed.
  if (!aConstructing && FunctionKind(callee) == fnflags::kClassConstructor) {
    enterCalleeRealm();
    return ReportErrorNumberASCII(aCx, JSMSG_CANT_CALL_CLASS_CONSTRUCTOR);
  }
  // Such a function is interpreted but still has no script of its own, so it must be filled in
  // before the script test below, which would otherwise refuse it.
  if ((FunctionFlags(callee) & fnflags::kSelfHostedLazy) &&
      !DelazifySelfHostedFunction(aCx, callee)) {
    return false;
  }
  // The interpreter compiles a lazy script before it runs it.
  if (!FunctionScript(callee)) {
    HLV_NOTE_MISSING_NEIGHBOUR("interpreted callees without a script");
    aCx->ReportOutOfMemory();
    return false;
  }
  CallArgs args{aValues, aArgc, aConstructing};
  // An object already in the this place is used as it is. Otherwise a new one is made, with the
  // prototype taken from new.target and not from the callee, so that a subclass gets its own
  // prototype. With 2 arguments new.target is at index 4.
  if (aConstructing && !aValues[1].IsObject()) {
    JSObject* proto = nullptr;
    if (!GetPrototypeFromConstructor(aCx, aValues[2 + aArgc].ToObjectOrNull(), kProtoKeyObject,
                                     &proto)) {
      return false;
    }
    NativeObject* thisObject =
        proto ? NewPlainObjectWithProto(aCx, proto) : NewPlainObjectInRealm(aCx);
    if (!thisObject) return false;
    aValues[1] = JS::ObjectValue(thisObject);
  }
  RunRequest request;
  request.kind = RunRequest::Kind::Invoke;
  request.args = &args;
  if (!Interpret(aCx, request)) return false;
  // A constructor that returns a primitive, or nothing, yields the object that was made for it; a
  // returned object replaces that one.
  if (aConstructing && !aValues[0].IsObject()) aValues[0] = aValues[1];
  return true;
}

// Keeps a call's values rooted while it runs.
class CallValues {
 public:
  explicit CallValues(JSContext* aCx) : mRoot(aCx, &mValues) {}
  EngineVector<JS::Value, 8>& values() { return mValues; }

 private:
  class Root final : public TraceableRoot {
   public:
    Root(JSContext* aCx, EngineVector<JS::Value, 8>* aValues) : mValues(aValues) {
      // Links this root in at the head of the runtime's list of traceable stack roots, with the
      // former head kept in the link.
      StackRoot** head = &RuntimeRoots(aCx->runtime()).stack[size_t(RootKind::Traceable)];
      mLink = {head, *head, static_cast<TraceableRoot*>(this)};
      *head = &mLink;
    }
    // Restores the former head, which is right as long as roots are released in the reverse order
    // of their creation. Scoped stack objects keep to that.
    ~Root() override { *mLink.head = mLink.previous; }
    void trace(Tracer* aTrc, const char*) override {
      // Traces the elements in place, so a moved cell is updated in the vector itself, where
      // RunCall and the callee read it.
      for (JS::Value& v : *mValues) (void)TraceValueEdgeChecked(aTrc, &v, "call-value");
    }

   private:
    EngineVector<JS::Value, 8>* mValues;
    StackRoot mLink;
  };
  // Declared before mRoot so that the vector exists when the root is linked in and outlives it
  // when both are destroyed.
  EngineVector<JS::Value, 8> mValues;
  Root mRoot;
};

bool CallFunctionHook(JSContext* aCx, JSObject* aCallee, const JS::Value& aThis,
                      const JS::Value* aArgs, uint32_t aArgc, JS::Value* aResult) {
  CallValues call(aCx);
  EngineVector<JS::Value, 8>& values = call.values();
  // Copies the call into a rooted array in the layout RunCall expects. The sum is done in size_t
  // so that a large count does not wrap at 32 bits. Reserving first means that one allocation
  // serves all the appends.
  if (!values.Reserve(size_t(aArgc) + 3) || !values.Append(JS::ObjectValue(aCallee)) ||
      !values.Append(aThis) || !values.Append(aArgs, aArgc)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  // The result arrives in the callee's place, so it has to be copied out before the array goes
  // away.
  if (!RunCall(aCx, values.begin(), aArgc, false)) return false;
  *aResult = values[0];
  return true;
}

// Works directly on the caller's values, which must already hold new.target right after the last
// argument. For ordinary functions the callee and this entries are overwritten by the run.
bool ConstructHook(JSContext* aCx, const CallArgs& aArgs, JS::Value* aResult) {
  JSObject* callee = aArgs.callee();
  // A non-native object that is no constructor falls through to the error below instead of being
  // sent to its ops.
  if (!callee->isNative() && NonNativeOps().isConstructor(callee)) {
    return NonNativeOps().construct(aCx, callee, aArgs.base + 2, aArgs.argc,
                                    aArgs.base[2 + aArgs.argc], aResult);
  }
  if (IsBoundFunctionObject(callee) && BoundFunctionObject::IsConstructor(callee)) {
    return BoundFunctionObject::Construct(aCx, callee, aArgs.base + 2, aArgs.argc,
                                          aArgs.base[2 + aArgs.argc], aResult);
  }
  if (!IsFunctionObject(callee) || !FunctionIsConstructor(callee)) {
    ReportValueError(aCx, JSMSG_NOT_CONSTRUCTOR, aArgs.base[0]);
    return false;
  }
  if (!RunCall(aCx, aArgs.base, aArgs.argc, true)) return false;
  *aResult = aArgs.base[0];
  return true;
}

}  // namespace

bool CallFunctionValue(JSContext* aCx, const JS::Value& aCallee, const JS::Value& aThis,
                       const JS::Value* aArgs, uint32_t aArgc, JS::Value* aResult) {
  // Checked first because CallObject takes an object pointer, while a script can try to call any
  // value, a number for instance.
  if (!IsCallable(aCallee)) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, aCallee);
    return false;
  }
  return CallObject(aCx, aCallee.ToObjectOrNull(), aThis, aArgs, aArgc, aResult);
}

bool ConstructFunctionValue(JSContext* aCx, const JS::Value& aCallee, const JS::Value* aArgs,
                            uint32_t aArgc, const JS::Value& aNewTarget, JS::Value* aResult) {
  // The test covers all kinds of constructor, so the branches below have just to find the right
  // one and need no error of their own.
  if (!aCallee.IsObject() || !IsConstructorObject(aCallee.ToObjectOrNull())) {
    ReportValueError(aCx, JSMSG_NOT_CONSTRUCTOR, aCallee);
    return false;
  }
  if (!aCallee.ToObjectOrNull()->isNative()) {
    return NonNativeOps().construct(aCx, aCallee.ToObjectOrNull(), aArgs, aArgc, aNewTarget,
                                    aResult);
  }
  // A bound function holds no script or native in this layout and passes the construct on to its
  // target, so it must not reach RunCall.
  if (IsBoundFunctionObject(aCallee.ToObjectOrNull())) {
    return BoundFunctionObject::Construct(aCx, aCallee.ToObjectOrNull(), aArgs, aArgc, aNewTarget,
                                          aResult);
  }
  CallValues call(aCx);
  EngineVector<JS::Value, 8>& values = call.values();
  if (!values.Reserve(size_t(aArgc) + 3) || !values.Append(aCallee) ||
      !values.Append(JS::UndefinedValue()) || !values.Append(aArgs, aArgc) ||
      !values.Append(aNewTarget)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  if (!RunCall(aCx, values.begin(), aArgc, true)) return false;
  *aResult = values[0];
  return true;
}

// ---- Seams
// ---------------------------------------------------------------------------------------

namespace {

// Tells the interpreter whether a callee has a script it can run in a frame. A class constructor
// called without new answers no here; RunCall is the place that raises its error.
bool IsInterpretedCallee(JSObject* aCallee, bool aConstructing) {
  if (!IsFunctionObject(aCallee) || !FunctionIsInterpreted(aCallee)) return false;
  if (!FunctionScript(aCallee)) return false;
  if (aConstructing) return FunctionIsConstructor(aCallee);
  return FunctionKind(aCallee) != fnflags::kClassConstructor;
}

// Switches to the callee's realm and returns the previous one. Null means that nothing was
// switched, so there is nothing for LeaveCalleeRealm to undo.
void* EnterCalleeRealm(JSContext* aCx, JSObject* aCallee) {
  Realm* realm = aCallee ? JS::GetObjectRealmOrNull(aCallee) : nullptr;
  Realm* current = CurrentRealm(aCx);
  if (!realm || !current || realm == current) return nullptr;
  ++realm->enterCount;
  aCx->SetRealm(realm);
  return current;
}

// Must be paired with an EnterCalleeRealm that returned non-null. The count is lowered before the
// switch, while the callee's realm is still the current one; the other order would lower the count
// of the caller's realm.
void LeaveCalleeRealm(JSContext* aCx, void* aPrevious) {
  --CurrentRealm(aCx)->enterCount;
  aCx->SetRealm(aPrevious);
}

BaseScript* CalleeScript(JSObject* aCallee) { return FunctionScript(aCallee); }
bool DelazifyCallee(JSContext* aCx, JSObject* aCallee) {
  AutoTenureObjects tenure;  // the script's things hold what instantiation makes
  return frontend::DelazifyLazyScript(aCx, FunctionScript(aCallee));
}
uint32_t CalleeFormalCount(JSObject* aCallee) { return FunctionNargs(aCallee); }
JSObject* CalleeEnvironment(JSObject* aCallee) { return FunctionEnvironment(aCallee); }
bool CalleeIsGeneratorOrAsync(JSObject* aCallee) {
  BaseScript* script = FunctionScript(aCallee);
  return script && (script->immutableFlags() & (kScriptFlagGenerator | kScriptFlagAsync));
}

JSObject* CreateNativeFunctionHook(JSContext* aCx, Native aNative, unsigned aArgCount,
                                   uint16_t aFlags, JSAtom* aName, const NativeJitInfo*) {
  // Takes over just the constructor bit, the accessor kind and the lazy name mark. The lazy mark
  // makes sense for accessors alone, as ResolveLazyAccessorName reads the prefix from the kind.
  uint16_t flags = 0;
  if (aFlags & fnflags::kConstructor) flags |= fnflags::kConstructor;
  uint16_t kind = aFlags & fnflags::kKindMask;
  if (kind == fnflags::kGetter || kind == fnflags::kSetter) {
    flags |= kind;
    if (aFlags & fnflags::kLazyAccessorName) flags |= fnflags::kLazyAccessorName;
  }
  return NewNativeFunction(aCx, aNative, uint16_t(aArgCount), aName, flags);
}

// Makes the canonical function for one stencil entry. Environment and prototype are left null:
// closures get theirs from LambdaFromCanonical, and the script is linked by CreateScriptAndLink.
JSObject* CreateCompiledFunction(JSContext* aCx, const frontend::CompilationStencil& aStencil,
                                 uint32_t aIndex, JSString* aName) {
  const frontend::StencilScript& script = aStencil.items.scripts[aIndex];
  const frontend::StencilScriptExtra& extra = aStencil.items.scriptExtras[aIndex];
  uint16_t kind = script.functionFlags & fnflags::kKindMask;
  uint16_t flags =
      (script.functionFlags & (fnflags::kKindMask | fnflags::kConstructor | fnflags::kLambda |
                               fnflags::kHasInferredName | fnflags::kHasGuessedAtom)) |
      fnflags::kBaseScript;
  // Methods, accessors and class constructors keep their home object in an extended slot.
  bool extended = kind != fnflags::kNormal && kind != fnflags::kArrow;
  if (extended) flags |= fnflags::kExtended;
  // A lazy function's "length" is kept by its script until its bytecode exists.
  return CreateFunctionObject(aCx, nullptr, extra.nargs, flags, nullptr,
                              static_cast<JSAtom*>(aName), nullptr,
                              NativeObject::AllocKindForSlots(extended ? 8 : 4));
}

// The previous script maker (the script core's), which the function's link wraps.
gc::Cell* (*sCreateScript)(JSContext*, const frontend::CompilationStencil&, uint32_t,
                           frontend::CompilationGCOutput&, const frontend::StencilAtomCache&);

gc::Cell* CreateScriptAndLink(JSContext* aCx, const frontend::CompilationStencil& aStencil,
                              uint32_t aIndex, frontend::CompilationGCOutput& aOutput,
                              const frontend::StencilAtomCache& aAtoms) {
  // The wrapped maker does the real work, so sCreateScript must have been set by
  // InstallFunctionObjects. A null result is passed back unlinked.
  gc::Cell* script = sCreateScript(aCx, aStencil, aIndex, aOutput, aAtoms);
  // Entry 0 is the top-level script, which belongs to no function. Other entries are linked when
  // their function object exists, which requires functions to be made before their scripts.
  if (script && aIndex > 0 && aOutput.functions[aIndex]) {
    SetFunctionScript(aOutput.functions[aIndex], static_cast<BaseScript*>(script));
  }
  return script;
}

JSObject* CreateLambdaHook(JSContext* aCx, JSObject* aCanonical, JSObject* aEnvironment,
                           JSObject* aProto) {
  return LambdaFromCanonical(aCx, aCanonical, aEnvironment, aProto);
}

bool SetFunctionNameHook(JSContext* aCx, JSObject* aFunction, const JS::Value& aName,
                         uint8_t aPrefix) {
  return SetFunctionName(aCx, aFunction, aName, FunctionPrefixKind(aPrefix));
}

// A method's home object lives in its first extended slot.
bool InitHomeObjectHook(JSContext*, JSObject* aFunction, JSObject* aHome) {
  // Needs an extended function, or the release assertion in SetFunctionExtendedSlot stops the
  // process. CreateCompiledFunction sees to that for kinds other than normal and arrow.
  SetFunctionExtendedSlot(aFunction, 0, JS::ObjectValue(aHome));
  return true;
}

JSObject* HomeObjectHook(JSObject* aCallee) {
  // Asks for the extended flag first, because a base function would fail the assertion in
  // FunctionExtendedSlot.
  if (!IsFunctionObject(aCallee) || !(FunctionFlags(aCallee) & fnflags::kExtended)) return nullptr;
  return FunctionExtendedSlot(aCallee, 0).ToObjectOrNull();
}

// The built-in objects by index: six constructors, then two prototypes.
JSObject* BuiltinObjectHook(JSContext* aCx, uint8_t aIndex) {
  // The position in this table is the index the caller passes, so the order must stay and the
  // split at 6 must match it. Index 6 gives Function.prototype and index 7 Iterator.prototype.
  static const uint32_t kKeys[] = {kProtoKeyArray,   43, 64, 11, 44, 46, kProtoKeyFunction,
                                   kProtoKeyIterator};
  if (aIndex >= sizeof kKeys / sizeof kKeys[0]) HLV_CRASH("Unexpected built-in object");
  NativeObject* global = CurrentGlobal(aCx);
  HLV_RELEASE_ASSERT(global);
  return aIndex < 6 ? GetOrCreateConstructor(aCx, global, kKeys[aIndex])
                    : GetOrCreatePrototype(aCx, global, kKeys[aIndex]);
}

bool GetIntrinsicHook(JSContext* aCx, JSAtom* aName, JS::Value* aValue) {
  return GetIntrinsicValue(aCx, CurrentGlobal(aCx), aName, aValue);
}

bool SetIntrinsicHook(JSContext* aCx, JSAtom* aName, const JS::Value& aValue) {
  return AddIntrinsicValue(aCx, CurrentGlobal(aCx), aName, aValue);
}

}  // namespace

// Fills in the hooks that belong to functions. Each existing table is copied, changed and
// installed again, so entries set by others survive. The script maker must be installed earlier,
// because it is picked up here to be wrapped.
void InstallFunctionObjects() {
  FunctionCreationHooks creation = GetFunctionCreationHooks();
  creation.createNativeFunction = CreateNativeFunctionHook;
  FunctionCreationSeam().Install(creation);

  InterpreterHooks interpreter = GetInterpreterHooks();
  interpreter.isInterpretedCallee = IsInterpretedCallee;
  interpreter.constructGeneric = ConstructHook;
  interpreter.createLambda = CreateLambdaHook;
  interpreter.setFunctionName = SetFunctionNameHook;
  interpreter.initHomeObject = InitHomeObjectHook;
  interpreter.homeObject = HomeObjectHook;
  interpreter.builtinObject = BuiltinObjectHook;
  interpreter.getIntrinsic = GetIntrinsicHook;
  interpreter.setIntrinsic = SetIntrinsicHook;
  InterpreterSeam().Install(interpreter);

  InterpreterFrameHooks frames = GetInterpreterFrameHooks();
  frames.calleeScript = CalleeScript;
  frames.delazifyCallee = DelazifyCallee;
  frames.calleeFormalCount = CalleeFormalCount;
  frames.calleeEnvironment = CalleeEnvironment;
  frames.calleeIsGeneratorOrAsync = CalleeIsGeneratorOrAsync;
  frames.enterCalleeRealm = EnterCalleeRealm;
  frames.leaveRealm = LeaveCalleeRealm;
  InterpreterFrameSeam().Install(frames);

  frontend::StencilInstantiationHooks instantiation = frontend::GetStencilInstantiationHooks();
  // Guards against a second run. Without it sCreateScript would be set to CreateScriptAndLink
  // itself, and making a script would call itself without end.
  if (instantiation.createScript != CreateScriptAndLink) {
    sCreateScript = instantiation.createScript;
    instantiation.createScript = CreateScriptAndLink;
  }
  instantiation.createFunction = CreateCompiledFunction;
  frontend::StencilInstantiationSeam().Install(instantiation);

  GlobalObjectHooks globals = GetGlobalObjectHooks();
  globals.isConstructor = IsConstructorObject;
  GlobalObjectSeam().Install(globals);

  // Hoisted function declarations of global and eval code become closures over the chain.
  DeclarationFunctionSeam().Install(
      {.cloneAsClosure =
           [](JSContext* aCx, JSObject* aFunction, JSObject* aEnvironment) -> JSObject* {
             // The null prototype lets LambdaFromCanonical choose by script kind, so a hoisted
             // generator declaration gets the generator function prototype.
             return LambdaFromCanonical(aCx, aFunction, aEnvironment, nullptr);
           },
       .explicitName = [](JSObject* aFunction) -> JSAtom* {
         // Reads the atom directly, without a context, so it does not compute a lazy accessor
         // name. Hoisted declarations are not accessors and do not need that.
         return HasExplicitName(aFunction) ? FunctionAtom(aFunction) : nullptr;
       },
       .isArrow = [](JSObject* aFunction) { return FunctionKind(aFunction) == fnflags::kArrow; }});
}

}  // namespace js
