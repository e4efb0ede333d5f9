/*
 * Creates, inspects, settles and chains promises for the embedding, leaving the promise algorithms
 * to the engine's self-hosted library. A promise may arrive as a cross-compartment wrapper.
 * Queries look through it to the target's slots, while operations enter the target's realm, wrap
 * their other values into that compartment, call the library there and wrap any result back after
 * leaving. Values that must outlive a call that can collect are held in roots. The task functions
 * at the end pass on to the runtime's off-thread promise state.
 */
#include "js/src/public/PromiseAPI.h"

#include <optional>

#include "js/src/builtin/Array.h"
#include "js/src/gc/Roots.h"
#include "js/src/proxy/Proxy.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/public/ContextAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/SelfHosting.h"
#include "platform/hlvglue/Assertions.h"

namespace JS {

namespace {

using RootedValue = js::Rooted<Value>;

// The promise behind aObject: itself, or a wrapper's target. Null for anything else (and for a
// wrapper that refuses access).
JSObject* UnwrapPromiseStatic(JSObject* aObject) {
  if (!aObject) return nullptr;
  if (js::IsWrapper(aObject)) aObject = js::CheckedUnwrapStatic(aObject);
  // IsPromiseObject does not look through wrappers, so it is asked only after unwrapping.
  return aObject && IsPromiseObject(aObject) ? aObject : nullptr;
}

// The promise of a wrapper that must hold one: a refused unwrap is reported (null); a target
// that is not a promise means the wrapper outlived it.
JSObject* UnwrapWrappedPromise(JSContext* aCx, JSObject* aWrapper) {
  // Reading the class of a null target would crash, so a refused unwrap is reported first and only
  // a real target is tested.
  JSObject* target = js::CheckedUnwrapStatic(aWrapper);
  if (!target) {
    js::ReportAccessDenied(aCx);
    return nullptr;
  }
  // This ends the process and raises no exception; callers must not pass a wrapper that could hold
  // something else.
  if (!IsPromiseObject(target)) HLV_CRASH("Invalid object. Dead wrapper?");
  return target;
}

// Enters the realm of the promise behind a cross-compartment wrapper for the scope, and makes
// values usable there. *aPromise becomes the unwrapped promise.
class PromiseRealmScope {
 public:
  explicit PromiseRealmScope(JSContext* aCx) : mCx(aCx) {}
  // Anything but a cross-compartment wrapper is left as it is and the realm does not change, so a
  // caller must already know that it holds a promise. Enter switches the realm only; wrapping the
  // other values is the caller's next step.
  [[nodiscard]] bool Enter(JSObject** aPromise) {
    if (!js::IsCrossCompartmentWrapper(*aPromise)) return true;
    JSObject* target = UnwrapWrappedPromise(mCx, *aPromise);
    if (!target) return false;
    *aPromise = target;
    // The realm is entered after the target is known and left when the scope is destroyed.
    mRealm.emplace(mCx, GetObjectRealmOrNull(target));
    return true;
  }
  bool Entered() const { return mRealm.has_value(); }

 private:
  JSContext* mCx;
  // Empty unless Enter switched realms, so leaving the scope then restores nothing.
  std::optional<js::AutoRealm> mRealm;
};

bool CallLibrary(JSContext* aCx, const char* aName, const Value* aArgs, uint32_t aArgc,
                 Value* aResult) {
  // The library function gets undefined as its this value. GetWaitForAllPromise needs a real one
  // and makes the call itself.
  return js::CallSelfHostedFunction(aCx, aName, UndefinedValue(), aArgs, aArgc, aResult);
}

bool SettlePromise(JSContext* aCx, JSObject* aPromise, const Value& aValue, const char* aHow) {
  // Rooted before the realm is entered, because both wrapping and the library call can collect.
  RootedValue value(aCx->runtime(), js::RootKind::Value, aValue);
  RootedValue promise(aCx->runtime(), js::RootKind::Value, ObjectValue(aPromise));
  PromiseRealmScope scope(aCx);
  JSObject* target = aPromise;
  if (!scope.Enter(&target)) return false;
  promise.set(ObjectValue(target));
  // Has to follow Enter: "current compartment" now means the promise's, where the value will be
  // stored.
  if (!WrapValueIntoCurrentCompartment(aCx, &value.get())) return false;
  // The library's settle would reread the settled result as the reaction list.
  if (js::GetPromiseState(target) != PromiseState::Pending) return true;
  Value args[2] = {promise.get(), value.get()};
  Value ignored;
  // The library function named by aHow does the settling; ResolvePromise and RejectPromise differ
  // only in that name.
  return CallLibrary(aCx, aHow, args, 2, &ignored);
}

JSObject* NewBuiltinPromise(JSContext* aCx) {
  Value promise;
  if (!CallLibrary(aCx, "NewBuiltinPromise", nullptr, 0, &promise)) return nullptr;
  return promise.ToObjectOrNull();
}

// The built-in then on aPromise, with a dependent promise when aCreateResult.
bool PromiseThen(JSContext* aCx, JSObject* aPromise, JSObject* aOnFulfilled, JSObject* aOnRejected,
                 bool aCreateResult, JSObject** aResult) {
  // Used only to check that there is a promise behind aPromise. The wrapper itself is kept, since
  // the scope below needs it to find the realm.
  JSObject* unwrapped = UnwrapPromiseStatic(aPromise);
  if (!unwrapped) {
    // The message names the target's class when the wrapper can be opened, and otherwise the class
    // of the object passed in.
    const char* className = aPromise && js::IsWrapper(aPromise) && js::CheckedUnwrapStatic(aPromise)
                                ? js::CheckedUnwrapStatic(aPromise)->getClass()->name
                                : aPromise->getClass()->name;
    js::ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "Promise", "then", className);
    return false;
  }
  JSRuntime* rt = aCx->runtime();
  RootedValue promise(rt, js::RootKind::Value, ObjectValue(aPromise));
  // A missing handler becomes undefined, which then treats as passing the value or the rejection
  // straight through.
  RootedValue onFulfilled(rt, js::RootKind::Value,
                          aOnFulfilled ? ObjectValue(aOnFulfilled) : UndefinedValue());
  RootedValue onRejected(rt, js::RootKind::Value,
                         aOnRejected ? ObjectValue(aOnRejected) : UndefinedValue());
  RootedValue capability(rt, js::RootKind::Value, UndefinedValue());
  RootedValue result(rt, js::RootKind::Value, UndefinedValue());
  {
    PromiseRealmScope scope(aCx);
    JSObject* target = aPromise;
    if (!scope.Enter(&target)) return false;
    promise.set(ObjectValue(target));
    // The handlers belong to the caller's compartment and the reaction to the promise's, so they
    // are wrapped once the scope has switched.
    if (!WrapValueIntoCurrentCompartment(aCx, &onFulfilled.get()) ||
        !WrapValueIntoCurrentCompartment(aCx, &onRejected.get())) {
      return false;
    }
    if (aCreateResult) {
      // Looked up after the realm switch, so the dependent promise is made with the Promise
      // constructor of the promise's own realm.
      JSObject* ctor = js::GetGlobalObjectHooks().standardConstructor(aCx, js::kProtoKeyPromise);
      if (!ctor) return false;
      Value ctorValue = ObjectValue(ctor);
      if (!CallLibrary(aCx, "NewPromiseCapability", &ctorValue, 1, &capability.get())) {
        return false;
      }
      // The capability bundles the new promise with its resolving functions; only the promise goes
      // back to the caller.
      if (!GetObjectPropertyByName(aCx, capability.get().ToObjectOrNull(), "promise",
                                   &result.get())) {
        return false;
      }
    }
    // When no dependent promise was asked for, the capability is still undefined here, and the
    // reaction is recorded without one.
    Value args[4] = {promise.get(), onFulfilled.get(), onRejected.get(), capability.get()};
    Value ignored;
    if (!CallLibrary(aCx, "PerformPromiseThen", args, 4, &ignored)) return false;
  }
  if (aCreateResult) {
    // The scope has ended and the caller's realm is current again, so the dependent promise made
    // in the other realm must be wrapped before it is returned.
    if (!WrapValueIntoCurrentCompartment(aCx, &result.get())) return false;
    *aResult = result.get().ToObjectOrNull();
  }
  return true;
}

// One flag for the whole process, not one per context or promise. GetPromiseAsyncStackFlag hands
// out a reference, so callers change it in place.
int32_t sAsyncStackFlag = 0;

}  // namespace

JSObject* NewPromiseObject(JSContext* aCx, JSObject* aExecutor) {
  JSObject* promise = NewBuiltinPromise(aCx);
  // Without an executor the promise is returned pending, to be settled later by ResolvePromise or
  // RejectPromise.
  if (!promise || !aExecutor) return promise;
  // The library call below runs the executor's script, which can collect, so the promise is rooted
  // and read back from the root at the end.
  RootedValue promiseRoot(aCx->runtime(), js::RootKind::Value, ObjectValue(promise));
  // Checked here so that a non-callable executor gives the usual "not a function" error before the
  // library runs.
  if (!js::IsCallable(ObjectValue(aExecutor))) {
    js::ReportValueError(aCx, JSMSG_NOT_FUNCTION, ObjectValue(aExecutor));
    return nullptr;
  }
  Value args[2] = {promiseRoot.get(), ObjectValue(aExecutor)};
  Value ignored;
  if (!CallLibrary(aCx, "PromiseConstructorBody", args, 2, &ignored)) return nullptr;
  return promiseRoot.get().ToObjectOrNull();
}

bool IsPromiseObject(JSObject* aObject) { return js::IsPromiseObject(ObjectValue(aObject)); }

PromiseState GetPromiseState(JSObject* aPromise) {
  JSObject* promise = UnwrapPromiseStatic(aPromise);
  // Pending is also the answer for null, for other objects and for a wrapper that refuses access,
  // so it does not prove that there is a promise.
  return promise ? js::GetPromiseState(promise) : PromiseState::Pending;
}

// The slots are read from the promise behind a wrapper, never from the wrapper's own.
Value GetPromiseResult(JSObject* aPromise) {
  JSObject* promise = UnwrapPromiseStatic(aPromise);
  // Undefined may be a real result or mean that no promise was found.
  return promise ? js::GetPromiseResult(promise) : UndefinedValue();
}

bool GetPromiseIsHandled(JSObject* aPromise) {
  JSObject* promise = UnwrapPromiseStatic(aPromise);
  return promise && js::GetPromiseIsHandled(promise);
}

uint64_t GetPromiseID(JSObject* aPromise) {
  JSObject* promise = UnwrapPromiseStatic(aPromise);
  // The first request assigns the number and later ones return the same. Zero means there is no
  // promise.
  return promise ? js::GetOrAssignPromiseId(promise) : 0;
}

// Both site queries give null for any promise, so callers must be ready to go without a site.
JSObject* GetPromiseAllocationSite(JSObject*) { return nullptr; }
JSObject* GetPromiseResolutionSite(JSObject*) { return nullptr; }

PromiseUserInputEventHandlingState GetPromiseUserInputEventHandlingState(JSObject* aPromise) {
  JSObject* promise = UnwrapPromiseStatic(aPromise);
  if (!promise) return PromiseUserInputEventHandlingState::DontCare;
  uint32_t bits = js::GetPromiseUserInputBits(promise);
  // Two bits hold three states. Unless the recorded bit is set, the other bit means nothing and
  // the answer is DontCare.
  if (!(bits & js::kPromiseUserInputRecorded)) return PromiseUserInputEventHandlingState::DontCare;
  return bits & js::kPromiseHadUserInput
             ? PromiseUserInputEventHandlingState::HadUserInteractionAtCreation
             : PromiseUserInputEventHandlingState::DidntHaveUserInteractionAtCreation;
}

bool SetPromiseUserInputEventHandlingState(JSObject* aPromise,
                                           PromiseUserInputEventHandlingState aState) {
  JSObject* promise = UnwrapPromiseStatic(aPromise);
  if (!promise) return false;
  uint32_t bits = js::GetPromiseUserInputBits(promise);
  switch (aState) {
    case PromiseUserInputEventHandlingState::DontCare:
      // The had-input bit may stay set, because the getter does not look at it while the recorded
      // bit is clear.
      bits &= ~js::kPromiseUserInputRecorded;
      break;
    case PromiseUserInputEventHandlingState::HadUserInteractionAtCreation:
      bits |= js::kPromiseUserInputRecorded | js::kPromiseHadUserInput;
      break;
    case PromiseUserInputEventHandlingState::DidntHaveUserInteractionAtCreation:
      // The had-input bit has to be cleared explicitly: after an earlier
      // HadUserInteractionAtCreation both bits are set, and setting the recorded bit alone would
      // still read as had input.
      bits = (bits | js::kPromiseUserInputRecorded) & ~js::kPromiseHadUserInput;
      break;
    default:
      // A value outside the enum fails before the store, so the promise keeps its earlier bits.
      return false;
  }
  js::SetPromiseUserInputBits(promise, bits);
  return true;
}

int32_t& GetPromiseAsyncStackFlag() { return sAsyncStackFlag; }

bool ResolvePromise(JSContext* aCx, JSObject* aPromise, const Value& aValue) {
  return SettlePromise(aCx, aPromise, aValue, "ResolvePromise");
}

bool RejectPromise(JSContext* aCx, JSObject* aPromise, const Value& aValue) {
  return SettlePromise(aCx, aPromise, aValue, "RejectPromise");
}

JSObject* CallOriginalPromiseResolve(JSContext* aCx, const Value& aValue) {
  RootedValue value(aCx->runtime(), js::RootKind::Value, aValue);
  JSObject* ctor = js::GetGlobalObjectHooks().standardConstructor(aCx, js::kProtoKeyPromise);
  if (!ctor) return nullptr;
  // With these arguments PromiseResolve returns the value itself if it is already a promise of
  // this constructor, and otherwise a new promise resolved with it. The result is therefore not
  // always a new object.
  Value args[2] = {ObjectValue(ctor), value.get()};
  Value result;
  if (!CallLibrary(aCx, "PromiseResolve", args, 2, &result)) return nullptr;
  return result.ToObjectOrNull();
}

JSObject* NewPromiseRejectedWith(JSContext* aCx, const Value& aValue) {
  RootedValue value(aCx->runtime(), js::RootKind::Value, aValue);
  JSObject* promise = NewBuiltinPromise(aCx);
  if (!promise) return nullptr;
  RootedValue promiseRoot(aCx->runtime(), js::RootKind::Value, ObjectValue(promise));
  // The promise was just made in the current realm and is pending, so neither the realm switch nor
  // the already-settled exit applies.
  if (!SettlePromise(aCx, promise, value.get(), "RejectPromise")) return nullptr;
  return promiseRoot.get().ToObjectOrNull();
}

JSObject* PromiseThenCreatingResult(JSContext* aCx, JSObject* aPromise, JSObject* aOnFulfilled,
                                    JSObject* aOnRejected) {
  JSObject* result = nullptr;
  if (!PromiseThen(aCx, aPromise, aOnFulfilled, aOnRejected, true, &result)) return nullptr;
  return result;
}

bool PromiseThenWithoutResult(JSContext* aCx, JSObject* aPromise, JSObject* aOnFulfilled,
                              JSObject* aOnRejected) {
  // No result pointer is needed: PromiseThen writes through it only when a dependent promise was
  // asked for.
  return PromiseThen(aCx, aPromise, aOnFulfilled, aOnRejected, false, nullptr);
}

bool SetSettledPromiseIsHandled(JSContext* aCx, JSObject* aPromise) {
  PromiseRealmScope scope(aCx);
  JSObject* promise = aPromise;
  // The flag lives on the promise and not on its wrapper, so the scope replaces the wrapper with
  // the target first.
  if (!scope.Enter(&promise)) return false;
  // A rejected promise not yet handled is reported to the tracker as handled now.
  js::SetPromiseIsHandled(aCx, promise);
  return true;
}

bool SetAnyPromiseIsHandled(JSContext* aCx, JSObject* aPromise) {
  PromiseRealmScope scope(aCx);
  JSObject* promise = aPromise;
  // The same steps as in SetSettledPromiseIsHandled, without looking at the promise's state.
  if (!scope.Enter(&promise)) return false;
  js::SetPromiseIsHandled(aCx, promise);
  return true;
}

JSObject* GetWaitForAllPromise(JSContext* aCx, JSObject* const* aPromises, uint32_t aCount) {
  JSRuntime* rt = aCx->runtime();
  RootedValue array(rt, js::RootKind::Value, UndefinedValue());
  {
    JSObject* made = NewArrayObjectWithLength(aCx, 0);
    if (!made) return nullptr;
    array.set(ObjectValue(made));
  }
  for (uint32_t i = 0; i < aCount; ++i) {
    // The entries are defined as the array's own elements in input order, which is also the order
    // of the results. This allocates between reads of aPromises, so the caller has to keep those
    // promises alive.
    if (!DefineElementByIndexWithObject(aCx, array.get().ToObjectOrNull(), i, aPromises[i],
                                        kPropEnumerate)) {
      return nullptr;
    }
  }
  JSObject* ctor = js::GetGlobalObjectHooks().standardConstructor(aCx, js::kProtoKeyPromise);
  if (!ctor) return nullptr;
  Value args[1] = {array.get()};
  Value result;
  // Promise.all builds its result with its this value, hence the constructor there. An empty list
  // gives a promise fulfilled with an empty array; otherwise the first rejection rejects the
  // result.
  if (!js::CallSelfHostedFunction(aCx, "Promise_all", ObjectValue(ctor), args, 1, &result)) {
    return nullptr;
  }
  return result.ToObjectOrNull();
}

void CancelAsyncTasks(JSContext* aCx) {
  js::OffThreadPromiseRuntimeState& state = aCx->runtime()->offThreadPromiseState;
  // The state may never have been set up, for instance in a runtime that used no off-thread
  // promises; there is then nothing to cancel.
  if (state.initialized()) state.cancelTasks();
}

void ShutdownAsyncTasks(JSContext* aCx) {
  js::OffThreadPromiseRuntimeState& state = aCx->runtime()->offThreadPromiseState;
  // The same guard as for cancelling, so shutting down without any set-up does nothing.
  if (state.initialized()) state.shutdown(aCx);
}

// Hands a task that could not be dispatched back to the runtime; the caller should not use it
// afterwards.
void ReleaseFailedDispatchable(Dispatchable* aTask) { aTask->transferToRuntime(); }

}  // namespace JS
