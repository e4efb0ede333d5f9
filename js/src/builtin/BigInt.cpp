/*
 * Implements the BigInt global: the callable that converts a value, the asUintN and asIntN
 * statics, and the valueOf, toString and toLocaleString prototype methods. Each native wraps its
 * raw argc and vp in a NativeCall, reads arguments through Arg, and stores a result with SetResult
 * only once every fallible step has succeeded. Prototype methods first turn their receiver into a
 * primitive through ThisBigIntValue, which accepts primitives and wrapper objects alike. The
 * tables at the end describe the constructor, prototype and functions, and kBigIntClassSpec
 * gathers them for class setup.
 */
#include "js/src/builtin/BigInt.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/vm/GlobalObject.h"

#include "js/src/builtin/NativeCall.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NumberStrings.h"

namespace js {

// Distinct from BigIntObjectClass, so the prototype object does not count as a BigInt wrapper:
// BigInt.prototype.valueOf() ends in the TypeError of ThisBigIntValue instead of reading a slot
// the prototype was not given.
const JSClass BigIntPrototypeClass = {"BigInt.prototype", ClassProtoKeyFlags(JSProto_BigInt),
                                      nullptr};

namespace {

// Arguments start at vp[2], after the result and this slots. An index at or past argc yields
// undefined instead of reading beyond the caller's arguments, so BigInt() converts undefined.
JS::Value Arg(const NativeCall& aArgs, uint32_t aIndex) {
  return aIndex < aArgs.argc ? aArgs.vp[2 + aIndex] : JS::UndefinedValue();
}

void SetResult(const NativeCall& aArgs, const JS::Value& aValue) { aArgs.vp[0] = aValue; }

// The BigInt of a method's this value, or the incompatible-receiver TypeError. Wrappers of BigInt
// objects are refused until the proxy layer hands methods the object behind them.
JS::BigInt* ThisBigIntValue(JSContext* aCx, const NativeCall& aArgs, const char* aMethod) {
  const JS::Value& thisv = aArgs.thisv();
  if (thisv.IsBigInt()) return JS::ValueToBigInt(thisv);
  if (thisv.IsObject() && thisv.ToObjectOrNull()->getClass() == &BigIntObjectClass) {
    return BigIntObjectUnbox(thisv.ToObjectOrNull());
  }
  ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "BigInt", aMethod,
                         DescribeValueType(thisv));
  return nullptr;
}

// The bits argument of asIntN and asUintN: an index (0 to 2^53 - 1).
bool BitsArgument(JSContext* aCx, const JS::Value& aValue, uint64_t* aBits) {
  // The sign test must come before the cast: -1 widened to uint64_t would become 2^64 - 1.
  // Negative and non-int32 values take the general conversion instead.
  if (aValue.IsInt32() && aValue.ToInt32() >= 0) {
    *aBits = uint64_t(aValue.ToInt32());
    return true;
  }
  return ConvertValueToIndex(aCx, aValue, JSMSG_BAD_INDEX, aBits);
}

// Shared body of both statics. Bits are converted before the BigInt because either conversion can
// run script, which makes the order observable. With 8 bits, asUintN turns 257n into 1n and asIntN
// turns 255n into -1n.
template <JS::BigInt* (*Truncate)(JSContext*, JS::BigInt*, uint64_t)>
bool AsN(JSContext* aCx, const NativeCall& args) {
  uint64_t bits;
  if (!BitsArgument(aCx, Arg(args, 0), &bits)) return false;
  // Rooted because the truncation takes a context and may allocate its result.
  RootedBigInt x(aCx, ToBigInt(aCx, Arg(args, 1)));
  if (!x.get()) return false;
  JS::BigInt* result = Truncate(aCx, x, bits);
  if (!result) return false;
  SetResult(args, JS::BigIntValue(result));
  return true;
}

}  // namespace

JSObject* BigIntObjectCreate(JSContext* aCx, JS::BigInt* aBigInt) {
  return WrapPrimitiveInObject(aCx, JS::BigIntValue(aBigInt));
}

// Precondition: aObject has BigIntObjectClass, whose slot 0 holds the primitive. Nothing is
// checked here, so callers compare the class first, as ThisBigIntValue does.
JS::BigInt* BigIntObjectUnbox(JSObject* aObject) {
  return JS::ValueToBigInt(aObject->asNative()->getSlot(0));
}

bool IsBigIntValue(const JS::Value& aValue) {
  return aValue.IsBigInt() ||
         (aValue.IsObject() && aValue.ToObjectOrNull()->getClass() == &BigIntObjectClass);
}

bool BigIntConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  // Refused before the argument is touched, so new BigInt(x) runs no conversion code of x.
  if (args.constructing()) return ReportErrorNumberASCII(aCx, JSMSG_NOT_CONSTRUCTOR, "BigInt");
  JS::Value v = Arg(args, 0);
  // Unwrapping objects first lets one that yields a number, such as {valueOf() { return 5; }},
  // reach the number branches below. ToBigInt alone rejects numbers with a TypeError.
  if (v.IsObject() && !ConvertObjectToPrimitive(aCx, PrimitiveHint::Number, &v)) return false;
  JS::BigInt* result;
  if (v.IsInt32()) {
    result = JS::BigInt::CreateFromInt64(aCx, v.ToInt32());
  } else if (v.IsDouble()) {
    result = NumberToBigInt(aCx, v.ToDouble());
  } else {
    result = ToBigInt(aCx, v);
  }
  if (!result) return false;
  SetResult(args, JS::BigIntValue(result));
  return true;
}

bool BigIntAsUintN(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return AsN<JS::BigInt::AsUintN>(aCx, args);
}

bool BigIntAsIntN(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return AsN<JS::BigInt::AsIntN>(aCx, args);
}

bool BigIntValueOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JS::BigInt* x = ThisBigIntValue(aCx, args, "valueOf");
  if (!x) return false;
  SetResult(args, JS::BigIntValue(x));
  return true;
}

bool BigIntToString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  // Rooted across the radix conversion, which can run script and trigger a collection.
  RootedBigInt x(aCx, ThisBigIntValue(aCx, args, "toString"));
  if (!x.get()) return false;
  unsigned radix = 10;
  JS::Value radixArg = Arg(args, 0);
  if (!radixArg.IsUndefined()) {
    double d;
    if (radixArg.IsInt32()) {
      d = radixArg.ToInt32();
    } else if (!ConvertValueToNumber(aCx, radixArg, &d)) {
      return false;
    }
    // ToIntegerOrInfinity: NaN is 0, the fraction is dropped.
    d = d != d ? 0 : __builtin_trunc(d);
    // Tested after truncation, so 36.9 passes as 36 while 1.9 fails as 1. NaN, now 0, and the
    // infinities fail too, which keeps the cast to unsigned in range.
    if (d < 2 || d > 36) return ReportErrorNumberASCII(aCx, JSMSG_BAD_RADIX);
    radix = unsigned(d);
  }
  JSString* text = JS::BigInt::ToString(aCx, x, radix);
  if (!text) return false;
  SetResult(args, JS::StringValue(text));
  return true;
}

bool BigIntToLocaleString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedBigInt x(aCx, ThisBigIntValue(aCx, args, "toLocaleString"));
  if (!x.get()) return false;
  // Without the internationalisation built-ins the locale text is the decimal text.
  JSString* text = JS::BigInt::ToString(aCx, x, 10);
  if (!text) return false;
  SetResult(args, JS::StringValue(text));
  return true;
}


// ---- Class description ----

namespace {

JSObject* CreateBigIntConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, BigIntConstructor, 1, aKey);
}

JSObject* CreateBigIntPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return NativeObject::Create(aCx, &BigIntPrototypeClass, objectProto,
                              NativeObject::AllocKindForSlots(0));
}

const JS::FunctionSpec kBigIntProtoFunctions[] = {
    JS_FN_SPEC("valueOf", BigIntValueOf, 0),
    JS_FN_SPEC("toString", BigIntToString, 0),
    JS_FN_SPEC("toLocaleString", BigIntToLocaleString, 0),
    JS_FN_SPEC_END,
};

const JS::FunctionSpec kBigIntFunctions[] = {
    JS_FN_SPEC("asUintN", BigIntAsUintN, 2),
    JS_FN_SPEC("asIntN", BigIntAsIntN, 2),
    JS_FN_SPEC_END,
};

const JS::PropertySpec kBigIntProtoProperties[] = {
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "BigInt"),
    JS::PropertySpec{},
};

}  // namespace

// Entries are positional, and both function tables have the same element type: swapping them would
// still compile but put asIntN on the prototype and valueOf on the constructor.
const StandardClassSpec kBigIntClassSpec = {CreateBigIntConstructor,
                                            CreateBigIntPrototype,
                                            kBigIntFunctions,
                                            nullptr,
                                            kBigIntProtoFunctions,
                                            kBigIntProtoProperties,
                                            nullptr,
                                            0};

}  // namespace js
