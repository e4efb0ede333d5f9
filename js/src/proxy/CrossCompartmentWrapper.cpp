/*
 * Forwards operations on a wrapper to an object in another compartment. Each forwarded call roots
 * its inputs, enters the target's realm, wraps the inputs there, runs the plain Wrapper version,
 * then leaves and wraps the result, or the pending exception, for the caller. A second, opaque
 * handler answers by itself and reveals nothing of its target. The rest manages wrappers already
 * made: cutting them off, or pointing them at a new target while keeping the wrapper object's
 * identity. Each compartment's map from target to wrapper must agree with the wrappers throughout.
 */
#include "js/src/proxy/CrossCompartmentWrapper.h"

#include <string.h>

#include "js/src/builtin/RegExp.h"
#include "js/src/gc/GCHashTable.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/proxy/DeadObjectProxy.h"
#include "js/src/vm/Compartment.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

// The wrap hook passes this object's address to each wrapper it makes, so one handler serves them
// all.
const CrossCompartmentWrapper CrossCompartmentWrapper::singleton;
const OpaqueCrossCompartmentWrapper OpaqueCrossCompartmentWrapper::singleton;

namespace {

using RootedValue = Rooted<JS::Value>;
using RootedObject = Rooted<JSObject*>;

// Values made for the target's compartment, rooted while the forwarded call runs.
class RootedValueList final : public RootedContainerBase {
 public:
  explicit RootedValueList(JSRuntime* aRuntime) : RootedContainerBase(aRuntime) {}
  EngineVector<JS::Value, 8> values;
  void trace(Tracer* aTrc) override {
    // The tracer gets the address of each slot, so it can update the slot if the collector moves
    // what it refers to.
    for (size_t i = 0; i < values.Length(); ++i) {
      (void)TraceValueEdgeChecked(aTrc, &values[i], "wrapped argument");
    }
  }
};

// A descriptor whose value, getter and setter stay rooted while they are wrapped.
class RootedDescriptor {
 public:
  // The whole descriptor is copied for its attributes; the three members that refer to collected
  // things are also copied into roots of their own.
  RootedDescriptor(JSContext* aCx, const PropertyDescriptor& aDesc)
      : mDesc(aDesc),
        mValue(aCx->runtime(), RootKind::Value, aDesc.value),
        mGetter(aCx->runtime(), RootKind::Object, aDesc.getter),
        mSetter(aCx->runtime(), RootKind::Object, aDesc.setter) {}
  // Wraps the three into the current compartment.
  bool wrap(JSContext* aCx) {
    // The compartment is looked up at the time of the call, so the same class serves both
    // directions: defineProperty wraps inside the target's realm, getOwnPropertyDescriptor after
    // leaving it.
    Compartment* compartment = CurrentRealm(aCx)->compartment;
    // Stops at the first failure, which can leave the value wrapped and the accessors not. The
    // result of get() must not be used then.
    return compartment->WrapValue(aCx, &mValue.get()) &&
           compartment->WrapObject(aCx, &mGetter.get()) &&
           compartment->WrapObject(aCx, &mSetter.get());
  }
  PropertyDescriptor get() const {
    // The members in mDesc are not traced and are still the unwrapped ones, so all three are
    // replaced from the roots before the copy is handed out.
    PropertyDescriptor desc = mDesc;
    desc.value = const_cast<RootedValue&>(mValue).get();
    desc.getter = const_cast<RootedObject&>(mGetter).get();
    desc.setter = const_cast<RootedObject&>(mSetter).get();
    return desc;
  }

 private:
  PropertyDescriptor mDesc;
  RootedValue mValue;
  RootedObject mGetter;
  RootedObject mSetter;
};

Compartment* CurrentCompartment(JSContext* aCx) { return CurrentRealm(aCx)->compartment; }

bool WrapIntoCurrent(JSContext* aCx, JS::Value* aValue) {
  return CurrentCompartment(aCx)->WrapValue(aCx, aValue);
}

// The exception an operation left pending in the target's realm is wrapped into the caller's
// compartment, Error objects as any other value: the caller sees the very object that was
// thrown (its constructor is the target realm's). Out of memory and over-recursion carry no
// value.
void WrapPendingException(JSContext* aCx) {
  if (!aCx->IsExceptionPending() || aCx->isThrowingOutOfMemory() || aCx->isThrowingOverRecursed()) {
    return;
  }
  // Both are taken and rooted before the reset below clears them from the context, since wrapping
  // can allocate.
  RootedValue exception(aCx->runtime(), RootKind::Value, aCx->UnwrappedException());
  RootedObject stack(aCx->runtime(), RootKind::Object, aCx->UnwrappedExceptionStack());
  // The context has to be free of the old exception before wrapping, so that a failure in wrapping
  // can leave its own exception there.
  aCx->ResetPendingException();
  Compartment* compartment = CurrentCompartment(aCx);
  if (!compartment->WrapObject(aCx, &stack.get()) ||
      !compartment->WrapValue(aCx, &exception.get())) {
    return;  // the wrapping failure is what stays pending
  }
  aCx->SetPendingExceptionAndStack(exception.get(), stack.get());
}

Realm* TargetRealm(ProxyObject* aProxy) {
  Realm* realm = JS::GetObjectRealmOrNull(aProxy->target());
  // A target without a realm leaves nowhere to run the operation, so this stops the process rather
  // than run it in the caller's realm.
  HLV_RELEASE_ASSERT(realm);
  return realm;
}

// Runs aInside in the target's realm, then (on success) aOutside back in the caller's.
template <typename Inside, typename Outside>
bool AcrossCompartments(JSContext* aCx, ProxyObject* aProxy, Inside aInside, Outside aOutside) {
  // Declared outside the block so that the result outlives the AutoRealm. The realm must be left
  // before either the exception or the result is wrapped, because both are wrapped for whichever
  // compartment is current.
  bool ok;
  {
    AutoRealm entered(aCx, TargetRealm(aProxy));
    ok = aInside();
  }
  if (!ok) {
    // The operation's failure is kept even if wrapping its exception fails too; aOutside does not
    // run, so output parameters may still hold values of the target's compartment.
    WrapPendingException(aCx);
    return false;
  }
  return aOutside();
}

// The second step for operations whose answer is a flag, a result code or a list of keys, none of
// which belongs to a compartment.
bool Nothing() { return true; }

// The receiver seen from the target: the wrapper itself stands for its (unwrapped) target.
bool WrapReceiver(JSContext* aCx, ProxyObject* aProxy, JS::Value* aReceiver) {
  // For a plain read of wrapper.x the receiver is the wrapper, and a getter on the target should
  // see the target as its this value. If the target is itself a wrapper, the shortcut is not taken
  // and the receiver is wrapped like any other value.
  if (aReceiver->IsObject() && aReceiver->ToObjectOrNull() == aProxy &&
      !IsWrapper(aProxy->target())) {
    *aReceiver = JS::ObjectValue(aProxy->target());
    return true;
  }
  return WrapIntoCurrent(aCx, aReceiver);
}

}  // namespace

bool CrossCompartmentWrapper::getOwnPropertyDescriptor(JSContext* aCx, ProxyObject* aProxy,
                                                       PropertyKey aKey, PropertyDescriptor* aDesc,
                                                       bool* aFound) const {
  return AcrossCompartments(
      aCx, aProxy,
      [&] { return Wrapper::getOwnPropertyDescriptor(aCx, aProxy, aKey, aDesc, aFound); },
      [&] {
        // Without a property there is no descriptor to wrap, and aDesc may hold nothing
        // meaningful.
        if (!*aFound) return true;
        RootedDescriptor desc(aCx, *aDesc);
        if (!desc.wrap(aCx)) return false;
        *aDesc = desc.get();
        return true;
      });
}

bool CrossCompartmentWrapper::defineProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                             const PropertyDescriptor& aDesc,
                                             PropertyOpResult* aResult) const {
  // Rooted in the caller's realm, before entering the target's, and wrapped only once inside, so
  // that the target stores values of its own compartment.
  RootedDescriptor desc(aCx, aDesc);
  return AcrossCompartments(
      aCx, aProxy,
      [&] {
        return desc.wrap(aCx) && Wrapper::defineProperty(aCx, aProxy, aKey, desc.get(), aResult);
      },
      Nothing);
}

bool CrossCompartmentWrapper::ownKeys(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys) const {
  // Keys are atoms, integers and symbols of the zone every realm shares: they need no wrapping.
  return AcrossCompartments(
      aCx, aProxy, [&] { return Wrapper::ownKeys(aCx, aProxy, aKeys); }, Nothing);
}

bool CrossCompartmentWrapper::deleteProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                             PropertyOpResult* aResult) const {
  return AcrossCompartments(
      aCx, aProxy, [&] { return Wrapper::deleteProperty(aCx, aProxy, aKey, aResult); }, Nothing);
}

bool CrossCompartmentWrapper::getPrototypeOf(JSContext* aCx, ProxyObject* aProxy,
                                             JSObject** aProto) const {
  // The prototype found belongs to the target's side, so it is wrapped on the way out through the
  // same pointer.
  return AcrossCompartments(
      aCx, aProxy, [&] { return Wrapper::getPrototypeOf(aCx, aProxy, aProto); },
      [&] { return CurrentCompartment(aCx)->WrapObject(aCx, aProto); });
}

bool CrossCompartmentWrapper::setPrototypeOf(JSContext* aCx, ProxyObject* aProxy, JSObject* aProto,
                                             PropertyOpResult* aResult) const {
  // The caller's object is held in a root because wrapping it inside the target's realm may
  // replace it and may allocate.
  RootedObject proto(aCx->runtime(), RootKind::Object, aProto);
  return AcrossCompartments(
      aCx, aProxy,
      [&] {
        return CurrentCompartment(aCx)->WrapObject(aCx, &proto.get()) &&
               Wrapper::setPrototypeOf(aCx, aProxy, proto.get(), aResult);
      },
      Nothing);
}

bool CrossCompartmentWrapper::preventExtensions(JSContext* aCx, ProxyObject* aProxy,
                                                PropertyOpResult* aResult) const {
  return AcrossCompartments(
      aCx, aProxy, [&] { return Wrapper::preventExtensions(aCx, aProxy, aResult); }, Nothing);
}

bool CrossCompartmentWrapper::isExtensible(JSContext* aCx, ProxyObject* aProxy,
                                           bool* aExtensible) const {
  return AcrossCompartments(
      aCx, aProxy, [&] { return Wrapper::isExtensible(aCx, aProxy, aExtensible); }, Nothing);
}

bool CrossCompartmentWrapper::has(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                  bool* aFound) const {
  // The key is shared between realms and the answer is a bool, so nothing is wrapped in either
  // direction.
  return AcrossCompartments(
      aCx, aProxy, [&] { return Wrapper::has(aCx, aProxy, aKey, aFound); }, Nothing);
}

bool CrossCompartmentWrapper::get(JSContext* aCx, ProxyObject* aProxy, const JS::Value& aReceiver,
                                  PropertyKey aKey, JS::Value* aValue) const {
  // The receiver travels inwards and the value outwards. aReceiver is const, so the wrapped form
  // needs a rooted copy.
  RootedValue receiver(aCx->runtime(), RootKind::Value, aReceiver);
  return AcrossCompartments(
      aCx, aProxy,
      [&] {
        return WrapReceiver(aCx, aProxy, &receiver.get()) &&
               Wrapper::get(aCx, aProxy, receiver.get(), aKey, aValue);
      },
      [&] { return WrapIntoCurrent(aCx, aValue); });
}

bool CrossCompartmentWrapper::set(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                  const JS::Value& aValue, const JS::Value& aReceiver,
                                  PropertyOpResult* aResult) const {
  RootedValue value(aCx->runtime(), RootKind::Value, aValue);
  RootedValue receiver(aCx->runtime(), RootKind::Value, aReceiver);
  return AcrossCompartments(
      aCx, aProxy,
      [&] {
        // Both inputs must be wrapped before the setter runs; the && chain keeps Wrapper::set from
        // seeing a value of the caller's compartment when either step fails.
        return WrapIntoCurrent(aCx, &value.get()) && WrapReceiver(aCx, aProxy, &receiver.get()) &&
               Wrapper::set(aCx, aProxy, aKey, value.get(), receiver.get(), aResult);
      },
      Nothing);
}

bool CrossCompartmentWrapper::call(JSContext* aCx, ProxyObject* aProxy,
                                   const ProxyCallArgs& aArgs) const {
  // Holds this at index 0 and the arguments from index 1, so one loop can wrap them all. The
  // caller's own argument array is left unchanged.
  RootedValueList list(aCx->runtime());
  if (!list.values.Append(aArgs.thisv)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  if (!list.values.Append(aArgs.args, aArgs.argc)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return AcrossCompartments(
      aCx, aProxy,
      [&] {
        for (size_t i = 0; i < list.values.Length(); ++i) {
          if (!WrapIntoCurrent(aCx, &list.values[i])) return false;
        }
        // The arguments point straight into the list, which must therefore not grow during the
        // call. With no arguments, Begin() + 1 is just the end of the list and is not read. The
        // result goes to the caller's slot and is wrapped there afterwards.
        ProxyCallArgs args{list.values[0], list.values.Begin() + 1, aArgs.argc, aArgs.newTarget,
                           aArgs.rval};
        return Wrapper::call(aCx, aProxy, args);
      },
      [&] { return WrapIntoCurrent(aCx, aArgs.rval); });
}

// The longest argument list a call accepts.
constexpr unsigned kMaxNativeMethodArguments = 500000;

bool CrossCompartmentWrapper::callNativeMethod(JSContext* aCx, ProxyObject* aProxy,
                                               IsAcceptableThis aTest, NativeImpl aImpl,
                                               unsigned aArgc, JS::Value* aVp) const {
  // Checked before anything is copied: 500000 arguments pass and 500001 are refused, with the
  // error raised in the caller's realm.
  if (aArgc > kMaxNativeMethodArguments) {
    return ReportErrorNumberASCII(aCx, JSMSG_TOO_MANY_ARGUMENTS);
  }
  // Callee, this and the arguments, seen from the target's compartment; aVp[0] takes the result.
  RootedValueList list(aCx->runtime());
  // Two more than the arguments, for the callee and this. With aArgc 3 the list has five values:
  // callee at 0, this at 1 and arguments at 2 to 4.
  if (!list.values.Append(aVp, size_t(aArgc) + 2)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return AcrossCompartments(
      aCx, aProxy,
      [&] {
        for (size_t i = 0; i < list.values.Length(); ++i) {
          if (!WrapIntoCurrent(aCx, &list.values[i])) return false;
          // The rest of the loop body concerns the this value alone, and only after it has been
          // wrapped.
          if (i != 1 || !list.values[1].IsObject()) continue;
          // A security wrapper of the target's own compartment is seen through.
          JSObject* thisObject = list.values[1].ToObjectOrNull();
          if (IsWrapper(thisObject) && AsProxy(thisObject)->handler()->hasAccessPolicy()) {
            list.values[1] = JS::ObjectValue(AsProxy(thisObject)->target());
          }
        }
        JS::Value* vp = list.values.Begin();
        // The implementation runs directly when this passes the test in the target's compartment.
        // Otherwise CallNonGenericMethod takes over with the same vector, which covers a this
        // value that is still some kind of proxy.
        if (aTest(vp[1])) return aImpl(aCx, aArgc, vp);
        return CallNonGenericMethod(aCx, aTest, aImpl, aArgc, vp);
      },
      [&] {
        // The native left its result in slot 0 of the private list, where the callee had been.
        // Copying it out only on success leaves the caller's vector untouched after a failure.
        aVp[0] = list.values[0];
        return WrapIntoCurrent(aCx, &aVp[0]);
      });
}

irregexp::RegExpShared* CrossCompartmentWrapper::regexp_toShared(JSContext* aCx,
                                                                 ProxyObject* aProxy) const {
  // Lives outside the lambdas because AcrossCompartments passes back just a bool; a null pattern
  // is turned into a failure so that the pending exception gets wrapped.
  irregexp::RegExpShared* shared = nullptr;
  if (!AcrossCompartments(
          aCx, aProxy,
          [&] {
            shared = Wrapper::regexp_toShared(aCx, aProxy);
            return shared != nullptr;
          },
          Nothing)) {
    return nullptr;
  }
  // The caller never holds another zone's compiled pattern.
  return RegExpSharedForCurrentZone(aCx, shared);
}

bool CrossCompartmentWrapper::construct(JSContext* aCx, ProxyObject* aProxy,
                                        const ProxyCallArgs& aArgs) const {
  RootedValueList list(aCx->runtime());
  // Here the arguments come first and the new target last, so with two arguments the new target is
  // at index 2, which is list.values[aArgs.argc].
  if (!list.values.Append(aArgs.args, aArgs.argc) || !list.values.Append(aArgs.newTarget)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return AcrossCompartments(
      aCx, aProxy,
      [&] {
        for (size_t i = 0; i < list.values.Length(); ++i) {
          if (!WrapIntoCurrent(aCx, &list.values[i])) return false;
        }
        ProxyCallArgs args{aArgs.thisv, list.values.Begin(), aArgs.argc, list.values[aArgs.argc],
                           aArgs.rval};
        return Wrapper::construct(aCx, aProxy, args);
      },
      [&] { return WrapIntoCurrent(aCx, aArgs.rval); });
}

// ---- Opaque wrappers ------------------------------------------------------------------------

bool OpaqueCrossCompartmentWrapper::getOwnPropertyDescriptor(JSContext*, ProxyObject*, PropertyKey,
                                                             PropertyDescriptor*,
                                                             bool* aFound) const {
  *aFound = false;
  // Succeeds with nothing found, so a caller cannot tell a missing property from a hidden one.
  return true;
}
bool OpaqueCrossCompartmentWrapper::defineProperty(JSContext*, ProxyObject*, PropertyKey,
                                                   const PropertyDescriptor&,
                                                   PropertyOpResult* aResult) const {
  // Reports success without touching the target: the write is silently dropped, as it is for
  // deletion and for setting the prototype.
  aResult->succeed();
  return true;
}
bool OpaqueCrossCompartmentWrapper::ownKeys(JSContext*, ProxyObject*, IdVector*) const {
  // Adds no keys and raises no error, so the object looks empty.
  return true;
}
bool OpaqueCrossCompartmentWrapper::deleteProperty(JSContext*, ProxyObject*, PropertyKey,
                                                   PropertyOpResult* aResult) const {
  aResult->succeed();
  return true;
}
bool OpaqueCrossCompartmentWrapper::getPrototypeOf(JSContext*, ProxyObject*,
                                                   JSObject** aProto) const {
  *aProto = nullptr;
  return true;
}
bool OpaqueCrossCompartmentWrapper::setPrototypeOf(JSContext*, ProxyObject*, JSObject*,
                                                   PropertyOpResult* aResult) const {
  aResult->succeed();
  return true;
}
bool OpaqueCrossCompartmentWrapper::getOrdinaryPrototype(JSContext*, ProxyObject*,
                                                         bool* aIsOrdinary, JSObject**) const {
  *aIsOrdinary = false;
  // Answers that the prototype is not an ordinary one and leaves the prototype parameter
  // unwritten, so a caller must not read it.
  return true;
}
bool OpaqueCrossCompartmentWrapper::setImmutablePrototype(JSContext*, ProxyObject*,
                                                          bool* aSucceeded) const {
  *aSucceeded = false;
  return true;
}
bool OpaqueCrossCompartmentWrapper::preventExtensions(JSContext*, ProxyObject*,
                                                      PropertyOpResult* aResult) const {
  // The refusal is recorded in the result while the function returns true, because no exception is
  // pending. It agrees with isExtensible below, which keeps answering true.
  aResult->fail(JSMSG_CANT_PREVENT_EXTENSIONS);
  return true;
}
bool OpaqueCrossCompartmentWrapper::isExtensible(JSContext*, ProxyObject*,
                                                 bool* aExtensible) const {
  *aExtensible = true;
  return true;
}
bool OpaqueCrossCompartmentWrapper::has(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                        bool* aFound) const {
  // Calls the ProxyHandler version, as get and set do, and not the Wrapper version that
  // CrossCompartmentWrapper uses to reach the target.
  return ProxyHandler::has(aCx, aProxy, aKey, aFound);
}
bool OpaqueCrossCompartmentWrapper::get(JSContext* aCx, ProxyObject* aProxy,
                                        const JS::Value& aReceiver, PropertyKey aKey,
                                        JS::Value* aValue) const {
  return ProxyHandler::get(aCx, aProxy, aReceiver, aKey, aValue);
}
bool OpaqueCrossCompartmentWrapper::set(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                        const JS::Value& aValue, const JS::Value& aReceiver,
                                        PropertyOpResult* aResult) const {
  return ProxyHandler::set(aCx, aProxy, aKey, aValue, aReceiver, aResult);
}
bool OpaqueCrossCompartmentWrapper::call(JSContext* aCx, ProxyObject* aProxy,
                                         const ProxyCallArgs&) const {
  // The error is built from the proxy, not its target, so the message does not describe the hidden
  // object.
  ReportValueError(aCx, JSMSG_NOT_FUNCTION, JS::ObjectValue(aProxy));
  return false;
}
bool OpaqueCrossCompartmentWrapper::construct(JSContext* aCx, ProxyObject* aProxy,
                                              const ProxyCallArgs&) const {
  ReportValueError(aCx, JSMSG_NOT_FUNCTION, JS::ObjectValue(aProxy));
  return false;
}
bool OpaqueCrossCompartmentWrapper::getESClass(JSContext*, ProxyObject*, ESClass* aClass) const {
  *aClass = ESClass::Other;
  return true;
}
bool OpaqueCrossCompartmentWrapper::isArray(JSContext*, ProxyObject*, uint8_t* aAnswer) const {
  *aAnswer = 1;
  return true;
}
const char* OpaqueCrossCompartmentWrapper::className(JSContext*, ProxyObject*) const {
  // A fixed name, whatever the target's class is.
  return "Opaque";
}
JSString* OpaqueCrossCompartmentWrapper::functionToString(JSContext* aCx, ProxyObject*,
                                                          bool) const {
  (void)ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "Function", "toString", "object");
  return nullptr;
}

// ---- Creation and error copying -------------------------------------------------------------

bool WrapIntoCurrentCompartment(JSContext* aCx, JS::Value* aValue) {
  Realm* realm = CurrentRealm(aCx);
  // With no current realm there is no compartment to wrap for; the value is left as it is and that
  // counts as success.
  return !realm || realm->compartment->WrapValue(aCx, aValue);
}

// Makes a new wrapper each time and ignores the unnamed object parameter, so it does not reuse an
// existing proxy.
JSObject* DefaultWrapHook(JSContext* aCx, JSObject*, JSObject* aTarget) {
  return NewWrapper(aCx, aTarget, &CrossCompartmentWrapper::singleton);
}

void LeaveEnteredRealm(EnteredRealm& aEntered) {
  // An empty holder is ignored, so callers need not check whether a realm was entered.
  if (aEntered.isSome()) aEntered.leave();
}

namespace {

// A copy of aError (of another compartment) made in the current realm: its type, message,
// location and cause, with aStack as its saved stack. Null after reporting.
JSObject* CloneErrorIntoRealm(JSContext* aCx, JSObject* aError, JSObject* aStack) {
  // Slots are read directly, so aError has to be the error object itself and not a wrapper for
  // one; the caller has checked this with IsErrorObject.
  NativeObject* error = aError->asNative();
  auto stringSlot = [&](uint32_t aSlot) -> JSString* {
    const JS::Value& value = error->getSlot(aSlot);
    // A slot that holds something other than a string gives null here, and the integer reader
    // below gives 0, so an error without a recorded location still copies.
    return value.IsString() ? value.ToString() : nullptr;
  };
  auto intSlot = [&](uint32_t aSlot) -> uint32_t {
    const JS::Value& value = error->getSlot(aSlot);
    return value.IsInt32() ? uint32_t(value.ToInt32()) : 0;
  };
  RootedValue cause(aCx->runtime(), RootKind::Value, error->getSlot(kErrorCauseSlot));
  bool hasCause = ErrorObjectHasCause(error);
  // The cause can be any value of the other compartment, so it must be wrapped before the copy
  // refers to it. A failure abandons the whole copy.
  if (hasCause && !WrapIntoCurrent(aCx, &cause.get())) return nullptr;
  return AllocateErrorObject(
      aCx, ErrorObjectType(error), aStack, stringSlot(kErrorFileNameSlot),
      intSlot(kErrorSourceIdSlot), intSlot(kErrorLineNumberSlot), intSlot(kErrorColumnNumberSlot),
      nullptr, stringSlot(kErrorMessageSlot), hasCause ? &cause.get() : nullptr, nullptr);
}

}  // namespace

void CopyErrorOnRealmExit(JSContext* aCx, EnteredRealm& aEntered) {
  // The caller must still be inside the realm it entered: this function reads the exception there
  // and then does the leaving itself.
  HLV_RELEASE_ASSERT(aEntered.isSome());
  Realm* origin = aEntered.origin();
  Compartment* start = origin ? origin->compartment : nullptr;
  // Nothing is copied when both realms share a compartment, since the object can be used directly.
  // The two special states have no error object to copy.
  if (CurrentRealm(aCx)->compartment == start || !aCx->IsExceptionPending() ||
      aCx->isThrowingOutOfMemory() || aCx->isThrowingOverRecursed()) {
    return;
  }
  const JS::Value& pending = aCx->UnwrappedException();
  // Thrown values that are not Error objects, and this one error type, stay pending as they are,
  // and the realm is not left here.
  if (!pending.IsObject() || !IsErrorObject(pending.ToObjectOrNull()) ||
      ErrorObjectType(pending.ToObjectOrNull()) == JS::JSEXN_DEBUGGEEWOULDRUN) {
    return;
  }
  // pending refers to the context's own exception, so the object and its stack are rooted before
  // the reset.
  RootedObject error(aCx->runtime(), RootKind::Object, pending.ToObjectOrNull());
  RootedObject stack(aCx->runtime(), RootKind::Object, aCx->UnwrappedExceptionStack());
  aCx->ResetPendingException();
  // Leaving first makes the origin realm current, so that the stack is wrapped for it and the copy
  // is created in it.
  LeaveEnteredRealm(aEntered);
  // The original error is already cleared and is not restored. If this or the cloning fails,
  // whatever that step reported takes its place.
  if (!CurrentCompartment(aCx)->WrapObject(aCx, &stack.get())) return;
  JSObject* copy = CloneErrorIntoRealm(aCx, error.get(), stack.get());
  if (copy) aCx->SetPendingExceptionAndStack(JS::ObjectValue(copy), stack.get());
}

// ---- Nuking -----------------------------------------------------------------------------------

void NukeProxyObject(JSContext*, JSObject* aProxy) {
  ProxyObject* proxy = AsProxy(aProxy);
  // The handler's finalizer runs before nuke(), while the proxy still has its handler and target.
  proxy->handler()->finalize(proxy);
  proxy->nuke();
}

void NukeCrossCompartmentWrapper(JSContext*, JSObject* aWrapper) {
  HLV_RELEASE_ASSERT(IsCrossCompartmentWrapper(aWrapper));
  ProxyObject* wrapper = AsProxy(aWrapper);
  // The map entry has to go before nuke(), because the target is its key and is read from the
  // wrapper. The entry is removed only if it names this very wrapper; another wrapper registered
  // for the same target keeps its place.
  if (Compartment* compartment = ObjectCompartment(wrapper)) {
    if (JSObject* target = wrapper->target();
        target && LookupWrapper(compartment, target) == wrapper) {
      RemoveWrapper(compartment, target);
    }
  }
  wrapper->nuke();
}

bool RealmIncomingWrappersNuked(JSObject* aObject) {
  // An object without a realm counts as not nuked.
  Realm* realm = JS::GetObjectRealmOrNull(aObject);
  return realm && realm->incomingWrappersNuked;
}

namespace {

// One realm still accepting wrappers is enough for false; a compartment with an empty realm list
// gives true.
bool AllRealmsNuked(Compartment* aCompartment) {
  for (Realm* realm = aCompartment->realms; realm; realm = realm->nextInCompartment) {
    if (!realm->incomingWrappersNuked) return false;
  }
  return true;
}

// Recognises the object by its class name, so a renamed class would no longer be spared by the
// nuking below.
bool IsDebuggerObject(const JSObject* aObject) {
  return strcmp(aObject->getClass()->name, "Debugger") == 0;
}

}  // namespace

bool NukeCrossCompartmentWrappers(JSContext* aCx, const CompartmentSelector& aSource,
                                  Realm* aTarget, NukeReferencesToWindow aWindows,
                                  NukeReferencesFromTarget aDirection) {
  // Has to be set before the loop, because AllRealmsNuked reads it for this very realm.
  if (aDirection == NukeReferencesFromTarget::All) aTarget->incomingWrappersNuked = true;
  for (Compartment* c = aCx->runtime()->compartments; c; c = c->nextInRuntime) {
    if (!aSource.match(c)) continue;
    // True only for the target's own compartment once its last realm is nuked. Suppose it has
    // realms A and B: nuking A cuts the wrappers that point at A, and nuking B later also cuts
    // everything the compartment holds to the outside.
    bool nukeAll = aDirection == NukeReferencesFromTarget::All && c == aTarget->compartment &&
                   AllRealmsNuked(c);
    // Set ahead of the check for a missing map, so a compartment that has made no wrappers yet is
    // marked too.
    if (nukeAll) c->outgoingWrappersNuked = true;
    if (!c->wrappers) continue;
    CompartmentWrapperMap::Map::ModIterator it(c->wrappers->map);
    for (; !it.Done(); it.Next()) {
      JSObject* target = it.Get().key;
      // The map is keyed by target, so comparing compartments discards most unrelated entries
      // before the unwrapping below.
      if (!nukeAll && ObjectCompartment(target) != aTarget->compartment) continue;
      // Stops at a window proxy instead of going on to the global behind it, so the checks that
      // follow see the object that script refers to.
      JSObject* wrapped = UncheckedUnwrap(target, /* aStopAtWindowProxy */ true);
      // Wrappers for these objects survive even when the whole compartment is being cut off.
      if (IsDebuggerObject(wrapped)) continue;
      if (!nukeAll) {
        if (JS::GetObjectRealmOrNull(wrapped) != aTarget) continue;
        if (aWindows == NukeReferencesToWindow::Keep && wrapped->getClass()->isGlobal()) continue;
      }
      // Read before RemoveCurrent, after which the entry is gone. The wrapper is nuked directly,
      // because NukeCrossCompartmentWrapper would do its own removal from the map being iterated.
      JSObject* wrapper = it.Get().value;
      it.RemoveCurrent();
      AsProxy(wrapper)->nuke();
    }
  }
  return true;
}

// ---- Remapping --------------------------------------------------------------------------------

void RemapLiveWrapper(JSContext* aCx, JSObject* aWrapper, JSObject* aNewTarget) {
  HLV_RELEASE_ASSERT(IsCrossCompartmentWrapper(aWrapper));
  HLV_RELEASE_ASSERT(!IsCrossCompartmentWrapper(aNewTarget));
  // Saved now, since nuking below cuts the wrapper off from its target.
  JSObject* origTarget = AsProxy(aWrapper)->target();
  if (Compartment* compartment = ObjectCompartment(aWrapper)) {
    // The old key must leave the map before the wrapper takes a new target, or a lookup of the old
    // object would still find this wrapper.
    RemoveWrapper(compartment, origTarget);
  }
  NukeCrossCompartmentWrapper(aCx, aWrapper);
  if (IsDeadProxyObject(origTarget)) {
    // A dead target can only be remapped to itself, as happens from RebuildWrappers. The wrapper
    // then simply stays nuked.
    HLV_RELEASE_ASSERT(origTarget == aNewTarget);
    return;
  }
  RemapWrapper(aCx, aWrapper, aNewTarget);
}

void RemapWrapper(JSContext* aCx, JSObject* aWrapper, JSObject* aNewTarget) {
  // Between here and the end the wrapper is only half set up and rewrapped is a bare pointer that
  // no root covers, so the collector must not run.
  aCx->EnterGCSuppression();
  {
    Realm* realm = JS::GetObjectRealmOrNull(aWrapper);
    HLV_RELEASE_ASSERT(realm);
    // A wrapper stands for an object of another compartment; it cannot become one of its own.
    HLV_RELEASE_ASSERT(ObjectCompartment(aNewTarget) != realm->compartment);
    AutoRealm entered(aCx, realm);
    JSObject* rewrapped = aNewTarget;
    if (!realm->compartment->Rewrap(aCx, &rewrapped, aWrapper)) {
      // The old state is already gone and the function returns nothing, so a failure cannot be
      // undone or reported and the process stops.
      CrashOnUnhandlableOOM("js::RemapWrapper");
    }
    // Rewrap may reuse aWrapper or return a different proxy. In the second case the contents are
    // swapped, so existing references to aWrapper see the new target without being updated.
    if (rewrapped != aWrapper) ExchangeProxyContents(aCx, AsProxy(aWrapper), AsProxy(rewrapped));
    // The key is read after the swap, so it is the new target. If the result is not a wrapper at
    // all, nothing is entered in the map.
    if (IsWrapper(aWrapper) &&
        !PutWrapper(aCx, realm->compartment, AsProxy(aWrapper)->target(), aWrapper)) {
      CrashOnUnhandlableOOM("js::RemapWrapper");
    }
  }
  aCx->LeaveGCSuppression();
}

bool RemapWrappersOfTarget(JSContext* aCx, JSObject* aOldTarget, JSObject* aNewTarget) {
  RootedGCVector<JSObject> wrappers(aCx->runtime());
  for (Compartment* c = aCx->runtime()->compartments; c; c = c->nextInRuntime) {
    if (JSObject* wrapper = LookupWrapper(c, aOldTarget)) {
      // Gathering comes before any remapping, so running out of memory here returns false with
      // every wrapper unchanged.
      if (!wrappers->Append(wrapper)) return false;
    }
  }
  for (size_t i = 0; i < wrappers->Length(); ++i) {
    RemapLiveWrapper(aCx, (*wrappers.operator->())[i], aNewTarget);
  }
  return true;
}

// Remaps each matching wrapper to the target it already has, which sends it through Rewrap again
// and gives it fresh contents. aSource selects the compartments holding the wrappers, aTarget
// those of the wrapped objects.
bool RebuildWrappers(JSContext* aCx, const CompartmentSelector& aSource,
                     const CompartmentSelector& aTarget) {
  RootedGCVector<JSObject> wrappers(aCx->runtime());
  for (Compartment* c = aCx->runtime()->compartments; c; c = c->nextInRuntime) {
    if (!aSource.match(c) || !c->wrappers) continue;
    CompartmentWrapperMap::Map::ModIterator it(c->wrappers->map);
    for (; !it.Done(); it.Next()) {
      JSObject* target = it.Get().key;
      Compartment* home = ObjectCompartment(target);
      // A key that has no compartment cannot match the selector and is passed over.
      if (!home || !aTarget.match(home)) continue;
      if (strcmp(target->getClass()->name, "FinalizationRecord") == 0) continue;
      if (!wrappers->Append(it.Get().value)) return false;
    }
  }
  // A separate loop, because RemapLiveWrapper removes and adds map entries, which must not happen
  // while the iterator above is walking the same map.
  for (size_t i = 0; i < wrappers->Length(); ++i) {
    JSObject* wrapper = (*wrappers.operator->())[i];
    // The target is read before the call nukes the wrapper, and each wrapper here still has one
    // since it came from the map.
    RemapLiveWrapper(aCx, wrapper, AsProxy(wrapper)->target());
  }
  return true;
}

}  // namespace js
