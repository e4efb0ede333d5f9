/*
 * Builds the prototype objects behind async generators and for-await, and creates the wrapper that
 * lets a sync iterator stand in for an async one. Two prototypes are made on first use and kept in
 * the global's table by index, while the async generator function class is assembled through a
 * class spec whose finishing step links its prototype to the generator prototype. Failures travel
 * up as null or false. InstallAsyncIteration must run before the interpreter can reach the wrapper
 * through its hooks.
 */
#include "js/src/vm/AsyncGeneratorObject.h"

#include <string.h>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/DynamicFunction.h"
#include "js/src/vm/GeneratorObject.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Symbols.h"

namespace js {

namespace {

// Entries of the global's table of lazily made built-in prototypes.
constexpr uint32_t kAsyncIteratorProtoIndex = 4;
constexpr uint32_t kAsyncFromSyncIteratorProtoIndex = 5;

// NonIntAtom fits only names that are not array indexes; the callers here pass `constructor` and
// `prototype`.
PropertyKey NameKey(JSContext* aCx, uint32_t aIndex) {
  return PropertyKey::NonIntAtom(aCx->runtime()->commonNames[aIndex]);
}

// Atomizing the tag can fail as well as defining it, and either failure gives false.
bool DefineTag(JSContext* aCx, JSObject* aObject, const char* aTag) {
  JSAtom* tag = Atomize(aCx, aTag, strlen(aTag));
  return tag && DefineToStringTagProperty(aCx, aObject, tag);
}

// Both keys are well-known symbols, passed through WellKnownSymbolName because a spec entry takes
// its key as a name.
const JS::FunctionSpec kAsyncIteratorProtoFunctions[] = {
    JS_SELF_HOSTED_FN_SPEC(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::asyncIterator)),
                           "AsyncIteratorIdentity", 0),
    JS_SELF_HOSTED_FN_SPEC(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::asyncDispose)),
                           "AsyncIteratorAsyncDispose", 0),
    JS_FN_SPEC_END,
};

const JS::FunctionSpec kAsyncFromSyncIteratorProtoFunctions[] = {
    JS_SELF_HOSTED_FN_SPEC("next", "AsyncFromSyncIterator_next", 1),
    JS_SELF_HOSTED_FN_SPEC("return", "AsyncFromSyncIterator_return", 1),
    JS_SELF_HOSTED_FN_SPEC("throw", "AsyncFromSyncIterator_throw", 1),
    JS_FN_SPEC_END,
};

const JS::FunctionSpec kAsyncGeneratorProtoFunctions[] = {
    JS_SELF_HOSTED_FN_SPEC("next", "AsyncGenerator_next", 1),
    JS_SELF_HOSTED_FN_SPEC("return", "AsyncGenerator_return", 1),
    JS_SELF_HOSTED_FN_SPEC("throw", "AsyncGenerator_throw", 1),
    JS_FN_SPEC_END,
};

// Init callback that EnsureBuiltinPrototype is given for its table entry. The object is stored
// only once its functions are defined, so a failure part way never leaves a half-built prototype
// in the table.
bool InitAsyncIteratorPrototype(JSContext* aCx, NativeObject* aGlobal, void*) {
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  JSObject* objectProto = GetOrCreatePrototype(aCx, aGlobal, kProtoKeyObject);
  if (!objectProto) return false;
  NativeObject* proto = NewPlainObjectWithProto(aCx, objectProto);
  if (!proto) return false;
  Rooted<JS::Value> protoRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(proto));
  if (!DefineFunctionsFromSpec(aCx, proto, kAsyncIteratorProtoFunctions)) return false;
  // Both objects are read back through their roots, because the calls above allocate and the raw
  // pointers may no longer be good after a collection.
  StoreBuiltinPrototype(global.get().ToObjectOrNull()->asNative(), kAsyncIteratorProtoIndex,
                        protoRoot.get().ToObjectOrNull());
  return true;
}

// Fetching the base first may itself run InitAsyncIteratorPrototype and fill that other entry. The
// base is taken from the current global, which is also the global CreateAsyncFromSyncIterator
// passes in, so both prototypes belong together.
bool InitAsyncFromSyncIteratorPrototype(JSContext* aCx, NativeObject* aGlobal, void*) {
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  JSObject* base = GetOrCreateAsyncIteratorPrototype(aCx);
  if (!base) return false;
  NativeObject* proto = NewPlainObjectWithProto(aCx, base);
  if (!proto) return false;
  Rooted<JS::Value> protoRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(proto));
  if (!DefineFunctionsFromSpec(aCx, proto, kAsyncFromSyncIteratorProtoFunctions) ||
      !DefineTag(aCx, protoRoot.get().ToObjectOrNull(), "Async-from-Sync Iterator")) {
    return false;
  }
  StoreBuiltinPrototype(global.get().ToObjectOrNull()->asNative(),
                        kAsyncFromSyncIteratorProtoIndex, protoRoot.get().ToObjectOrNull());
  return true;
}

// The parent of this constructor is the Function constructor, not Function.prototype, so static
// lookups on it continue there. aKey selects the function's name from the common names table.
JSObject* CreateAsyncGeneratorFunctionConstructor(JSContext* aCx, uint32_t aKey) {
  JSObject* functionCtor = GetGlobalObjectHooks().standardConstructor(aCx, kProtoKeyFunction);
  if (!functionCtor) return nullptr;
  return CreateFunctionObject(aCx, AsyncGeneratorFunctionConstructorNative, 1,
                              fnflags::kConstructor, nullptr,
                              aCx->runtime()->commonNames[542 + aKey], functionCtor,
                              NativeObject::AllocKindForSlots(4));
}

// A plain object that inherits from Function.prototype, so async generator functions still find
// call, apply and bind, though this object is not callable itself.
JSObject* CreateAsyncGeneratorFunctionPrototype(JSContext* aCx, uint32_t) {
  JSObject* functionProto = JS::CurrentFunctionPrototype(aCx);
  if (!functionProto) return nullptr;
  return NewPlainObjectWithProto(aCx, functionProto);
}

// %AsyncGeneratorPrototype% under %AsyncIteratorPrototype%, linked to
// %AsyncGeneratorFunction.prototype%.
bool FinishAsyncGeneratorFunction(JSContext* aCx, JSObject*, JSObject* aProto) {
  Rooted<JS::Value> protoRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(aProto));
  JSObject* asyncIteratorProto = GetOrCreateAsyncIteratorPrototype(aCx);
  if (!asyncIteratorProto) return false;
  NativeObject* genProto = NewPlainObjectWithProto(aCx, asyncIteratorProto);
  if (!genProto) return false;
  Rooted<JS::Value> genRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(genProto));
  // These lambdas fetch the objects anew at each use, since every definition in the chain below
  // can allocate.
  auto proto = [&] { return protoRoot.get().ToObjectOrNull(); };
  auto gen = [&] { return genRoot.get().ToObjectOrNull(); };
  // The two objects point at each other: the generator prototype's `constructor` is the function
  // prototype, whose `prototype` is the generator prototype. GetOrCreateAsyncGeneratorPrototype
  // depends on that second link. The chain stops at the first failure.
  return DefineFunctionsFromSpec(aCx, gen(), kAsyncGeneratorProtoFunctions) &&
         DefineTag(aCx, gen(), "AsyncGenerator") &&
         DefineDataPropertyById(aCx, gen(), NameKey(aCx, cn::constructor),
                                JS::ObjectValue(proto()), AttrReadOnly) &&
         DefineDataPropertyById(aCx, proto(), NameKey(aCx, cn::prototype), JS::ObjectValue(gen()),
                                AttrReadOnly) &&
         DefineTag(aCx, proto(), "AsyncGeneratorFunction");
}

// Adapts CreateAsyncFromSyncIterator to the interpreter's hook signature; aResult is written only
// on success.
bool CreateAsyncFromSyncIteratorHook(JSContext* aCx, const JS::Value& aIterator,
                                     const JS::Value& aNext, JS::Value* aResult) {
  JSObject* object = CreateAsyncFromSyncIterator(aCx, aIterator, aNext);
  if (!object) return false;
  *aResult = JS::ObjectValue(object);
  return true;
}

}  // namespace

const JSClass AsyncFromSyncIteratorClass = {"AsyncFromSyncIteratorObject",
                                            ClassReservedSlots(2), nullptr};

// The flag keeps the constructor from becoming a global property: JavaScript has no global named
// AsyncGeneratorFunction, and scripts reach it through the `constructor` of the function
// prototype.
const StandardClassSpec kAsyncGeneratorFunctionClassSpec = {
    CreateAsyncGeneratorFunctionConstructor,
    CreateAsyncGeneratorFunctionPrototype,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    FinishAsyncGeneratorFunction,
    kClassSpecDontDefineConstructor};

// A context without a global is reported as out of memory, so the caller finds an error pending as
// with other failures.
JSObject* GetOrCreateAsyncIteratorPrototype(JSContext* aCx) {
  NativeObject* global = CurrentGlobal(aCx);
  if (!global) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return EnsureBuiltinPrototype(aCx, global, kAsyncIteratorProtoIndex, InitAsyncIteratorPrototype,
                                nullptr);
}

JSObject* GetOrCreateAsyncGeneratorFunctionPrototype(JSContext* aCx) {
  return GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyAsyncGeneratorFunction);
}

// The generator prototype has no table entry of its own. Asking for the function prototype first
// makes the class exist, and then the generator prototype is read from its `prototype` property.
JSObject* GetOrCreateAsyncGeneratorPrototype(JSContext* aCx) {
  JSObject* proto = GetOrCreateAsyncGeneratorFunctionPrototype(aCx);
  if (!proto) return nullptr;
  JS::Value genProto;
  if (!GetPropertyOfObject(aCx, proto, NameKey(aCx, cn::prototype), &genProto)) return nullptr;
  return genProto.IsObject() ? genProto.ToObjectOrNull() : nullptr;
}

JSObject* CreateAsyncFromSyncIterator(JSContext* aCx, const JS::Value& aIterator,
                                      const JS::Value& aNext) {
  // Both values are rooted before anything else, because making the prototype and the object can
  // collect while only this frame may hold them.
  Rooted<JS::Value> iterator(aCx->runtime(), RootKind::Value, aIterator);
  Rooted<JS::Value> next(aCx->runtime(), RootKind::Value, aNext);
  NativeObject* global = CurrentGlobal(aCx);
  if (!global) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  JSObject* proto = EnsureBuiltinPrototype(aCx, global, kAsyncFromSyncIteratorProtoIndex,
                                           InitAsyncFromSyncIteratorPrototype, nullptr);
  if (!proto) return nullptr;
  NativeObject* object = NativeObject::Create(aCx, &AsyncFromSyncIteratorClass, proto,
                                              NativeObject::AllocKindForSlots(2));
  if (!object) return nullptr;
  // Both slots are filled before the object is returned, so no caller meets a wrapper without its
  // iterator or next method.
  object->initSlot(0, iterator.get());
  object->initSlot(1, next.get());
  return object;
}

// Accepts a value of any kind: the object test comes first, so a primitive gives false without its
// class being read. The class is compared by address.
bool IntrinsicIsAsyncGeneratorObject(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value value = call.arg(0);
  call.setResult(JS::BooleanValue(value.IsObject() &&
                                  value.ToObjectOrNull()->getClass() == &AsyncGeneratorObjectClass));
  return true;
}

// The argument must already be a generator object, as it is handed on without a test;
// IntrinsicIsAsyncGeneratorObject is the check that takes arbitrary values.
bool IntrinsicGeneratorIsClosed(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(JS::BooleanValue(IsGeneratorClosed(call.arg(0).ToObjectOrNull())));
  return true;
}

// Has the same precondition as IntrinsicGeneratorIsClosed.
bool IntrinsicGeneratorIsAfterAwait(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(JS::BooleanValue(GeneratorIsAfterAwait(call.arg(0).ToObjectOrNull())));
  return true;
}

void InstallAsyncIteration() {
  // Takes the hooks now in place, changes one and installs the whole set again, so hooks that
  // others installed earlier survive. Installing a fresh struct here would drop them.
  InterpreterHooks interpreter = GetInterpreterHooks();
  interpreter.createAsyncFromSyncIterator = CreateAsyncFromSyncIteratorHook;
  InterpreterSeam().Install(interpreter);
}

}  // namespace js
