/*
 * Makes promise objects whose reserved slots are all filled at creation, and passes the behaviour
 * itself to self-hosted functions called by name. The script constructor and NewPendingPromise
 * both end in CreatePromise and differ in how they find the prototype and in whether an executor
 * runs. The accessors work on the slots directly and do no class check, so callers must pass a
 * promise object. Reports to the embedding leave through one callback per thread, either from
 * SetPromiseIsHandled or from the intrinsic that script calls. InstallPromises connects the async
 * function operations to the interpreter.
 */
#include "js/src/builtin/Promise.h"

#include <string.h>

#include <atomic>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/ObjectOperations.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/CallAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/MicroTaskQueue.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/SelfHosting.h"
#include "js/src/vm/Symbols.h"

namespace js {

namespace {

using RootedValue = Rooted<JS::Value>;

// Holds a PromiseState as an int32; GetPromiseState casts it back without a range check, so only
// 0, 1 and 2 may be stored.
constexpr uint32_t kPromiseStateSlot = 0;
constexpr uint32_t kPromiseResultSlot = 1;
constexpr uint32_t kPromiseHandledSlot = 2;
// The embedding's bookkeeping: the id (undefined until first asked for) and the user-input
// state bits.
constexpr uint32_t kPromiseIdSlot = 3;
constexpr uint32_t kPromiseUserInputSlot = 4;
constexpr uint32_t kPromiseSlotCount = 5;

// The last id given out. It is shared by all threads, hence atomic, and starts at 0 so that the
// first id is 1.
std::atomic<uint64_t> sLastPromiseId{0};

const JSClass PromisePrototypeClass = {"Promise.prototype", 0, nullptr};

// The embedding's rejection tracker. Promises live on the thread of their context, so one
// tracker per thread serves every context on it.
thread_local JS::PromiseRejectionTrackerCallback sTracker = nullptr;
// Passed back unchanged on each tracker call; this code never reads or frees it.
thread_local void* sTrackerData = nullptr;

// Every slot gets a value of the type its reader expects before the object is handed out, because
// the accessors convert without testing. A new slot needs a constant, a larger kPromiseSlotCount
// and a line here.
NativeObject* CreatePromise(JSContext* aCx, JSObject* aProto) {
  NativeObject* promise = NativeObject::Create(aCx, &PromiseObjectClass, aProto,
                                               NativeObject::AllocKindForSlots(kPromiseSlotCount));
  if (!promise) return nullptr;
  promise->initSlot(kPromiseStateSlot, JS::Int32Value(int32_t(PromiseState::Pending)));
  promise->initSlot(kPromiseResultSlot, JS::UndefinedValue());
  promise->initSlot(kPromiseHandledSlot, JS::BooleanValue(false));
  promise->initSlot(kPromiseIdSlot, JS::UndefinedValue());
  promise->initSlot(kPromiseUserInputSlot, JS::Int32Value(0));
  return promise;
}

// The checks run in the order script can observe: a call without new fails first, then an executor
// that is not callable, and only then is newTarget asked for its prototype, which can run a
// getter.
bool PromiseConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!call.constructing()) {
    return ReportErrorNumberASCII(aCx, JSMSG_BUILTIN_CTOR_NO_NEW, "Promise");
  }
  // Rooted because the prototype lookup and the allocation below can both collect.
  RootedValue executor(aCx->runtime(), RootKind::Value, call.arg(0));
  if (!IsCallable(executor.get())) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, executor.get());
    return false;
  }
  JSObject* proto = nullptr;
  if (!GetPrototypeFromConstructor(aCx, call.newTarget(), kProtoKeyPromise, &proto)) return false;
  // Success with a null prototype means that newTarget supplied none, so the standard
  // Promise.prototype is used.
  if (!proto) {
    proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyPromise);
    if (!proto) return false;
  }
  NativeObject* promise = CreatePromise(aCx, proto);
  if (!promise) return false;
  // The self-hosted body can run script and collect, so the promise is read back from this root
  // for the result.
  RootedValue promiseRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(promise));
  JS::Value args[2] = {promiseRoot.get(), executor.get()};
  JS::Value ignored;
  // The body's return value is dropped; new Promise(f) gives the promise made above whatever the
  // body returns.
  if (!CallSelfHostedFunction(aCx, "PromiseConstructorBody", JS::UndefinedValue(), args, 2,
                              &ignored)) {
    return false;
  }
  call.setResult(promiseRoot.get());
  return true;
}

// Returns the receiver, so a subclass that inherits this getter names itself as its species.
bool PromiseSpeciesGetter(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(call.thisv());
  return true;
}

JSObject* CreatePromiseConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, PromiseConstructor, 1, aKey);
}

// The prototype has a class of its own and no promise slots, so IsPromiseObject is false for
// Promise.prototype and the slot accessors must not be used on it.
JSObject* CreatePromisePrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return CreateBlankPrototypeWithProto(aCx, &PromisePrototypeClass, objectProto);
}

// Each row gives the script-visible name, the self-hosted function behind it and the declared
// argument count. The end marker must stay last.
const JS::FunctionSpec kPromiseFunctions[] = {
    JS_SELF_HOSTED_FN_SPEC("all", "Promise_all", 1),
    JS_SELF_HOSTED_FN_SPEC("allSettled", "Promise_allSettled", 1),
    JS_SELF_HOSTED_FN_SPEC("any", "Promise_any", 1),
    JS_SELF_HOSTED_FN_SPEC("race", "Promise_race", 1),
    JS_SELF_HOSTED_FN_SPEC("reject", "Promise_reject", 1),
    JS_SELF_HOSTED_FN_SPEC("resolve", "Promise_resolve", 1),
    JS_SELF_HOSTED_FN_SPEC("try", "Promise_try", 1),
    JS_SELF_HOSTED_FN_SPEC("withResolvers", "Promise_withResolvers", 0),
    JS_FN_SPEC_END,
};

const JS::PropertySpec kPromiseStaticProperties[] = {
    GetterSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::species)),
               PromiseSpeciesGetter),
    JS::PropertySpec{},
};

const JS::FunctionSpec kPromiseProtoFunctions[] = {
    JS_SELF_HOSTED_FN_SPEC("then", "Promise_then", 2),
    JS_SELF_HOSTED_FN_SPEC("catch", "Promise_catch", 1),
    JS_SELF_HOSTED_FN_SPEC("finally", "Promise_finally", 1),
    JS_FN_SPEC_END,
};

// Makes Object.prototype.toString give "[object Promise]". The default-constructed entry ends the
// table.
const JS::PropertySpec kPromiseProtoProperties[] = {
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "Promise"),
    JS::PropertySpec{},
};

}  // namespace

// The reserved slot count here and the allocation size in CreatePromise come from the same
// constant and must stay in step. The address of this object is what identifies a promise.
const JSClass PromiseObjectClass = {"Promise", ClassReservedSlots(kPromiseSlotCount), nullptr};

const StandardClassSpec kPromiseClassSpec = {CreatePromiseConstructor,
                                             CreatePromisePrototype,
                                             kPromiseFunctions,
                                             kPromiseStaticProperties,
                                             kPromiseProtoFunctions,
                                             kPromiseProtoProperties,
                                             nullptr,
                                             0};

// Compares the class, not the prototype chain: an instance of a subclass passes because the
// constructor gives it this class, while Object.create(Promise.prototype) does not.
bool IsPromiseObject(const JS::Value& aValue) {
  return aValue.IsObject() && aValue.ToObjectOrNull()->getClass() == &PromiseObjectClass;
}

PromiseState GetPromiseState(JSObject* aPromise) {
  return PromiseState(aPromise->asNative()->getSlot(kPromiseStateSlot).ToInt32());
}

JS::Value GetPromiseResult(JSObject* aPromise) {
  // The slot is in internal use while the promise is pending, so its content must not reach
  // callers before it settles.
  if (GetPromiseState(aPromise) == PromiseState::Pending) return JS::UndefinedValue();
  return aPromise->asNative()->getSlot(kPromiseResultSlot);
}

bool GetPromiseIsHandled(JSObject* aPromise) {
  return aPromise->asNative()->getSlot(kPromiseHandledSlot).ToBoolean();
}

void SetPromiseIsHandled(JSContext* aCx, JSObject* aPromise) {
  NativeObject* promise = aPromise->asNative();
  // The flag only goes from false to true, and this return limits the report below to one for each
  // promise. Marking a pending promise sets the flag and reports nothing; marking a rejected one
  // reports Handled once.
  if (promise->getSlot(kPromiseHandledSlot).ToBoolean()) return;
  // Set before the tracker runs, so that a nested call for the same promise returns early.
  promise->setSlot(kPromiseHandledSlot, JS::BooleanValue(true));
  if (sTracker && GetPromiseState(aPromise) == PromiseState::Rejected) {
    sTracker(aCx, false, aPromise, JS::RejectionReport::Handled, sTrackerData);
  }
}

uint64_t GetOrAssignPromiseId(JSObject* aPromise) {
  NativeObject* promise = aPromise->asNative();
  const JS::Value& stored = promise->getSlot(kPromiseIdSlot);
  // The slot starts as undefined, so a number there means that the id was already assigned.
  if (stored.IsNumber()) return uint64_t(stored.ToNumber());
  // fetch_add returns the old value: the first caller gets 0 + 1 = 1, the next 1 + 1 = 2. Relaxed
  // order is enough because only uniqueness matters.
  uint64_t id = sLastPromiseId.fetch_add(1, std::memory_order_relaxed) + 1;
  // Stored as a double, which is exact for ids up to 2^53.
  promise->setSlot(kPromiseIdSlot, NumberValue(double(id)));
  return id;
}

uint32_t GetPromiseUserInputBits(JSObject* aPromise) {
  return uint32_t(aPromise->asNative()->getSlot(kPromiseUserInputSlot).ToInt32());
}

// Replaces the whole set of bits; to add one, combine it with GetPromiseUserInputBits first.
// Recorded together with had-input is 0x40 | 0x80 = 0xC0, stored as 192.
void SetPromiseUserInputBits(JSObject* aPromise, uint32_t aBits) {
  aPromise->asNative()->setSlot(kPromiseUserInputSlot, JS::Int32Value(int32_t(aBits)));
}

JSObject* NewPendingPromise(JSContext* aCx) {
  JSObject* proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyPromise);
  if (!proto) return nullptr;
  return CreatePromise(aCx, proto);
}

namespace {

JSObject* NewAsyncPromise(JSContext* aCx) {
  JS::Value promise;
  if (!CallSelfHostedFunction(aCx, "NewBuiltinPromise", JS::UndefinedValue(), nullptr, 0,
                              &promise)) {
    return nullptr;
  }
  return promise.ToObjectOrNull();
}

// Only success or failure comes back; what the self-hosted function returns is dropped.
bool AsyncFunctionAwait(JSContext* aCx, JSObject* aGenerator, const JS::Value& aValue) {
  JS::Value args[2] = {JS::ObjectValue(aGenerator), aValue};
  JS::Value ignored;
  return CallSelfHostedFunction(aCx, "AsyncFunctionAwait", JS::UndefinedValue(), args, 2,
                                &ignored);
}

bool AsyncFunctionSettle(JSContext* aCx, JSObject* aResultPromise, const JS::Value& aValue,
                         bool aRejected) {
  JS::Value args[2] = {JS::ObjectValue(aResultPromise), aValue};
  JS::Value ignored;
  // A body that threw goes to RejectPromise with the thrown value, a normal completion to
  // ResolvePromise with the returned one.
  return CallSelfHostedFunction(aCx, aRejected ? "RejectPromise" : "ResolvePromise",
                                JS::UndefinedValue(), args, 2, &ignored);
}

}  // namespace

void InstallPromises() {
  // Starts from the hooks already in place and changes three of them, because Install takes the
  // whole set; starting from an empty set would lose those installed earlier.
  InterpreterHooks hooks = GetInterpreterHooks();
  hooks.newAsyncPromise = NewAsyncPromise;
  hooks.asyncAwait = AsyncFunctionAwait;
  hooks.asyncSettle = AsyncFunctionSettle;
  InterpreterSeam().Install(hooks);
}

bool IntrinsicIsPromise(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(JS::BooleanValue(IsPromiseObject(call.arg(0))));
  return true;
}

bool IntrinsicNewPendingPromise(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* promise = NewPendingPromise(aCx);
  if (!promise) return false;
  call.setResult(JS::ObjectValue(promise));
  return true;
}

// Asks for the realm's standard constructor instead of reading the global's Promise property,
// which script can replace.
bool IntrinsicGetBuiltinPromise(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* ctor = GetGlobalObjectHooks().standardConstructor(aCx, kProtoKeyPromise);
  if (!ctor) return false;
  call.setResult(JS::ObjectValue(ctor));
  return true;
}

// Only queues the job; nothing is called here. If queuing fails, the failure goes back to the
// script caller.
bool IntrinsicEnqueuePromiseJob(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!JS::EnqueueRegularMicroTask(aCx, call.arg(0))) return false;
  call.setResult(JS::UndefinedValue());
  return true;
}

// A truthy second argument reports Handled, otherwise Unhandled. Neither the promise's state nor
// its handled flag is looked at, so the calling script must decide when a report is due. Without a
// tracker, or with a non-object, this does nothing and still succeeds.
bool IntrinsicTrackPromiseRejection(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (sTracker && call.arg(0).IsObject()) {
    sTracker(aCx, false, call.arg(0).ToObjectOrNull(),
             call.arg(1).ToBoolean() ? JS::RejectionReport::Handled
                                     : JS::RejectionReport::Unhandled,
             sTrackerData);
  }
  call.setResult(JS::UndefinedValue());
  return true;
}

// Reads the symbol from the runtime's table, so library code does not depend on the global Symbol
// binding.
bool IntrinsicSymbolIterator(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(JS::SymbolValue(aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator)));
  return true;
}

bool IntrinsicSymbolSpecies(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(JS::SymbolValue(aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::species)));
  return true;
}

// An AggregateError of the current realm whose own "errors" is aErrors (an array the library
// filled), made without iterating it again.
bool IntrinsicNewAggregateError(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue errors(aCx->runtime(), RootKind::Value, call.arg(0));
  // Must be the prototype that belongs to JSEXN_AGGREGATEERR, passed below; the two together
  // decide the kind of error.
  JSObject* proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyError + 2);
  if (!proto) return false;
  // The error is made as the constructor makes it with no message (no arguments).
  JS::Value frame[3] = {aVp[0], JS::UndefinedValue(), JS::UndefinedValue()};
  NativeObject* error =
      NewErrorFromConstructorArgs(aCx, 0, frame, 1, JS::JSEXN_AGGREGATEERR, proto);
  if (!error) return false;
  RootedValue errorRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(error));
  JSAtom* name = Atomize(aCx, "errors", 6);
  if (!name) return false;
  // With attributes 0 the property is not enumerable, so "errors" stays out of for-in and
  // Object.keys.
  if (!JS::DefinePropertyByIdWithValue(aCx, errorRoot.get().ToObjectOrNull(),
                                       PropertyKey::NonIntAtom(name), errors.get(), 0)) {
    return false;
  }
  call.setResult(errorRoot.get());
  return true;
}

}  // namespace js

namespace JS {

// Takes effect for the calling thread only, as both variables are thread-local, so call it on the
// thread that runs the promises. A null callback turns reporting off.
void SetPromiseRejectionTrackerCallback(JSContext*, PromiseRejectionTrackerCallback aCallback,
                                        void* aData) {
  js::sTracker = aCallback;
  js::sTrackerData = aData;
}

}  // namespace JS
