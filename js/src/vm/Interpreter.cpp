/*
 * Executes bytecode: Interpret pushes a frame on the thread's InterpreterStack and dispatches
 * instructions until that entry frame is popped. Inline calls and generator resumptions push
 * further frames inside the same loop, while spread calls and callees that are not interpreted
 * leave it through a nested Interpret, CallGeneric or a hook. The operation helpers take pointers
 * to stack slots, so converted operands stay where ActivationRoot lets the collector find them. A
 * failing instruction jumps to the error label, which walks the try notes and either resumes at a
 * handler or goes on to return_path, where the frame is popped and its outcome handed to the
 * caller. Work owned by other parts of the engine goes through InterpreterHooks, whose defaults
 * answer "no" or report an error.
 */
#include "js/src/vm/Interpreter.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "js/src/frontend/BytecodeUtil.h"
#include "js/src/gc/Roots.h"
#include "js/src/jit/JitActivation.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/Equality.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalDeclarations.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/ScopeBindings.h"
#include "js/src/vm/ScriptSourceObject.h"
#include "js/src/vm/ShapeProperties.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/ValueDecompile.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// The helpers of the instruction handlers' fast paths stay inline in the (very large) loop.
#define INTERP_INLINE inline __attribute__((always_inline))

// ---- The seam's defaults -------------------------------------------------------------------

JitEntryResult NoJit(JSContext*, RunRequest*) { return JitEntryResult::NotCompiled; }
// Stay keeps every loop in the interpreter, so with this default the loop-head entry below is not
// reached.
TierUpResult NoBaseline(JSContext*, InterpreterFrame*, const uint8_t*) {
  return TierUpResult::Stay;
}
// Reached when a tier-up hook answers EnterBaseline while no entry hook was installed. The
// out-of-memory report gives the error path of Interpret a status to propagate instead of a bare
// failure.
BaselineLoopEntryResult NoBaselineEntry(JSContext* aCx, InterpreterFrame*, const uint8_t*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the baseline tier (loop-head entry)");
  aCx->ReportOutOfMemory();
  return BaselineLoopEntryResult::Error;
}
bool NoDebuggerContinue(JSContext*, InterpreterFrame*) { return true; }
// Handing aOk back unchanged keeps the frame's outcome; a real hook may turn a failure into a
// normal return or the reverse, because Interpret takes the answer as the new outcome.
bool NoDebuggerLeave(JSContext*, InterpreterFrame*, const uint8_t*, bool aOk) { return aOk; }
bool NoDebuggerAt(JSContext*, InterpreterFrame*, const uint8_t*) { return true; }
bool NoDebuggeeRealm(JSContext*) { return false; }
// With this answer no call gets an inline frame: Interpret sends each callee to CallGeneric.
bool NoInterpretedCallees(JSObject*, bool) { return false; }
// A function called as eval is then treated like any other callee, so NoDirectEval is not reached.
bool NoRealmEval(JSContext*, JSObject*) { return false; }
bool NoDirectEval(JSContext* aCx, InterpreterFrame*, const uint8_t*, const JS::Value&, JS::Value*) {
  HLV_NOTE_MISSING_NEIGHBOUR("direct eval (the compile entry points)");
  aCx->ReportOutOfMemory();
  return false;
}
// base[0] is the callee in the argument layout, so the message names the value that was used with
// new.
bool NoConstructors(JSContext* aCx, const CallArgs& aArgs, JS::Value*) {
  ReportValueError(aCx, JSMSG_NOT_CONSTRUCTOR, aArgs.base[0]);
  return false;
}

JSObject* NoLambda(JSContext* aCx, JSObject*, JSObject*, JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("function objects (closures)");
  aCx->ReportOutOfMemory();
  return nullptr;
}
bool NoFunctionName(JSContext* aCx, JSObject*, const JS::Value&, uint8_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("function objects (run-time names)");
  aCx->ReportOutOfMemory();
  return false;
}
bool NoHomeObjectInit(JSContext* aCx, JSObject*, JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("function objects (home objects)");
  aCx->ReportOutOfMemory();
  return false;
}
// SuperBase turns a missing home object into undefined, and the property access after it then
// fails with the usual error.
JSObject* NoHomeObject(JSObject*) { return nullptr; }
JSObject* NoBuiltinObject(JSContext* aCx, uint8_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the realm's global (built-in objects)");
  aCx->ReportOutOfMemory();
  return nullptr;
}
bool NoIntrinsic(JSContext* aCx, JSAtom*, JS::Value*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the realm's intrinsics");
  aCx->ReportOutOfMemory();
  return false;
}
bool NoIntrinsicSet(JSContext* aCx, JSAtom*, const JS::Value&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the realm's intrinsics");
  aCx->ReportOutOfMemory();
  return false;
}

JSObject* NoAsyncPromise(JSContext* aCx) {
  HLV_NOTE_MISSING_NEIGHBOUR("promises (async functions)");
  aCx->ReportOutOfMemory();
  return nullptr;
}
bool NoAsyncAwait(JSContext* aCx, JSObject*, const JS::Value&) {
  HLV_NOTE_MISSING_NEIGHBOUR("promises (await)");
  aCx->ReportOutOfMemory();
  return false;
}
bool NoAsyncSettle(JSContext* aCx, JSObject*, const JS::Value&, bool) {
  HLV_NOTE_MISSING_NEIGHBOUR("promises (async results)");
  aCx->ReportOutOfMemory();
  return false;
}
// Spreads and for-of loops then take the full iteration protocol, which is correct for arrays too,
// just slower.
bool NoPackedArrays(JSContext*, const JS::Value&) { return false; }
bool NoAsyncFromSyncIterator(JSContext* aCx, const JS::Value&, const JS::Value&, JS::Value*) {
  HLV_NOTE_MISSING_NEIGHBOUR("async iteration (async-from-sync iterators)");
  aCx->ReportOutOfMemory();
  return false;
}

JSObject* NoRegExpClone(JSContext* aCx, JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("regular expressions");
  aCx->ReportOutOfMemory();
  return nullptr;
}

// Shared by the three module defaults below, whose signatures differ only because the hook table
// asks for them.
bool NoModules(JSContext* aCx) {
  HLV_NOTE_MISSING_NEIGHBOUR("module records");
  aCx->ReportOutOfMemory();
  return false;
}
bool NoImport(JSContext* aCx, JSObject*, JSAtom*, JS::Value*) { return NoModules(aCx); }
bool NoImportMeta(JSContext* aCx, JSObject*, JS::Value*) { return NoModules(aCx); }
bool NoDynamicImport(JSContext* aCx, JSScript*, JSObject*, uint8_t, const JS::Value&,
                     const JS::Value&, JS::Value*) {
  return NoModules(aCx);
}

// constinit makes the compiler build the table at compile time, so hooks can be read or replaced
// from other static initialisers without depending on their order.
constinit halvane::Seam<InterpreterHooks> sInterpreterSeam({
    .maybeEnterJit = NoJit,
    .tierUpAtLoopHead = NoBaseline,
    .enterBaselineAtLoopHead = NoBaselineEntry,
    .onEnterFrame = NoDebuggerContinue,
    .onLeaveFrame = NoDebuggerLeave,
    .onSingleStep = NoDebuggerAt,
    .onExceptionUnwind = NoDebuggerAt,
    .onDebuggerStatement = NoDebuggerAt,
    .isDebuggeeRealm = NoDebuggeeRealm,
    .isInterpretedCallee = NoInterpretedCallees,
    .isRealmEvalFunction = NoRealmEval,
    .directEval = NoDirectEval,
    .constructGeneric = NoConstructors,
    .createLambda = NoLambda,
    .setFunctionName = NoFunctionName,
    .initHomeObject = NoHomeObjectInit,
    .homeObject = NoHomeObject,
    .builtinObject = NoBuiltinObject,
    .getIntrinsic = NoIntrinsic,
    .setIntrinsic = NoIntrinsicSet,
    .newAsyncPromise = NoAsyncPromise,
    .asyncAwait = NoAsyncAwait,
    .asyncSettle = NoAsyncSettle,
    .isPackedArrayForIteration = NoPackedArrays,
    .createAsyncFromSyncIterator = NoAsyncFromSyncIterator,
    .cloneRegExp = NoRegExpClone,
    .getImport = NoImport,
    .importMeta = NoImportMeta,
    .dynamicImport = NoDynamicImport,
});

// ---- Values --------------------------------------------------------------------------------

INTERP_INLINE JS::Value Number(double aValue) { return NumberValue(aValue); }

// Use this where a single reason is possible: a magic value with another reason stops the process
// instead of answering false. A place that may see several kinds of magic has to compare WhyMagic
// itself.
INTERP_INLINE bool IsMagicWithReason(const JS::Value& aValue, MagicReason aReason) {
  if (!aValue.IsMagic()) {
    return false;
  }
  HLV_RELEASE_ASSERT(WhyMagic(aValue) == aReason, "whyMagic() == why");
  return true;
}

// Handles the kinds that need no look at the heap; strings, BigInts and objects go to the slow
// conversion, which cannot fail.
INTERP_INLINE bool ToBooleanInline(const JS::Value& aValue) {
  if (aValue.IsInt32()) return aValue.ToInt32() != 0;
  if (aValue.IsBoolean()) return aValue.ToBoolean();
  if (aValue.IsNullOrUndefined()) return false;
  if (aValue.IsDouble()) {
    double d = aValue.ToDouble();
    // d == d is false for NaN, and -0 compares equal to 0, so NaN, 0 and -0 are all false.
    return d == d && d != 0;
  }
  if (aValue.IsSymbol()) return true;
  return ConvertValueToBooleanSlow(aValue);
}

PropertyKey WellKnownKey(JSContext* aCx, WellKnownSymbolCode aCode) {
  return PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(aCode));
}

// aIndex is a cn:: constant or one computed from such a base, as typeof does with
// kTypeofNameFirst; it is not range-checked.
JSAtom* CommonName(JSContext* aCx, uint32_t aIndex) { return aCx->runtime()->commonNames[aIndex]; }

// The language's exponentiation: C's pow differs for a NaN exponent and for |base| = 1 with an
// infinite exponent.
double EcmaPow(double aBase, double aExponent) {
  // C gives pow(1, NaN) as 1, the language gives NaN. This test has to stay ahead of the next one.
  if (aExponent != aExponent) return NAN;
  // Holds for every base that reaches it, NaN included: NaN ** 0 is 1.
  if (aExponent == 0) return 1;
  // C gives pow(-1, INFINITY) as 1 where the language wants NaN.
  if (isinf(aExponent) && fabs(aBase) == 1) return NAN;
  return pow(aBase, aExponent);
}

// An infinite divisor is let through to fmod, which returns the dividend: 5 % Infinity is 5.
double EcmaMod(double aLeft, double aRight) {
  if (aRight == 0 || aLeft != aLeft || aRight != aRight || isinf(aLeft)) return NAN;
  double r = fmod(aLeft, aRight);
  // The result takes the dividend's sign even when it is zero, so -4 % 2 is -0 and not 0.
  if (r == 0 && signbit(aLeft)) return -0.0;
  return r;
}

// ToInt32 of a number (modular).
int32_t DoubleToInt32(double aValue) {
  // NaN and both infinities become 0; this also keeps fmod below from seeing them.
  if (!isfinite(aValue)) return 0;
  double t = trunc(aValue);
  // Reduces modulo 2 to the 32nd and wraps into the signed range. 4294967297 leaves 1; -1 leaves
  // -1, is raised to 4294967295 and reads back as -1; 2147483648 becomes -2147483648.
  double m = fmod(t, 4294967296.0);
  if (m < 0) m += 4294967296.0;
  return int32_t(uint32_t(m));
}

// ToNumber then ToInt32.
bool ValueToInt32(JSContext* aCx, const JS::Value& aValue, int32_t* aOut) {
  // The callers branch off BigInts before coming here. On failure the error is pending and aOut is
  // untouched.
  if (aValue.IsInt32()) {
    *aOut = aValue.ToInt32();
    return true;
  }
  double d;
  if (!ConvertValueToNumber(aCx, aValue, &d)) return false;
  *aOut = DoubleToInt32(d);
  return true;
}

// Unlike ConvertValueToNumeric it does not write the converted value back into the operand; the
// caller's slot keeps the original.
bool ToNumberValue(JSContext* aCx, const JS::Value& aValue, double* aOut) {
  if (aValue.IsNumber()) {
    *aOut = aValue.ToNumber();
    return true;
  }
  return ConvertValueToNumber(aCx, aValue, aOut);
}

// Type codes of typeof.
uint32_t TypeCode(const JS::Value& aValue) {
  // The codes serve two readers: Typeof adds them to kTypeofNameFirst to pick the type's name, and
  // TypeofEq compares them with the low four bits of its operand. Renumbering one here means
  // changing both.
  if (aValue.IsUndefined()) return 0;
  // null shares code 1 with ordinary objects, and is answered early so that the object tests below
  // never get a null pointer.
  if (aValue.IsNull()) return 1;
  if (aValue.IsString()) return 3;
  if (aValue.IsNumber()) return 4;
  if (aValue.IsBoolean()) return 5;
  if (aValue.IsSymbol()) return 6;
  if (aValue.IsBigInt()) return 7;
  JSObject* object = aValue.ToObjectOrNull();
  // Checked before callability, because an object of this kind answers "undefined" even when it
  // can be called.
  if (EmulatesUndefined(object)) return 0;
  return IsCallable(object) ? 2 : 1;
}

}  // namespace

// ---- With environments ---------------------------------------------------------------------

namespace {

// Ties the class to the slot numbers that the environment code already uses, so both agree on
// where the target and the this value lie.
enum WithSlot : uint32_t {
  kWithEnclosing = kEnvEnclosingSlot,
  kWithTarget = kWithObjectSlot,
  kWithThis = kWithThisSlot,
  kWithSlotCount = kWithReservedSlots
};

// A with environment supplies its own lookup, since names are searched on the target object and
// not among the environment's own properties.
const JSObjectOps kWithOps = {WithEnvironmentLookupProperty};

}  // namespace

const JSClass WithEnvironmentClass = {
    "With", kClassIsEnvironment | ClassReservedSlots(kWithSlotCount), nullptr, &kWithOps};

namespace {

bool IsWithEnvironment(const JSObject* aObject) {
  return aObject->getClass() == &WithEnvironmentClass;
}

// The object a binding found on aEnvironment lives on: a with environment's object, else the
// environment itself.
JSObject* BindingObject(JSObject* aEnvironment) {
  return IsWithEnvironment(aEnvironment)
             ? aEnvironment->asNative()->getSlot(kWithTarget).ToObjectOrNull()
             : aEnvironment;
}
// Turns the environment that a Bind instruction pushed into the object to read or write. For a
// with environment that is its target, so getters and setters get the real object as receiver;
// values that are not objects pass through unchanged.
JS::Value BindingValue(const JS::Value& aEnvironment) {
  return aEnvironment.IsObject() ? JS::ObjectValue(BindingObject(aEnvironment.ToObjectOrNull()))
                                 : aEnvironment;
}

}  // namespace

// ---- Generators ----------------------------------------------------------------------------

namespace {

// Two slots carry the state. A null callee means closed, and kGenResumeIndex holds
// kGeneratorRunning while a frame executes the body and a resume index while it is suspended.
enum GeneratorSlot : uint32_t {
  kGenCallee = 0,
  kGenEnvironment = 1,
  kGenArgsObj = 2,
  kGenStack = 3,
  kGenResumeIndex = 4,
  // The value of a return request while its finally blocks run: they may yield, and the frame
  // that completes the return is a new one.
  kGenReturnValue = 5,
  // The formal parameters' values at suspension: the resumed frame gets them back.
  kGenFormals = 6,
  // An async function's result promise, made at its first await or at its completion.
  kGenAsyncPromise = 7,
  // The this value the function was called with: every resumed frame is called with it again.
  kGenThis = 8,
  // CreateGenerator fills the slots one by one, so a slot added to this list needs an initSlot
  // there as well.
  kGenSlotCount = 9
};

}  // namespace

// Every slot is reserved, so that collections trace them and properties land after them.
const JSClass GeneratorObjectClass = {"Generator", ClassReservedSlots(kGenSlotCount), nullptr};
// A class of its own lets CloseGenerator tell async generators apart; async functions use the
// plain Generator class.
const JSClass AsyncGeneratorObjectClass = {"AsyncGenerator", ClassReservedSlots(kGenSlotCount),
                                           nullptr};

namespace {

// The standard-class keys of GeneratorFunction and AsyncGeneratorFunction.
constexpr uint32_t kGeneratorFunctionProtoKey = 66;
constexpr uint32_t kAsyncGeneratorFunctionProtoKey = 67;

// The prototype of a new generator object: the callee's "prototype" when it is an object,
// else the realm's %GeneratorPrototype% (%AsyncGeneratorPrototype%).
bool GeneratorObjectPrototype(JSContext* aCx, JSObject* aCallee, bool aAsync, JSObject** aProto) {
  JSAtom* prototypeName = aCx->runtime()->commonNames[cn::prototype];
  JS::Value proto;
  // This read can run a getter and so can fail with any exception.
  if (!GetPropertyOfObject(aCx, aCallee, PropertyKey::NonIntAtom(prototypeName), &proto)) {
    return false;
  }
  if (proto.IsObject()) {
    *aProto = proto.ToObjectOrNull();
    return true;
  }
  // Taken when the program replaced the property with a primitive, as in g.prototype = 1. The
  // prototype object is then one step further: it is the "prototype" property of the standard
  // GeneratorFunction.prototype or its async counterpart.
  JSObject* functionProto = GetGlobalObjectHooks().standardPrototype(
      aCx, aAsync ? kAsyncGeneratorFunctionProtoKey : kGeneratorFunctionProtoKey);
  if (!functionProto) return false;
  if (!GetPropertyOfObject(aCx, functionProto, PropertyKey::NonIntAtom(prototypeName), &proto)) {
    return false;
  }
  *aProto = proto.IsObject() ? proto.ToObjectOrNull() : nullptr;
  return true;
}

// The generator of a module body that awaits: it has no callee, so the callee slot holds the
// module's script, and a resumed body runs in a frame of that script.
NativeObject* CreateModuleGenerator(JSContext* aCx, InterpreterFrame* aFrame) {
  NativeObject* gen = NativeObject::Create(aCx, &GeneratorObjectClass, nullptr,
                                           NativeObject::AllocKindForSlots(kGenSlotCount));
  if (!gen) return nullptr;
  // All slots get undefined first, so the ones a module never fills, such as formals and this,
  // read as absent when Resume tests them.
  for (uint32_t i = 0; i < kGenSlotCount; ++i) gen->initSlot(i, JS::UndefinedValue());
  // Being a private GC thing and not an object is what tells Resume to push a script frame instead
  // of a function frame.
  gen->setSlot(kGenCallee, JS::PrivateGCThingValue(aFrame->script()));
  gen->setSlot(kGenEnvironment, JS::ObjectValue(aFrame->environmentChain()));
  gen->setSlot(kGenResumeIndex, JS::Int32Value(kGeneratorRunning));
  return gen;
}

NativeObject* CreateGenerator(JSContext* aCx, InterpreterFrame* aFrame) {
  if (!aFrame->isFunctionFrame()) return CreateModuleGenerator(aCx, aFrame);
  JSObject* proto = nullptr;
  constexpr uint32_t kAsyncGenerator = kScriptFlagAsync | kScriptFlagGenerator;
  // Both flags must be set. An async function has the async flag alone and gets a plain generator
  // object, used internally to suspend at each await.
  bool async = (aFrame->script()->immutableFlags() & kAsyncGenerator) == kAsyncGenerator;
  if (!GeneratorObjectPrototype(aCx, aFrame->callee(), async, &proto)) return nullptr;
  NativeObject* gen =
      NativeObject::Create(aCx, async ? &AsyncGeneratorObjectClass : &GeneratorObjectClass, proto,
                           NativeObject::AllocKindForSlots(kGenSlotCount));
  if (!gen) return nullptr;
  // The callee and the this value lie just below the arguments, at argv()[-2] and argv()[-1].
  gen->initSlot(kGenCallee, aFrame->argv()[-2]);
  gen->initSlot(kGenEnvironment, JS::ObjectValue(aFrame->environmentChain()));
  JSObject* argsObj = aFrame->argsObj();
  gen->initSlot(kGenArgsObj, argsObj ? JS::ObjectValue(argsObj) : JS::UndefinedValue());
  gen->initSlot(kGenStack, JS::UndefinedValue());
  // The body is executing now; the first suspension replaces this marker with a resume index.
  gen->initSlot(kGenResumeIndex, JS::Int32Value(kGeneratorRunning));
  gen->initSlot(kGenReturnValue, JS::UndefinedValue());
  gen->initSlot(kGenFormals, JS::UndefinedValue());
  gen->initSlot(kGenAsyncPromise, JS::UndefinedValue());
  gen->initSlot(kGenThis, aFrame->argv()[-1]);
  return gen;
}

// The result promise of an async function's generator, made on first need.
JSObject* AsyncResultPromise(JSContext* aCx, NativeObject* aGen) {
  const JS::Value& slot = aGen->getSlot(kGenAsyncPromise);
  if (slot.IsObject()) return slot.ToObjectOrNull();
  // Making the promise may collect and move the generator, so aGen is not used after the call; the
  // object is fetched again through this root.
  Rooted<JS::Value> gen(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGen));
  JSObject* promise = GetInterpreterHooks().newAsyncPromise(aCx);
  if (!promise) return nullptr;
  gen.get().ToObjectOrNull()->asNative()->setSlot(kGenAsyncPromise, JS::ObjectValue(promise));
  return promise;
}

// Overwriting the callee slot with null is what marks the generator closed, and clearing the
// others lets their values be collected. An async generator keeps its promise slot.
void CloseGenerator(NativeObject* aGen) {
  bool keepPromise = aGen->getClass() == &AsyncGeneratorObjectClass;
  for (uint32_t i = 0; i < kGenSlotCount; ++i) {
    if (i != kGenAsyncPromise || !keepPromise) aGen->setSlot(i, JS::NullValue());
  }
}

// Saves the first aCount values of the frame's slots and the resume index of the suspending
// instruction at aPc.
bool SuspendGenerator(JSContext* aCx, NativeObject* aGen, InterpreterFrame* aFrame,
                      const uint8_t* aPc, uint32_t aCount) {
  // The array from an earlier suspension is reused. Resume set its initialised length back to 0,
  // so the copy below starts from an empty array.
  NativeObject* saved = aGen->getSlot(kGenStack).IsObject()
                            ? aGen->getSlot(kGenStack).ToObjectOrNull()->asNative()
                            : nullptr;
  if (!saved) {
    saved = NewArrayObject(aCx, nullptr, 0, aCount);
    if (!saved) return false;
    aGen->setSlot(kGenStack, JS::ObjectValue(saved));
  }
  // The values begin at slots(), so the script's fixed locals come first and the expression stack
  // follows; Resume copies them back to the same place in one run.
  for (uint32_t i = 0; i < aCount; ++i) {
    if (!DefineDataElement(aCx, saved, i, aFrame->slots()[i], AttrEnumerate)) return false;
  }
  // A module body has no callee and therefore no formals to keep.
  uint32_t formals = aFrame->isFunctionFrame()
                         ? GetInterpreterFrameHooks().calleeFormalCount(aFrame->callee())
                         : 0;
  // The formals live in the argument area, outside slots(), and would be lost with the frame.
  // Assignments the body made to its parameters have to survive the suspension.
  if (formals > 0) {
    NativeObject* savedFormals = aGen->getSlot(kGenFormals).IsObject()
                                     ? aGen->getSlot(kGenFormals).ToObjectOrNull()->asNative()
                                     : nullptr;
    if (!savedFormals) {
      savedFormals = NewArrayObject(aCx, nullptr, 0, formals);
      if (!savedFormals) return false;
      aGen->setSlot(kGenFormals, JS::ObjectValue(savedFormals));
    }
    for (uint32_t i = 0; i < formals; ++i) {
      if (!DefineDataElement(aCx, savedFormals, i, aFrame->argv()[i], AttrEnumerate)) {
        return false;
      }
    }
  }
  aGen->setSlot(kGenEnvironment, aFrame->environmentChain()
                                     ? JS::ObjectValue(aFrame->environmentChain())
                                     : JS::UndefinedValue());
  // The suspending instruction carries its resume index as a 24-bit operand, which Resume looks up
  // in the script's resume offsets. Stored last, so a failure in the copies above leaves the
  // generator marked as running.
  aGen->setSlot(kGenResumeIndex, JS::Int32Value(int32_t(GET_UINT24(aPc))));
  return true;
}

}  // namespace

// Relies on CloseGenerator having put null in the callee slot; a live generator holds a function
// there, or a module's script.
bool IsGeneratorClosed(JSObject* aGenerator) {
  return aGenerator->asNative()->getSlot(kGenCallee).IsNull();
}

halvane::Seam<InterpreterHooks>& InterpreterSeam() { return sInterpreterSeam; }

namespace {

// Null until SetArgumentsObjectHooks is called; the Arguments instruction tests for that.
const ArgumentsObjectHooks* sArgumentsHooks = nullptr;

// The call-object slots the prologue moved the closed-over formals to: the prologue starts
// with one "GetArg i; SetAliasedVar 0 slot; Pop" sequence per such formal.
void FindForwardedFormals(const JSScript* aScript, uint32_t* aSlots, uint32_t aNumFormals) {
  // Writes an entry for each formal that was moved and leaves the others as the caller set them.
  // For "GetArg 1; SetAliasedVar 0 3; Pop" aSlots[1] becomes 3.
  const uint8_t* pc = aScript->code();
  const unsigned getArgLength = CodeSpec(JSOp::GetArg).length;
  const unsigned setLength = CodeSpec(JSOp::SetAliasedVar).length;
  // The walk ends at the first instruction triple of another form, which is where the forwarding
  // part of the prologue is over.
  while (JSOp(pc[0]) == JSOp::GetArg && JSOp(pc[getArgLength]) == JSOp::SetAliasedVar &&
         JSOp(pc[getArgLength + setLength]) == JSOp::Pop) {
    uint32_t index = GET_UINT16(pc);
    const uint8_t* set = pc + getArgLength;
    // Zero hops means the function's own call object; the index test keeps the write inside the
    // caller's array.
    if (GET_ENVCOORD_HOPS(set) == 0 && index < aNumFormals) aSlots[index] = GET_ENVCOORD_SLOT(set);
    // The extra 1 is the Pop instruction, a single byte.
    pc += getArgLength + setLength + 1;
  }
}

}  // namespace

// Stores the pointer, not a copy, so the table has to outlive every script run.
void SetArgumentsObjectHooks(const ArgumentsObjectHooks* aHooks) { sArgumentsHooks = aHooks; }

namespace {

// A rest parameter's array: the values as dense elements of a new array.
JSObject* NewDenseArrayOfValues(JSContext* aCx, const JS::Value* aValues, size_t aCount) {
  // Checked before the casts to uint32_t below, so a count that does not fit cannot be cut short.
  if (aCount > ObjectElements::kMaxDenseElements) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  JSObject* proto = GetGlobalObjectHooks().standardPrototype(aCx, JSProto_Array);
  if (!proto) return nullptr;
  // The count is passed as length and as capacity, so defining the elements need not grow the
  // array.
  NativeObject* array = NewArrayObject(aCx, proto, uint32_t(aCount), uint32_t(aCount));
  if (!array) return nullptr;
  for (size_t i = 0; i < aCount; ++i) {
    if (!DefineDataElement(aCx, array, uint32_t(i), aValues[i], AttrEnumerate)) return nullptr;
  }
  return array;
}

// For Freshen and Recreate, aEnclosing is the environment being replaced and aScope is ignored;
// for the other kinds aEnclosing becomes the parent of the new environment.
JSObject* NewScopeEnvironment(JSContext* aCx, InterpreterFrameHooks::EnvironmentKind aKind,
                              void* aScope, JSObject* aEnclosing) {
  auto* scope = static_cast<gc::Cell*>(aScope);
  switch (aKind) {
    case InterpreterFrameHooks::EnvironmentKind::Var:
      return NewVarEnvironment(aCx, scope, aEnclosing);
    case InterpreterFrameHooks::EnvironmentKind::Lexical:
      return NewBlockEnvironment(aCx, scope, aEnclosing);
    case InterpreterFrameHooks::EnvironmentKind::ClassBody:
      return NewClassBodyEnvironment(aCx, scope, aEnclosing);
    case InterpreterFrameHooks::EnvironmentKind::Freshen:
      return CloneBlockEnvironment(aCx, aEnclosing->asNative());
    case InterpreterFrameHooks::EnvironmentKind::Recreate:
      return RecreateBlockEnvironment(aCx, aEnclosing->asNative());
  }
  return nullptr;
}

}  // namespace

// Reads each hook table, changes the fields it owns and installs the whole table again, so entries
// set by others survive. It has to run before scripts that use rest parameters or push scope
// environments.
void InstallInterpreterArrays() {
  InterpreterFrameHooks frames = GetInterpreterFrameHooks();
  frames.newDenseArray = NewDenseArrayOfValues;
  // Frames push the environments of the scopes they enter as the interpreter's own objects.
  frames.newEnvironment = NewScopeEnvironment;
  InterpreterFrameSeam().Install(frames);
  // Execution counters are placed by walking the bytecode, which needs the instruction lengths.
  ScriptBytecodeHooks bytecode = GetScriptBytecodeHooks();
  bytecode.opcodeLength = [](uint8_t aOp) -> uint32_t {
    // Bytes at or above JSOP_LIMIT are no instructions; length 0 tells the walker so without
    // reading past the instruction table.
    return aOp < JSOP_LIMIT ? CodeSpec(JSOp(aOp)).length : 0;
  };
  ScriptBytecodeSeam().Install(bytecode);
}

// Twelve bytes hold the longest 32-bit decimal, "-2147483648", with its terminator.
void FormatOpcodeNumber(char (&aBuffer)[12], const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  (void)vsnprintf(aBuffer, sizeof aBuffer, aFormat, args);  // truncation is the contract
  va_end(args);
  // Covers the case where vsnprintf fails and may not have terminated the buffer.
  aBuffer[sizeof aBuffer - 1] = '\0';
}

// ---- Value operations ----------------------------------------------------------------------

namespace {

// The operands are the caller's stack slots and are overwritten with their converted values, which
// keeps those values alive while the other side's conversion runs script.
bool AddOperation(JSContext* aCx, JS::Value* aLhs, JS::Value* aRhs, JS::Value* aResult) {
  if (aLhs->IsInt32() && aRhs->IsInt32()) {
    int32_t sum;
    // 2147483647 + 1 overflows here and falls to the next test, which adds as doubles and gives
    // 2147483648.
    if (!__builtin_add_overflow(aLhs->ToInt32(), aRhs->ToInt32(), &sum)) {
      *aResult = JS::Int32Value(sum);
      return true;
    }
  }
  if (aLhs->IsNumber() && aRhs->IsNumber()) {
    *aResult = Number(aLhs->ToNumber() + aRhs->ToNumber());
    return true;
  }
  // The left object is converted completely before the right one, as the language orders their
  // side effects. No hint is given, so a Date may choose its string form.
  if (aLhs->IsObject() && !ConvertObjectToPrimitive(aCx, PrimitiveHint::None, aLhs)) return false;
  if (aRhs->IsObject() && !ConvertObjectToPrimitive(aCx, PrimitiveHint::None, aRhs)) return false;
  // One string among the primitives makes the whole operation a concatenation: 1 + "2" is "12".
  if (aLhs->IsString() || aRhs->IsString()) {
    JSString* left = aLhs->IsString() ? aLhs->ToString() : ConvertValueToString(aCx, *aLhs);
    if (!left) return false;
    *aLhs = JS::StringValue(left);
    JSString* right = aRhs->IsString() ? aRhs->ToString() : ConvertValueToString(aCx, *aRhs);
    if (!right) return false;
    *aRhs = JS::StringValue(right);
    // The first try may not collect, so the raw left and right pointers stay good; if it cannot
    // allocate, the second try may collect, and its failure is final.
    JSString* joined = ConcatStrings<AllowGC::No>(aCx, left, right);
    if (!joined) {
      joined = ConcatStrings<AllowGC::Yes>(aCx, left, right);
      if (!joined) return false;
    }
    *aResult = JS::StringValue(joined);
    return true;
  }
  if (aLhs->IsBigInt() || aRhs->IsBigInt()) {
    // ToNumeric of the other side first: its conversion errors come before the mixing error.
    if (!ConvertValueToNumeric(aCx, aLhs) || !ConvertValueToNumeric(aCx, aRhs)) return false;
    return JS::BigInt::AddValue(aCx, *aLhs, *aRhs, aResult);
  }
  // What is left are primitives such as booleans, null and undefined: true + null gives 1.
  double a, b;
  if (!ToNumberValue(aCx, *aLhs, &a) || !ToNumberValue(aCx, *aRhs, &b)) return false;
  *aResult = Number(a + b);
  return true;
}

enum class ArithOp { Sub, Mul, Div, Mod, Pow };

// The operands are ToNumeric'd in place (they are the caller's rooted stack slots): two
// BigInts take the BigInt operation, a BigInt mixed with a Number is its TypeError.
bool ArithOperation(JSContext* aCx, ArithOp aOp, JS::Value* aLhs, JS::Value* aRhs,
                    JS::Value* aResult) {
  // Integers are used only for a non-negative dividend and a positive divisor, as in 7 % 3 = 1. A
  // negative dividend can give -0, which an int32 cannot hold, and a zero divisor gives NaN.
  if (aOp == ArithOp::Mod && aLhs->IsInt32() && aRhs->IsInt32() && aLhs->ToInt32() >= 0 &&
      aRhs->ToInt32() >= 1) {
    *aResult = JS::Int32Value(int32_t(uint32_t(aLhs->ToInt32()) % uint32_t(aRhs->ToInt32())));
    return true;
  }
  // Left before right, and in place; the tests and reads below rely on both slots holding a Number
  // or a BigInt.
  if (!ConvertValueToNumeric(aCx, aLhs) || !ConvertValueToNumeric(aCx, aRhs)) return false;
  if (aLhs->IsBigInt() || aRhs->IsBigInt()) {
    // Each operation returns from this switch, so the Number code below never sees a BigInt. A new
    // ArithOp needs a case here too.
    switch (aOp) {
      case ArithOp::Sub:
        return JS::BigInt::SubtractValue(aCx, *aLhs, *aRhs, aResult);
      case ArithOp::Mul:
        return JS::BigInt::MultiplyValue(aCx, *aLhs, *aRhs, aResult);
      case ArithOp::Div:
        return JS::BigInt::DivideValue(aCx, *aLhs, *aRhs, aResult);
      case ArithOp::Mod:
        return JS::BigInt::RemainderValue(aCx, *aLhs, *aRhs, aResult);
      case ArithOp::Pow:
        return JS::BigInt::ExponentiateValue(aCx, *aLhs, *aRhs, aResult);
    }
  }
  double a = aLhs->ToNumber(), b = aRhs->ToNumber();
  double r = 0;
  switch (aOp) {
    case ArithOp::Sub:
      r = a - b;
      break;
    case ArithOp::Mul:
      r = a * b;
      break;
    case ArithOp::Div:
      // Dividing by zero is undefined for the C++ operator, so the result is chosen by hand: 0 / 0
      // and NaN / 0 are NaN, and otherwise the two signs decide, 1 / -0 being -Infinity.
      if (b == 0) {
        r = (a == 0 || a != a) ? NAN : ((signbit(a) != signbit(b)) ? -INFINITY : INFINITY);
      } else {
        r = a / b;
      }
      break;
    case ArithOp::Mod:
      r = EcmaMod(a, b);
      break;
    case ArithOp::Pow:
      r = EcmaPow(a, b);
      break;
  }
  *aResult = Number(r);
  return true;
}

enum class BitOp { Or, Xor, And, Lsh, Rsh };

// Operands as for ArithOperation.
bool BitOperation(JSContext* aCx, BitOp aOp, JS::Value* aLhs, JS::Value* aRhs,
                  JS::Value* aResult) {
  // Two int32 operands skip the conversions entirely.
  if (!aLhs->IsInt32() || !aRhs->IsInt32()) {
    if (!ConvertValueToNumeric(aCx, aLhs) || !ConvertValueToNumeric(aCx, aRhs)) return false;
    if (aLhs->IsBigInt() || aRhs->IsBigInt()) {
      switch (aOp) {
        case BitOp::Or:
          return JS::BigInt::BitwiseOrValue(aCx, *aLhs, *aRhs, aResult);
        case BitOp::Xor:
          return JS::BigInt::BitwiseXorValue(aCx, *aLhs, *aRhs, aResult);
        case BitOp::And:
          return JS::BigInt::BitwiseAndValue(aCx, *aLhs, *aRhs, aResult);
        case BitOp::Lsh:
          return JS::BigInt::LeftShiftValue(aCx, *aLhs, *aRhs, aResult);
        case BitOp::Rsh:
          return JS::BigInt::SignedRightShiftValue(aCx, *aLhs, *aRhs, aResult);
      }
    }
  }
  int32_t a, b;
  // After the block above, both sides are Numbers, so neither conversion can run script.
  if (!ValueToInt32(aCx, *aLhs, &a) || !ValueToInt32(aCx, *aRhs, &b)) return false;
  int32_t r = 0;
  switch (aOp) {
    case BitOp::Or:
      r = a | b;
      break;
    case BitOp::Xor:
      r = a ^ b;
      break;
    case BitOp::And:
      r = a & b;
      break;
    case BitOp::Lsh:
      // Shifts the unsigned form, since left-shifting a negative int is not portable C++. The
      // count uses its low five bits: 1 << 33 is 2.
      r = int32_t(uint32_t(a) << (b & 31));
      break;
    case BitOp::Rsh:
      // The signed operand makes this an arithmetic shift: -8 >> 1 is -4.
      r = a >> (b & 31);
      break;
  }
  *aResult = JS::Int32Value(r);
  return true;
}

// Operands as for ArithOperation; BigInts have no unsigned shift.
bool UrshOperation(JSContext* aCx, JS::Value* aLhs, JS::Value* aRhs, JS::Value* aResult) {
  if (!ConvertValueToNumeric(aCx, aLhs) || !ConvertValueToNumeric(aCx, aRhs)) return false;
  if (aLhs->IsBigInt() || aRhs->IsBigInt()) {
    return ReportErrorNumberASCII(aCx, JSMSG_BIGINT_TO_NUMBER);
  }
  int32_t a, b;
  if (!ValueToInt32(aCx, *aLhs, &a) || !ValueToInt32(aCx, *aRhs, &b)) return false;
  // The result is unsigned and may not fit an int32: -1 >>> 0 is 4294967295 and is returned as a
  // double, while -1 >>> 1 is 2147483647 and stays an int32.
  uint32_t r = uint32_t(a) >> (b & 31);
  *aResult = r <= uint32_t(INT32_MAX) ? JS::Int32Value(int32_t(r)) : DoubleValue(double(r));
  return true;
}

enum class RelOp { Lt, Gt, Le, Ge };

// Tries the operand kinds in order: two int32s, two strings, a BigInt on either side, then
// Numbers. Operands are converted in place, as in AddOperation.
bool RelationalOperation(JSContext* aCx, RelOp aOp, JS::Value* aLhs, JS::Value* aRhs,
                         bool* aResult) {
  if (aLhs->IsInt32() && aRhs->IsInt32()) {
    int32_t a = aLhs->ToInt32(), b = aRhs->ToInt32();
    switch (aOp) {
      case RelOp::Lt:
        *aResult = a < b;
        break;
      case RelOp::Gt:
        *aResult = a > b;
        break;
      case RelOp::Le:
        *aResult = a <= b;
        break;
      case RelOp::Ge:
        *aResult = a >= b;
        break;
    }
    return true;
  }
  // Left is converted before right whichever operator is used; the swap for Gt and Le further down
  // happens after script has run.
  if (aLhs->IsObject() && !ConvertObjectToPrimitive(aCx, PrimitiveHint::Number, aLhs)) return false;
  if (aRhs->IsObject() && !ConvertObjectToPrimitive(aCx, PrimitiveHint::Number, aRhs)) return false;
  // Two strings compare by their characters, not as numbers, so "10" < "9" is true.
  if (aLhs->IsString() && aRhs->IsString()) {
    int32_t order;
    if (!CompareStrings(aCx, aLhs->ToString(), aRhs->ToString(), &order)) return false;
    switch (aOp) {
      case RelOp::Lt:
        *aResult = order < 0;
        break;
      case RelOp::Gt:
        *aResult = order > 0;
        break;
      case RelOp::Le:
        *aResult = order <= 0;
        break;
      case RelOp::Ge:
        *aResult = order >= 0;
        break;
    }
    return true;
  }
  if (aLhs->IsBigInt() || aRhs->IsBigInt()) {
    // A string facing a BigInt is passed on unconverted, because turning it into a Number first
    // could lose digits.
    if (!aLhs->IsString() && !ConvertValueToNumeric(aCx, aLhs)) return false;
    if (!aRhs->IsString() && !ConvertValueToNumeric(aCx, aRhs)) return false;
    // a > b is b < a, a <= b is !(b < a), a >= b is !(a < b); an absent answer is false.
    bool swap = aOp == RelOp::Gt || aOp == RelOp::Le;
    std::optional<bool> less;
    if (!JS::BigInt::LessThanValues(aCx, swap ? *aRhs : *aLhs, swap ? *aLhs : *aRhs, &less)) {
      return false;
    }
    // For 2n <= 2n the sides are swapped, less is false and negate is true, so the answer is true.
    // For 1n <= NaN there is no answer, and has_value() makes the result false.
    bool negate = aOp == RelOp::Le || aOp == RelOp::Ge;
    *aResult = less.has_value() && *less != negate;
    return true;
  }
  double a, b;
  if (!ToNumberValue(aCx, *aLhs, &a) || !ToNumberValue(aCx, *aRhs, &b)) return false;
  // Comparisons with NaN are false in C++ as in the language, so NaN needs no case of its own.
  switch (aOp) {
    case RelOp::Lt:
      *aResult = a < b;
      break;
    case RelOp::Gt:
      *aResult = a > b;
      break;
    case RelOp::Le:
      *aResult = a <= b;
      break;
    case RelOp::Ge:
      *aResult = a >= b;
      break;
  }
  return true;
}

// The key of a value for in, element access and ToPropertyKey.
bool ValueToKey(JSContext* aCx, const JS::Value& aValue, PropertyKey* aKey) {
  // Indices from 0 to 2147483647 become integer keys directly. A negative number is an ordinary
  // name, -1 being "-1", and takes the general conversion, which can run script for objects.
  if (aValue.IsInt32() && aValue.ToInt32() >= 0) {
    *aKey = PropertyKey::Int(uint32_t(aValue.ToInt32()));
    return true;
  }
  return ToPropertyKey(aCx, aValue, aKey);
}

// The reverse of ValueToKey, used to put a converted key back on the stack; converting it a second
// time then has no side effects.
JS::Value KeyToValue(PropertyKey aKey) {
  if (aKey.isInt()) return JS::Int32Value(int32_t(aKey.toInt()));
  if (aKey.isSymbol()) return JS::SymbolValue(aKey.toSymbol());
  return JS::StringValue(reinterpret_cast<JSString*>(aKey.toAtom()));
}

// The first 16 characters of a string between double quotes, "..." after a longer one.
bool QuoteStringForError(JSContext* aCx, JSString* aString, EngineVector<char, 64>* aOut) {
  JSAtom* atom = AtomizeString(aCx, aString);
  if (!atom) return false;
  EngineVector<char, 64> text;
  if (!KeyToMessageText(aCx, PropertyKey::NonIntAtom(atom), &text)) return false;
  // KeyToMessageText quotes strings that are not names; take the bare characters.
  size_t begin = 0, end = text.Length();
  while (end > 0 && text[end - 1] == '\0') --end;
  // The text "a b" with its quotes has begin 0 and end 5; dropping them leaves begin 1 and end 4,
  // so the quotes do not count towards the 16 characters.
  if (end >= 2 && text[0] == '"' && text[end - 1] == '"') {
    ++begin;
    --end;
  }
  bool ok = aOut->Append('"');
  size_t shown = 0;
  for (size_t i = begin; i < end && shown < 16; ++i, ++shown) ok = ok && aOut->Append(text[i]);
  // A 20-character string shows its first 16 and three dots; one of exactly 16 has no dots.
  if (end - begin > 16) ok = ok && aOut->Append('.') && aOut->Append('.') && aOut->Append('.');
  ok = ok && aOut->Append('"') && aOut->Append('\0');
  if (!ok) aCx->ReportOutOfMemory();
  return ok;
}

bool InOperation(JSContext* aCx, const JS::Value& aKey, const JS::Value& aObject, bool* aFound) {
  if (!aObject.IsObject()) {
    // With two strings, as in "a" in "abc", the message quotes both; in other cases it names the
    // type of the right operand.
    if (aKey.IsString() && aObject.IsString()) {
      EngineVector<char, 64> left, right;
      if (!QuoteStringForError(aCx, aKey.ToString(), &left) ||
          !QuoteStringForError(aCx, aObject.ToString(), &right)) {
        return false;
      }
      return ReportErrorNumberASCII(aCx, JSMSG_IN_STRING, left.begin(), right.begin());
    }
    return ReportErrorNumberASCII(aCx, JSMSG_IN_NOT_OBJECT, DescribeValueType(aObject));
  }
  PropertyKey key;
  // The key is converted after the right operand was found to be an object, so a bad right operand
  // is reported without running the key's toString.
  if (!ValueToKey(aCx, aKey, &key)) return false;
  JSObject* object = aObject.ToObjectOrNull();
  return NativeHasProperty(aCx, object->asNative(), key, aFound);
}

// Declared ahead because it and OrdinaryHasInstance call each other for bound functions.
bool InstanceofOperation(JSContext* aCx, const JS::Value& aValue, const JS::Value& aTarget,
                         bool* aOut);

bool OrdinaryHasInstance(JSContext* aCx, JSObject* aTarget, const JS::Value& aValue, bool* aOut) {
  // A target that is not callable answers false here instead of throwing; InstanceofOperation has
  // already reported that case on its own route.
  if (!IsCallable(aTarget)) {
    *aOut = false;
    return true;
  }
  // A bound function answers for its target (reserved slot 0).
  if (strcmp(aTarget->getClass()->name, "BoundFunctionObject") == 0) {
    // Goes through the full operation again, so the target's own Symbol.hasInstance is honoured;
    // bound functions of bound functions unwrap one level per call.
    return InstanceofOperation(aCx, aValue, aTarget->asNative()->getSlot(0), aOut);
  }
  // Comes before the prototype is read, so for a primitive value no "prototype" getter runs.
  if (!aValue.IsObject()) {
    *aOut = false;
    return true;
  }
  JS::Value proto;
  if (!GetPropertyOfObject(aCx, aTarget, PropertyKey::NonIntAtom(CommonName(aCx, cn::prototype)),
                           &proto)) {
    return false;
  }
  // A primitive "prototype" is an error and not a plain false.
  if (!proto.IsObject()) {
    ReportValueError(aCx, JSMSG_BAD_INSTANCEOF_RHS, JS::ObjectValue(aTarget));
    return false;
  }
  return IsOnPrototypeChain(aCx, proto.ToObjectOrNull(), aValue.ToObjectOrNull(), aOut);
}

bool InstanceofOperation(JSContext* aCx, const JS::Value& aValue, const JS::Value& aTarget,
                         bool* aOut) {
  if (!aTarget.IsObject()) {
    ReportValueError(aCx, JSMSG_BAD_INSTANCEOF_RHS, aTarget);
    return false;
  }
  JSObject* target = aTarget.ToObjectOrNull();
  JS::Value hasInstance;
  // The Symbol.hasInstance method decides first; the prototype walk is the fallback when the
  // property is null or undefined.
  if (!GetPropertyOfObject(aCx, target, WellKnownKey(aCx, WellKnownSymbolCode::hasInstance),
                           &hasInstance)) {
    return false;
  }
  if (!hasInstance.IsNullOrUndefined()) {
    if (!IsCallable(hasInstance)) {
      ReportValueError(aCx, JSMSG_NOT_FUNCTION, hasInstance);
      return false;
    }
    JS::Value result;
    // The target is the this value and the tested value the single argument. Whatever the method
    // returns is reduced to a boolean.
    if (!CallObject(aCx, hasInstance.ToObjectOrNull(), aTarget, &aValue, 1, &result)) {
      return false;
    }
    *aOut = ToBooleanInline(result);
    return true;
  }
  if (!IsCallable(target)) {
    ReportValueError(aCx, JSMSG_BAD_INSTANCEOF_RHS, aTarget);
    return false;
  }
  return OrdinaryHasInstance(aCx, target, aValue, aOut);
}

// The property protocol hands proxies to their handlers itself.
NativeObject* RequireNativeObject(JSObject* aObject) { return aObject->asNative(); }

using NameText = BindingNameText;

// ---- Names ---------------------------------------------------------------------------------

enum class NameFlavour { Normal, Typeof };

// Looks the name up along the chain and reads it from the object the binding lives on. The flavour
// matters only for a name found nowhere.
bool GetNameOperation(JSContext* aCx, JSObject* aChain, JSAtom* aName, NameFlavour aFlavour,
                      bool aStrict, JS::Value* aResult) {
  PropertyKey key = AtomToPropertyKey(aName);
  JSObject* env = nullptr;
  JSObject* holder = nullptr;
  PropertyResult prop;
  if (!LookupNameOnEnvironmentChain(aCx, key, aChain, &env, &holder, &prop)) return false;
  if (!prop.found()) {
    // typeof of an undeclared name is "undefined" and not a ReferenceError.
    if (aFlavour == NameFlavour::Typeof) {
      *aResult = JS::UndefinedValue();
      return true;
    }
    return ReportIsNotDefinedName(aCx, aName);
  }
  JSObject* object = BindingObject(env);
  if (aStrict && IsWithEnvironment(env) && object->isNative()) {
    // The with object may have lost the property since the lookup (its unscopables getter
    // can delete it): strict code reads it no more.
    bool found = false;
    if (!NativeHasProperty(aCx, object->asNative(), key, &found)) return false;
    if (!found) return ReportIsNotDefinedName(aCx, aName);
  }
  if (!NativeGetProperty(aCx, RequireNativeObject(object), JS::ObjectValue(object), key, aResult)) {
    return false;
  }
  // Reading a let, const or class binding before its declaration has run throws, under typeof as
  // well, since the flavour is not consulted here.
  if (IsMagic(*aResult) && WhyMagic(*aResult) == MagicReason::UninitializedLexical) {
    NameText text(aCx, aName);
    return ReportErrorNumberASCII(aCx, JSMSG_UNINITIALIZED_LEXICAL, text.get());
  }
  return true;
}

bool IsNamedLambdaEnvironment(JSObject* aEnv) {
  if (!IsScopedLexicalEnvironment(aEnv)) return false;
  gc::Cell* scope = LexicalEnvironmentScope(aEnv);
  // An environment without a scope has no kind to look at, so it counts as not being one of a
  // named function expression.
  if (!scope) return false;
  ScopeKind kind = ScopeView(scope).kind();
  return kind == ScopeKind::NamedLambda || kind == ScopeKind::StrictNamedLambda;
}

// The environment an unqualified assignment binds on: where the name is, else the last
// environment of the chain. A lexical binding that may not be assigned yet (or ever) gives a
// runtime-lexical-error environment instead, which throws once the assignment happens.
JSObject* BindUnqualifiedName(JSContext* aCx, JSObject* aChain, JSAtom* aName) {
  PropertyKey key = AtomToPropertyKey(aName);
  JSObject* last = aChain;
  for (JSObject* env = aChain; env; env = EnclosingEnvironment(env)) {
    JSObject* holder = nullptr;
    PropertyResult prop;
    if (!LookupPropertyById(aCx, env, key, &holder, &prop)) return nullptr;
    if (prop.found()) {
      // Looks only at bindings stored in the lexical environment itself. Properties of the global
      // or of a with object report their own failures when they are set.
      if (IsLexicalEnvironment(env) && holder == env &&
          prop.kind == PropertyResult::Kind::NativeProperty && prop.info.hasSlot()) {
        const JS::Value& value = env->asNative()->getSlot(prop.info.slot());
        if (IsMagicWithReason(value, MagicReason::UninitializedLexical)) {
          // The error has to wait until the right-hand side has run: in x = f() with x
          // uninitialized, f is still called. The environment returned here carries the message
          // number to CheckRuntimeLexicalError.
          return NewRuntimeLexicalErrorEnvironment(aCx, env, JSMSG_UNINITIALIZED_LEXICAL);
        }
        // A named function expression's name ignores sloppy assignments: the set itself
        // fails, which strict code reports.
        if (!prop.info.writable() && !IsNamedLambdaEnvironment(env)) {
          return NewRuntimeLexicalErrorEnvironment(aCx, env, JSMSG_BAD_CONST_ASSIGN);
        }
      }
      return env;
    }
    last = env;
  }
  // For a name found nowhere this is the outermost environment, so a sloppy assignment creates the
  // property there; CheckStrictNameStillBound stops strict code from doing that.
  return last;
}

// Reports the error of a runtime-lexical-error environment for the name (false), or true when
// aEnv is no such environment.
bool CheckRuntimeLexicalError(JSContext* aCx, const JS::Value& aEnv, JSAtom* aName) {
  if (!aEnv.IsObject() || aEnv.ToObjectOrNull()->getClass() != &RuntimeLexicalErrorClass) {
    return true;
  }
  NativeObject* env = aEnv.ToObjectOrNull()->asNative();
  NameText text(aCx, aName);
  // The message number is the one BindUnqualifiedName chose, either uninitialized or constant
  // assignment. The trailing && false fixes the result whatever the report returns.
  return ReportErrorNumberASCII(
             aCx, uint32_t(env->getSlot(kRuntimeLexicalErrorNumberSlot).ToInt32()), text.get()) &&
         false;
}

// Strict code may not create a global by assigning to an undeclared name, nor assign to a name
// whose object environment (the global, or a with statement's object) lost the property after
// the name was bound: both are ReferenceErrors.
bool CheckStrictNameStillBound(JSContext* aCx, const JS::Value& aEnv, JSAtom* aName) {
  if (!aEnv.IsObject()) return true;
  JSObject* env = aEnv.ToObjectOrNull();
  // Declarative environments cannot lose a binding once it was found, so just the two kinds backed
  // by an ordinary object need another look.
  bool objectEnvironment = IsWithEnvironment(env) || env->getClass()->isGlobal();
  if (!objectEnvironment) return true;
  JSObject* object = BindingObject(env);
  if (!object->isNative()) return true;
  bool found = false;
  if (!NativeHasProperty(aCx, object->asNative(), AtomToPropertyKey(aName), &found)) {
    return false;
  }
  if (found) return true;
  NameText text(aCx, aName);
  return ReportErrorNumberASCII(aCx, JSMSG_UNDECLARED_VAR, text.get()) && false;
}

// The extensible lexical environment a global script's lexical declarations live in.
NativeObject* ChainLexicalEnvironment(JSObject* aChain) {
  // Answers the nearest such environment, or null when the chain has none; InitGLexical treats
  // null as an error.
  for (JSObject* env = aChain; env; env = EnclosingEnvironment(env)) {
    if (IsExtensibleLexicalEnvironment(env)) return env->asNative();
  }
  return nullptr;
}

// Deleting a name that is bound nowhere succeeds, which is why the answer starts out as true.
bool DeleteNameOperation(JSContext* aCx, JSObject* aChain, JSAtom* aName, bool* aDeleted) {
  PropertyKey key = AtomToPropertyKey(aName);
  JSObject* env = nullptr;
  JSObject* holder = nullptr;
  PropertyResult prop;
  *aDeleted = true;
  if (!LookupNameOnEnvironmentChain(aCx, key, aChain, &env, &holder, &prop)) return false;
  if (!prop.found()) return true;
  ObjectOpResult result;
  // Under a with statement the property goes from the target object, and a running for-in over
  // that object must hear of it.
  JSObject* holderObject = BindingObject(env);
  if (!NativeDeleteProperty(aCx, RequireNativeObject(holderObject), key, &result)) {
    return false;
  }
  *aDeleted = result.ok();
  // A refused deletion is no error in itself: the function succeeds with aDeleted false.
  return !result.ok() || SuppressDeletedProperty(aCx, holderObject, key);
}

// ---- Properties ----------------------------------------------------------------------------

NativeObject* RequireNative(JSObject* aObject) { return aObject->asNative(); }

// For a primitive base the lookup starts at an object found for it, but aBase stays the receiver,
// so a getter on String.prototype sees the primitive string.
bool GetPropertyOfValue(JSContext* aCx, const JS::Value& aBase, PropertyKey aKey,
                        JS::Value* aResult) {
  JSObject* object =
      aBase.IsObject() ? aBase.ToObjectOrNull() : ToObjectForPropertyAccess(aCx, aBase, aKey);
  if (!object) return false;
  return NativeGetProperty(aCx, RequireNative(object), aBase, aKey, aResult);
}

// As in the read above, the receiver is the original base. A refused write, say to a read-only
// property, is reported in strict code and silently dropped in sloppy code.
bool SetPropertyOfValue(JSContext* aCx, const JS::Value& aBase, PropertyKey aKey,
                        const JS::Value& aValue, bool aStrict) {
  JSObject* object =
      aBase.IsObject() ? aBase.ToObjectOrNull() : ToObjectForPropertyAccess(aCx, aBase, aKey);
  if (!object) return false;
  ObjectOpResult result;
  if (!NativeSetProperty(aCx, RequireNative(object), aKey, aValue, aBase, &result)) return false;
  if (!result.ok() && aStrict) {
    return ReportPropertyOpFailure(aCx, object, aKey, result.failureCode());
  }
  return true;
}

// The base is converted to an object first, so deleting from null or undefined fails with an
// error. aDeleted is set on success alone.
bool DeletePropertyOfValue(JSContext* aCx, const JS::Value& aBase, PropertyKey aKey, bool aStrict,
                           bool* aDeleted) {
  JSObject* object = ConvertValueToObject(aCx, aBase);
  if (!object) return false;
  ObjectOpResult result;
  if (!NativeDeleteProperty(aCx, RequireNative(object), aKey, &result)) return false;
  if (!result.ok() && aStrict) {
    return ReportPropertyOpFailure(aCx, object, aKey, result.failureCode());
  }
  *aDeleted = result.ok();
  // A for-in over the object no longer visits the deleted name.
  return !result.ok() || SuppressDeletedProperty(aCx, object, aKey);
}

// ---- Message kinds -------------------------------------------------------------------------

// The error of a ThrowMsg or CheckPrivateField message kind; always false.
bool ThrowMsgOperation(JSContext* aCx, uint8_t aKind) {
  // The index is the kind operand stored in the bytecode, so the order of this table is part of
  // the instruction format; new messages belong at the end.
  static const unsigned kMessages[] = {
      JSMSG_ASSIGN_TO_CALL,
      JSMSG_ITERATOR_NO_THROW,
      JSMSG_CANT_DELETE_SUPER,
      JSMSG_PRIVATE_FIELD_DOUBLE,
      JSMSG_PRIVATE_BRAND_DOUBLE,
      JSMSG_GET_MISSING_PRIVATE,
      JSMSG_SET_MISSING_PRIVATE,
      JSMSG_ASSIGN_TO_PRIVATE_METHOD,
      JSMSG_DECORATOR_INVALID_RETURN_TYPE,
      JSMSG_DISPOSE_NOT_CALLABLE,
  };
  if (aKind >= sizeof kMessages / sizeof kMessages[0]) HLV_CRASH("Unexpected message kind");
  return ReportErrorNumberASCII(aCx, kMessages[aKind]);
}

// Private fields and brands: condition 0 throws when present, 1 when absent, 2 never (the
// brand check of `#x in o`).
bool CheckPrivateFieldOperation(JSContext* aCx, const JS::Value& aObject, const JS::Value& aKey,
                                uint8_t aCondition, uint8_t aKind, bool* aPresent) {
  if (!aObject.IsObject()) {
    // Condition 2 comes from the in operator, whose complaint is about the right operand; the
    // other conditions use the message that their instruction names.
    if (aCondition == 2) {
      return ReportErrorNumberASCII(aCx, JSMSG_IN_NOT_OBJECT, DescribeValueType(aObject));
    }
    return ThrowMsgOperation(aCx, aKind);
  }
  PropertyKey key;
  if (!ValueToKey(aCx, aKey, &key)) return false;
  if (!HasOwnProperty(aCx, aObject.ToObjectOrNull(), key, aPresent)) return false;
  // The exclusive-or is 1 exactly when the check fails: condition 0 with a present field gives 0 ^
  // 1, condition 1 with an absent one gives 1 ^ 0. A required field that is present gives 1 ^ 1 =
  // 0 and passes.
  if (aCondition != 2 && (aCondition ^ uint8_t(*aPresent)) == 1) {
    return ThrowMsgOperation(aCx, aKind);
  }
  return true;
}

// The engine's error classes, by their names.
bool IsErrorClass(const JSClass* aClass) {
  // CreateSuppressedError uses this to make sure that the exception it picks up is an error object
  // and not some other value.
  static const char* const kNames[] = {
      "Error",          "InternalError", "AggregateError", "EvalError", "RangeError",
      "ReferenceError", "SyntaxError",   "TypeError",      "URIError",  "SuppressedError",
      "CompileError",   "LinkError",     "RuntimeError"};
  for (const char* name : kNames) {
    if (strcmp(aClass->name, name) == 0) return true;
  }
  return false;
}

// ---- Iterators -----------------------------------------------------------------------------

enum class CompletionKind : uint8_t { Normal = 0, Return = 1, Throw = 2 };

// Calls the iterator's return method for a completion of aKind. For a throw completion every
// failure of the close is dropped, so the exception that caused it continues.
bool CloseIterOperation(JSContext* aCx, JSObject* aIterator, CompletionKind aKind) {
  // For a throw completion the answer is true whatever the close did, with the earlier exception
  // pending again. Otherwise false means that the close itself failed and its error is pending.
  bool throwing = aKind == CompletionKind::Throw;
  bool hadPending = throwing && aCx->IsExceptionPending();
  JS::Value pending;
  JSObject* pendingStack = nullptr;
  if (hadPending) {
    // The close runs with the exception set aside and puts it back whatever happens.
    (void)aCx->GetPendingException(&pending);  // cannot fail within one compartment
    pendingStack = aCx->UnwrappedExceptionStack();
    aCx->ClearExceptionIfThrowing();
  }
  // Each exit that can follow a throw completion goes through here; returning directly would lose
  // the exception that was set aside.
  auto finish = [&](bool aOk) {
    if (!throwing) return aOk;
    aCx->ClearExceptionIfThrowing();
    if (hadPending) aCx->SetPendingExceptionAndStack(pending, pendingStack);
    return true;
  };
  JS::Value method;
  PropertyKey returnKey = PropertyKey::NonIntAtom(CommonName(aCx, cn::return_));
  if (!GetPropertyOfObject(aCx, aIterator, returnKey, &method)) return finish(false);
  // The return method is optional, so an iterator without one is closed by doing nothing.
  if (method.IsNullOrUndefined()) return finish(true);
  if (!IsCallable(method)) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, method);
    return finish(false);
  }
  JS::Value result;
  if (!CallObject(aCx, method.ToObjectOrNull(), JS::ObjectValue(aIterator), nullptr, 0, &result)) {
    return finish(false);
  }
  // The language demands an object from return() in normal and return completions. Under a throw
  // the result is ignored, since the first exception wins.
  if (!throwing && !result.IsObject()) {
    return ReportErrorNumberASCII(aCx, JSMSG_ITER_METHOD_RETURNED_PRIMITIVE, "return");
  }
  return finish(true);
}

// ---- Calls ---------------------------------------------------------------------------------

// The this of a construct call: a plain object whose prototype comes from new.target.
bool CreateThisForConstruct(JSContext* aCx, const CallArgs& aArgs) {
  JS::Value& thisv = aArgs.base[1];
  // Another step may have made the object already; the call instruction otherwise leaves a magic
  // value here.
  if (thisv.IsObject()) return true;
  // The layout is callee, this, the arguments, then new.target; with two arguments it is base[4].
  JS::Value newTarget = aArgs.base[2 + aArgs.argc];
  JSObject* proto = nullptr;
  if (!GetPrototypeFromConstructor(aCx, newTarget.ToObjectOrNull(), JSProto_Object, &proto)) {
    return false;
  }
  // A null prototype here means the constructor gave none of its own, and the realm's default is
  // used.
  NativeObject* object = proto ? NewPlainObjectWithProto(aCx, proto) : NewPlainObjectInRealm(aCx);
  if (!object) return false;
  thisv = JS::ObjectValue(object);
  return true;
}

// Handles calls that do not get an interpreter frame from this loop: natives and other callables,
// and constructions of them through the hook. It also reports callees that cannot be called at
// all.
bool CallGeneric(JSContext* aCx, const CallArgs& aArgs, JS::Value* aResult) {
  const JS::Value& callee = aArgs.base[0];
  if (aArgs.constructing) {
    if (!callee.IsObject() || !GetGlobalObjectHooks().isConstructor(callee.ToObjectOrNull())) {
      ReportValueError(aCx, JSMSG_NOT_CONSTRUCTOR, callee);
      return false;
    }
    return GetInterpreterHooks().constructGeneric(aCx, aArgs, aResult);
  }
  // The report searches the stack for the callee, so the message can show the source expression
  // instead of just the value.
  if (!IsCallable(callee)) {
    (void)ReportErrorWithDecompiledValue(aCx, JSMSG_NOT_FUNCTION, kDecompileSearchStack, callee,
                                         nullptr);  // always false: reported
    return false;
  }
  return CallObject(aCx, callee.ToObjectOrNull(), aArgs.base[1], aArgs.base + 2, aArgs.argc,
                    aResult);
}

// ---- Environments --------------------------------------------------------------------------

INTERP_INLINE JSObject* EnvironmentAtHops(JSObject* aEnv, uint32_t aHops) {
  // Slot 0 of an environment holds the enclosing one. The hop count comes from the bytecode and
  // has to match the chain, because neither a missing slot nor a null parent is tested here.
  for (uint32_t i = 0; i < aHops; ++i) {
    aEnv = aEnv->asNative()->getSlot(0).ToObjectOrNull();
  }
  return aEnv;
}

// Whether leaving a scope of this kind pops an environment.
bool PopsEnvironment(ScopeView aScope) {
  switch (aScope.kind()) {
    // These scopes last as long as their frame, so leaving one of them within the frame pops
    // nothing.
    case ScopeKind::Eval:
    case ScopeKind::Global:
    case ScopeKind::NonSyntactic:
    case ScopeKind::Module:
      return false;
    case ScopeKind::With:
      return true;
    case ScopeKind::WasmInstance:
    case ScopeKind::WasmFunction:
      HLV_CRASH("wasm is not interpreted");
    default:
      // A block, function or similar scope has an environment object just when it has an
      // environment shape; scopes whose bindings all live in frame slots have nothing to pop.
      return aScope.environmentShape() != nullptr;
  }
}

}  // namespace

// ---- Try notes and unwinding ---------------------------------------------------------------

TryNote ReadTryNote(const uint8_t* aRecord) {
  // The kind is the record's first byte and the three 32-bit fields start at offset 4; bytes 1 to
  // 3 are not read.
  return {aRecord[0], GET_UINT32_AT(aRecord + 4), GET_UINT32_AT(aRecord + 8),
          GET_UINT32_AT(aRecord + 12)};
}

// Settles at once, so the iterator stands on an applicable note or is done before its first use.
// aDepth is the number of values on the expression stack, fixed locals not counted.
TryNoteIter::TryNoteIter(const JSScript* aScript, const uint8_t* aPc, uint32_t aDepth)
    : mScript(aScript),
      mOffset(uint32_t(aPc - aScript->code())),
      mDepth(aDepth),
      mCount(aScript->bytecode()->tryNoteCount()) {
  settle();
}

void TryNoteIter::operator++() {
  ++mIndex;
  settle();
}

void TryNoteIter::settle() {
  uint32_t skipping = 0;
  for (; mIndex < mCount; ++mIndex) {
    mNote = ReadTryNote(mScript->bytecode()->tryNote(mIndex));
    // One unsigned comparison tests both ends: for offset 5 and start 10 the difference wraps to
    // 4294967291, which is not below the length.
    bool covers = mOffset - mNote.start < mNote.length;
    if (!covers) continue;
    // The instruction lies in code that is already closing a for-of iterator. Notes from here up
    // to the matching ForOf belong to the loop being left and are skipped, or the iterator could
    // be closed twice; the counter handles nested closes.
    if (mNote.kind == uint8_t(TryNoteKind::ForOfIterClose)) {
      ++skipping;
      continue;
    }
    if (skipping) {
      if (mNote.kind == uint8_t(TryNoteKind::ForOf)) --skipping;
      continue;
    }
    // A note that expects more values than the stack now holds was already left behind by the
    // instruction, so it does not apply.
    if (mNote.stackDepth <= mDepth) return;
  }
}

const uint8_t* TryNoteUnwindPc(const JSScript* aScript, const TryNote& aNote) {
  const uint8_t* pc = aScript->code() + aNote.start;
  // These notes start just after their Try or TryDestructuring instruction. Going back that one
  // byte gives a position in the surrounding scope, which is the scope the handler runs in.
  if (aNote.kind == uint8_t(TryNoteKind::Catch) || aNote.kind == uint8_t(TryNoteKind::Finally) ||
      aNote.kind == uint8_t(TryNoteKind::Destructuring)) {
    --pc;
  }
  return pc;
}

void UnwindEnvironment(JSContext*, InterpreterFrame* aFrame, const uint8_t* aFromPc,
                       const uint8_t* aToPc) {
  auto* script = static_cast<JSScript*>(aFrame->script());
  gc::Cell* target = script->innermostScope(aToPc);
  // Pops one environment for each scope between the two positions that owns one. The scope chain
  // and the environment chain must be in step, so the caller has to unwind before it changes the
  // frame's pc.
  for (gc::Cell* scope = script->innermostScope(aFromPc); scope && scope != target;
       scope = ScopeView(scope).enclosing()) {
    if (PopsEnvironment(ScopeView(scope)) && aFrame->environmentChain()) {
      aFrame->setEnvironmentChain(EnclosingEnvironment(aFrame->environmentChain()));
    }
  }
}

namespace {

// The name of the binding a lexical check at aPc reads: a frame slot's binding among the
// scopes around aPc up to the function's own, or the environment binding at a coordinate.
JSAtom* LexicalCheckName(InterpreterFrame* aFrame, const uint8_t* aPc) {
  // Returns null when no name can be found. The check instruction reports the error either way.
  auto* script = static_cast<JSScript*>(aFrame->script());
  if (JSOp(*aPc) == JSOp::CheckAliasedLexical) {
    JSObject* env = EnvironmentAtHops(aFrame->environmentChain(), GET_ENVCOORD_HOPS(aPc));
    uint32_t slot = GET_ENVCOORD_SLOT(aPc);
    // A slot number says nothing about the name, so the environment's shape is searched for the
    // property stored in that slot.
    for (ShapePropertyIter iter(env->shape()); !iter.done(); iter.next()) {
      PropertyInfo info = iter.info();
      if (info.hasSlot() && info.slot() == slot && iter.key().isAtom()) return iter.key().toAtom();
    }
    return nullptr;
  }
  uint32_t local = GET_UINT24(aPc);
  // Scripts assembled without scopes (tests) have no names to give.
  if (!script->data() || script->bytecode()->bodyScopeThingIndex() >= script->data()->thingCount) {
    return nullptr;
  }
  for (gc::Cell* scope = script->innermostScope(aPc); scope; scope = ScopeView(scope).enclosing()) {
    for (ScopeBindingIterator bi(scope); !bi.done(); ++bi) {
      if (bi.place() == BindingPlace::Frame && bi.slot() == local) return bi.name();
    }
    ScopeKind kind = ScopeView(scope).kind();
    // Slots of scopes further out belong to another frame, where the same number means another
    // variable.
    if (kind == ScopeKind::Function || kind == ScopeKind::Global || kind == ScopeKind::Module ||
        kind == ScopeKind::Eval || kind == ScopeKind::StrictEval) {
      break;
    }
  }
  return nullptr;
}

}  // namespace

// ---- The loop ------------------------------------------------------------------------------

namespace {

// Switches to clang's switch dispatch where computed goto is not wanted.
#if defined(__GNUC__) && !defined(__clang__)
#define INTERP_COMPUTED_GOTO 1
#else
#define INTERP_COMPUTED_GOTO 0
#endif

// The dispatch table below spells out those entries by hand, so adding or removing an instruction
// means changing their count as well.
static_assert(JSOP_LIMIT == 242, "entries 242 to 254 are the bad-opcode handler");
constexpr unsigned kInterruptEntry = 255;

// The mask is ORed into each opcode before dispatch. 0xFF turns any opcode into 255, the interrupt
// entry, so counting and debugging cost nothing in the handlers; 0 leaves opcodes alone.
uint8_t OpMaskFor(const JSScript* aScript) {
  return (aScript->hasScriptCounts() ||
          GetInterpreterFrameHooks().isDebuggee(const_cast<JSScript*>(aScript)))
             ? 0xFF
             : 0;
}

// The frame stack of the thread's context (a thread owns one context and its runtime).
InterpreterStack& ThreadInterpreterStack() {
  // Nested Interpret calls on a thread share this stack, each pushing its entry frame above the
  // frames of the outer run.
  static thread_local InterpreterStack sStack;
  return sStack;
}

// Keeps the values of a running loop invocation alive for the collector: every frame's callee,
// this, arguments, fixed slots and stack, environment chain, script and generator.
class ActivationRoot final : public TraceableRoot {
 public:
  ActivationRoot(JSContext* aCx, InterpreterActivation* aActivation)
      : mActivation(aActivation), mCx(aCx), mOuter(tInnermost) {
    // Links itself at the head of the runtime's list of traceable roots, and the destructor puts
    // the previous head back. That works as long as roots go away in the reverse order of their
    // creation, which automatic variables guarantee.
    StackRoot** head = &RuntimeRoots(aCx->runtime()).stack[size_t(RootKind::Traceable)];
    mLink = {head, *head, static_cast<TraceableRoot*>(this)};
    *head = &mLink;
    tInnermost = this;
  }
  ~ActivationRoot() override {
    *mLink.head = mLink.previous;
    tInnermost = mOuter;
  }
  ActivationRoot(const ActivationRoot&) = delete;
  ActivationRoot& operator=(const ActivationRoot&) = delete;
  void trace(Tracer* aTrc, const char*) override { mActivation->trace(aTrc); }

  // The innermost activation of aCx on this thread, or null.
  static InterpreterActivation* Innermost(JSContext* aCx) {
    // The chain holds the activations of all contexts on this thread, so each entry's context is
    // compared.
    for (ActivationRoot* root = tInnermost; root; root = root->mOuter) {
      if (root->mCx == aCx) return root->mActivation;
    }
    return nullptr;
  }
  // The next activation of aCx outside aActivation, or null.
  static InterpreterActivation* Outer(JSContext* aCx, InterpreterActivation* aActivation) {
    // Finds aActivation first and then continues outwards; when it is not on this thread the
    // result is null.
    ActivationRoot* root = tInnermost;
    while (root && root->mActivation != aActivation) root = root->mOuter;
    for (root = root ? root->mOuter : nullptr; root; root = root->mOuter) {
      if (root->mCx == aCx) return root->mActivation;
    }
    return nullptr;
  }

 private:
  static inline thread_local ActivationRoot* tInnermost = nullptr;
  InterpreterActivation* mActivation;
  JSContext* mCx;
  ActivationRoot* mOuter;
  StackRoot mLink;
};

// One more execution of a counted position.
INTERP_INLINE void CountExecution(JSScript* aScript, const uint8_t* aPc) {
  if (!aScript->hasScriptCounts()) return;
  // Positions without a counter of their own are passed over.
  if (PCCount* count = aScript->findPCCounts(aPc)) ++count->count;
}

// Entering a script while execution counting is on gives it counters first; a counted script
// then counts its main entry unless that instruction counts itself. False after reporting.
INTERP_INLINE bool CountEntry(JSContext* aCx, JSScript* aScript) {
  // Running out of memory for the counters fails the entry, and the caller goes to its error path.
  if (__builtin_expect(aCx->runtime()->profilingScripts, 0) && !aScript->hasScriptCounts() &&
      !aScript->initScriptCounts(aCx)) {
    return false;
  }
  if (!aScript->hasScriptCounts()) return true;
  const uint8_t* main = aScript->code() + aScript->mainOffset();
  // JumpTarget, LoopHead and AfterYield call CountExecution in their handlers; counting them here
  // as well would count one entry twice.
  if (!IsCountedOpcode(*main)) CountExecution(aScript, main);
  return true;
}

// The fixed locals come first in slots() and the expression stack starts after them; try-note
// depths are measured from this point.
INTERP_INLINE JS::Value* StackBase(InterpreterFrame* aFrame) {
  return aFrame->slots() + static_cast<JSScript*>(aFrame->script())->nfixed();
}

}  // namespace

namespace {

// Gives back the reference that NoteThrowSite took for the recorded site.
void ReleaseScriptSource(void* aSource) { static_cast<ScriptSource*>(aSource)->Release(); }

// Records where the pending exception leaves an instruction of aScript, unless it was recorded
// already (a rethrow by a throw instruction records anew).
void NoteThrowSite(JSContext* aCx, JSScript* aScript, const uint8_t* aPc, bool aAlways) {
  if (!aCx->IsExceptionPending()) return;
  // The raw bits identify the exception. While the same one passes through outer frames they match
  // the recorded site, so the innermost location is kept; throw instructions pass aAlways to start
  // afresh.
  uint64_t bits = aCx->UnwrappedException().AsRawBits();
  if (!aAlways && aCx->LastThrowSite().source && aCx->LastThrowSite().exceptionBits == bits) {
    return;
  }
  // Scripts made without a source object (bytecode built by hand) have no site to record.
  JSObject* sourceObject = aScript->sourceObject();
  if (!sourceObject || !reinterpret_cast<ScriptSourceObject*>(sourceObject)->hasSource()) return;
  ScriptSource* source = aScript->scriptSource();
  if (!source) return;
  uint32_t column = 1;
  uint32_t line = aScript->lineAtPC(aPc, &column);
  // The site may outlive the script, so the source is kept alive until ReleaseScriptSource runs.
  source->AddRef();
  aCx->SetThrowSite(bits, source, ReleaseScriptSource, line, column);
}

}  // namespace

// Frames of the self-hosted library are not shown: the location is that of the innermost
// frame of other code, outer activations included.
bool InnermostScriptLocation(JSContext* aCx, const char** aFileName, uint32_t* aLine,
                             uint32_t* aColumn) {
  constexpr uint32_t kSelfHostedScript = 0x8;
  for (InterpreterActivation* activation = ActivationRoot::Innermost(aCx); activation;
       activation = ActivationRoot::Outer(aCx, activation)) {
    const uint8_t* pc = activation->regs.pc;
    // The pc starts as the activation's current one. For each outer frame it is the call position
    // saved in the frame inside it, so prevpc has to be read before fp moves outwards.
    for (InterpreterFrame* fp = activation->regs.fp; fp; pc = fp->prevpc(), fp = fp->prev()) {
      auto* script = static_cast<JSScript*>(fp->script());
      if (script->immutableFlags() & kSelfHostedScript) continue;
      *aFileName = ScriptFileName(script);
      *aLine = script->lineAtPC(pc, aColumn);
      return true;
    }
  }
  // No suitable frame was found; the out parameters are left as they were.
  return false;
}

// Skips frames in the same way as InnermostScriptLocation, so the environment and the location
// belong to the same frame.
JSObject* InnermostScriptEnvironment(JSContext* aCx) {
  constexpr uint32_t kSelfHostedScript = 0x8;
  for (InterpreterActivation* activation = ActivationRoot::Innermost(aCx); activation;
       activation = ActivationRoot::Outer(aCx, activation)) {
    for (InterpreterFrame* fp = activation->regs.fp; fp; fp = fp->prev()) {
      auto* script = static_cast<JSScript*>(fp->script());
      if (script->immutableFlags() & kSelfHostedScript) continue;
      return fp->environmentChain();
    }
  }
  return nullptr;
}

// Runs one script or function to completion and returns false with the exception pending, or with
// none when the failure cannot be caught. An Invoke request gets its result in args->base[0], an
// Execute request through the optional result pointer.
bool Interpret(JSContext* aCx, RunRequest& aRequest) {
  JSContext* cx = aCx;
  InterpreterStack& stack = ThreadInterpreterStack();
  const InterpreterHooks& hooks = GetInterpreterHooks();

  InterpreterFrame* entry;
  if (aRequest.kind == RunRequest::Kind::Invoke) {
    // A lazy function is compiled on its first call.
    const InterpreterFrameHooks& frames = GetInterpreterFrameHooks();
    // Has to happen before the frame is pushed, since the frame's size and its code come from the
    // compiled script.
    if (frames.calleeScript(aRequest.args->callee())->isLazy() &&
        !frames.delazifyCallee(cx, aRequest.args->callee())) {
      return false;
    }
    entry = stack.pushInvokeFrame(cx, *aRequest.args);
  } else {
    entry = stack.pushExecuteFrame(cx, aRequest.script, aRequest.environmentChain,
                                   aRequest.evalInFrame);
  }
  // No frame exists yet, so there is nothing to unwind and no realm to leave.
  if (!entry) return false;
  // A called function runs in its own realm, which the frame leaves again when it is popped.
  if (aRequest.kind == RunRequest::Kind::Invoke) {
    entry->setCallerRealm(GetInterpreterFrameHooks().enterCalleeRealm(cx, entry->callee()));
  }

  InterpreterRegs initial;
  initial.fp = entry;
  initial.pc = static_cast<JSScript*>(entry->script())->code();
  initial.sp = StackBase(entry);
  InterpreterActivation activation(entry, initial);
  // Registered before the prologue runs, because the prologue can allocate and the frame's values
  // must be traced by then.
  ActivationRoot root(cx, &activation);
  // The run is an activation of the context's chain, where frame iteration finds it.
  Activation chainEntry(cx, Activation::Interpreter);
  chainEntry.setInterpreterRun(&activation);
  // The loop works on a local copy of the registers, so that the compiler keeps them in
  // machine registers; the activation's copy, which the collector and the debugger read, is
  // brought up to date at every dispatch, before interrupts and whenever the frame changes.
  InterpreterRegs regs = initial;
  JSScript* script = static_cast<JSScript*>(entry->script());
  // Worked out again whenever the current script changes: at an inline call, a resumption and a
  // return.
  uint8_t opMask = OpMaskFor(script);
  bool ok = true;
  // True while the current frame's prologue has not finished. return_path then skips the leave
  // hook and the epilogue, which would undo work that was never done.
  bool halfInitialized = true;
  // Set once the error path has called the leave hook, so that return_path does not call it a
  // second time for the same frame.
  bool leaveHookDone = false;
  // Set by the yield and await instructions. return_path pops the frame as for a return but leaves
  // the generator open.
  bool suspending = false;
  unsigned dispatchIndex = 0;
  uint8_t realOp = 0;

  // Reads of the current instruction.
#define PC regs.pc
#define SP regs.sp
#define ADVANCE(n) (regs.pc += (n))

// Needed before anything that can collect, look at the stack or run the debugger reads the
// position; each dispatch does it, so a handler starts with an up-to-date copy.
#define SYNC_REGS() (activation.regs = regs)
#if INTERP_COMPUTED_GOTO
#define LABEL_ADDRESS(name, ...) &&op_##name,
  // Indexed by the opcode byte, so the opcode list must be in numeric order. The && in front of
  // bad_opcode takes the address of that label; the list macro has already ended in a comma.
  static const void* const kDispatchTable[256] = {JS_FOR_EACH_OPCODE(LABEL_ADDRESS) && bad_opcode,
                                                  &&bad_opcode,
                                                  &&bad_opcode,
                                                  &&bad_opcode,
                                                  &&bad_opcode,
                                                  &&bad_opcode,
                                                  &&bad_opcode,
                                                  &&bad_opcode,
                                                  &&bad_opcode,
                                                  &&bad_opcode,
                                                  &&bad_opcode,
                                                  &&bad_opcode,
                                                  &&bad_opcode,
                                                  &&interrupt_op};
#undef LABEL_ADDRESS
// Jumps straight from one handler to the next. The index is kept in a variable, so the switch
// build can share the handlers' text.
#define DISPATCH_INDEX(i)                \
  do {                                   \
    dispatchIndex = (i);                 \
    SYNC_REGS();                         \
    goto* kDispatchTable[dispatchIndex]; \
  } while (0)
#define CASE(name) op_##name:
#else
// Goes back to the single switch, which then finds the handler from dispatchIndex.
#define DISPATCH_INDEX(i) \
  do {                    \
    dispatchIndex = (i);  \
    SYNC_REGS();          \
    goto dispatch_switch; \
  } while (0)
#define CASE(name) case unsigned(JSOp::name):
#endif
#define DISPATCH() DISPATCH_INDEX(unsigned(*regs.pc) | opMask)
// n is the length of the whole instruction, opcode byte included: 1 without operands, 5 for a
// 32-bit operand. It has to agree with the instruction table, which other walkers of the bytecode
// use.
#define NEXT(n) \
  do {          \
    ADVANCE(n); \
    DISPATCH(); \
  } while (0)
// Servicing can run callbacks and collect, so the registers are stored first. A false answer ends
// the run through the error path.
#define POLL_INTERRUPT()                       \
  do {                                         \
    if (cx->HasPendingInterrupt()) {           \
      SYNC_REGS();                             \
      if (!cx->ServiceInterrupt()) goto error; \
    }                                          \
  } while (0)
#define GCTHING(index) script->data()->thing(index).asCell()
#define ATOM_OPERAND() reinterpret_cast<JSAtom*>(GCTHING(GET_UINT32(regs.pc)))
// Reads the offset once, before pc moves. A backward or zero offset polls for interrupts, which
// lets an endless loop be stopped; the offset counts from the jump instruction itself.
#define JUMP(offset)                 \
  do {                               \
    int32_t off_ = (offset);         \
    if (off_ <= 0) POLL_INTERRUPT(); \
    regs.pc += off_;                 \
    DISPATCH();                      \
  } while (0)

  // Prologue and entry hooks of the entry frame.
  SYNC_REGS();
  // halfInitialized is still true here, so the frame is popped without leave hook or epilogue.
  if (!entry->prologue(cx)) {
    ok = false;
    goto return_path;
  }
  halfInitialized = false;
  // Called after the prologue, when the debugger can look at a complete frame; a failure goes
  // through the error path like any exception in the body.
  if (entry->isDebuggee() && !hooks.onEnterFrame(cx, entry)) goto error;
  if (!CountEntry(cx, script)) goto error;
  DISPATCH();

#if !INTERP_COMPUTED_GOTO
dispatch_switch:
  switch (dispatchIndex) {
#endif

    // ---- Constants and the stack ----
    CASE(Undefined) { *SP++ = JS::UndefinedValue(); }
    NEXT(1);
    CASE(Null) { *SP++ = JS::NullValue(); }
    NEXT(1);
    CASE(False) { *SP++ = JS::BooleanValue(false); }
    NEXT(1);
    CASE(True) { *SP++ = JS::BooleanValue(true); }
    NEXT(1);
    CASE(Zero) { *SP++ = JS::Int32Value(0); }
    NEXT(1);
    CASE(One) { *SP++ = JS::Int32Value(1); }
    NEXT(1);
    CASE(Int8) { *SP++ = JS::Int32Value(GET_INT8(PC)); }
    NEXT(2);
    CASE(Uint16) { *SP++ = JS::Int32Value(GET_UINT16(PC)); }
    NEXT(3);
    CASE(Uint24) { *SP++ = JS::Int32Value(int32_t(GET_UINT24(PC))); }
    NEXT(4);
    CASE(Int32) { *SP++ = JS::Int32Value(GET_INT32(PC)); }
    NEXT(5);
    // The operand is the double's raw 64 bits, low word first, unaligned in the bytecode.
    CASE(Double) {
      *SP++ = JS::Value::FromRawBits(uint64_t(GET_UINT32_AT(PC + 1)) |
                                     uint64_t(GET_UINT32_AT(PC + 5)) << 32);
    }
    NEXT(9);
    CASE(String) { *SP++ = JS::StringValue(reinterpret_cast<JSString*>(GCTHING(GET_UINT32(PC)))); }
    NEXT(5);
    CASE(BigInt) {
      *SP++ = JS::BigIntValue(reinterpret_cast<JS::BigInt*>(GCTHING(GET_UINT32(PC))));
    }
    NEXT(5);
    CASE(Symbol) {
      uint8_t code = GET_UINT8(PC);
      HLV_RELEASE_ASSERT(code < kWellKnownSymbolCount, "code < kWellKnownSymbolCount");
      *SP++ = JS::SymbolValue(cx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode(code)));
    }
    NEXT(2);
    CASE(Void) { SP[-1] = JS::UndefinedValue(); }
    NEXT(1);
    CASE(Pop) { --SP; }
    NEXT(1);
    CASE(PopN) { SP -= GET_UINT16(PC); }
    NEXT(3);
    // The push room used by this and the other pushing instructions was reserved with the frame;
    // no handler checks for the end of the stack.
    CASE(Dup) {
      SP[0] = SP[-1];
      ++SP;
    }
    NEXT(1);
    CASE(Dup2) {
      SP[0] = SP[-2];
      SP[1] = SP[-1];
      SP += 2;
    }
    NEXT(1);
    // Operand 0 copies the top value like Dup, 1 the value below it, and so on.
    CASE(DupAt) {
      SP[0] = SP[-1 - int32_t(GET_UINT24(PC))];
      ++SP;
    }
    NEXT(4);
    CASE(Swap) {
      JS::Value t = SP[-1];
      SP[-1] = SP[-2];
      SP[-2] = t;
    }
    NEXT(1);
    // Brings the value n below the top up to the top. With n = 2, [a, b, c] becomes [b, c, a]; n =
    // 0 changes nothing.
    CASE(Pick) {
      unsigned n = GET_UINT8(PC);
      JS::Value picked = SP[-1 - int(n)];
      memmove(static_cast<void*>(SP - 1 - n), SP - n, n * sizeof(JS::Value));
      SP[-1] = picked;
    }
    NEXT(2);
    // The reverse of Pick: with n = 2, [a, b, c] becomes [c, a, b].
    CASE(Unpick) {
      unsigned n = GET_UINT8(PC);
      JS::Value top = SP[-1];
      memmove(static_cast<void*>(SP - n), SP - 1 - n, n * sizeof(JS::Value));
      SP[-1 - int(n)] = top;
    }
    NEXT(2);
    CASE(Nop)
    CASE(NopDestructuring)
    CASE(NopIsAssignOp)
    CASE(ForceInterpreter) CASE(DebugCheckSelfHosted) CASE(Try) CASE(TryDestructuring) NEXT(1);
    CASE(Lineno) NEXT(5);

    // ---- Locals, arguments and aliased variables ----
    CASE(GetLocal) { *SP++ = regs.fp->slots()[GET_UINT24(PC)]; }
    NEXT(4);
    // The value stays on the stack, as an assignment is itself an expression; a Pop follows where
    // it is not wanted.
    CASE(SetLocal) CASE(InitLexical) { regs.fp->slots()[GET_UINT24(PC)] = SP[-1]; }
    NEXT(4);
    CASE(Uninitialized) { *SP++ = UninitializedLexicalValue(); }
    NEXT(1);
    CASE(CheckLexical) CASE(CheckAliasedLexical) {
      // Tests the value that a preceding read pushed and leaves it there when it is initialized.
      if (IsMagicWithReason(SP[-1], MagicReason::UninitializedLexical)) {
        NameText text(cx, LexicalCheckName(regs.fp, PC));
        (void)ReportErrorNumberASCII(cx, JSMSG_UNINITIALIZED_LEXICAL, text.get());  // false: an error
        goto error;
      }
      // The two instructions have operands of different sizes, one a slot and the other an
      // environment coordinate, so the length comes from the instruction table.
      unsigned length = CodeSpec(JSOp(*PC)).length;
      ADVANCE(length);
    }
    DISPATCH();
    CASE(GetArg) CASE(GetFrameArg) {
      JSObject* argsObj = regs.fp->argsObj();
      // With a mapped arguments object, arguments[0] = 1 also changes the first parameter. The
      // object then owns the current values, and the argument area may be out of date.
      if (argsObj && (script->immutableFlags() & kScriptFlagMappedArgsObj)) {
        *SP++ = sArgumentsHooks->formal(argsObj, GET_UINT16(PC));
      } else {
        *SP++ = regs.fp->argv()[GET_UINT16(PC)];
      }
    }
    NEXT(3);
    CASE(SetArg) {
      JSObject* argsObj = regs.fp->argsObj();
      // Writes to the same place GetArg reads from, so the parameter and the arguments object stay
      // one variable.
      if (argsObj && (script->immutableFlags() & kScriptFlagMappedArgsObj)) {
        sArgumentsHooks->setFormal(argsObj, GET_UINT16(PC), SP[-1]);
      } else {
        regs.fp->argv()[GET_UINT16(PC)] = SP[-1];
      }
    }
    NEXT(3);
    CASE(Arguments) {
      if (!sArgumentsHooks) goto bad_opcode;
      bool mapped = script->immutableFlags() & kScriptFlagMappedArgsObj;
      JSObject* callee = regs.fp->callee();
      uint32_t numFormals = GetInterpreterFrameHooks().calleeFormalCount(callee);
      EngineVector<uint32_t, 8> forwarded;
      // A formal that closures use lives in the call object, not in the argument area. The list
      // tells the arguments object which slot that is; 0 stands for a formal that was not moved.
      if (mapped) {
        if (!forwarded.Reserve(numFormals)) {
          cx->ReportOutOfMemory();
          goto error;
        }
        for (uint32_t i = 0; i < numFormals; ++i) (void)forwarded.Append(0u);  // reserved
        FindForwardedFormals(script, forwarded.begin(), numFormals);
      }
      JSObject* argsObj = sArgumentsHooks->create(
          cx, mapped, callee, regs.fp->argv(), regs.fp->numActualArgs(), numFormals,
          mapped ? forwarded.begin() : nullptr, regs.fp->environmentChain());
      if (!argsObj) goto error;
      // From here on GetArg and SetArg of a mapped script go through the object.
      regs.fp->setArgsObj(argsObj);
      *SP++ = JS::ObjectValue(argsObj);
    }
    NEXT(1);
    CASE(ArgumentsLength) { *SP++ = JS::Int32Value(int32_t(regs.fp->numActualArgs())); }
    NEXT(1);
    // The index is the int32 on top of the stack and must be below the number of actual arguments;
    // the bytecode has to see to that, as ArgumentsLength lets it.
    CASE(GetActualArg) { SP[-1] = regs.fp->argv()[SP[-1].ToInt32()]; }
    NEXT(1);
    CASE(Rest) {
      JSObject* rest = regs.fp->createRestParameter(cx);
      if (!rest) goto error;
      *SP++ = JS::ObjectValue(rest);
    }
    NEXT(1);
    CASE(Callee) { *SP++ = regs.fp->argv()[-2]; }
    NEXT(1);
    // Slot 1 of a call environment is its callee, so an arrow function can reach the function
    // around it.
    CASE(EnvCallee) {
      JSObject* env = EnvironmentAtHops(regs.fp->environmentChain(), GET_UINT16(PC));
      *SP++ = env->asNative()->getSlot(1);
    }
    NEXT(3);
    CASE(GetAliasedVar) CASE(GetAliasedDebugVar) {
      JSObject* env = EnvironmentAtHops(regs.fp->environmentChain(), GET_ENVCOORD_HOPS(PC));
      *SP++ = env->asNative()->getSlot(GET_ENVCOORD_SLOT(PC));
    }
    NEXT(6);
    CASE(SetAliasedVar) CASE(InitAliasedLexical) {
      JSObject* env = EnvironmentAtHops(regs.fp->environmentChain(), GET_ENVCOORD_HOPS(PC));
      env->asNative()->setSlot(GET_ENVCOORD_SLOT(PC), SP[-1]);
    }
    NEXT(6);
    // A sloppy function's this is an object: undefined and null give the global this (the end
    // of the callee's chain, as GlobalThis has it), primitives are boxed. The frame keeps the
    // result so that later reads see the same object.
    CASE(FunctionThis) {
      JS::Value& thisv = regs.fp->thisArgument();
      // Strict functions get the caller's this unchanged, undefined included.
      if (!thisv.IsObject() && !(script->immutableFlags() & kScriptFlagStrict)) {
        if (thisv.IsNullOrUndefined()) {
          JSObject* env = regs.fp->environmentChain();
          while (JSObject* outer = EnclosingEnvironment(env)) env = outer;
          thisv = JS::ObjectValue(env);
        } else {
          JSObject* boxed = ConvertValueToObject(cx, thisv);
          if (!boxed) goto error;
          regs.fp->thisArgument() = JS::ObjectValue(boxed);
        }
      }
      *SP++ = regs.fp->thisArgument();
    }
    NEXT(1);
    CASE(NewTarget) {
      InterpreterFrame* fp = regs.fp;
      // new.target follows the arguments, and the arguments are filled up to the number of
      // formals. With three formals and one actual argument it is at argv()[3]; with four actual
      // arguments it is at argv()[4].
      if (fp->isConstructing()) {
        uint32_t formals = GetInterpreterFrameHooks().calleeFormalCount(fp->callee());
        uint32_t argc = fp->numActualArgs();
        *SP++ = fp->argv()[argc > formals ? argc : formals];
      } else {
        *SP++ = JS::UndefinedValue();
      }
    }
    NEXT(1);
    // Pushed in the this position of a construct call; CreateThisForConstruct sees that it is not
    // an object and replaces it.
    CASE(IsConstructing) { *SP++ = MagicValue(MagicReason::IsConstructing); }
    NEXT(1);
    CASE(ThrowSetConst) {
      NameText text(cx, ATOM_OPERAND());
      (void)ReportErrorNumberASCII(cx, JSMSG_BAD_CONST_ASSIGN, text.get());  // false: an error
      goto error;
    }

    // ---- Arithmetic, comparison and conversion ----
    CASE(Pos) {
      if (!SP[-1].IsNumber()) {
        double d;
        if (!ConvertValueToNumber(cx, SP[-1], &d)) goto error;
        // A NaN is stored with one fixed bit pattern, so payload bits from the conversion do not
        // get into the value.
        SP[-1] = d != d ? JS::Value::FromRawBits(0x7FF8000000000000ull) : Number(d);
      }
    }
    NEXT(1);
    CASE(Neg) {
      JS::Value v = SP[-1];
      // Clearing the sign bit and testing for zero excludes 0 and -2147483648 together: their
      // negations, -0 and 2147483648, are not int32 values and take the double path.
      if (v.IsInt32() && (v.ToInt32() & 0x7FFFFFFF) != 0) {
        SP[-1] = JS::Int32Value(-v.ToInt32());
      } else {
        if (!ConvertValueToNumeric(cx, &SP[-1])) goto error;
        if (SP[-1].IsBigInt()) {
          JS::Value r;
          if (!JS::BigInt::UnaryMinusValue(cx, SP[-1], &r)) goto error;
          SP[-1] = r;
        } else {
          SP[-1] = Number(-SP[-1].ToNumber());
        }
      }
    }
    NEXT(1);
    CASE(BitNot) {
      if (!SP[-1].IsInt32() && !ConvertValueToNumeric(cx, &SP[-1])) goto error;
      if (SP[-1].IsBigInt()) {
        JS::Value r;
        if (!JS::BigInt::BitwiseNotValue(cx, SP[-1], &r)) goto error;
        SP[-1] = r;
      } else {
        int32_t i;
        if (!ValueToInt32(cx, SP[-1], &i)) goto error;
        SP[-1] = JS::Int32Value(~i);
      }
    }
    NEXT(1);
    CASE(Not) { SP[-1] = JS::BooleanValue(!ToBooleanInline(SP[-1])); }
    NEXT(1);
    // One body serves five instructions; BitOr is the starting choice and the default case.
    CASE(BitOr) CASE(BitXor) CASE(BitAnd) CASE(Lsh) CASE(Rsh) {
      BitOp op = BitOp::Or;
      switch (JSOp(*PC)) {
        case JSOp::BitXor:
          op = BitOp::Xor;
          break;
        case JSOp::BitAnd:
          op = BitOp::And;
          break;
        case JSOp::Lsh:
          op = BitOp::Lsh;
          break;
        case JSOp::Rsh:
          op = BitOp::Rsh;
          break;
        default:
          break;
      }
      JS::Value r;
      // The operands are passed by address and converted in place, so an object from a valueOf
      // call is held by the rooted stack.
      if (!BitOperation(cx, op, &SP[-2], &SP[-1], &r)) goto error;
      SP[-2] = r;
      --SP;
    }
    NEXT(1);
    CASE(Ursh) {
      JS::Value r;
      if (!UrshOperation(cx, &SP[-2], &SP[-1], &r)) goto error;
      SP[-2] = r;
      --SP;
    }
    NEXT(1);
    CASE(Add) {
      JS::Value r;
      int32_t sum;
      // Repeats the numeric cases of AddOperation inline, since most additions end here; strings,
      // objects and BigInts go to the call.
      if (SP[-2].IsInt32() && SP[-1].IsInt32() &&
          !__builtin_add_overflow(SP[-2].ToInt32(), SP[-1].ToInt32(), &sum)) {
        r = JS::Int32Value(sum);
      } else if (SP[-2].IsNumber() && SP[-1].IsNumber()) {
        r = Number(SP[-2].ToNumber() + SP[-1].ToNumber());
      } else if (!AddOperation(cx, &SP[-2], &SP[-1], &r)) {
        goto error;
      }
      SP[-2] = r;
      --SP;
    }
    NEXT(1);
    CASE(Sub) CASE(Mul) CASE(Div) CASE(Mod) CASE(Pow) {
      ArithOp op = ArithOp::Sub;
      switch (JSOp(*PC)) {
        case JSOp::Mul:
          op = ArithOp::Mul;
          break;
        case JSOp::Div:
          op = ArithOp::Div;
          break;
        case JSOp::Mod:
          op = ArithOp::Mod;
          break;
        case JSOp::Pow:
          op = ArithOp::Pow;
          break;
        default:
          break;
      }
      // Subtraction has an integer path because ArithOperation computes it as a double. Overflow
      // falls through to that.
      if (op == ArithOp::Sub && SP[-2].IsInt32() && SP[-1].IsInt32()) {
        int32_t diff;
        if (!__builtin_sub_overflow(SP[-2].ToInt32(), SP[-1].ToInt32(), &diff)) {
          SP[-2] = JS::Int32Value(diff);
          --SP;
          NEXT(1);
        }
      }
      JS::Value r;
      if (!ArithOperation(cx, op, &SP[-2], &SP[-1], &r)) goto error;
      SP[-2] = r;
      --SP;
    }
    NEXT(1);
    CASE(Inc) CASE(Dec) {
      bool inc = JSOp(*PC) == JSOp::Inc;
      JS::Value v = SP[-1];
      // The limit depends on the direction: 2147483647 cannot be incremented as an int32, nor can
      // -2147483648 be decremented.
      if (v.IsInt32() && v.ToInt32() != (inc ? INT32_MAX : INT32_MIN)) {
        SP[-1] = JS::Int32Value(v.ToInt32() + (inc ? 1 : -1));
      } else {
        // Converts to Number or BigInt, not just to Number, so that 1n++ gives 2n.
        if (!ConvertValueToNumeric(cx, &SP[-1])) goto error;
        if (SP[-1].IsBigInt()) {
          JS::Value r;
          if (!(inc ? JS::BigInt::IncrementValue(cx, SP[-1], &r)
                    : JS::BigInt::DecrementValue(cx, SP[-1], &r))) {
            goto error;
          }
          SP[-1] = r;
        } else {
          double d = SP[-1].ToNumber();
          SP[-1] = Number(inc ? d + 1 : d - 1);
        }
      }
    }
    NEXT(1);
    CASE(Eq) CASE(Ne) {
      bool equal;
      if (!looselyEqual(cx, SP[-2], SP[-1], &equal)) goto error;
      // Comparing the answer with "is this Eq" keeps it for Eq and inverts it for Ne.
      SP[-2] = JS::BooleanValue(equal == (JSOp(*PC) == JSOp::Eq));
      --SP;
    }
    NEXT(1);
    CASE(StrictEq) CASE(StrictNe) {
      bool equal;
      if (!strictlyEqual(cx, SP[-2], SP[-1], &equal)) goto error;
      SP[-2] = JS::BooleanValue(equal == (JSOp(*PC) == JSOp::StrictEq));
      --SP;
    }
    NEXT(1);
    CASE(StrictConstantEq) CASE(StrictConstantNe) {
      // The constant is encoded in the 16-bit operand, so nothing is popped below the tested
      // value.
      bool equal = matchesConstantOperand(SP[-1], GET_UINT16(PC));
      SP[-1] = JS::BooleanValue(equal == (JSOp(*PC) == JSOp::StrictConstantEq));
    }
    NEXT(3);
    CASE(Lt) CASE(Gt) CASE(Le) CASE(Ge) CASE(In) {
      bool cond;
      JSOp op = JSOp(*PC);
      if (op == JSOp::In) {
        if (!InOperation(cx, SP[-2], SP[-1], &cond)) goto error;
      } else if (SP[-2].IsInt32() && SP[-1].IsInt32()) {
        int32_t a = SP[-2].ToInt32(), b = SP[-1].ToInt32();
        cond = op == JSOp::Lt ? a < b : op == JSOp::Gt ? a > b : op == JSOp::Le ? a <= b : a >= b;
      } else {
        RelOp rel = op == JSOp::Lt   ? RelOp::Lt
                    : op == JSOp::Gt ? RelOp::Gt
                    : op == JSOp::Le ? RelOp::Le
                                     : RelOp::Ge;
        if (!RelationalOperation(cx, rel, &SP[-2], &SP[-1], &cond)) goto error;
      }
      // Looks ahead for a conditional jump and runs it here, which saves pushing, testing and
      // popping a boolean. The jump then has no dispatch of its own.
      uint8_t next = PC[1];
      if (next == uint8_t(JSOp::JumpIfFalse) || next == uint8_t(JSOp::JumpIfTrue)) {
        SP -= 2;
        ADVANCE(1);
        // JumpIfTrue must directly follow JumpIfFalse in the opcode order, so that the difference
        // is 0 or 1. The offset is relative to the jump instruction, which is why pc was moved by
        // one first; NEXT(5) steps over a jump that is not taken.
        if (cond == bool(next - uint8_t(JSOp::JumpIfFalse))) JUMP(GET_JUMP_OFFSET(PC));
        NEXT(5);
      }
      SP[-2] = JS::BooleanValue(cond);
      --SP;
    }
    NEXT(1);
    CASE(Instanceof) {
      bool cond;
      if (!InstanceofOperation(cx, SP[-2], SP[-1], &cond)) goto error;
      SP[-2] = JS::BooleanValue(cond);
      --SP;
    }
    NEXT(1);
    CASE(Typeof) CASE(TypeofExpr) {
      SP[-1] = JS::StringValue(
          reinterpret_cast<JSString*>(CommonName(cx, kTypeofNameFirst + TypeCode(SP[-1]))));
    }
    NEXT(1);
    CASE(TypeofEq) {
      uint8_t t = GET_UINT8(PC);
      // The low four bits name the type and a flag asks for the opposite answer. For typeof x !=
      // "string" the operand holds 3 and the flag: with a string x, true != true gives false.
      SP[-1] = JS::BooleanValue((TypeCode(SP[-1]) == (t & 15u)) != bool(t & kTypeofEqNotEqual));
    }
    NEXT(2);
    // Pushes the answer above the tested value, which optional chaining still needs.
    CASE(IsNullOrUndefined) {
      SP[0] = JS::BooleanValue(SP[-1].IsNullOrUndefined());
      ++SP;
    }
    NEXT(1);
    CASE(ToNumeric) {
      if (!SP[-1].IsNumber() && !SP[-1].IsBigInt() && !ConvertValueToNumeric(cx, &SP[-1]))
        goto error;
    }
    NEXT(1);
    CASE(ToString) {
      if (!SP[-1].IsString()) {
        JSString* s = ConvertValueToString(cx, SP[-1]);
        if (!s) goto error;
        SP[-1] = JS::StringValue(s);
      }
    }
    NEXT(1);
    CASE(ToPropertyKey) {
      // Non-negative int32s and symbols are already keys. Anything else is converted once here, so
      // that later instructions using the key twice do not run its toString twice.
      if (!(SP[-1].IsInt32() && SP[-1].ToInt32() >= 0) && !SP[-1].IsSymbol()) {
        PropertyKey key;
        if (!ValueToKey(cx, SP[-1], &key)) goto error;
        SP[-1] = KeyToValue(key);
      }
    }
    NEXT(1);

    // ---- Properties, elements and literals ----
    CASE(GetProp) {
      JSAtom* name = ATOM_OPERAND();
      JS::Value base = SP[-1];
      // Atoms are unique, so comparing pointers is enough to recognise the name length.
      if (name == CommonName(cx, cn::length)) {
        if (base.IsString()) {
          SP[-1] = JS::Int32Value(int32_t(base.ToString()->Length()));
          NEXT(5);
        }
        // Array lengths go up to 4294967295, so the larger half has to become a double.
        if (base.IsObject() && IsArrayClass(base.ToObjectOrNull()->getClass())) {
          uint32_t length = ArrayLength(base.ToObjectOrNull()->asNative());
          SP[-1] = length <= uint32_t(INT32_MAX) ? JS::Int32Value(int32_t(length))
                                                 : DoubleValue(double(length));
          NEXT(5);
        }
      }
      // Tested ahead of the general path, so the message can name the expression at stack position
      // -1.
      if (base.IsNullOrUndefined()) {
        ReportIsNullOrUndefinedForPropertyAccess(cx, base, -1, AtomToPropertyKey(name));
        goto error;
      }
      JS::Value r;
      if (!GetPropertyOfValue(cx, base, AtomToPropertyKey(name), &r)) goto error;
      SP[-1] = r;
    }
    NEXT(5);
    CASE(GetElem) {
      PropertyKey key;
      // The base is judged before the key is converted. An object key is handed to the report as
      // it is, without calling its toString through ValueToKey here.
      if (SP[-2].IsNullOrUndefined()) {
        if (SP[-1].IsObject()) {
          (void)ToObjectForPropertyAccessWithKeyValue(cx, SP[-2], SP[-1]);  // null: reported
        } else if (ValueToKey(cx, SP[-1], &key)) {
          ReportIsNullOrUndefinedForPropertyAccess(cx, SP[-2], -2, key);
        }
        goto error;
      }
      if (SP[-2].IsString() && SP[-1].IsInt32() && SP[-1].ToInt32() >= 0) {
        JSString* str = SP[-2].ToString();
        uint32_t index = uint32_t(SP[-1].ToInt32());
        // Ropes have no flat characters to index and take the general path, as do indices past the
        // end, where the prototype chain has to be asked.
        if (!str->IsRope() && index < str->Length()) {
          char16_t unit = str->CharAt(index);
          JSString* one = NewStringCopyTwoByte(cx, &unit, 1);
          if (!one) goto error;
          SP[-2] = JS::StringValue(one);
          --SP;
          NEXT(1);
        }
      }
      if (!ValueToKey(cx, SP[-1], &key)) goto error;
      JS::Value r;
      if (!GetPropertyOfValue(cx, SP[-2], key, &r)) goto error;
      SP[-2] = r;
      --SP;
    }
    NEXT(1);
    // Turns [base, value] into [value], because the value of an assignment is its right-hand side
    // even when a sloppy write was refused.
    CASE(SetProp) CASE(StrictSetProp) {
      bool strict = JSOp(*PC) == JSOp::StrictSetProp;
      if (!SetPropertyOfValue(cx, SP[-2], AtomToPropertyKey(ATOM_OPERAND()), SP[-1], strict)) {
        goto error;
      }
      SP[-2] = SP[-1];
      --SP;
    }
    NEXT(5);
    CASE(SetElem) CASE(StrictSetElem) {
      bool strict = JSOp(*PC) == JSOp::StrictSetElem;
      PropertyKey key;
      // A null or undefined base is reported before the key is converted, as for reads.
      if (SP[-3].IsNullOrUndefined()) {
        (void)ToObjectForPropertyAccessWithKeyValue(cx, SP[-3], SP[-2]);  // null: reported
        goto error;
      }
      if (!ValueToKey(cx, SP[-2], &key)) goto error;
      if (!SetPropertyOfValue(cx, SP[-3], key, SP[-1], strict)) goto error;
      SP[-3] = SP[-1];
      SP -= 2;
    }
    NEXT(1);
    CASE(DelProp) CASE(StrictDelProp) {
      bool deleted;
      if (!DeletePropertyOfValue(cx, SP[-1], AtomToPropertyKey(ATOM_OPERAND()),
                                 JSOp(*PC) == JSOp::StrictDelProp, &deleted)) {
        goto error;
      }
      SP[-1] = JS::BooleanValue(deleted);
    }
    NEXT(5);
    CASE(DelElem) CASE(StrictDelElem) {
      PropertyKey key;
      bool deleted;
      if (!ValueToKey(cx, SP[-1], &key)) goto error;
      if (!DeletePropertyOfValue(cx, SP[-2], key, JSOp(*PC) == JSOp::StrictDelElem, &deleted)) {
        goto error;
      }
      SP[-2] = JS::BooleanValue(deleted);
      --SP;
    }
    NEXT(1);
    CASE(HasOwn) {
      PropertyKey key;
      bool found;
      JSObject* object = ConvertValueToObject(cx, SP[-1]);
      // The stack is [key, object]. The object is converted first, so a null or undefined operand
      // fails before the key's conversion can run script.
      if (!object || !ValueToKey(cx, SP[-2], &key) || !HasOwnProperty(cx, object, key, &found)) {
        goto error;
      }
      SP[-2] = JS::BooleanValue(found);
      --SP;
    }
    NEXT(1);
    CASE(NewInit) {
      NativeObject* object = NewPlainObjectInRealm(cx);
      if (!object) goto error;
      *SP++ = JS::ObjectValue(object);
    }
    NEXT(2);
    CASE(NewObject) {
      NativeObject* object =
          NewObjectWithShape(cx, reinterpret_cast<Shape*>(GCTHING(GET_UINT32(PC))));
      if (!object) goto error;
      *SP++ = JS::ObjectValue(object);
    }
    NEXT(5);
    CASE(RegExp) {
      JSObject* literal = reinterpret_cast<JSObject*>(GCTHING(GET_UINT32(PC)));
      // Each evaluation of a literal makes a new object, so lastIndex is not shared between runs
      // of a loop.
      JSObject* regexp = hooks.cloneRegExp(cx, literal);
      if (!regexp) goto error;
      *SP++ = JS::ObjectValue(regexp);
    }
    NEXT(5);
    // Pushes the one object stored in the script, the same at every execution; a tagged template
    // relies on getting an identical call-site object each time.
    CASE(Object) CASE(CallSiteObj) {
      *SP++ = JS::ObjectValue(reinterpret_cast<JSObject*>(GCTHING(GET_UINT32(PC))));
    }
    NEXT(5);
    CASE(ObjWithProto) {
      // A value that is not an object gives an object without a prototype.
      JSObject* proto = SP[-1].IsObject() ? SP[-1].ToObjectOrNull() : nullptr;
      NativeObject* object =
          NativeObject::Create(cx, &PlainObjectClass, proto, PlainObjectKindForSlots(0));
      if (!object) goto error;
      SP[-1] = JS::ObjectValue(object);
    }
    NEXT(1);
    CASE(MutateProto) {
      // __proto__: an object or null becomes the prototype, anything else is ignored.
      if (SP[-1].IsObject() || SP[-1].IsNull()) {
        JSObject* proto = SP[-1].IsObject() ? SP[-1].ToObjectOrNull() : nullptr;
        if (!SetPrototypeOrReport(cx, SP[-2].ToObjectOrNull(), proto)) goto error;
      }
      --SP;
    }
    NEXT(1);
    CASE(InitPropGetter)
    CASE(InitHiddenPropGetter)
    CASE(InitPropSetter)
    CASE(InitHiddenPropSetter)
    CASE(InitElemGetter)
    CASE(InitHiddenElemGetter) CASE(InitElemSetter) CASE(InitHiddenElemSetter) {
      JSOp op = JSOp(*PC);
      // The element forms take their key from the stack and have no operand, which is how they are
      // told apart from the property forms.
      bool elem = OperandKind(op) == JOF::None;
      bool getter = op == JSOp::InitPropGetter || op == JSOp::InitHiddenPropGetter ||
                    op == JSOp::InitElemGetter || op == JSOp::InitHiddenElemGetter;
      bool hidden = op == JSOp::InitHiddenPropGetter || op == JSOp::InitHiddenPropSetter ||
                    op == JSOp::InitHiddenElemGetter || op == JSOp::InitHiddenElemSetter;
      PropertyKey key;
      if (elem) {
        if (!ValueToKey(cx, SP[-2], &key)) goto error;
      } else {
        key = AtomToPropertyKey(ATOM_OPERAND());
      }
      PropertyDescriptor desc;
      // Says nothing about the other accessor half, so defining a setter after a getter of the
      // same name keeps the getter.
      desc.hasEnumerable = desc.hasConfigurable = true;
      desc.enumerable = !hidden;
      desc.configurable = true;
      JSObject* fun = SP[-1].ToObjectOrNull();
      if (getter) {
        desc.hasGetter = true;
        desc.getter = fun;
      } else {
        desc.hasSetter = true;
        desc.setter = fun;
      }
      JSObject* target = SP[elem ? -3 : -2].ToObjectOrNull();
      if (!DefinePropertyOrReport(cx, target, key, desc)) goto error;
      // The object stays on the stack for the next member of the literal or class.
      SP -= elem ? 2 : 1;
      unsigned length = CodeSpec(op).length;
      ADVANCE(length);
    }
    DISPATCH();
    CASE(CheckClassHeritage) {
      const JS::Value& heritage = SP[-1];
      // null is allowed, since class C extends null is legal; otherwise the value must be a
      // constructor.
      if (!heritage.IsNull() && !(heritage.IsObject() && GetGlobalObjectHooks().isConstructor(
                                                             heritage.ToObjectOrNull()))) {
        const char* what = heritage.IsObject() ? "not a constructor" : "not an object or null";
        // An object is described by a common name instead of its own string form, so its toString
        // is not run for a message.
        JSString* text = ConvertValueToString(
            cx, heritage.IsObject()
                    ? JS::StringValue(reinterpret_cast<JSString*>(CommonName(cx, cn::object)))
                    : heritage);
        if (!text) goto error;
        NameText name(cx, AtomizeString(cx, text));
        (void)ReportErrorNumberASCII(cx, JSMSG_BAD_HERITAGE, name.get(), what);  // false
        goto error;
      }
    }
    NEXT(1);
    CASE(SuperFun) {
      // The parent constructor is the callee's prototype as it is now, not as it was when the
      // class was made. null is passed on and fails in the call that follows.
      JSObject* parent = SP[-1].ToObjectOrNull()->staticPrototype();
      SP[-1] = parent ? JS::ObjectValue(parent) : JS::NullValue();
    }
    NEXT(1);
    CASE(GetPropSuper) CASE(GetElemSuper) {
      // [receiver, base] or [receiver, key, base]
      bool elem = JSOp(*PC) == JSOp::GetElemSuper;
      PropertyKey key;
      if (elem) {
        if (!ValueToKey(cx, SP[-2], &key)) goto error;
      } else {
        key = AtomToPropertyKey(ATOM_OPERAND());
      }
      JSObject* base = ToObjectForPropertyAccess(cx, SP[-1], key);
      if (!base) goto error;
      // The property is looked up on the super base, but getters get the this value of the running
      // method.
      JS::Value receiver = SP[elem ? -3 : -2];
      JS::Value r;
      if (!NativeGetProperty(cx, RequireNativeObject(base), receiver, key, &r)) goto error;
      SP -= elem ? 2 : 1;
      SP[-1] = r;
      unsigned length = CodeSpec(JSOp(*PC)).length;
      ADVANCE(length);
    }
    DISPATCH();
    CASE(SetPropSuper) CASE(StrictSetPropSuper) CASE(SetElemSuper) CASE(StrictSetElemSuper) {
      // [receiver, base, v] or [receiver, key, base, v]
      JSOp op = JSOp(*PC);
      bool elem = op == JSOp::SetElemSuper || op == JSOp::StrictSetElemSuper;
      bool strict = op == JSOp::StrictSetPropSuper || op == JSOp::StrictSetElemSuper;
      PropertyKey key;
      if (elem) {
        if (!ValueToKey(cx, SP[-3], &key)) goto error;
      } else {
        key = AtomToPropertyKey(ATOM_OPERAND());
      }
      JSObject* base = ToObjectForPropertyAccess(cx, SP[-2], key);
      if (!base) goto error;
      // The write starts its search at the base and lands on the receiver, so super.x = 1 normally
      // defines x on this.
      JS::Value receiver = SP[elem ? -4 : -3];
      ObjectOpResult result;
      if (!NativeSetProperty(cx, RequireNativeObject(base), key, SP[-1], receiver, &result)) {
        goto error;
      }
      // Reports here instead of through SetPropertyOfValue, whose receiver would be the base.
      if (!result.ok() && strict) {
        (void)ReportPropertyOpFailure(cx, base, key, result.failureCode());  // false
        goto error;
      }
      JS::Value v = SP[-1];
      SP -= elem ? 3 : 2;
      SP[-1] = v;
      unsigned length = CodeSpec(op).length;
      ADVANCE(length);
    }
    DISPATCH();
    CASE(InitProp) CASE(InitHiddenProp) CASE(InitLockedProp) {
      JSOp op = JSOp(*PC);
      // 0 is writable and configurable but not enumerable, as class methods are; the locked form
      // can be neither changed nor deleted.
      PropertyAttributes attrs = op == JSOp::InitProp         ? AttrEnumerate
                                 : op == JSOp::InitHiddenProp ? 0
                                                              : AttrReadOnly | AttrPermanent;
      // Defines instead of setting, so setters on the prototype are not called and an earlier
      // property of the same name is replaced.
      if (!DefineDataPropertyById(cx, SP[-2].ToObjectOrNull(), AtomToPropertyKey(ATOM_OPERAND()),
                                  SP[-1], attrs)) {
        goto error;
      }
      --SP;
    }
    NEXT(5);
    CASE(InitElem) CASE(InitHiddenElem) CASE(InitLockedElem) {
      JSOp op = JSOp(*PC);
      PropertyAttributes attrs = op == JSOp::InitElem         ? AttrEnumerate
                                 : op == JSOp::InitHiddenElem ? 0
                                                              : AttrReadOnly | AttrPermanent;
      PropertyKey key;
      if (!ValueToKey(cx, SP[-2], &key) ||
          !DefineDataPropertyById(cx, SP[-3].ToObjectOrNull(), key, SP[-1], attrs)) {
        goto error;
      }
      SP -= 2;
    }
    NEXT(1);
    CASE(NewArray) {
      uint32_t length = GET_UINT32(PC);
      JSObject* arrayProto = GetGlobalObjectHooks().standardPrototype(cx, JSProto_Array);
      if (!arrayProto) goto error;
      // The array gets its final length at once; the elements follow by InitElemArray.
      NativeObject* array = NewArrayObject(cx, arrayProto, length, length);
      if (!array) goto error;
      *SP++ = JS::ObjectValue(array);
    }
    NEXT(5);
    CASE(Hole) { *SP++ = MagicValue(MagicReason::ArrayHole); }
    NEXT(1);
    CASE(InitElemArray) {
      uint32_t index = GET_UINT32(PC);
      // A hole defines nothing. The length was already right, so [1, , 3] keeps length 3 with no
      // property 1.
      if (!IsMagic(SP[-1]) &&
          !DefineDataElement(cx, SP[-2].ToObjectOrNull(), index, SP[-1], AttrEnumerate)) {
        goto error;
      }
      --SP;
    }
    NEXT(5);
    CASE(InitElemInc) {
      // [array, index, value] -> [array, index + 1]
      uint32_t index = uint32_t(SP[-2].ToInt32());
      NativeObject* array = SP[-3].ToObjectOrNull()->asNative();
      if (!IsMagic(SP[-1])) {
        if (!DefineDataElement(cx, array, index, SP[-1], AttrEnumerate)) goto error;
      } else if (ArrayLength(array) < index + 1) {
        SetArrayLengthField(array, index + 1);
      }
      SP[-2] = JS::Int32Value(int32_t(index + 1));
      --SP;
    }
    NEXT(1);

    // ---- Calls ----
    CASE(Call)
    CASE(CallContent)
    CASE(CallIter)
    CASE(CallContentIter)
    CASE(CallIgnoresRv)
    CASE(New)
    CASE(NewContent)
    CASE(SpreadCall)
    CASE(SpreadNew) CASE(SuperCall) CASE(SpreadSuperCall)
    CASE(Eval) CASE(StrictEval) CASE(SpreadEval) CASE(StrictSpreadEval) {
      // The stack holds callee, this, the arguments and, for construct calls, new.target. Whatever
      // path is taken, these collapse to a single result in the callee's slot.
      JSOp op = JSOp(*PC);
      bool constructing = HasFormat(op, JOF_CONSTRUCT);
      bool spread = HasFormat(op, JOF_SPREAD);
      CallArgs args;
      if (spread) {
        // [callee, this, array(, newTarget)]: the array's elements become the arguments of a
        // call that runs outside this loop invocation, since they do not fit the caller's stack.
        JS::Value* base = SP - 3 - (constructing ? 1 : 0);
        NativeObject* array = base[2].ToObjectOrNull()->asNative();
        uint32_t length = ArrayLength(array);
        // Checked before any copying, so a huge array is a catchable error and not an attempt to
        // reserve memory for it.
        if (length > kMaxCallArgs) {
          (void)ReportErrorNumberASCII(
              cx, constructing ? JSMSG_TOO_MANY_CON_SPREADARGS : JSMSG_TOO_MANY_FUN_SPREADARGS);
          goto error;
        }
        EngineVector<JS::Value, 8> values;
        bool filled =
            values.Reserve(size_t(length) + 3) && values.Append(base[0]) && values.Append(base[1]);
        for (uint32_t i = 0; filled && i < length; ++i) {
          // Elements past the initialised part, and holes, are passed as undefined.
          JS::Value v = i < array->getDenseInitializedLength() ? array->getDenseElement(i)
                                                               : JS::UndefinedValue();
          filled = values.Append(IsHole(v) ? JS::UndefinedValue() : v);
        }
        if (!filled || !values.Append(constructing ? base[3] : JS::UndefinedValue())) {
          cx->ReportOutOfMemory();
          goto error;
        }
        args = CallArgs{values.begin(), length, constructing};
        JS::Value result;
        JSObject* calleeObject = base[0].IsObject() ? base[0].ToObjectOrNull() : nullptr;
        // The sloppy and strict formats mark the eval instructions. They count as direct eval only
        // if the callee really is the realm's eval; a local function named eval is called
        // normally.
        if (HasFormat(op, JOF_SLOPPY | JOF_STRICT) && calleeObject &&
            hooks.isRealmEvalFunction(cx, calleeObject)) {
          if (!hooks.directEval(cx, regs.fp, regs.pc, length ? values[2] : JS::UndefinedValue(),
                                &result)) {
            goto error;
          }
        } else if (calleeObject && hooks.isInterpretedCallee(calleeObject, constructing)) {
          if (constructing && !CreateThisForConstruct(cx, args)) goto error;
          RunRequest request;
          request.kind = RunRequest::Kind::Invoke;
          request.args = &args;
          // A nested run with its own activation. Its result comes back in values[0], where the
          // callee was.
          if (!Interpret(cx, request)) goto error;
          result = values[0];
          // A constructor that returns a primitive yields the object made for this.
          if (constructing && !result.IsObject()) result = values[1];
        } else if (!CallGeneric(cx, args, &result)) {
          goto error;
        }
        SP = base + 1;
        SP[-1] = result;
        NEXT(1);
      }
      uint32_t argc = GET_ARGC(PC);
      // SP points just past the last value. With two arguments and new.target the base is SP - 5,
      // and base[0] is the callee.
      args = CallArgs{SP - argc - 2 - (constructing ? 1 : 0), argc, constructing};
      JS::Value callee = args.base[0];
      // The callee is the method fetched from Symbol.iterator, so the useful message is about the
      // object in the this position: it is not iterable.
      if (!callee.IsObject() && (op == JSOp::CallIter || op == JSOp::CallContentIter)) {
        ReportValueError(cx, JSMSG_NOT_ITERABLE, args.base[1]);
        goto error;
      }
      if ((op == JSOp::Eval || op == JSOp::StrictEval) && callee.IsObject() &&
          hooks.isRealmEvalFunction(cx, callee.ToObjectOrNull())) {
        // Evaluates with the current frame and pc, because the code sees the caller's variables;
        // without arguments the source is undefined.
        JS::Value result;
        if (!hooks.directEval(cx, regs.fp, regs.pc, argc ? args.base[2] : JS::UndefinedValue(),
                              &result)) {
          goto error;
        }
        SP = args.base + 1;
        SP[-1] = result;
        NEXT(3);
      }
      if (!callee.IsObject() || !hooks.isInterpretedCallee(callee.ToObjectOrNull(), constructing)) {
        JS::Value result;
        if (!CallGeneric(cx, args, &result)) goto error;
        SP = args.base + 1;
        SP[-1] = result;
        NEXT(3);
      }
      // An inline call; a lazy function is compiled on its first call.
      if (GetInterpreterFrameHooks().calleeScript(callee.ToObjectOrNull())->isLazy() &&
          !GetInterpreterFrameHooks().delazifyCallee(cx, callee.ToObjectOrNull())) {
        goto error;
      }
      callee = args.base[0];  // compiling may have moved it
      // The callee runs in its own realm: this is created there, and its frame leaves the realm
      // again when it is popped.
      const InterpreterFrameHooks& frameHooks = GetInterpreterFrameHooks();
      // Entered before this is created, so that default prototypes come from the callee's realm.
      void* callerRealm = frameHooks.enterCalleeRealm(cx, callee.ToObjectOrNull());
      InterpreterFrame* callee_fp = nullptr;
      {
        bool entered = !constructing || CreateThisForConstruct(cx, args);
        JitEntryResult jit = JitEntryResult::NotCompiled;
        if (entered) {
          RunRequest request;
          request.kind = RunRequest::Kind::Invoke;
          request.args = &args;
          // Compiled code gets the first chance. A frame is pushed just for NotCompiled; the other
          // answers mean the call is already over, well or badly.
          jit = hooks.maybeEnterJit(cx, &request);
          if (jit == JitEntryResult::NotCompiled) callee_fp = stack.pushInvokeFrame(cx, args);
        }
        if (!callee_fp) {
          // No frame will carry the caller's realm to return_path, so it is restored here, for
          // failures and for calls finished in compiled code alike.
          if (callerRealm) frameHooks.leaveRealm(cx, callerRealm);
          if (!entered || jit != JitEntryResult::RanInJit) goto error;
          POLL_INTERRUPT();
          SP = args.base + 1;
          // base[1] is the object made for this, used when a constructor returned a primitive.
          if (constructing && !SP[-1].IsObject()) SP[-1] = args.base[1];
          NEXT(3);
        }
      }
      callee_fp->setCallerRealm(callerRealm);
      // Saves the caller's registers in the new frame before they are overwritten; return_path
      // restores them, with pc still at this call instruction.
      callee_fp->linkPrev(regs.fp, regs.pc, regs.sp);
      regs.fp = callee_fp;
      script = static_cast<JSScript*>(callee_fp->script());
      regs.pc = script->code();
      regs.sp = StackBase(callee_fp);
      opMask = OpMaskFor(script);
      // From here until the prologue is through, a failure must pop the frame without its
      // epilogue.
      halfInitialized = true;
      SYNC_REGS();
      if (!callee_fp->prologue(cx)) {
        ok = false;
        goto return_path;
      }
      halfInitialized = false;
      if (callee_fp->isDebuggee() && !hooks.onEnterFrame(cx, callee_fp)) goto error;
      if (!CountEntry(cx, script)) goto error;
    }
    DISPATCH();
    CASE(ImplicitThis) {
      // The this of a call of a name found in a with block is the with object.
      JS::Value thisv = JS::UndefinedValue();
      // Stops at the global or at the first object that is not an environment, leaving undefined
      // for an ordinary function call.
      for (JSObject* env = SP[-1].IsObject() ? SP[-1].ToObjectOrNull() : nullptr;
           env && !env->getClass()->isGlobal() && env->getClass()->isEnvironment();
           env = EnclosingEnvironment(env)) {
        if (IsWithEnvironment(env)) {
          thisv = env->asNative()->getSlot(kWithThis);
          break;
        }
      }
      SP[-1] = thisv;
    }
    NEXT(1);
    CASE(EnterWith) {
      JSObject* target = ConvertValueToObject(cx, SP[-1]);
      if (!target) goto error;
      NativeObject* env =
          NewWithEnvironment(cx, target, regs.fp->environmentChain(), GCTHING(GET_UINT32(PC)));
      if (!env) goto error;
      // The new environment refers to the old chain, so LeaveWith can go back by taking the
      // enclosing one.
      regs.fp->setEnvironmentChain(env);
      --SP;
    }
    NEXT(5);
    CASE(CheckThis) {
      // In a derived class constructor this stays uninitialized until super() returns, and using
      // it earlier is an error.
      if (IsMagicWithReason(SP[-1], MagicReason::UninitializedLexical)) {
        (void)ReportErrorNumberASCII(cx, JSMSG_UNINITIALIZED_THIS);  // false: an error
        goto error;
      }
    }
    NEXT(1);
    CASE(CheckThisReinit) {
      // The opposite check: super() may initialize this just once.
      if (!IsMagicWithReason(SP[-1], MagicReason::UninitializedLexical)) {
        (void)ReportErrorNumberASCII(cx, JSMSG_REINIT_THIS);  // false: an error
        goto error;
      }
    }
    NEXT(1);
    CASE(OptimizeSpreadCall) {
      // A packed array is spread as it is; anything else takes the iteration protocol
      // (undefined).
      if (!hooks.isPackedArrayForIteration(cx, SP[-1])) SP[-1] = JS::UndefinedValue();
    }
    NEXT(1);

    // ---- Generators ----
    CASE(Generator) {
      NativeObject* gen = CreateGenerator(cx, regs.fp);
      if (!gen) goto error;
      // Lets return_path find the generator and close it when the body returns or throws.
      regs.fp->setGenerator(gen);
      *SP++ = JS::ObjectValue(gen);
    }
    NEXT(1);
    CASE(InitialYield) CASE(Yield) CASE(Await) {
      bool initial = JSOp(*PC) == JSOp::InitialYield;
      NativeObject* gen = SP[-1].ToObjectOrNull()->asNative();
      JS::Value value = initial ? SP[-1] : SP[-2];
      // Leaves out the generator, and the yielded value where there is one. With two locals and
      // stack [x, value, gen], SP - slots() is 5 and three values are saved: both locals and x.
      uint32_t count = uint32_t(SP - regs.fp->slots()) - (initial ? 1 : 2);
      if (!SuspendGenerator(cx, gen, regs.fp, PC, count)) goto error;
      SP -= initial ? 1 : 2;
      regs.fp->setGenerator(gen);
      // The yielded value leaves the frame as its return value, so the caller's Resume or call
      // receives it in the ordinary way; for the initial yield that is the generator object
      // itself.
      regs.fp->setReturnValue(value);
      suspending = true;
      ok = true;
      goto return_path;
    }
    CASE(FinalYieldRval) {
      // Closed before the frame is popped, so return_path has nothing left to close. The return
      // value was set by an earlier instruction.
      CloseGenerator(SP[-1].ToObjectOrNull()->asNative());
      --SP;
      ok = true;
      goto return_path;
    }
    CASE(AfterYield) { CountExecution(script, PC); }
    NEXT(5);
    CASE(IsGenClosing) {
      // Recognises the magic exception by which CheckResumeKind carries a return request through
      // finally blocks.
      SP[0] = JS::BooleanValue(IsMagicWithReason(SP[-1], MagicReason::GeneratorClosing));
      ++SP;
    }
    NEXT(1);
    CASE(CanSkipAwait) {
      // Skipping the promise machinery needs the promise built-ins' fuses; without them every
      // await goes through it.
      SP[0] = JS::BooleanValue(false);
      ++SP;
    }
    NEXT(1);
    CASE(MaybeExtractAwaitValue) {
      // [v, canSkip]: only a skippable await has a settled value to extract; extracting one
      // needs the promise built-ins.
      if (ToBooleanInline(SP[-1])) goto bad_opcode;
    }
    NEXT(1);
    CASE(AsyncAwait) {
      // [value, gen] -> [promise]: the generator resumes from a promise job; the frame that
      // suspends now returns the function's result promise.
      NativeObject* gen = SP[-1].ToObjectOrNull()->asNative();
      if (!AsyncResultPromise(cx, gen)) goto error;
      if (!GetInterpreterHooks().asyncAwait(cx, gen, SP[-2])) goto error;
      // The hook may have collected, so the generator is read from its stack slot again instead of
      // using the old pointer.
      gen = SP[-1].ToObjectOrNull()->asNative();
      SP[-2] = gen->getSlot(kGenAsyncPromise);
      --SP;
    }
    NEXT(1);
    CASE(AsyncResolve) CASE(AsyncReject) {
      // [value, gen] or [exception, stack, gen] -> [promise], the result promise settled.
      bool rejected = JSOp(*PC) == JSOp::AsyncReject;
      NativeObject* gen = SP[-1].ToObjectOrNull()->asNative();
      uint32_t uses = rejected ? 3 : 2;
      JSObject* promise = AsyncResultPromise(cx, gen);
      if (!promise) goto error;
      // Settling can run script and collect, and the stack does not hold the promise yet.
      Rooted<JS::Value> promiseRoot(cx->runtime(), RootKind::Value, JS::ObjectValue(promise));
      // The value or exception is the deepest of the operands; the exception's stack between it
      // and the generator is not passed on.
      if (!GetInterpreterHooks().asyncSettle(cx, promise, SP[-int32_t(uses)], rejected)) {
        goto error;
      }
      SP -= uses;
      *SP++ = promiseRoot.get();
    }
    NEXT(1);
    CASE(ResumeKind) { *SP++ = JS::Int32Value(GET_UINT8(PC)); }
    NEXT(2);
    CASE(CheckResumeKind) {
      // [value, gen, kind]
      GeneratorResumeKind kind = GeneratorResumeKind(SP[-1].ToInt32());
      // An ordinary next() leaves the sent value on the stack as the result of the yield
      // expression.
      if (kind == GeneratorResumeKind::Next) {
        SP -= 2;
        NEXT(1);
      }
      JS::Value value = SP[-3];
      SP -= 3;
      if (kind == GeneratorResumeKind::Throw) {
        cx->SetPendingExceptionAndStack(value, nullptr);
      } else {
        regs.fp->setReturnValue(value);
        // After SP -= 3 the old slots still hold their values: SP[0] is the value and SP[1] the
        // generator. The value is stored there because a finally block may yield again, and the
        // return is then completed by a different frame.
        SP[1].ToObjectOrNull()->asNative()->setSlot(kGenReturnValue, value);
        // A return request travels as an exception that no catch accepts; the error path runs
        // finally blocks for it and then returns normally.
        cx->SetPendingExceptionAndStack(MagicValue(MagicReason::GeneratorClosing), nullptr);
      }
      goto error;
    }
    CASE(Resume) {
      // [gen, value, kind] -> [result]
      NativeObject* gen = SP[-3].ToObjectOrNull()->asNative();
      JS::Value value = SP[-2];
      int32_t kind = SP[-1].ToInt32();
      --SP;
      // --SP above dropped the kind, so the stack is [gen, value] and the result replaces the
      // generator in SP[-2].
      if (IsGeneratorClosed(gen)) {
        // A closed generator runs nothing: throw rethrows, next and return complete.
        if (GeneratorResumeKind(kind) == GeneratorResumeKind::Throw) {
          cx->SetPendingExceptionAndStack(value, nullptr);
          goto error;
        }
        SP[-2] = kind == int32_t(GeneratorResumeKind::Return) ? value : JS::UndefinedValue();
        --SP;
        NEXT(1);
      }
      JS::Value callee = gen->getSlot(kGenCallee);
      InterpreterFrame* genFrame = nullptr;
      if (callee.IsPrivateGCThing()) {
        // A module body: a frame of its script; its result too lands where the generator was.
        auto* body = static_cast<BaseScript*>(static_cast<gc::Cell*>(callee.ToPrivateGCThing()));
        // Nothing is replaced on the caller's stack. return_path drops the value above and stores
        // the result over the generator.
        genFrame = stack.pushExecuteFrame(cx, body, nullptr, nullptr);
      } else {
        // The caller's two values become callee and this of the resumed frame; its result
        // lands where the generator was.
        SP[-2] = callee;
        SP[-1] = gen->getSlot(kGenThis);
        // No arguments and no new.target: the formals start out empty and are filled from the
        // saved copies below.
        CallArgs resumeArgs{SP - 2, 0, false};
        genFrame = stack.pushInvokeFrame(cx, resumeArgs);
      }
      if (!genFrame) goto error;
      {
        // A module body has no callee: it runs in the realm of its environment.
        JS::Value realmHolder = callee.IsPrivateGCThing() ? gen->getSlot(kGenEnvironment) : callee;
        genFrame->setCallerRealm(GetInterpreterFrameHooks().enterCalleeRealm(
            cx, realmHolder.IsObject() ? realmHolder.ToObjectOrNull() : nullptr));
      }
      // Links the resumed frame to the caller at this Resume instruction, whose one-byte length
      // return_path knows.
      genFrame->linkPrev(regs.fp, regs.pc, regs.sp);
      // The prologue is not run again: the environment chain and arguments object already exist
      // and are put back from the generator.
      genFrame->addFlags(InterpreterFrame::kResumedGenerator | InterpreterFrame::kEnvironmentReady);
      JS::Value savedEnv = gen->getSlot(kGenEnvironment);
      genFrame->setEnvironmentChain(savedEnv.IsObject() ? savedEnv.ToObjectOrNull() : nullptr);
      if (gen->getSlot(kGenArgsObj).IsObject()) {
        genFrame->setArgsObj(gen->getSlot(kGenArgsObj).ToObjectOrNull());
      }
      genFrame->setGenerator(gen);
      if (gen->getSlot(kGenFormals).IsObject() && genFrame->isFunctionFrame()) {
        NativeObject* savedFormals = gen->getSlot(kGenFormals).ToObjectOrNull()->asNative();
        uint32_t count = savedFormals->getDenseInitializedLength();
        uint32_t formals = GetInterpreterFrameHooks().calleeFormalCount(genFrame->callee());
        // Limited to the formals, the part of the argument area that the new frame is sure to
        // have.
        for (uint32_t i = 0; i < count && i < formals; ++i) {
          genFrame->argv()[i] = savedFormals->getDenseElement(i);
        }
      }
      regs.fp = genFrame;
      script = static_cast<JSScript*>(genFrame->script());
      // Starts at the fixed locals and not at StackBase, because the saved run of values includes
      // them.
      regs.sp = genFrame->slots();
      if (gen->getSlot(kGenStack).IsObject()) {
        NativeObject* saved = gen->getSlot(kGenStack).ToObjectOrNull()->asNative();
        uint32_t count = saved->getDenseInitializedLength();
        for (uint32_t i = 0; i < count; ++i) {
          JS::Value v = saved->getDenseElement(i);
          *regs.sp++ = IsHole(v) ? JS::UndefinedValue() : v;
        }
        // The frame owns the values now. Emptying the array stops it from keeping them alive, and
        // lets the next suspension fill it from index 0.
        saved->setDenseInitializedLength(0);
      }
      uint32_t idx = uint32_t(gen->getSlot(kGenResumeIndex).ToInt32());
      HLV_RELEASE_ASSERT(idx < script->bytecode()->resumeOffsetCount(), "idx < storage_.size()");
      // Execution continues after the suspending instruction with value, generator and kind pushed
      // on top, the order in which CheckResumeKind expects them.
      regs.pc = script->code() + script->bytecode()->resumeOffset(idx);
      *regs.sp++ = value;
      *regs.sp++ = JS::ObjectValue(gen);
      *regs.sp++ = JS::Int32Value(kind);
      gen->setSlot(kGenResumeIndex, JS::Int32Value(kGeneratorRunning));
      opMask = OpMaskFor(script);
      // No prologue ran, but the frame is complete, so leaving it must run the epilogue.
      halfInitialized = false;
      SYNC_REGS();
      if (genFrame->isDebuggee() && !hooks.onEnterFrame(cx, genFrame)) goto error;
    }
    DISPATCH();

    // ---- Names on the environment chain ----
    CASE(GetName) CASE(GetGName) {
      uint8_t next = PC[5];
      // An undeclared name may be read if typeof is the next instruction. PC[5] is that next
      // instruction, since this one is five bytes long.
      NameFlavour flavour = (next == uint8_t(JSOp::Typeof) || next == uint8_t(JSOp::TypeofEq))
                                ? NameFlavour::Typeof
                                : NameFlavour::Normal;
      JS::Value v;
      bool strict = script->immutableFlags() & kScriptFlagStrict;
      if (!GetNameOperation(cx, regs.fp->environmentChain(), ATOM_OPERAND(), flavour, strict,
                            &v)) {
        goto error;
      }
      *SP++ = v;
    }
    NEXT(5);
    CASE(BindName) {
      // Used by reads and updates that need the environment later; the matching get or set works
      // on what is pushed here, so the name is not searched for twice.
      JSObject* env = LookupBindNameEnvironment(cx, AtomToPropertyKey(ATOM_OPERAND()),
                                                regs.fp->environmentChain());
      if (!env) goto error;
      *SP++ = JS::ObjectValue(env);
    }
    NEXT(5);
    CASE(BindUnqualifiedName) CASE(BindUnqualifiedGName) {
      JSObject* env = BindUnqualifiedName(cx, regs.fp->environmentChain(), ATOM_OPERAND());
      if (!env) goto error;
      *SP++ = JS::ObjectValue(env);
    }
    NEXT(5);
    CASE(GetBoundName) {
      // An uninitialized or constant binding shows up here as an error environment, and this is
      // where its error is raised.
      if (!CheckRuntimeLexicalError(cx, SP[-1], ATOM_OPERAND())) goto error;
      JS::Value v;
      JS::Value object = BindingValue(SP[-1]);
      // A name bound nowhere was bound on the global at the chain's end: reading it there
      // finds nothing and is a ReferenceError, as for any other read of an undeclared name.
      if (SP[-1].IsObject() && !EnclosingEnvironment(SP[-1].ToObjectOrNull()) &&
          object.IsObject() && object.ToObjectOrNull()->isNative()) {
        bool found = false;
        if (!NativeHasProperty(cx, object.ToObjectOrNull()->asNative(),
                               AtomToPropertyKey(ATOM_OPERAND()), &found)) {
          goto error;
        }
        if (!found) {
          ReportIsNotDefinedName(cx, ATOM_OPERAND());
          goto error;
        }
      }
      if (!GetPropertyOfValue(cx, object, AtomToPropertyKey(ATOM_OPERAND()), &v)) goto error;
      SP[-1] = v;
    }
    NEXT(5);
    CASE(SetName) CASE(StrictSetName) CASE(SetGName) CASE(StrictSetGName) {
      // The stack is [environment, value], the environment having been found before the right-hand
      // side ran.
      bool strict = JSOp(*PC) == JSOp::StrictSetName || JSOp(*PC) == JSOp::StrictSetGName;
      if (!CheckRuntimeLexicalError(cx, SP[-2], ATOM_OPERAND())) goto error;
      JS::Value object = BindingValue(SP[-2]);
      // Tested after the right-hand side, which may have deleted the property, and against the
      // environment itself, since BindingValue has already lost which kind it was.
      if (strict && !CheckStrictNameStillBound(cx, SP[-2], ATOM_OPERAND())) goto error;
      if (!SetPropertyOfValue(cx, object, AtomToPropertyKey(ATOM_OPERAND()), SP[-1], strict)) {
        goto error;
      }
      SP[-2] = SP[-1];
      --SP;
    }
    NEXT(5);
    // A global script's chain ends at its global object: its outermost environment is the
    // global this.
    CASE(GlobalThis) {
      JSObject* env = regs.fp->environmentChain();
      while (JSObject* outer = EnclosingEnvironment(env)) env = outer;
      *SP++ = JS::ObjectValue(env);
    }
    NEXT(1);
    CASE(DelName) {
      bool deleted;
      if (!DeleteNameOperation(cx, regs.fp->environmentChain(), ATOM_OPERAND(), &deleted)) {
        goto error;
      }
      *SP++ = JS::BooleanValue(deleted);
    }
    NEXT(5);
    CASE(PopLexicalEnv) CASE(LeaveWith) {
      // Instructions and scopes must match: the chain is stepped once, with no test that the
      // environment belongs to the scope being left.
      regs.fp->setEnvironmentChain(EnclosingEnvironment(regs.fp->environmentChain()));
    }
    NEXT(1);
    CASE(DebugLeaveLexicalEnv) NEXT(1);

    // ---- Environments of scopes, and declarations ----
    CASE(PushLexicalEnv) {
      if (!regs.fp->pushLexicalEnvironment(cx, GCTHING(GET_UINT32(PC)))) goto error;
    }
    NEXT(5);
    CASE(PushClassBodyEnv) {
      if (!regs.fp->pushClassBodyEnvironment(cx, GCTHING(GET_UINT32(PC)))) goto error;
    }
    NEXT(5);
    // Used between the iterations of a for loop with let: the copy keeps the values, so closures
    // made in one iteration do not see the next one's changes.
    CASE(FreshenLexicalEnv) {
      if (!regs.fp->freshenLexicalEnvironment(cx)) goto error;
    }
    NEXT(5);
    // Replaces the environment as well, but through RecreateBlockEnvironment instead of the
    // copying CloneBlockEnvironment.
    CASE(RecreateLexicalEnv) {
      if (!regs.fp->recreateLexicalEnvironment(cx)) goto error;
    }
    NEXT(5);
    CASE(PushVarEnv) {
      if (!regs.fp->pushVarEnvironment(cx, GCTHING(GET_UINT32(PC)))) goto error;
      if (script->immutableFlags() & BaseScript::kIsForEval) {
        regs.fp->addFlags(InterpreterFrame::kEnvironmentReady);
      }
    }
    NEXT(5);
    CASE(BindVar) { *SP++ = JS::ObjectValue(VarDeclarationTarget(regs.fp->environmentChain())); }
    NEXT(1);
    CASE(GlobalOrEvalDeclInstantiation) {
      if (!DeclareTopLevelBindings(cx, regs.fp->environmentChain(), script, GET_UINT32(PC))) {
        goto error;
      }
    }
    NEXT(5);
    // The binding was declared uninitialized; it is written once, also when it is a const.
    CASE(InitGLexical) {
      NativeObject* env = ChainLexicalEnvironment(regs.fp->environmentChain());
      PropertyResult prop;
      if (!env || !NativeLookupOwnProperty(cx, env, AtomToPropertyKey(ATOM_OPERAND()), &prop)) {
        goto error;
      }
      HLV_RELEASE_ASSERT(prop.kind == PropertyResult::Kind::NativeProperty);
      env->setSlot(prop.info.slot(), SP[-1]);
    }
    NEXT(5);

    // ---- Control flow ----
    CASE(Goto) JUMP(GET_JUMP_OFFSET(PC));
    CASE(JumpIfFalse) CASE(JumpIfTrue) {
      bool cond = ToBooleanInline(SP[-1]);
      --SP;
      // A jump that is taken goes through JUMP, so the back edge of a loop polls for interrupts.
      if (cond == (JSOp(*PC) == JSOp::JumpIfTrue)) JUMP(GET_JUMP_OFFSET(PC));
    }
    NEXT(5);
    CASE(And) CASE(Or) {
      bool cond = ToBooleanInline(SP[-1]);
      // And jumps on false, Or on true, and the deciding value stays on the stack as the result of
      // the expression; the right-hand side otherwise begins by popping it.
      if (cond == (JSOp(*PC) == JSOp::Or)) {
        regs.pc += GET_JUMP_OFFSET(PC);
        DISPATCH();
      }
    }
    NEXT(5);
    CASE(Coalesce) {
      if (!SP[-1].IsNullOrUndefined()) {
        regs.pc += GET_JUMP_OFFSET(PC);
        DISPATCH();
      }
    }
    NEXT(5);
    CASE(Case) {
      // Reads the truth value from the low bit of the boolean's representation, so the value on
      // top has to be a boolean; a strict comparison leaves one.
      bool cond = SP[-1].AsRawBits() & 1;
      --SP;
      if (cond) {
        // On a match the switch value goes too, since the case body does not need it; without a
        // match it stays for the next comparison.
        --SP;
        JUMP(GET_JUMP_OFFSET(PC));
      }
    }
    NEXT(5);
    CASE(Default) {
      --SP;
      JUMP(GET_JUMP_OFFSET(PC));
    }
    CASE(TableSwitch) {
      JS::Value v = *--SP;
      // The operand readers skip the opcode byte themselves, so PC + 4 addresses the field after
      // the 32-bit default offset.
      int32_t low = GET_INT32(PC + 4);
      int32_t high = GET_INT32(PC + 8);
      uint32_t firstResume = GET_UINT24(PC + 12);
      int32_t i = 0;
      bool isInt = false;
      if (v.IsInt32()) {
        i = v.ToInt32();
        isInt = true;
      } else if (v.IsDouble()) {
        double d = v.ToDouble();
        // A double that is exactly an int32 matches as well: 4.0 selects case 4, while 4.5 and NaN
        // go to the default.
        if (d == d && d >= INT32_MIN && d <= INT32_MAX && double(int32_t(d)) == d) {
          i = int32_t(d);
          isInt = true;
        }
      }
      // With low 3 and high 5, the value 4 gives 1 < 3 and picks the second entry; 2 wraps to
      // 4294967295 and goes to the default.
      if (isInt && uint32_t(i) - uint32_t(low) < uint32_t(high) - uint32_t(low) + 1) {
        uint32_t index = firstResume + (uint32_t(i) - uint32_t(low));
        const ScriptBytecodeData* b = script->bytecode();
        uint32_t count = b->resumeOffsetCount();
        uint32_t idx = index;
        HLV_RELEASE_ASSERT(idx < count, "idx < storage_.size()");
        regs.pc = script->code() + b->resumeOffset(idx);
        DISPATCH();
      }
      regs.pc += GET_JUMP_OFFSET(PC);
    }
    DISPATCH();
    CASE(JumpTarget) { CountExecution(script, PC); }
    NEXT(5);
    CASE(LoopHead) {
      CountExecution(script, PC);
      // The hook sees every turn of the loop and decides whether to stay here or move the running
      // frame into compiled code.
      TierUpResult tier = hooks.tierUpAtLoopHead(cx, regs.fp, regs.pc);
      if (tier == TierUpResult::Error) goto error;
      if (tier == TierUpResult::EnterBaseline) {
        BaselineLoopEntryResult entered = hooks.enterBaselineAtLoopHead(cx, regs.fp, regs.pc);
        if (entered == BaselineLoopEntryResult::Error) goto error;
        // The frame finished in compiled code, hooks and epilogue included: pop it only.
        ok = entered == BaselineLoopEntryResult::FinishedOk;
        halfInitialized = true;
        goto return_path;
      }
    }
    NEXT(6);
    CASE(GetRval) {
      // A script whose statements set no value yields undefined, and the flag tells that apart
      // from a stale slot.
      if (!(regs.fp->flags() & InterpreterFrame::kHasReturnValue)) {
        regs.fp->setReturnValue(JS::UndefinedValue());
      }
      *SP++ = regs.fp->returnValue();
    }
    NEXT(1);
    CASE(SetRval) { regs.fp->setReturnValue(*--SP); }
    NEXT(1);
    CASE(Return) {
      // The value is moved into the frame before the poll, so it is still traced if servicing the
      // interrupt collects.
      regs.fp->setReturnValue(*--SP);
      POLL_INTERRUPT();
      ok = true;
      goto return_path;
    }
    CASE(RetRval) {
      POLL_INTERRUPT();
      ok = true;
      goto return_path;
    }
    CASE(CheckReturn) {
      JS::Value result;
      // SP[-1] is the constructor's this; the frame combines it with the explicit return value and
      // rejects what a derived constructor may not return.
      if (!regs.fp->checkReturn(cx, SP[-1], &result)) goto error;
      SP[-1] = result;
    }
    NEXT(1);
    CASE(Throw) {
      // Polled before the exception is set, so servicing an interrupt cannot disturb a pending
      // one.
      POLL_INTERRUPT();
      cx->SetPendingExceptionAndStack(SP[-1], nullptr);
      // Recorded even if the same exception already has a site, so a rethrow points to the
      // rethrowing statement.
      NoteThrowSite(cx, script, PC, true);
      --SP;
      goto error;
    }
    CASE(ThrowWithStack) {
      POLL_INTERRUPT();
      // Only a saved-frame object is a stack; wrappers come with compartments.
      JSObject* stackObject = SP[-1].IsObject() ? SP[-1].ToObjectOrNull() : nullptr;
      if (stackObject && strcmp(stackObject->getClass()->name, "SavedFrame") != 0) {
        stackObject = nullptr;
      }
      cx->SetPendingExceptionAndStack(SP[-2], stackObject);
      NoteThrowSite(cx, script, PC, true);
      SP -= 2;
      goto error;
    }
    CASE(Exception) CASE(ExceptionAndStack) {
      bool withStack = JSOp(*PC) == JSOp::ExceptionAndStack;
      *SP++ = JS::NullValue();
      // A null was pushed first, so the exception is written straight into a slot that the
      // collector traces.
      if (!cx->GetPendingException(&SP[-1])) goto error;
      // Read before the reset below, which drops the pending exception together with its stack.
      JSObject* exceptionStack = cx->UnwrappedExceptionStack();
      cx->ResetPendingException();
      if (withStack) *SP++ = exceptionStack ? JS::ObjectValue(exceptionStack) : JS::NullValue();
      POLL_INTERRUPT();
    }
    NEXT(1);
    CASE(Finally) { POLL_INTERRUPT(); }
    NEXT(1);
    CASE(Iter) {
      JSObject* iterator = ValueToIterator(cx, SP[-1]);
      if (!iterator) goto error;
      SP[-1] = JS::ObjectValue(iterator);
    }
    NEXT(1);
    CASE(MoreIter) {
      JSString* name;
      // The end is marked by a magic value, because any string, the empty one included, can be a
      // property name. IsNoIter tests for it.
      bool more = NextIteratorName(SP[-1].ToObjectOrNull(), &name);
      *SP++ = more ? JS::StringValue(name) : MagicValue(MagicReason::NoIterValue);
    }
    NEXT(1);
    CASE(IsNoIter) {
      SP[0] = JS::BooleanValue(IsMagicWithReason(SP[-1], MagicReason::NoIterValue));
      ++SP;
    }
    NEXT(1);
    CASE(EndIter) {
      // The stack is [iterator, last value]; closing matters for nested or repeated enumeration of
      // the same object, and both values are dropped.
      CloseForInIterator(SP[-2].ToObjectOrNull());
      SP -= 2;
    }
    NEXT(1);
    CASE(ThrowMsg) {
      (void)ThrowMsgOperation(cx, GET_UINT8(PC));  // always false: an error
      goto error;
    }
    CASE(CheckPrivateField) {
      bool present;
      // The first operand byte is the condition and the second the message kind; object and key
      // stay on the stack for the access that follows.
      if (!CheckPrivateFieldOperation(cx, SP[-2], SP[-1], GET_UINT8(PC), PC[2], &present)) {
        goto error;
      }
      *SP++ = JS::BooleanValue(present);
    }
    NEXT(3);
    CASE(NewPrivateName) {
      JS::Symbol* symbol = NewSymbol(cx, uint32_t(-3), reinterpret_cast<JSString*>(ATOM_OPERAND()));
      if (!symbol) goto error;
      *SP++ = JS::SymbolValue(symbol);
    }
    NEXT(5);
    CASE(ToAsyncIter) {
      // [iter, next] -> [async-from-sync iter]
      JS::Value wrapped;
      if (!hooks.createAsyncFromSyncIterator(cx, SP[-2], SP[-1], &wrapped)) goto error;
      SP[-2] = wrapped;
      --SP;
    }
    NEXT(1);
    CASE(OptimizeGetIterator) {
      SP[-1] = JS::BooleanValue(hooks.isPackedArrayForIteration(cx, SP[-1]));
    }
    NEXT(1);
    CASE(CreateSuppressedError) {
      // [error, suppressed] -> [the new error object]
      (void)ReportErrorNumberASCII(cx, JSMSG_ERROR_WAS_SUPPRESSED);  // false: pending now
      // Reporting is used here to build an error object with message and stack. Out of memory, or
      // an exception that is no error object, means that this did not work, and what is pending is
      // propagated.
      if (cx->Status() == ExceptionStatus::OutOfMemory) goto error;
      JS::Value created = cx->UnwrappedException();
      if (!created.IsObject() || !IsErrorClass(created.ToObjectOrNull()->getClass())) goto error;
      cx->ResetPendingException();
      JSObject* object = created.ToObjectOrNull();
      // Attributes 0 make both properties non-enumerable but writable and configurable.
      if (!DefineDataPropertyById(cx, object, PropertyKey::NonIntAtom(CommonName(cx, cn::error)),
                                  SP[-2], 0) ||
          !DefineDataPropertyById(
              cx, object, PropertyKey::NonIntAtom(CommonName(cx, cn::suppressed)), SP[-1], 0)) {
        goto error;
      }
      SP[-2] = created;
      --SP;
    }
    NEXT(1);
    CASE(AddDisposable) {
      // [value, method, needsClosure] -> []: a record of the resource joins the disposable list
      // of the innermost environment, which belongs to the declaring scope.
      NativeObject* env = regs.fp->environmentChain()->asNative();
      HLV_RELEASE_ASSERT(env->getClass() == &LexicalEnvironmentClass ||
                             env->getClass() == &ModuleEnvironmentClass,
                         "a using declaration's scope has a lexical environment");
      NativeObject* list = GetOrCreateDisposableList(cx, env);
      if (!list) goto error;
      NativeObject* record = NewPlainObjectInRealm(cx);
      if (!record) goto error;
      JS::Value recordValue = JS::ObjectValue(record);
      // The slot is reused to root the record while the definitions below allocate.
      SP[-1] = recordValue;  // the closure flag is not needed: the method is already callable
      if (!DefineDataPropertyById(cx, record, PropertyKey::NonIntAtom(CommonName(cx, cn::value)),
                                  SP[-3], AttrPermanent) ||
          !DefineDataPropertyById(cx, record, PropertyKey::NonIntAtom(CommonName(cx, cn::method)),
                                  SP[-2], AttrPermanent) ||
          !DefineDataPropertyById(cx, record, PropertyKey::NonIntAtom(CommonName(cx, cn::hint)),
                                  JS::Int32Value(GET_UINT8(PC)), AttrPermanent)) {
        goto error;
      }
      // The list is read again from the environment, since the allocations above may have moved
      // it.
      list = regs.fp->environmentChain()->asNative()->getSlot(kLexicalDisposablesSlot)
                 .ToObjectOrNull()->asNative();
      // Appends at the current length, so the list keeps the order of declaration.
      if (!DefineDataElement(cx, list, ArrayLength(list), SP[-1], AttrEnumerate)) goto error;
      SP -= 3;
    }
    NEXT(2);
    CASE(TakeDisposeCapability) {
      NativeObject* env = regs.fp->environmentChain()->asNative();
      JS::Value list = JS::UndefinedValue();
      if (env->getClass() == &LexicalEnvironmentClass ||
          env->getClass() == &ModuleEnvironmentClass) {
        list = env->getSlot(kLexicalDisposablesSlot);
        // Taking the list removes it from the environment, so its resources cannot be picked up a
        // second time. undefined tells the bytecode that nothing was declared.
        if (list.IsObject()) ClearDisposableList(env);
      }
      *SP++ = list;
    }
    NEXT(1);
    CASE(CloseIter) {
      JSObject* iterator = SP[-1].ToObjectOrNull();
      // The iterator is popped before the close, so a handler that catches an error from it sees
      // the stack depth of the surrounding code.
      --SP;
      if (!CloseIterOperation(cx, iterator, CompletionKind(GET_UINT8(PC)))) goto error;
    }
    NEXT(2);
    CASE(CheckIsObj) {
      if (!SP[-1].IsObject()) {
        static const char* const kMethods[] = {"next", "return", "throw"};
        // Kinds 0 to 2 name the iterator method whose result was no object, 3 to 5 are other
        // checks with messages of their own; a further value is a bytecode error and stops the
        // process.
        uint8_t kind = GET_UINT8(PC);
        if (kind <= 2) {
          (void)ReportErrorNumberASCII(cx, JSMSG_ITER_METHOD_RETURNED_PRIMITIVE, kMethods[kind]);
        } else if (kind == 3) {
          (void)ReportErrorNumberASCII(cx, JSMSG_GET_ITER_RETURNED_PRIMITIVE);
        } else if (kind == 4) {
          (void)ReportErrorNumberASCII(cx, JSMSG_GET_ASYNC_ITER_RETURNED_PRIMITIVE);
        } else if (kind == 5) {
          (void)ReportErrorNumberASCII(cx, JSMSG_DISPOSABLE_NOT_OBJ);
        } else {
          HLV_CRASH("Unknown kind");
        }
        goto error;
      }
    }
    NEXT(2);
    CASE(CheckObjCoercible) {
      if (SP[-1].IsNullOrUndefined()) {
        (void)ConvertValueToObject(cx, SP[-1]);  // null: the report is pending
        goto error;
      }
    }
    NEXT(1);
    CASE(Debugger) {
      // Outside debuggee realms the statement does nothing. A false answer takes the error path,
      // where the debugger's request is carried out.
      if (hooks.isDebuggeeRealm(cx) && !hooks.onDebuggerStatement(cx, regs.fp, regs.pc)) goto error;
    }
    NEXT(1);

    // ---- Functions ----
    CASE(Lambda) {
      JSObject* canonical = reinterpret_cast<JSObject*>(GCTHING(GET_UINT32(PC)));
      // The script holds one canonical function per lambda; each evaluation makes a closure over
      // the current chain. The null prototype leaves the choice to the hook.
      JSObject* closure = hooks.createLambda(cx, canonical, regs.fp->environmentChain(), nullptr);
      if (!closure) goto error;
      *SP++ = JS::ObjectValue(closure);
    }
    NEXT(5);
    CASE(FunWithProto) {
      JSObject* canonical = reinterpret_cast<JSObject*>(GCTHING(GET_UINT32(PC)));
      JSObject* closure = hooks.createLambda(cx, canonical, regs.fp->environmentChain(),
                                             SP[-1].ToObjectOrNull());
      if (!closure) goto error;
      SP[-1] = JS::ObjectValue(closure);
    }
    NEXT(5);
    CASE(SetFunName) {
      // [fun, name] -> [fun]
      if (!hooks.setFunctionName(cx, SP[-2].ToObjectOrNull(), SP[-1], GET_UINT8(PC))) goto error;
      --SP;
    }
    NEXT(2);
    CASE(InitHomeObject) {
      // [fun, homeObject] -> [fun]
      if (!hooks.initHomeObject(cx, SP[-2].ToObjectOrNull(), SP[-1].ToObjectOrNull())) goto error;
      --SP;
    }
    NEXT(1);
    CASE(SuperBase) {
      // [callee] -> [the home object's prototype]
      // A callee without a home object has no super base: the access then fails on undefined.
      JSObject* home = hooks.homeObject(SP[-1].ToObjectOrNull());
      JSObject* base = home ? home->staticPrototype() : nullptr;
      // Three outcomes: the home object's prototype, null when the home object has none, undefined
      // when there is no home object.
      SP[-1] = base ? JS::ObjectValue(base) : home ? JS::NullValue() : JS::UndefinedValue();
    }
    NEXT(1);
    CASE(BuiltinObject) {
      JSObject* builtin = hooks.builtinObject(cx, GET_UINT8(PC));
      if (!builtin) goto error;
      *SP++ = JS::ObjectValue(builtin);
    }
    NEXT(2);
    CASE(GetIntrinsic) {
      JS::Value value;
      if (!hooks.getIntrinsic(cx, ATOM_OPERAND(), &value)) goto error;
      *SP++ = value;
    }
    NEXT(5);
    CASE(SetIntrinsic) {
      if (!hooks.setIntrinsic(cx, ATOM_OPERAND(), SP[-1])) goto error;
    }
    NEXT(5);

    // Instructions whose neighbours are not part of this engine yet: non-syntactic globals and
    // disposal. They
    // report themselves as unimplemented.
    CASE(GetImport) {
      JS::Value value;
      if (!hooks.getImport(cx, regs.fp->environmentChain(), ATOM_OPERAND(), &value)) goto error;
      *SP++ = value;
    }
    NEXT(5);
    CASE(ImportMeta) {
      JS::Value value;
      if (!hooks.importMeta(cx, regs.fp->environmentChain(), &value)) goto error;
      *SP++ = value;
    }
    NEXT(1);
    CASE(DynamicImport) {
      // [specifier options] -> [promise]
      JS::Value promise;
      if (!hooks.dynamicImport(cx, script, regs.fp->environmentChain(), GET_UINT8(PC), SP[-2],
                               SP[-1], &promise)) {
        goto error;
      }
      --SP;
      SP[-1] = promise;
    }
    NEXT(2);
    // clang-format off
    CASE(NonSyntacticGlobalThis)
    // clang-format on
    {
      goto bad_opcode;
    }

#if !INTERP_COMPUTED_GOTO
    case kInterruptEntry:
      goto interrupt_op;
    default:
      goto bad_opcode;
  }
#endif

// Also reached by valid instructions whose support is not installed. Handlers that jump here must
// not have moved pc, as the message prints the opcode found there.
bad_opcode : {
  char text[12];
  FormatOpcodeNumber(text, "%d", int(*regs.pc));
  (void)ReportErrorNumberASCII(cx, JSMSG_BAD_BYTECODE, text);  // false: an error
  goto error;
}

interrupt_op : {
  // The real opcode is fetched from the bytecode, because the dispatch index was masked to 255.
  realOp = *regs.pc;
  InterpreterFrame* fp = regs.fp;
  if (GetInterpreterFrameHooks().isDebuggee(script)) {
    if (!hooks.onSingleStep(cx, fp, regs.pc)) goto error;
    // The step hook may have ended the script's debuggee status: the next instruction runs
    // unmasked.
    if (!GetInterpreterFrameHooks().isDebuggee(script)) opMask = 0;
  } else {
    // A script that is merely counted needs no stop at each instruction: JumpTarget, LoopHead and
    // AfterYield count in their own handlers. The mask is dropped until it is worked out again.
    opMask = 0;
  }
  // Dispatches past the mask; going through DISPATCH would come straight back here. The
  // instruction after this one is masked again, which gives single steps.
  DISPATCH_INDEX(realOp);
}

  // ---- Error handling ----
error : {
  SYNC_REGS();
  InterpreterFrame* fp = regs.fp;
  // Keeps the site already known for this exception, so an error from a callee is not moved to the
  // call in this frame.
  NoteThrowSite(cx, script, regs.pc, false);
  if (script->hasScriptCounts()) {
    // Throw counters are made on demand at the failing instruction; not getting one is ignored, as
    // an exception is already on its way.
    if (PCCount* count = script->getOrAddThrowCounts(regs.pc)) ++count->count;
  }
  leaveHookDone = false;
  ok = false;
  bool resumed = false;
  bool finallyResume = false;
  // One pass over the notes that apply at pc: a catch or finally resumes here, anything else
  // leaves the frame.
  do {
    // A failure without an exception cannot be caught, so the handlers are skipped.
    if (!cx->IsExceptionPending()) break;
    // True for the return request that CheckResumeKind started. It runs finally blocks, but
    // scripts and the debugger must not see it as an exception.
    bool closing = IsMagic(cx->UnwrappedException()) &&
                   WhyMagic(cx->UnwrappedException()) == MagicReason::GeneratorClosing;
    // A debugger hook that fails and leaves no exception has ended the frame; one that leaves
    // another exception lets the search go on with that.
    if (!closing && hooks.isDebuggeeRealm(cx) && !hooks.onExceptionUnwind(cx, fp, regs.pc) &&
        !cx->IsExceptionPending()) {
      break;
    }
    // The depth lets the iterator ignore notes whose stack values were already popped.
    for (TryNoteIter tni(script, regs.pc, uint32_t(regs.sp - StackBase(fp))); !tni.done(); ++tni) {
      const TryNote& note = *tni;
      switch (TryNoteKind(note.kind)) {
        case TryNoteKind::Catch:
        case TryNoteKind::Finally:
          // continue moves on to the next note, since it binds to the for loop; break leaves the
          // switch and then, by the break after it, the loop.
          if (closing && note.kind == uint8_t(TryNoteKind::Catch)) continue;
          // Must come before pc is changed, because the scopes to leave are found from the old
          // position.
          UnwindEnvironment(cx, fp, regs.pc, TryNoteUnwindPc(script, note));
          // Handler code starts right after the protected range, and the stack is cut to the depth
          // it had on entering the try.
          regs.pc = script->code() + note.start + note.length;
          regs.sp = StackBase(fp) + note.stackDepth;
          resumed = true;
          finallyResume = note.kind == uint8_t(TryNoteKind::Finally);
          break;
        case TryNoteKind::ForIn:
          // The note's depth counts the iterator as its topmost value, which puts it at stackDepth
          // - 1.
          CloseForInIterator(StackBase(fp)[note.stackDepth - 1].ToObjectOrNull());
          continue;
        case TryNoteKind::Destructuring: {
          JS::Value done = StackBase(fp)[note.stackDepth - 1];
          HLV_RELEASE_ASSERT(!IsMagic(done), "!doneValue.isMagic()");
          // The top value tells whether the iterator is exhausted or has failed itself; in that
          // case it must not be closed. The iterator lies just below.
          if (ToBooleanInline(done)) continue;
          JS::Value iterator = StackBase(fp)[note.stackDepth - 2];
          JS::Value before = cx->UnwrappedException();
          if (iterator.IsObject() && closing) {
            // A generator's return() is a return completion: the iterator's return method
            // runs without a pending exception, and its failure (or a result that is not an
            // object) replaces the closing.
            cx->ResetPendingException();
            if (CloseIterOperation(cx, iterator.ToObjectOrNull(), CompletionKind::Return)) {
              cx->SetPendingExceptionAndStack(before, nullptr);
            }
          } else if (iterator.IsObject()) {
            (void)CloseIterOperation(cx, iterator.ToObjectOrNull(), CompletionKind::Throw);
          }
          // The close keeps the exception; one that replaced it would restart the search here.
          if (cx->UnwrappedException() != before) {
            closing = false;
            UnwindEnvironment(cx, fp, regs.pc, TryNoteUnwindPc(script, note));
            regs.pc = script->code() + note.start;
            regs.sp = StackBase(fp) + note.stackDepth;
          }
          continue;
        }
        case TryNoteKind::ForOf:
        // These notes only help settle() and other readers of the notes; leaving such a loop needs
        // no work here.
        case TryNoteKind::Loop:
          continue;
        default:
          HLV_CRASH("Invalid try note");
      }
      break;
    }
    if (resumed) break;
    // No finally took over, so the request ends as a normal return. The value comes from the
    // generator, because this frame may not be the one that received the request.
    if (closing) {
      cx->ResetPendingException();
      if (fp->generator() && !IsGeneratorClosed(fp->generator())) {
        fp->setReturnValue(fp->generator()->asNative()->getSlot(kGenReturnValue));
        CloseGenerator(fp->generator()->asNative());
      }
      ok = true;
    }
  } while (false);
  if (resumed) {
    // A finally block expects three values: the exception, its stack, and true to say that it was
    // entered by a throw and should rethrow at its end. A catch block fetches the exception
    // itself.
    if (finallyResume) {
      JS::Value exception;
      if (!cx->GetPendingException(&exception)) {
        exception = JS::UndefinedValue();
      }
      JSObject* exceptionStack = cx->UnwrappedExceptionStack();
      *regs.sp++ = exception;
      *regs.sp++ = exceptionStack ? JS::ObjectValue(exceptionStack) : JS::NullValue();
      *regs.sp++ = JS::BooleanValue(true);
      // While the block runs nothing is pending, so code in it can throw and catch freely.
      cx->ResetPendingException();
    }
    DISPATCH();
  }
  // Also true for a completed return request, whose exception was reset above; its remaining
  // for-in iterators need closing just the same.
  if (!cx->IsExceptionPending()) {
    // Uncatchable: the frame's for-in iterators are closed on the way out.
    for (TryNoteIter tni(script, regs.pc, uint32_t(regs.sp - StackBase(fp))); !tni.done(); ++tni) {
      if (tni->kind == uint8_t(TryNoteKind::ForIn)) {
        CloseForInIterator(StackBase(fp)[tni->stackDepth - 1].ToObjectOrNull());
      }
    }
    // Status 1 is a forced return that the debugger asked for: the frame returns normally.
    if (cx->Status() == ExceptionStatus::NotCatchable) {
      cx->SetStatus(ExceptionStatus::None);
      ok = true;
    }
  }
  if (fp->isDebuggee()) {
    // The hook may change the outcome in either direction, so its answer replaces ok.
    ok = hooks.onLeaveFrame(cx, fp, regs.pc, ok);
    leaveHookDone = true;
  }
  // Drops the expression stack, so values of the abandoned expression are not kept alive while the
  // frame is left.
  regs.sp = StackBase(fp);
  goto return_path;
}

  // ---- Return ----
return_path : {
  // Every way out of a frame meets here: returns, suspensions, failures, and frames finished by
  // baseline code. ok tells success from failure.
  SYNC_REGS();
  InterpreterFrame* fp = regs.fp;
  if (!halfInitialized) {
    if (fp->isDebuggee() && !leaveHookDone) ok = hooks.onLeaveFrame(cx, fp, regs.pc, ok);
    fp->epilogue(cx, regs.pc);
  }
  leaveHookDone = false;
  halfInitialized = false;
  // A body that returned or threw is finished for good, and its generator is closed here; a
  // suspended one stays open, and one closed earlier is left alone.
  if (fp->generator() && !suspending && !IsGeneratorClosed(fp->generator())) {
    CloseGenerator(fp->generator()->asNative());
  }
  suspending = false;
  // After the leave hook and epilogue, which still belong to the callee's realm, and before the
  // caller continues.
  if (void* callerRealm = fp->callerRealm()) {
    GetInterpreterFrameHooks().leaveRealm(cx, callerRealm);
  }
  if (fp != entry) {
    // The caller's registers were saved in the popped frame by linkPrev, so they are all read
    // before popFrame gives its memory back.
    InterpreterFrame* caller = fp->prev();
    regs.pc = fp->prevpc();
    // Counts the arguments, new.target if there is one, and this. After new F(a, b) five values
    // are on the stack and four are dropped, leaving sp just past the callee's slot, which takes
    // the result. A resumed generator frame has no new.target.
    uint32_t popped =
        fp->numActualArgs() + ((fp->isConstructing() && !fp->isGeneratorFrame()) ? 1 : 0) + 1;
    regs.sp = fp->prevsp() - popped;
    regs.sp[-1] = fp->returnValue();
    stack.popFrame(fp);
    regs.fp = caller;
    script = static_cast<JSScript*>(caller->script());
    opMask = OpMaskFor(script);
    // Searches for a handler again, now in the caller at its call instruction; in this way an
    // exception climbs one frame at a time without recursion.
    if (!ok) goto error;
    // The saved pc still points at the instruction that started the frame: Resume is one byte, the
    // inline calls are three with their argument count.
    ADVANCE(*regs.pc == uint8_t(JSOp::Resume) ? 1 : 3);
    DISPATCH();
  }
  // On failure the request's result is left untouched, and the caller learns the reason from the
  // context.
  if (ok) {
    JS::Value rval = fp->returnValue();
    if (aRequest.kind == RunRequest::Kind::Execute) {
      if (aRequest.result) *aRequest.result = rval;
    } else {
      aRequest.args->base[0] = rval;
    }
  }
  // Popped last, since the return value above was read from the frame.
  stack.popFrame(fp);
  return ok;
}

#undef PC
#undef SP
#undef ADVANCE
#undef DISPATCH_INDEX
#undef CASE
#undef DISPATCH
#undef NEXT
#undef POLL_INTERRUPT
#undef GCTHING
#undef ATOM_OPERAND
#undef JUMP
#undef SYNC_REGS
}

}  // namespace js
