/*
 * Implements the Function built-in: the two functions that build the class's constructor and
 * prototype, the tables of prototype members and the natives behind them. Natives share one frame
 * layout, with the callee in aVp[0], the this value in aVp[1] and the arguments from aVp[2] on,
 * and they answer true with a result stored or false once an error is reported. call and apply
 * check that this is callable, copy the arguments into rooted storage and go through CallObject.
 * OrdinaryHasInstance serves Symbol.hasInstance and unwraps bound functions by calling itself on
 * their target. The caller and arguments accessors share one eligibility test that chooses between
 * a harmless answer and a TypeError.
 */
#include "js/src/builtin/Function.h"

#include "js/src/builtin/NativeCall.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/BoundFunctionObject.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/DynamicFunction.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/Symbols.h"
#include "kelcom/diagnostics/MissingNeighbour.h"

namespace js {

namespace {

// Function.prototype: a native that returns undefined, with an empty name.
JSObject* CreateFunctionPrototype(JSContext* aCx, uint32_t) {
  NativeObject* global = CurrentGlobal(aCx);
  // Read straight from the global's slot, so Object.prototype has to be in place before this runs.
  JSObject* objectProto = GlobalPrototypeSlot(global, kProtoKeyObject);
  return CreateFunctionObject(aCx, FunctionProtoNative, 0, 0, nullptr,
                              aCx->runtime()->commonNames[cn::empty], objectProto,
                              NativeObject::AllocKindForSlots(4));
}

// Function is itself a function, so it inherits from Function.prototype, which has to be in its
// slot already. The name is found by adding the class key to a fixed offset, so that stretch of
// the common names must keep the order of the keys.
JSObject* CreateFunctionConstructor(JSContext* aCx, uint32_t aKey) {
  NativeObject* global = CurrentGlobal(aCx);
  JSObject* functionProto = GlobalPrototypeSlot(global, kProtoKeyFunction);
  return CreateFunctionObject(aCx, FunctionConstructorNative, 1, fnflags::kConstructor, nullptr,
                              aCx->runtime()->commonNames[542 + aKey], functionProto,
                              NativeObject::AllocKindForSlots(4));
}

// The number after the two pointers is the function's length, and the all-null row ends the table.
// Symbol.hasInstance alone is read-only and permanent, so script can neither replace nor delete
// it.
const JS::FunctionSpec kFunctionProtoFunctions[] = {
    {"toString", FunctionToStringNative, nullptr, 0, 0, nullptr},
    {"toSource", FunctionToSourceNative, nullptr, 0, 0, nullptr},
    {"apply", FunctionApplyNative, nullptr, 2, 0, nullptr},
    {"call", FunctionCallNative, nullptr, 1, 0, nullptr},
    {"bind", FunctionPrototypeBind, nullptr, 1, 0, nullptr},
    {JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::hasInstance)), FunctionHasInstanceNative,
     nullptr, 1, JS::kPropReadOnly | JS::kPropPermanent, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, nullptr},
};

// Builds one accessor row. Both rows share FunctionRestrictedSetter and differ only in their
// getter; attributes of 0 leave the property configurable and out of enumeration.
JS::PropertySpec RestrictedAccessor(const char* aName, Native aGetter) {
  JS::PropertySpec spec{};
  spec.name = aName;
  spec.attributes = 0;
  spec.kind = JS::PropertySpec::NativeAccessorKind;
  spec.u.native.getter = {aGetter, nullptr};
  spec.u.native.setter = {FunctionRestrictedSetter, nullptr};
  return spec;
}

const JS::PropertySpec kFunctionProtoProperties[] = {
    RestrictedAccessor("arguments", FunctionArgumentsGetter),
    RestrictedAccessor("caller", FunctionCallerGetter),
    JS::PropertySpec{},
};

}  // namespace

// The initializer is positional. The member tables stand fifth and sixth, where they land on the
// prototype; the JSON class puts its tables third and fourth, because they belong on the object
// itself.
const StandardClassSpec kFunctionClassSpec = {
    CreateFunctionConstructor, CreateFunctionPrototype,  nullptr, nullptr,
    kFunctionProtoFunctions,   kFunctionProtoProperties, nullptr, 0};

bool FunctionConstructorNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ConstructFunctionFromStrings(aCx, aArgc, aVp, false, false);
}

bool FunctionProtoNative(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall{aArgc, aVp}.setResult(JS::UndefinedValue());
  return true;
}

// Reporting an error returns false, so a single return statement both raises the exception and
// fails the native. The other natives here rely on the same convention.
bool ThrowTypeErrorNative(JSContext* aCx, unsigned, JS::Value*) {
  return ReportErrorNumberASCII(aCx, JSMSG_THROW_TYPE_ERROR);
}

// Takes the method's name from the callee in aVp[0], so it must run before a result is stored, as
// the result overwrites that slot. A callee that is not a function object is itself reported as
// not being a function.
bool ReportIncompatibleFunctionMethod(JSContext* aCx, const JS::Value* aVp,
                                      const char* aClassName) {
  JSObject* callee = aVp[0].ToObjectOrNull();
  if (callee && IsFunctionObject(callee)) {
    // Scratch space for the name, which has to outlive the report because the returned pointer may
    // lead into it.
    char name[128];
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, aClassName,
                                  GetFunctionNameBytes(aCx, callee, name, sizeof name),
                                  DescribeValueType(aVp[1]));
  }
  ReportValueError(aCx, JSMSG_NOT_FUNCTION, aVp[0]);
  return false;
}

// Works like ReportIncompatibleFunctionMethod, but the message carries no class name and is given
// the fixed word "method" instead.
bool ReportIncompatibleMethod(JSContext* aCx, const JS::Value* aVp) {
  JSObject* callee = aVp[0].ToObjectOrNull();
  if (callee && IsFunctionObject(callee)) {
    char name[128];
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_METHOD,
                                  GetFunctionNameBytes(aCx, callee, name, sizeof name), "method",
                                  DescribeValueType(aVp[1]));
  }
  ReportValueError(aCx, JSMSG_NOT_FUNCTION, aVp[0]);
  return false;
}

namespace {

// Shared body of toString and toSource. The this value is turned into an object first, so a
// primitive reaches ObjectFunctionText as its wrapper, and a value that cannot be converted fails
// here.
bool ToStringCommon(JSContext* aCx, unsigned aArgc, JS::Value* aVp, bool aToSource) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ConvertValueToObject(aCx, call.thisv());
  if (!object) return false;
  JSString* text = ObjectFunctionText(aCx, object, aToSource);
  if (!text) return false;
  call.setResult(JS::StringValue(text));
  return true;
}

// Rooted argument storage with inline room for the callee, this and six arguments.
class ArgumentValues final : public TraceableRoot {
 public:
  explicit ArgumentValues(JSContext* aCx) {
    // Pushes this object onto the runtime's list of traceable roots. The link remembers the former
    // top, which the destructor puts back, so instances must die in the reverse order of their
    // creation, as scoped locals do.
    StackRoot** head = &RuntimeRoots(aCx->runtime()).stack[size_t(RootKind::Traceable)];
    mLink = {head, *head, static_cast<TraceableRoot*>(this)};
    *head = &mLink;
  }
  ~ArgumentValues() override { *mLink.head = mLink.previous; }
  // Hands over the address of each stored value rather than a copy, so the collector can update
  // the values in place.
  void trace(Tracer* aTrc, const char*) override {
    for (JS::Value& v : values) (void)TraceValueEdgeChecked(aTrc, &v, "call-argument");
  }
  EngineVector<JS::Value, 8> values;

 private:
  StackRoot mLink;
};

}  // namespace

bool FunctionToStringNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ToStringCommon(aCx, aArgc, aVp, false);
}

bool FunctionToSourceNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ToStringCommon(aCx, aArgc, aVp, true);
}

// The first argument becomes the this value of the call and the rest move down by one place.
bool FunctionCallNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!IsCallable(call.thisv())) {
    return ReportIncompatibleFunctionMethod(aCx, aVp, "Function");
  }
  // For f.call(t, 1, 2), aArgc is 3, so argc is 2 and the values come from aVp[3] and aVp[4]. With
  // no arguments the test keeps the unsigned subtraction from wrapping round.
  uint32_t argc = aArgc > 0 ? aArgc - 1 : 0;
  if (argc > kMaxCallArgs) return ReportErrorNumberASCII(aCx, JSMSG_TOO_MANY_ARGUMENTS);
  ArgumentValues args(aCx);
  for (uint32_t i = 0; i < argc; ++i) {
    if (!args.values.Append(aVp[3 + i])) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  // The result is collected in a local and stored in the frame only after the call succeeds, since
  // the callee's slot doubles as the result slot.
  JS::Value result;
  if (!CallObject(aCx, call.thisv().ToObjectOrNull(), call.arg(0), args.values.begin(), argc,
                  &result)) {
    return false;
  }
  call.setResult(result);
  return true;
}

// Spreads an array-like second argument into a call. A null or undefined list means no arguments,
// while another primitive is an error; a real array is not required, only a length and indexed
// properties.
bool FunctionApplyNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!IsCallable(call.thisv())) {
    return ReportIncompatibleFunctionMethod(aCx, aVp, "Function");
  }
  JS::Value list = call.arg(1);
  ArgumentValues args(aCx);
  if (!list.IsNullOrUndefined()) {
    if (!list.IsObject()) return ReportErrorNumberASCII(aCx, JSMSG_BAD_APPLY_ARGS, "apply");
    JSObject* arrayLike = list.ToObjectOrNull();
    JS::Value lengthValue;
    if (!GetPropertyOfObject(aCx, arrayLike,
                             PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::length]),
                             &lengthValue)) {
      return false;
    }
    double length;
    if (!ConvertValueToNumber(aCx, lengthValue, &length)) return false;
    // ToLength.
    length = length != length || length <= 0 ? 0 : length;
    // Has to come before the cast below, because converting a double beyond the range of uint32_t
    // is undefined. An infinite length is stopped here too.
    if (length > kMaxCallArgs) return ReportErrorNumberASCII(aCx, JSMSG_TOO_MANY_ARGUMENTS);
    // The cast drops the fraction, so a length of 2.7 reads two elements.
    uint32_t count = uint32_t(length);
    if (!args.values.Reserve(count)) {
      aCx->ReportOutOfMemory();
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      JS::Value element;
      // Reads the list from its frame slot again on each turn instead of using arrayLike, because
      // a getter may run script and a collection could move the object. The slot exists, since a
      // list that is not undefined means at least two arguments were passed.
      if (!GetPropertyOfObject(aCx, aVp[3].ToObjectOrNull(), PropertyKey::Int(i), &element)) {
        return false;
      }
      (void)args.values.Append(element);  // reserved above
    }
  }
  JS::Value result;
  if (!CallObject(aCx, call.thisv().ToObjectOrNull(), call.arg(0), args.values.begin(),
                  uint32_t(args.values.Length()), &result)) {
    return false;
  }
  call.setResult(result);
  return true;
}

// The return value tells whether the check ran without an exception; the answer itself is in
// *aResult, which starts as false. A constructor that is not callable therefore gives a plain
// false, not an error.
bool OrdinaryHasInstance(JSContext* aCx, JSObject* aConstructor, const JS::Value& aValue,
                         bool* aResult) {
  *aResult = false;
  if (!IsCallable(aConstructor)) return true;
  if (IsBoundFunctionObject(aConstructor)) {
    // instanceof against the target, through its own Symbol.hasInstance when it has one.
    JSObject* target = BoundFunctionObject::Target(aConstructor);
    JS::Value hasInstance;
    if (!GetPropertyOfObject(aCx, target,
                             PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(
                                 WellKnownSymbolCode::hasInstance)),
                             &hasInstance)) {
      return false;
    }
    // Without a Symbol.hasInstance method the target is tested the ordinary way. A target that is
    // bound again is unwrapped by the next call.
    if (hasInstance.IsNullOrUndefined()) return OrdinaryHasInstance(aCx, target, aValue, aResult);
    // A custom method may return anything, so its result is reduced to a boolean below: 0, NaN,
    // null and undefined count as false, symbols as true, and the remaining kinds go to the
    // general conversion.
    JS::Value result;
    if (!CallFunctionValue(aCx, hasInstance, JS::ObjectValue(target), &aValue, 1, &result)) {
      return false;
    }
    *aResult = result.IsBoolean()                        ? result.ToBoolean()
               : result.IsInt32()                        ? result.ToInt32() != 0
               : result.IsUndefined() || result.IsNull() ? false
               : result.IsDouble()
                   ? (result.ToDouble() == result.ToDouble() && result.ToDouble() != 0)
               : result.IsSymbol() ? true
                                   : ConvertValueToBooleanSlow(result);
    return true;
  }
  // A primitive is not an instance of anything. Answering before the prototype is read means that
  // no prototype getter runs for it.
  if (!aValue.IsObject()) return true;
  // Both are rooted because reading the prototype property may run script and collect. The
  // constructor is needed afterwards only for the error message.
  Rooted<JS::Value> value(aCx->runtime(), RootKind::Value, aValue);
  Rooted<JS::Value> ctor(aCx->runtime(), RootKind::Value, JS::ObjectValue(aConstructor));
  JS::Value proto;
  if (!GetPropertyOfObject(aCx, aConstructor,
                           PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::prototype]),
                           &proto)) {
    return false;
  }
  // With F.prototype set to 3, testing an object against F ends here with an error rather than
  // false.
  if (!proto.IsObject()) {
    ReportValueError(aCx, JSMSG_BAD_PROTOTYPE, ctor.get());
    return false;
  }
  return IsOnPrototypeChain(aCx, proto.ToObjectOrNull(), value.get().ToObjectOrNull(), aResult);
}

bool FunctionHasInstanceNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  // A this value that is not an object yields false instead of an error, unlike call and apply.
  if (!call.thisv().IsObject()) {
    call.setResult(JS::BooleanValue(false));
    return true;
  }
  bool result = false;
  if (!OrdinaryHasInstance(aCx, call.thisv().ToObjectOrNull(), call.arg(0), &result)) {
    return false;
  }
  call.setResult(JS::BooleanValue(result));
  return true;
}

namespace {

// Whether a function exposes "caller" and "arguments": a normal function with a script that is
// neither self-hosted, nor strict, nor a generator, nor async.
bool ExposesRestrictedProperties(const JS::Value& aThis) {
  if (!IsFunctionObject(aThis)) return false;
  JSObject* function = aThis.ToObjectOrNull();
  uint16_t flags = FunctionFlags(function);
  if (flags & (fnflags::kSelfHosted | fnflags::kSelfHostedLazy)) return false;
  // The script flag is tested before FunctionScript is used, so functions without a script, such
  // as natives, are turned away first.
  if (!(flags & fnflags::kBaseScript) || FunctionKind(function) != fnflags::kNormal) return false;
  BaseScript* script = FunctionScript(function);
  return script && !(script->immutableFlags() &
                     (kScriptFlagStrict | kScriptFlagAsync | kScriptFlagGenerator));
}

}  // namespace

// A function that fails the test gets the same TypeError as ThrowTypeErrorNative; for the others
// the answer is null.
bool FunctionCallerGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!ExposesRestrictedProperties(call.thisv())) {
    return ReportErrorNumberASCII(aCx, JSMSG_THROW_TYPE_ERROR);
  }
  // Frames are not walked from natives yet: no caller is visible.
  call.setResult(JS::NullValue());
  return true;
}

bool FunctionArgumentsGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!ExposesRestrictedProperties(call.thisv())) {
    return ReportErrorNumberASCII(aCx, JSMSG_THROW_TYPE_ERROR);
  }
  // Frames are not walked from natives yet: the function is not found running.
  call.setResult(JS::NullValue());
  return true;
}

// For an eligible function the assigned value is dropped without an error, so an assignment has no
// effect; for the rest it throws as the getters do.
bool FunctionRestrictedSetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!ExposesRestrictedProperties(call.thisv())) {
    return ReportErrorNumberASCII(aCx, JSMSG_THROW_TYPE_ERROR);
  }
  call.setResult(JS::UndefinedValue());
  return true;
}

}  // namespace js
