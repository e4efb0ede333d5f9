/*
 * Sets up the Iterator, GeneratorFunction and AsyncFunction classes and implements the generator
 * methods next, return and throw. Each class spec names functions that create the constructor and
 * prototype, and a finishing function that adds what the tables cannot express. A generator method
 * checks the generator's state, then resumes it by calling a small compiled function cached on the
 * method itself. The queries at the end read the generator's slots and its script's bytecode to
 * tell running, suspended, yielded and awaiting generators apart.
 */
#include "js/src/vm/GeneratorObject.h"

#include <string.h>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/frontend/BytecodeUtil.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/DynamicFunction.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/Iteration.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptData.h"
#include "js/src/vm/Symbols.h"

namespace js {

// The setter behaviour for accessors on Iterator.prototype that must act like plain data
// properties for objects inheriting from it. An ordinary assignment on such an object would find
// the inherited accessor, so this defines an own property on the receiver instead. aName is used
// for the error message alone.
bool SetWithoutReplacingOnIteratorPrototype(JSContext* aCx, const JS::Value& aThis,
                                            PropertyKey aKey, const JS::Value& aValue,
                                            const char* aName) {
  if (!aThis.IsObject()) {
    ReportValueError(aCx, JSMSG_OBJECT_REQUIRED, aThis);
    return false;
  }
  JSObject* object = aThis.ToObjectOrNull();
  JSObject* iteratorProto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyIterator);
  if (!iteratorProto) return false;
  // Assigning on Iterator.prototype itself fails as it would for a read-only property, leaving the
  // accessor in place.
  if (object == iteratorProto) return ReportErrorNumberASCII(aCx, JSMSG_READ_ONLY, aName);
  bool found = false;
  if (!HasOwnProperty(aCx, object, aKey, &found)) return false;
  // Without an own property, a new enumerable one is defined directly. Using a set here would find
  // the inherited accessor and come back to this function.
  if (!found) return DefineDataPropertyById(aCx, object, aKey, aValue, AttrEnumerate);
  // An existing own property goes through the ordinary set, so its own attributes or setter
  // decide. A refusal arrives in result and not in the return value, so it has to be turned into
  // an exception separately.
  ObjectOpResult result;
  if (!NativeSetProperty(aCx, object->asNative(), aKey, aValue, aThis, &result)) return false;
  if (!result.ok()) return ReportPropertyOpFailure(aCx, object, aKey, result.failureCode());
  return true;
}

namespace {

// The generator object's slots (see Interpreter.h).
constexpr uint32_t kGenCalleeSlot = 0;
// Holds the index into the script's resume offsets while the generator is suspended, or the
// kGeneratorRunning marker while it runs.
constexpr uint32_t kGenResumeIndexSlot = 4;

JSAtom* CommonName(JSContext* aCx, uint32_t aIndex) { return aCx->runtime()->commonNames[aIndex]; }
PropertyKey NameKey(JSContext* aCx, uint32_t aIndex) {
  return PropertyKey::NonIntAtom(CommonName(aCx, aIndex));
}
PropertyKey SymbolKey(JSContext* aCx, WellKnownSymbolCode aCode) {
  return PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(aCode));
}

// Compares the class exactly, so an object that merely inherits from a generator, or wraps one,
// does not qualify.
bool IsGeneratorObject(const JS::Value& aValue) {
  return aValue.IsObject() && aValue.ToObjectOrNull()->getClass() == &GeneratorObjectClass;
}

// The source text that resumes a generator in each way. The texts differ in the last argument of
// resumeGenerator, and the length given back leaves out the terminating null.
const char16_t* ResumeText(GeneratorResumeKind aKind, size_t* aLength) {
  static const char16_t kNext[] = u"function(g, v) { return resumeGenerator(g, v, 'next'); }";
  static const char16_t kThrow[] = u"function(g, v) { return resumeGenerator(g, v, 'throw'); }";
  static const char16_t kReturn[] = u"function(g, v) { return resumeGenerator(g, v, 'return'); }";
  switch (aKind) {
    case GeneratorResumeKind::Next:
      *aLength = sizeof kNext / sizeof(char16_t) - 1;
      return kNext;
    case GeneratorResumeKind::Throw:
      *aLength = sizeof kThrow / sizeof(char16_t) - 1;
      return kThrow;
    case GeneratorResumeKind::Return:
      break;
  }
  *aLength = sizeof kReturn / sizeof(char16_t) - 1;
  return kReturn;
}

// The function that resumes a generator with aKind, kept in the method's first extended slot.
JSObject* ResumeFunction(JSContext* aCx, JSObject* aMethod, GeneratorResumeKind aKind) {
  // The cache belongs to one method object and does not record the kind. It works because next,
  // return and throw are separate function objects, each calling with one fixed kind; sharing an
  // object among them would reuse the wrong text.
  const JS::Value& cached = FunctionExtendedSlot(aMethod, 0);
  if (cached.IsObject()) return cached.ToObjectOrNull();
  size_t length = 0;
  const char16_t* text = ResumeText(aKind, &length);
  // Compiled on the first call that needs it. A failure leaves the slot untouched, so the next
  // call tries again.
  JSObject* resume = CompileFunctionText(aCx, text, length, true);
  if (!resume) return nullptr;
  SetFunctionExtendedSlot(aMethod, 0, JS::ObjectValue(resume));
  return resume;
}

// The shared body of next, return and throw. A closed generator is answered here without running
// any code, a running one is refused, and a suspended one is resumed through the compiled
// function. Whether the generator is closed after that call tells a finished body from a yield.
bool GeneratorResume(JSContext* aCx, unsigned aArgc, JS::Value* aVp, GeneratorResumeKind aKind,
                     const char* aName) {
  NativeCall call{aArgc, aVp};
  if (!IsGeneratorObject(call.thisv())) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "Generator", aName,
                                  DescribeValueType(call.thisv()));
  }
  JSObject* gen = call.thisv().ToObjectOrNull();
  JS::Value value = call.arg(0);
  // On a closed generator, throw(5) throws 5, return(5) gives { value: 5, done: true } and next(5)
  // gives { value: undefined, done: true }. This test comes before the running check, whose slot
  // is meaningful only for an open generator.
  if (IsGeneratorClosed(gen)) {
    if (aKind == GeneratorResumeKind::Throw) {
      aCx->SetPendingExceptionAndStack(value, nullptr);
      return false;
    }
    JSObject* result = CreateIterResultObject(
        aCx, aKind == GeneratorResumeKind::Return ? value : JS::UndefinedValue(), true);
    if (!result) return false;
    call.setResult(JS::ObjectValue(result));
    return true;
  }
  // Reached when the body calls a method on its own generator, directly or through other code; one
  // generator cannot be entered twice.
  if (GeneratorIsRunning(gen)) return ReportErrorNumberASCII(aCx, JSMSG_NESTING_GENERATOR);
  // The generator is looked at again after the call, so it is rooted across the compilation and
  // the script that runs.
  Rooted<JS::Value> genRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(gen));
  JSObject* resume = ResumeFunction(aCx, call.callee(), aKind);
  if (!resume) return false;
  JS::Value args[2] = {JS::ObjectValue(gen), value};
  JS::Value result;
  if (!CallObject(aCx, resume, JS::UndefinedValue(), args, 2, &result)) return false;
  // A body that ends leaves its bare return value in result, which still has to be wrapped. The
  // result of a yield already is a result object, and wrapping that too would nest one inside
  // another.
  if (IsGeneratorClosed(gen)) {
    // The body returned: its value completes the iteration.
    JSObject* done = CreateIterResultObject(aCx, result, true);
    if (!done) return false;
    call.setResult(JS::ObjectValue(done));
    return true;
  }
  // A yield made its own result object.
  call.setResult(result);
  return true;
}

bool GeneratorNext(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return GeneratorResume(aCx, aArgc, aVp, GeneratorResumeKind::Next, "next");
}
bool GeneratorReturn(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return GeneratorResume(aCx, aArgc, aVp, GeneratorResumeKind::Return, "return");
}
bool GeneratorThrow(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return GeneratorResume(aCx, aArgc, aVp, GeneratorResumeKind::Throw, "throw");
}

// Returns this unchanged, whatever its type, which makes an iterator usable where an iterable is
// expected.
bool IteratorIdentity(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(call.thisv());
  return true;
}

// Makes the method an extended function, because ResumeFunction keeps its compiled function in
// extended slot 0. The attributes are 0, so the property is neither enumerable nor read-only.
bool DefineMethod(JSContext* aCx, JSObject* aObject, PropertyKey aKey, JSAtom* aName,
                  Native aNative, uint16_t aNargs) {
  NativeObject* method = NewNativeFunction(aCx, aNative, aNargs, aName, fnflags::kExtended);
  if (!method) return false;
  return DefineDataPropertyById(aCx, aObject, aKey, JS::ObjectValue(method), 0);
}

bool DefineTag(JSContext* aCx, JSObject* aObject, const char* aTag) {
  JSAtom* tag = Atomize(aCx, aTag, strlen(aTag));
  if (!tag) return false;
  return DefineDataPropertyById(aCx, aObject, SymbolKey(aCx, WellKnownSymbolCode::toStringTag),
                                JS::StringValue(tag), AttrReadOnly);
}

// The Function constructor becomes this constructor's prototype, so GeneratorFunction inherits
// from Function as the language requires. Asking for it may fail, and then no constructor is made.
JSObject* CreateGeneratorFunctionConstructor(JSContext* aCx, uint32_t) {
  JSObject* functionCtor = GetGlobalObjectHooks().standardConstructor(aCx, kProtoKeyFunction);
  if (!functionCtor) return nullptr;
  return CreateFunctionObject(aCx, GeneratorFunctionConstructorNative, 1, fnflags::kConstructor,
                              nullptr, CommonName(aCx, cn::GeneratorFunction), functionCtor,
                              NativeObject::AllocKindForSlots(4));
}

// A plain object inheriting from Function.prototype. It does not depend on the class key, so the
// AsyncFunction spec uses it as well.
JSObject* CreateGeneratorFunctionPrototype(JSContext* aCx, uint32_t) {
  JSObject* functionProto = JS::CurrentFunctionPrototype(aCx);
  if (!functionProto) return nullptr;
  return NewPlainObjectWithProto(aCx, functionProto);
}

// %GeneratorPrototype% under Iterator.prototype, linked to %GeneratorFunction.prototype%.
bool FinishGeneratorFunction(JSContext* aCx, JSObject* aConstructor, JSObject* aProto) {
  // The definitions below allocate, so the prototype is rooted for the whole function, as the
  // generator prototype is once it exists.
  Rooted<JS::Value> protoRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(aProto));
  if (!DefineDataPropertyById(aCx, aProto, NameKey(aCx, cn::constructor),
                              JS::ObjectValue(aConstructor), AttrReadOnly)) {
    return false;
  }
  JSObject* iteratorProto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyIterator);
  if (!iteratorProto) return false;
  NativeObject* genProto = NewPlainObjectWithProto(aCx, iteratorProto);
  if (!genProto) return false;
  Rooted<JS::Value> genRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(genProto));
  // The links run both ways: the "prototype" of GeneratorFunction.prototype is the generator
  // prototype, whose "constructor" leads back to GeneratorFunction.prototype and not to a
  // function. GetOrCreateGeneratorPrototype later relies on the first link. The first failing step
  // stops the chain, leaving the earlier properties defined.
  if (!DefineMethod(aCx, genProto, NameKey(aCx, cn::next), CommonName(aCx, cn::next), GeneratorNext,
                    1) ||
      !DefineMethod(aCx, genProto, NameKey(aCx, cn::return_), CommonName(aCx, cn::return_),
                    GeneratorReturn, 1) ||
      !DefineMethod(aCx, genProto, NameKey(aCx, cn::throw_), CommonName(aCx, cn::throw_),
                    GeneratorThrow, 1) ||
      !DefineTag(aCx, genProto, "Generator") ||
      !DefineDataPropertyById(aCx, genProto, NameKey(aCx, cn::constructor), JS::ObjectValue(aProto),
                              AttrReadOnly) ||
      !DefineDataPropertyById(aCx, aProto, NameKey(aCx, cn::prototype), JS::ObjectValue(genProto),
                              AttrReadOnly) ||
      !DefineTag(aCx, aProto, "GeneratorFunction")) {
    return false;
  }
  return true;
}

// ---- AsyncFunction ----

JSObject* CreateAsyncFunctionConstructor(JSContext* aCx, uint32_t aKey) {
  JSObject* functionCtor = GetGlobalObjectHooks().standardConstructor(aCx, kProtoKeyFunction);
  if (!functionCtor) return nullptr;
  // The name is found by adding the class key to a fixed index, so the order of the common names
  // and the numbering of the class keys have to stay in step.
  return CreateFunctionObject(aCx, AsyncFunctionConstructorNative, 1, fnflags::kConstructor,
                              nullptr, aCx->runtime()->commonNames[542 + aKey], functionCtor,
                              NativeObject::AllocKindForSlots(4));
}

bool FinishAsyncFunction(JSContext* aCx, JSObject*, JSObject* aProto) {
  return DefineTag(aCx, aProto, "AsyncFunction");
}

// ---- Iterator ----

bool IteratorConstructorNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!call.constructing())
    return ReportErrorNumberASCII(aCx, JSMSG_BUILTIN_CTOR_NO_NEW, "Iterator");
  // Iterator is abstract: "new Iterator()" throws, while "new Sub()" for a class extending it
  // passes, because new.target is then Sub.
  if (call.newTarget() == call.callee()) {
    return ReportErrorNumberASCII(aCx, JSMSG_BOGUS_CONSTRUCTOR, "Iterator");
  }
  // The prototype comes from new.target, so a subclass instance gets the subclass's prototype. A
  // successful lookup may still leave proto null, which selects the current realm's
  // Iterator.prototype.
  JSObject* proto = nullptr;
  if (!GetPrototypeFromConstructor(aCx, call.newTarget(), kProtoKeyIterator, &proto)) return false;
  if (!proto) proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyIterator);
  if (!proto) return false;
  NativeObject* object = NewObjectWithGivenProtoAndKind(aCx, &IteratorClass, proto,
                                                        NativeObject::AllocKindForSlots(0), 0);
  if (!object) return false;
  call.setResult(JS::ObjectValue(object));
  return true;
}

// Gives the string "Iterator" for any receiver; this is not examined.
bool IteratorToStringTagGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall{aArgc, aVp}.setResult(JS::StringValue(CommonName(aCx, cn::Iterator)));
  return true;
}

// Lets "it[Symbol.toStringTag] = x" create an own property on it, even though the inherited
// property is an accessor. Success returns undefined.
bool IteratorToStringTagSetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!SetWithoutReplacingOnIteratorPrototype(aCx, call.thisv(),
                                              SymbolKey(aCx, WellKnownSymbolCode::toStringTag),
                                              call.arg(0), "Symbol.toStringTag")) {
    return false;
  }
  call.setResult(JS::UndefinedValue());
  return true;
}

JSObject* CreateIteratorConstructor(JSContext* aCx, uint32_t) {
  return CreateFunctionObject(aCx, IteratorConstructorNative, 0, fnflags::kConstructor, nullptr,
                              CommonName(aCx, cn::Iterator), nullptr,
                              NativeObject::AllocKindForSlots(4));
}

// Inherits from Object.prototype and has a class of its own, distinct from that of objects made by
// the constructor.
JSObject* CreateIteratorPrototype(JSContext* aCx, uint32_t) {
  return NewObjectWithGivenProtoAndKind(aCx, &IteratorPrototypeClass,
                                        JS::CurrentObjectPrototype(aCx),
                                        NativeObject::AllocKindForSlots(0), 0);
}

// [Symbol.iterator]() returning this, and the Symbol.toStringTag accessor.
bool FinishIterator(JSContext* aCx, JSObject*, JSObject* aProto) {
  // Atoms and functions are created between the uses of the prototype, so it is rooted here and
  // read back through the root for the later definitions.
  Rooted<JS::Value> protoRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(aProto));
  // The length is passed by hand and must match the text: 17 characters here, and 24 for each of
  // the two accessor names below.
  JSAtom* iteratorName = Atomize(aCx, "[Symbol.iterator]", 17);
  if (!iteratorName || !DefineMethod(aCx, aProto, SymbolKey(aCx, WellKnownSymbolCode::iterator),
                                     iteratorName, IteratorIdentity, 0)) {
    return false;
  }
  JSAtom* getterName = Atomize(aCx, "get [Symbol.toStringTag]", 24);
  JSAtom* setterName = Atomize(aCx, "set [Symbol.toStringTag]", 24);
  if (!getterName || !setterName) return false;
  NativeObject* getter = NewNativeFunction(aCx, IteratorToStringTagGetter, 0, getterName);
  if (!getter) return false;
  // Creating the setter may collect garbage, and nothing else refers to the getter until the
  // accessor is defined.
  Rooted<JS::Value> getterRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(getter));
  NativeObject* setter = NewNativeFunction(aCx, IteratorToStringTagSetter, 1, setterName);
  if (!setter) return false;
  if (!DefineAccessorFromAttributes(aCx, protoRoot.get().ToObjectOrNull(),
                                    SymbolKey(aCx, WellKnownSymbolCode::toStringTag), getter,
                                    setter, 0)) {
    return false;
  }
  return DefineIteratorConstructorAccessor(aCx, protoRoot.get().ToObjectOrNull());
}

// Static methods of the constructor, implemented by self-hosted functions. Each row gives the
// property name, the self-hosted name and the function's length; the end marker terminates the
// table.
const JS::FunctionSpec kIteratorFunctions[] = {
    JS_SELF_HOSTED_FN_SPEC("from", "IteratorFrom", 1),
    JS_SELF_HOSTED_FN_SPEC("concat", "IteratorConcat", 0),
    JS_FN_SPEC_END,
};

// The prototype's helper methods, looked up by self-hosted name, so renaming one of those
// functions means changing its row. The last method is keyed by the dispose symbol instead of a
// string.
const JS::FunctionSpec kIteratorProtoFunctions[] = {
    JS_SELF_HOSTED_FN_SPEC("map", "IteratorMap", 1),
    JS_SELF_HOSTED_FN_SPEC("filter", "IteratorFilter", 1),
    JS_SELF_HOSTED_FN_SPEC("take", "IteratorTake", 1),
    JS_SELF_HOSTED_FN_SPEC("drop", "IteratorDrop", 1),
    JS_SELF_HOSTED_FN_SPEC("flatMap", "IteratorFlatMap", 1),
    JS_SELF_HOSTED_FN_SPEC("reduce", "IteratorReduce", 1),
    JS_SELF_HOSTED_FN_SPEC("toArray", "IteratorToArray", 0),
    JS_SELF_HOSTED_FN_SPEC("forEach", "IteratorForEach", 1),
    JS_SELF_HOSTED_FN_SPEC("some", "IteratorSome", 1),
    JS_SELF_HOSTED_FN_SPEC("every", "IteratorEvery", 1),
    JS_SELF_HOSTED_FN_SPEC("find", "IteratorFind", 1),
    JS_SELF_HOSTED_FN_SPEC(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::dispose)),
                           "IteratorDispose", 0),
    JS_FN_SPEC_END,
};

}  // namespace

// The first class marks objects made by the Iterator constructor, the second the shared prototype
// object. Neither carries flags or class operations.
const JSClass IteratorClass = {"Iterator", 0, nullptr};
const JSClass IteratorPrototypeClass = {"Iterator.prototype", 0, nullptr};

// [Symbol.iterator] and the toStringTag accessor are missing from the tables because
// FinishIterator defines them.
const StandardClassSpec kIteratorClassSpec = {CreateIteratorConstructor,
                                              CreateIteratorPrototype,
                                              kIteratorFunctions,
                                              nullptr,
                                              kIteratorProtoFunctions,
                                              nullptr,
                                              FinishIterator,
                                              0};

// GeneratorFunction is not a global name in the language, hence the flag; scripts reach it through
// the constructor property of a generator function's prototype.
const StandardClassSpec kGeneratorFunctionClassSpec = {CreateGeneratorFunctionConstructor,
                                                       CreateGeneratorFunctionPrototype,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       FinishGeneratorFunction,
                                                       kClassSpecDontDefineConstructor};

// Shares the prototype creator with GeneratorFunction but has a finishing step of its own, which
// adds just the tag: async functions have no generator prototype to link.
const StandardClassSpec kAsyncFunctionClassSpec = {CreateAsyncFunctionConstructor,
                                                   CreateGeneratorFunctionPrototype,
                                                   nullptr,
                                                   nullptr,
                                                   nullptr,
                                                   nullptr,
                                                   FinishAsyncFunction,
                                                   kClassSpecDontDefineConstructor};

JSObject* GetOrCreateAsyncFunctionPrototype(JSContext* aCx) {
  return GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyAsyncFunction);
}

JSObject* GetOrCreateGeneratorFunctionPrototype(JSContext* aCx) {
  return GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyGeneratorFunction);
}

// Reads the generator prototype back through the "prototype" property that FinishGeneratorFunction
// defined. Null means either a failed lookup, with the error reported by the call that failed, or
// a property that holds no object.
JSObject* GetOrCreateGeneratorPrototype(JSContext* aCx) {
  JSObject* proto = GetOrCreateGeneratorFunctionPrototype(aCx);
  if (!proto) return nullptr;
  JS::Value genProto;
  if (!GetPropertyOfObject(aCx, proto, NameKey(aCx, cn::prototype), &genProto)) return nullptr;
  return genProto.IsObject() ? genProto.ToObjectOrNull() : nullptr;
}

// The closed test must come first, since the resume index slot is read as an int32 and that holds
// only for a generator still open.
bool GeneratorIsRunning(JSObject* aGenerator) {
  return !IsGeneratorClosed(aGenerator) &&
         aGenerator->asNative()->getSlot(kGenResumeIndexSlot).ToInt32() == kGeneratorRunning;
}

namespace {

// Whether the suspended generator waits at the AfterYield that follows aOp.
bool GeneratorIsAfter(JSObject* aGenerator, JSOp aOp) {
  // A closed or running generator has no resume point to look up, so neither counts as waiting
  // after any operation.
  if (IsGeneratorClosed(aGenerator) || GeneratorIsRunning(aGenerator)) return false;
  NativeObject* gen = aGenerator->asNative();
  const JS::Value& callee = gen->getSlot(kGenCalleeSlot);
  // Without a callee object, or with a script that is still lazy, there is no bytecode to inspect,
  // and the answer is false.
  if (!callee.IsObject()) return false;
  BaseScript* base = FunctionScript(callee.ToObjectOrNull());
  if (!base || base->isLazy()) return false;
  const JSScript* script = static_cast<const JSScript*>(base);
  uint32_t index = uint32_t(gen->getSlot(kGenResumeIndexSlot).ToInt32());
  // The index comes from a slot of the object, so it is checked against the table before use; a
  // bad one stops the process.
  HLV_RELEASE_ASSERT(index < script->bytecode()->resumeOffsetCount(), "idx < storage_.size()");
  uint32_t offset = script->bytecode()->resumeOffset(index);
  const uint8_t* code = script->code();
  // The suspending operation takes four bytes and ends where AfterYield begins. For a resume
  // offset of 20, code[20] must be AfterYield and code[16] the operation asked about. The test for
  // at least 4 keeps the read from starting before the code.
  return JSOp(code[offset]) == JSOp::AfterYield && offset >= 4 && JSOp(code[offset - 4]) == aOp;
}

}  // namespace

// True for a generator paused at a yield. One paused at its start or at an await gives false, as
// the operation before its resume point is a different one.
bool GeneratorIsAfterYield(JSObject* aGenerator) {
  return GeneratorIsAfter(aGenerator, JSOp::Yield);
}

// The same test for Await, which separates an async body waiting on a promise from one that has
// yielded a value.
bool GeneratorIsAfterAwait(JSObject* aGenerator) {
  return GeneratorIsAfter(aGenerator, JSOp::Await);
}

// Covers every open generator that is not running, whatever operation it stopped at. An undefined
// callee slot means the object has not been given its function, so it does not count as suspended.
bool GeneratorIsSuspended(JSObject* aGenerator) {
  return !IsGeneratorClosed(aGenerator) && !GeneratorIsRunning(aGenerator) &&
         !aGenerator->asNative()->getSlot(kGenCalleeSlot).IsUndefined();
}

}  // namespace js
