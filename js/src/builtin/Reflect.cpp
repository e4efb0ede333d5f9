/*
 * Implements the Reflect functions as thin natives over the engine's object operations. The usual
 * path is to check the target, root it where script may run before its last use, convert the key,
 * do the operation and store the outcome as the call's result. Returning false from a native means
 * an error was raised; an operation that was merely refused returns true and gives script the
 * boolean from ObjectOpResult. Reflect.apply and Reflect.construct instead copy an array-like into
 * a rooted vector and then call. The tables at the end attach the natives to the namespace object.
 */
#include "js/src/builtin/Reflect.h"

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/Object.h"
#include "js/src/builtin/ObjectOperations.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Roots.h"
#include "js/src/proxy/Proxy.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Symbols.h"

namespace js {

namespace {

using RootedValue = Rooted<JS::Value>;

// The target check: "`target` argument of Reflect.x must be an object, got ...".
JSObject* RequireTarget(JSContext* aCx, NativeCall& aCall, const char* aFunction,
                        const char* aPosition = "`target`", uint32_t aIndex = 0) {
  // The defaults fit a target in the first argument. Reflect.apply and Reflect.construct also use
  // this check for their argument list, with its own name and index. Null means the error has been
  // reported.
  JS::Value value = aCall.arg(aIndex);
  if (value.IsObject()) return value.ToObjectOrNull();
  ReportNotObjectArg(aCx, aPosition, aFunction, value);
  return nullptr;
}

// The longest argument list a call built from an array-like may have.
constexpr uint32_t kMaxArgumentListLength = 500000;

// CreateListFromArrayLike for Reflect.apply and Reflect.construct.
bool ArgumentListFromArrayLike(JSContext* aCx, JSObject* aList, RootedValueVector* aArgs) {
  // Reading the length, converting it and reading elements can all run script and collect, so the
  // loop takes the list from this root each time.
  RootedValue list(aCx->runtime(), RootKind::Value, JS::ObjectValue(aList));
  JS::Value lengthValue;
  PropertyKey lengthKey = PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::length]);
  if (!GetPropertyOfObject(aCx, aList, lengthKey, &lengthValue)) return false;
  double length = 0;
  if (!ConvertValueToNumber(aCx, lengthValue, &length)) return false;
  // Written as a negated test so that NaN is caught along with negative numbers: NaN and -5 both
  // become 0, an empty list.
  if (!(length > 0)) length = 0;
  // Comes before the cast, so that Infinity or a huge length never reaches uint32_t. A length of
  // 500000 is accepted, 500001 is an error.
  if (length > kMaxArgumentListLength) {
    return ReportErrorNumberASCII(aCx, JSMSG_TOO_MANY_ARGUMENTS);
  }
  // Drops the fraction, so a length of 2.9 reads two elements. The count is fixed here; a getter
  // that changes the list's length during the loop does not alter it.
  uint32_t count = uint32_t(length);
  for (uint32_t i = 0; i < count; ++i) {
    JS::Value element;
    // Uses an ordinary property read with the list as receiver, so getters run, and a hole with
    // nothing inherited arrives as undefined.
    if (!ObjectGet(aCx, list.get().ToObjectOrNull(), PropertyKey::Int(i), list.get(), &element) ||
        !aArgs->append(element)) {
      return false;
    }
  }
  return true;
}

// Returns false every time so that callers can report and fail in one statement. aNumber picks the
// message, which lets Reflect.construct use it for values that are not constructors.
bool ReportArgumentNotCallable(JSContext* aCx, const JS::Value& aValue, unsigned aNumber) {
  ReportValueError(aCx, aNumber, aValue);
  return false;
}

}  // namespace

// The callee is checked before the argument list, so when both are wrong the error is about the
// callee. The arguments are copied before the call, and changes the callee makes to the list do
// not affect them.
bool ReflectApply(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value target = call.arg(0);
  if (!IsCallable(target)) return ReportArgumentNotCallable(aCx, target, JSMSG_NOT_FUNCTION);
  JSObject* list = RequireTarget(aCx, call, "Reflect.apply", "`argumentsList`", 2);
  if (!list) return false;
  RootedValue callee(aCx->runtime(), RootKind::Value, target);
  RootedValue thisv(aCx->runtime(), RootKind::Value, call.arg(1));
  RootedValueVector args(aCx);
  if (!ArgumentListFromArrayLike(aCx, list, &args)) return false;
  JS::Value result;
  if (!CallObject(aCx, callee.get().ToObjectOrNull(), thisv.get(), args.begin(),
                  uint32_t(args.length()), &result)) {
    return false;
  }
  call.setResult(result);
  return true;
}

bool ReflectConstruct(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value target = call.arg(0);
  if (!target.IsObject() || !IsConstructorObject(target.ToObjectOrNull())) {
    return ReportArgumentNotCallable(aCx, target, JSMSG_NOT_CONSTRUCTOR);
  }
  JS::Value newTarget = target;
  // Tests the argument count, not for undefined: Reflect.construct(F, []) uses F as newTarget,
  // while Reflect.construct(F, [], undefined) is an error. This check also comes before the one on
  // the argument list.
  if (aArgc > 2) {
    newTarget = call.arg(2);
    if (!newTarget.IsObject() || !IsConstructorObject(newTarget.ToObjectOrNull())) {
      return ReportArgumentNotCallable(aCx, newTarget, JSMSG_NOT_CONSTRUCTOR);
    }
  }
  JSObject* list = RequireTarget(aCx, call, "Reflect.construct", "`argumentsList`", 1);
  if (!list) return false;
  RootedValue callee(aCx->runtime(), RootKind::Value, target);
  RootedValue newTargetRoot(aCx->runtime(), RootKind::Value, newTarget);
  RootedValueVector args(aCx);
  if (!ArgumentListFromArrayLike(aCx, list, &args)) return false;
  JS::Value result;
  // The target and newTarget stay separate: the target is what gets constructed, newTarget is what
  // it sees as new.target.
  if (!ConstructFunctionValue(aCx, callee.get(), args.begin(), uint32_t(args.length()),
                              newTargetRoot.get(), &result)) {
    return false;
  }
  call.setResult(result);
  return true;
}

bool ReflectDefineProperty(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value target = call.arg(0);
  if (!target.IsObject()) {
    ReportValueError(aCx, JSMSG_OBJECT_REQUIRED, target);
    return false;
  }
  // Rooted before the key conversion, which can call the key's toString or valueOf and collect.
  RootedValue root(aCx->runtime(), RootKind::Value, target);
  PropertyKey key;
  if (!ToPropertyKey(aCx, call.arg(1), &key)) return false;
  // Looked at only after the key is converted, so a key that throws wins over a bad descriptor.
  JS::Value attributes = call.arg(2);
  if (!attributes.IsObject()) {
    ReportValueError(aCx, JSMSG_OBJECT_REQUIRED_PROP_DESC, attributes);
    return false;
  }
  PropertyDescriptor desc;
  if (!ToPropertyDescriptor(aCx, attributes, CheckAccessors::Yes, &desc)) return false;
  ObjectOpResult result;
  // A refused definition, such as a new property on a non-extensible object, leaves result not ok
  // and gives script false, where Object.defineProperty would throw.
  if (!DefinePropertyWithResult(aCx, root.get().ToObjectOrNull(), key, desc, &result)) {
    return false;
  }
  call.setResult(JS::BooleanValue(result.ok()));
  return true;
}

bool ReflectDeleteProperty(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* target = RequireTarget(aCx, call, "Reflect.deleteProperty");
  if (!target) return false;
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  PropertyKey key;
  if (!ToPropertyKey(aCx, call.arg(1), &key)) return false;
  ObjectOpResult result;
  if (!ObjectDelete(aCx, root.get().ToObjectOrNull(), key, &result)) return false;
  // Deleting a non-configurable property, such as an array's length, gives false here instead of
  // an error.
  call.setResult(JS::BooleanValue(result.ok()));
  return true;
}

bool ReflectGet(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* target = RequireTarget(aCx, call, "Reflect.get");
  if (!target) return false;
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  // Goes by the argument count, so an explicit undefined receiver is kept as given. A getter found
  // on the target runs with this receiver as its this value.
  RootedValue receiver(aCx->runtime(), RootKind::Value, aArgc > 2 ? call.arg(2) : root.get());
  PropertyKey key;
  if (!ToPropertyKey(aCx, call.arg(1), &key)) return false;
  JS::Value value;
  if (!ObjectGet(aCx, root.get().ToObjectOrNull(), key, receiver.get(), &value)) return false;
  call.setResult(value);
  return true;
}

bool ReflectGetOwnPropertyDescriptor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value target = call.arg(0);
  // The check has to be made here because Object.getOwnPropertyDescriptor accepts primitives by
  // converting them to objects, while Reflect must refuse them.
  if (!target.IsObject()) {
    ReportValueError(aCx, JSMSG_OBJECT_REQUIRED, target);
    return false;
  }
  // Passes on the same call frame, so the shared native reads the same arguments and stores the
  // result directly.
  return ObjectGetOwnPropertyDescriptor(aCx, aArgc, aVp);
}

bool ReflectGetPrototypeOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* target = RequireTarget(aCx, call, "Reflect.getPrototypeOf");
  if (!target) return false;
  JSObject* proto = nullptr;
  if (!GetPrototypeOfObject(aCx, target, &proto)) return false;
  // A null pointer is a valid answer, for example for Object.create(null), and becomes the script
  // value null.
  call.setResult(proto ? JS::ObjectValue(proto) : JS::NullValue());
  return true;
}

bool ReflectHas(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* target = RequireTarget(aCx, call, "Reflect.has");
  if (!target) return false;
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  PropertyKey key;
  if (!ToPropertyKey(aCx, call.arg(1), &key)) return false;
  bool found = false;
  // Answers like the in operator, so inherited properties count too.
  if (!ObjectHas(aCx, root.get().ToObjectOrNull(), key, &found)) return false;
  call.setResult(JS::BooleanValue(found));
  return true;
}

bool ReflectIsExtensible(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* target = RequireTarget(aCx, call, "Reflect.isExtensible");
  if (!target) return false;
  bool extensible = false;
  if (!IsExtensibleObject(aCx, target, &extensible)) return false;
  call.setResult(JS::BooleanValue(extensible));
  return true;
}

bool ReflectOwnKeys(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* target = RequireTarget(aCx, call, "Reflect.ownKeys");
  if (!target) return false;
  JS::Value result;
  // Hidden keys and symbols are both asked for, so the array holds non-enumerable names as well,
  // which Object.keys leaves out.
  if (!GetOwnPropertyKeysArray(aCx, target, kCollectOwnOnly | kCollectHidden | kCollectSymbols,
                               &result)) {
    return false;
  }
  call.setResult(result);
  return true;
}

bool ReflectPreventExtensions(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* target = RequireTarget(aCx, call, "Reflect.preventExtensions");
  if (!target) return false;
  ObjectOpResult result;
  if (!MakeNonExtensible(aCx, target, &result)) return false;
  // False means the object refused, as a proxy whose trap returns false does; no error is raised
  // for that.
  call.setResult(JS::BooleanValue(result.ok()));
  return true;
}

bool ReflectSet(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* target = RequireTarget(aCx, call, "Reflect.set");
  if (!target) return false;
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(target));
  // An omitted receiver is the target itself, while an explicit fourth argument is used even when
  // it is undefined.
  RootedValue receiver(aCx->runtime(), RootKind::Value, aArgc > 3 ? call.arg(3) : root.get());
  // Rooted along with the others before the key conversion, since script run by the key could
  // otherwise let the value be collected.
  RootedValue value(aCx->runtime(), RootKind::Value, call.arg(2));
  PropertyKey key;
  if (!ToPropertyKey(aCx, call.arg(1), &key)) return false;
  ObjectOpResult result;
  // The receiver matters for writing too: a setter runs with it as this, and a plain data property
  // is written on the receiver, not on the target.
  if (!ObjectSet(aCx, root.get().ToObjectOrNull(), key, value.get(), receiver.get(), &result)) {
    return false;
  }
  call.setResult(JS::BooleanValue(result.ok()));
  return true;
}

bool ReflectSetPrototypeOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* target = RequireTarget(aCx, call, "Reflect.setPrototypeOf");
  if (!target) return false;
  JS::Value proto = call.arg(1);
  // A missing second argument is undefined and is refused here; null is allowed and removes the
  // prototype.
  if (!proto.IsObject() && !proto.IsNull()) {
    return ReportErrorNumberASCII(aCx, JSMSG_NOT_EXPECTED_TYPE, "Reflect.setPrototypeOf",
                                  "an object or null", DescribeValueType(proto));
  }
  ObjectOpResult result;
  if (!SetPrototypeWithResult(aCx, target, proto.ToObjectOrNull(), &result)) return false;
  // A change that would make a cycle, or a different prototype for a non-extensible target, gives
  // false.
  call.setResult(JS::BooleanValue(result.ok()));
  return true;
}

namespace {

// The namespace object: a plain object whose prototype is Object.prototype.
JSObject* CreateReflectObject(JSContext* aCx, uint32_t) {
  JSObject* proto = ClassInitObjectPrototype(aCx);
  if (!proto) return nullptr;
  return NewPlainObjectWithProto(aCx, proto);
}

// The numbers are the declared argument counts and leave out optional trailing arguments:
// newTarget for construct, the receiver for get and set. The natives look at aArgc to find those.
const JS::FunctionSpec kReflectFunctions[] = {
    JS_FN_SPEC("apply", ReflectApply, 3),
    JS_FN_SPEC("construct", ReflectConstruct, 2),
    JS_FN_SPEC("defineProperty", ReflectDefineProperty, 3),
    JS_FN_SPEC("deleteProperty", ReflectDeleteProperty, 2),
    JS_FN_SPEC("get", ReflectGet, 2),
    JS_FN_SPEC("getOwnPropertyDescriptor", ReflectGetOwnPropertyDescriptor, 2),
    JS_FN_SPEC("getPrototypeOf", ReflectGetPrototypeOf, 1),
    JS_FN_SPEC("has", ReflectHas, 2),
    JS_FN_SPEC("isExtensible", ReflectIsExtensible, 1),
    JS_FN_SPEC("ownKeys", ReflectOwnKeys, 1),
    JS_FN_SPEC("preventExtensions", ReflectPreventExtensions, 1),
    JS_FN_SPEC("set", ReflectSet, 3),
    JS_FN_SPEC("setPrototypeOf", ReflectSetPrototypeOf, 2),
    JS_FN_SPEC_END,
};

// Makes Object.prototype.toString give "[object Reflect]".
const JS::PropertySpec kReflectProperties[] = {
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "Reflect"),
    JS::PropertySpec{},
};

}  // namespace

const JSClass ReflectObjectClass = {"Reflect", 0, nullptr};

// Reflect is a namespace, not a constructor, so there is no prototype creator and no prototype
// tables; the functions and properties go on the object that CreateReflectObject returns.
const StandardClassSpec kReflectClassSpec = {CreateReflectObject,
                                             nullptr,
                                             kReflectFunctions,
                                             kReflectProperties,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             0};

}  // namespace js
