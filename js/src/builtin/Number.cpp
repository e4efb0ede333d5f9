/*
 * Turns Numbers into text and text into Numbers, and wraps them in objects, for the script-visible
 * Number functions. Each native views its value vector through NativeCall, leaves its result in
 * the callee's slot and returns false on failure. The prototype natives first unwrap the receiver
 * with ThisNumberValue, then convert their arguments; the formatting ones print into a stack
 * buffer or call the shared number-to-string routine. parseInt and parseFloat ignore the receiver
 * and take shortcuts where the answer is known without parsing text. The tables at the end bind
 * these natives by name, and a finishing step copies two of them to the global.
 */
#include "js/src/builtin/Number.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/ObjectCreation.h"

#include <math.h>

#include "double-conversion/double-conversion.h"
#include "js/src/builtin/LocaleFormatHooks.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

using double_conversion::DoubleToStringConverter;

// The converter writes at most this much for any digit count up to 100.
constexpr int kFormatBufferSize = 128;

// Makes a wrapper whose slot 0 holds the primitive number; ThisNumberValue reads that slot back.
// Returns null if either the shape or the object can't be made.
NativeObject* NewNumberObject(JSContext* aCx, JSObject* aProto, double aValue) {
  Shape* shape = Shape::FindOrCreateInitialForAllocKind(
      aCx, &NumberObjectClass, aCx->Realm(), TaggedProto(aProto), gc::AllocKind::Object2, 0);
  if (!shape) return nullptr;
  NativeObject* object = NewObjectWithShape(aCx, shape);
  if (!object) return nullptr;
  object->initSlot(0, NumberValue(aValue));
  return object;
}

// The number of a method's this value, or the incompatible-receiver TypeError. Wrappers are
// refused until the proxy layer hands natives the object behind them.
bool ThisNumberValue(JSContext* aCx, const NativeCall& aArgs, const char* aMethod, double* aOut) {
  const JS::Value& thisv = aArgs.thisv();
  if (thisv.IsNumber()) {
    *aOut = thisv.ToNumber();
    return true;
  }
  // The class test has to come before the slot read: only objects of this class are known to keep
  // a number in slot 0.
  if (thisv.IsObject() && thisv.ToObjectOrNull()->getClass() == &NumberObjectClass) {
    *aOut = thisv.ToObjectOrNull()->asNative()->getSlot(0).ToNumber();
    return true;
  }
  return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "Number", aMethod,
                                DescribeValueType(thisv));
}

// Drops the fraction and turns NaN into 0; infinities pass through. The comparison with 0 also
// matches -0, so -0.5, which truncates to -0, comes out as +0.
double IntegerOrInfinity(double aValue) {
  if (aValue != aValue) return 0;
  double t = trunc(aValue);
  return t == 0 ? 0 : t;
}

// Converts an argument to an integral double, leaving aOut unwritten on failure. Int32 values skip
// the conversion; other values may run script through it. The result can still be infinite or
// huge, so callers range-check it before narrowing to an int.
bool ToIntegerOrInfinity(JSContext* aCx, const JS::Value& aValue, double* aOut) {
  if (aValue.IsInt32()) {
    *aOut = aValue.ToInt32();
    return true;
  }
  double d;
  if (!ConvertValueToNumber(aCx, aValue, &d)) return false;
  *aOut = IntegerOrInfinity(d);
  return true;
}

// Makes a string from exactly aLength characters and sets it as the result. Callers pass stack
// buffers, so the characters have to be copied before the native returns.
bool ReturnAscii(JSContext* aCx, NativeCall& aArgs, const char* aText, size_t aLength) {
  JSString* s = NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>(aText), aLength);
  if (!s) return false;
  aArgs.setResult(JS::StringValue(s));
  return true;
}

// NaN and the infinities print the same in every notation.
bool ReturnNonFinite(JSContext* aCx, NativeCall& aArgs, double aValue) {
  // NaN is tested first because it compares false with 0 and would otherwise come out as
  // "-Infinity".
  const char* text = aValue != aValue ? "NaN" : aValue > 0 ? "Infinity" : "-Infinity";
  return ReturnAscii(aCx, aArgs, text, strlen(text));
}

// The plain decimal form, shared by toFixed for magnitudes of 1e21 and up and by toPrecision
// without a precision.
bool ReturnRadix10(JSContext* aCx, NativeCall& aArgs, double aValue) {
  JSString* s = MakeNumberStringInRadix(aCx, aValue, 10);
  if (!s) return false;
  aArgs.setResult(JS::StringValue(s));
  return true;
}

}  // namespace

// Because the prototype is itself a Number object, it passes ThisNumberValue, and calling valueOf
// on it gives 0.
JSObject* NumberCreatePrototype(JSContext* aCx, JSObject* aObjectPrototype) {
  return NewNumberObject(aCx, aObjectPrototype, 0);
}

bool CheckDigitsArgument(JSContext* aCx, int aMinimum, double aDigits, int32_t* aOut) {
  // The test is done on the double, so the cast below only sees values from aMinimum to 100. An
  // infinity or 1e300 fails here before it could reach the cast.
  if (aMinimum <= aDigits && aDigits <= 100) {
    *aOut = int32_t(aDigits);
    return true;
  }
  char buffer[32];
  int32_t asInt;
  // Prints the rejected count for the message: 101 goes through the integer path, while 1e300 or
  // an infinity needs the converter.
  if (DoubleIsInt32(aDigits, &asInt)) {
    snprintf(buffer, sizeof buffer, "%d", asInt);
  } else {
    double_conversion::StringBuilder builder(buffer, sizeof buffer);
    bool ok = DoubleToStringConverter::EcmaScriptConverter().ToShortest(aDigits, &builder);
    HLV_RELEASE_ASSERT(ok);
    builder.Finalize();
  }
  return ReportErrorNumberASCII(aCx, JSMSG_PRECISION_RANGE, buffer);
}

// Asserts rather than reports if the converter refuses, so the precision must already have passed
// CheckDigitsArgument with a minimum of 1.
JSString* FormatPrecision(JSContext* aCx, double aValue, int32_t aPrecision) {
  char buffer[kFormatBufferSize];
  double_conversion::StringBuilder builder(buffer, sizeof buffer);
  bool ok =
      DoubleToStringConverter::EcmaScriptConverter().ToPrecision(aValue, aPrecision, &builder);
  HLV_RELEASE_ASSERT(ok);
  // The length has to be read before Finalize, which ends the builder's use and makes its position
  // invalid.
  int length = builder.position();
  return NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>(builder.Finalize()),
                             size_t(length));
}

// Converts the argument once, then either returns the primitive or wraps it. Without an argument
// the value is 0, whereas an explicit undefined is converted and gives NaN.
bool NumberConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  double d = 0;
  if (args.has(0)) {
    JS::Value* slot = args.argSlot(0);
    // Converts in place, so the argument slot holds the result. A BigInt is accepted here and
    // turned into the nearest double, so Number(5n) is 5.
    if (!ConvertValueToNumeric(aCx, slot)) return false;
    d = slot->IsBigInt() ? JS::BigInt::ToDouble(JS::ValueToBigInt(*slot)) : slot->ToNumber();
    *slot = NumberValue(d);
  }
  if (!args.constructing()) {
    args.setResult(NumberValue(d));
    return true;
  }
  // new.target lies after the arguments only in a constructing call, so it is read after the test
  // above.
  JSObject* newTarget = args.newTarget();
  JSObject* proto = nullptr;
  // A plain `new Number` has new.target equal to the callee and skips the prototype lookup, which
  // can run script. A subclass goes through the lookup; if that leaves proto null, the standard
  // prototype is used.
  if (newTarget != args.callee() &&
      !GetPrototypeFromConstructor(aCx, newTarget, JSProto_Number, &proto)) {
    return false;
  }
  if (!proto) {
    proto = GetGlobalObjectHooks().standardPrototype(aCx, JSProto_Number);
    if (!proto) return false;
  }
  NativeObject* object = NewNumberObject(aCx, proto, d);
  if (!object) return false;
  args.setResult(JS::ObjectValue(object));
  return true;
}

bool NumberValueOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  double x;
  if (!ThisNumberValue(aCx, args, "valueOf", &x)) return false;
  args.setResult(NumberValue(x));
  return true;
}

// Builds source text that recreates the wrapper: 5 gives "(new Number(5))". A primitive receiver
// gives the same text as an object.
bool NumberToSource(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  double x;
  if (!ThisNumberValue(aCx, args, "toSource", &x)) return false;
  char digits[kNumberCStringSize];
  size_t length;
  char* text = NumberToCString(digits, x, &length);
  js::StringBuilder sb(aCx);
  if (!sb.AppendLiteral("(new Number(") ||
      !sb.Append(reinterpret_cast<const Latin1Char*>(text), length) || !sb.AppendLiteral("))")) {
    return false;
  }
  JSString* s = sb.FinishString();
  if (!s) return false;
  args.setResult(JS::StringValue(s));
  return true;
}

bool NumberToStringNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  double x;
  if (!ThisNumberValue(aCx, args, "toString", &x)) return false;
  // A missing or undefined radix means 10. Others are truncated first, so 36.9 is accepted as 36
  // and 1.9 is refused as 1.
  double radix = 10;
  if (args.hasDefined(0) && !ToIntegerOrInfinity(aCx, args.arg(0), &radix)) return false;
  // Checked while still a double, so an infinite radix is refused before the cast to int.
  if (radix < 2 || radix > 36) return ReportErrorNumberASCII(aCx, JSMSG_BAD_RADIX);
  JSString* s = MakeNumberStringInRadix(aCx, x, int(radix));
  if (!s) return false;
  args.setResult(JS::StringValue(s));
  return true;
}

bool NumberToFixed(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  double x;
  if (!ThisNumberValue(aCx, args, "toFixed", &x)) return false;
  int32_t digits = 0;
  // An explicit undefined also enters here; it converts to NaN and then to 0 digits, the same as
  // no argument.
  if (args.has(0)) {
    double f;
    if (!ToIntegerOrInfinity(aCx, args.arg(0), &f)) return false;
    // The digit count is checked before the value is looked at, so an infinite value with 101
    // digits reports an error. toExponential and toPrecision do these two steps the other way
    // round.
    if (!CheckDigitsArgument(aCx, 0, f, &digits)) return false;
  }
  if (!isfinite(x)) return ReturnNonFinite(aCx, args, x);
  // From 1e21 up the result is the ordinary string form, such as "1e+21", and the digit count has
  // no effect.
  if (fabs(x) >= 1e21) return ReturnRadix10(aCx, args, x);
  // The limit above bounds the text: a sign, 21 integer digits, a point and 100 fraction digits
  // make 123 characters, which fit with the terminator.
  char buffer[kFormatBufferSize];
  double_conversion::StringBuilder builder(buffer, sizeof buffer);
  bool ok = DoubleToStringConverter::EcmaScriptConverter().ToFixed(x, digits, &builder);
  HLV_RELEASE_ASSERT(ok);
  int length = builder.position();
  return ReturnAscii(aCx, args, builder.Finalize(), size_t(length));
}

bool NumberToExponential(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  double x;
  if (!ThisNumberValue(aCx, args, "toExponential", &x)) return false;
  // Remembers whether a count was passed, because a missing one and an explicit 0 both leave f at
  // 0 but print differently.
  bool given = args.hasDefined(0);
  double f = 0;
  if (given && !ToIntegerOrInfinity(aCx, args.arg(0), &f)) return false;
  // Comes after the argument's conversion, whose side effects and errors must still happen, but
  // before the range check: an infinite value with 1000 digits gives "Infinity" and no error.
  if (!isfinite(x)) return ReturnNonFinite(aCx, args, x);
  int32_t digits;
  if (!CheckDigitsArgument(aCx, 0, f, &digits)) return false;
  char buffer[kFormatBufferSize];
  double_conversion::StringBuilder builder(buffer, sizeof buffer);
  // A count of -1 asks the converter for as many digits as are needed to identify the value: 12345
  // gives "1.2345e+4", while an explicit 0 gives "1e+4".
  bool ok = DoubleToStringConverter::EcmaScriptConverter().ToExponential(x, given ? digits : -1,
                                                                         &builder);
  HLV_RELEASE_ASSERT(ok);
  int length = builder.position();
  return ReturnAscii(aCx, args, builder.Finalize(), size_t(length));
}

bool NumberToPrecision(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  double x;
  if (!ThisNumberValue(aCx, args, "toPrecision", &x)) return false;
  // An undefined precision is not treated as 0, which would be out of range; it selects the
  // ordinary string form.
  if (!args.hasDefined(0)) return ReturnRadix10(aCx, args, x);
  double p;
  if (!ToIntegerOrInfinity(aCx, args.arg(0), &p)) return false;
  // Same order as in toExponential: convert, then handle NaN and infinities, then check the range,
  // here with a minimum of 1.
  if (!isfinite(x)) return ReturnNonFinite(aCx, args, x);
  int32_t digits;
  if (!CheckDigitsArgument(aCx, 1, p, &digits)) return false;
  JSString* s = FormatPrecision(aCx, x, digits);
  if (!s) return false;
  args.setResult(JS::StringValue(s));
  return true;
}

bool NumberToLocaleString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  double x;
  if (!ThisNumberValue(aCx, args, "toLocaleString", &x)) return false;
  // Missing arguments reach the hook as undefined. The hook does the whole formatting, and a null
  // string means failure.
  JSString* s = GetLocaleFormatHooks().formatNumber(aCx, x, args.arg(0), args.arg(1));
  if (!s) return false;
  args.setResult(JS::StringValue(s));
  return true;
}

// Defined as parsing the input's string form, but with a decimal radix many inputs can be answered
// without making a string. Each shortcut must give what the parse would give.
bool NumberParseInt(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  if (!args.has(0)) {
    args.setResult(NumberValue(CanonicalNaN()));
    return true;
  }
  JS::Value input = args.arg(0);
  JS::Value radixArg = args.arg(1);
  // Covers a missing radix, 0 and 10. Other spellings, such as undefined or a string, take the
  // general path below.
  bool decimal =
      !args.has(1) || (radixArg.IsInt32() && (radixArg.ToInt32() == 0 || radixArg.ToInt32() == 10));
  if (decimal) {
    if (input.IsInt32()) {
      args.setResult(input);
      return true;
    }
    if (input.IsDouble()) {
      double d = input.ToDouble();
      // In this range the number prints without an exponent, so parsing stops at the point and
      // floor gives the same result: 12.7 gives 12. Outside it the text matters: 5e-7 prints as
      // "5e-7" and parses to 5, so it must go the long way.
      if (1e-6 <= d && d < 1e21) {
        args.setResult(NumberValue(floor(d)));
        return true;
      }
      if (-1e21 < d && d <= -1e-6) {
        // -floor(-d) keeps -0 for d in (-1, -1e-6].
        args.setResult(NumberValue(-floor(-d)));
        return true;
      }
      // Zero of either sign prints as "0", so -0 yields +0 here.
      if (d == 0) {
        args.setResult(JS::Int32Value(0));
        return true;
      }
    }
    // The string already carries its value as a decimal index, so no characters are read. This
    // holds only for a decimal radix: "10" in radix 16 is 16.
    if (input.IsString() && input.ToString()->HasIndexValue()) {
      args.setResult(JS::Int32Value(int32_t(input.ToString()->IndexValue())));
      return true;
    }
  }
  // The input is converted before the radix; script can observe this order when both are objects.
  JSString* text = input.IsString() ? input.ToString() : ConvertValueToString(aCx, input);
  if (!text) return false;
  args.vp[2] = JS::StringValue(text);  // keeps it rooted while the radix converts
  int32_t radix = 0;
  // An undefined radix stays 0, the same value an omitted one has. No range check is made here;
  // the parser receives the radix as it is.
  if (args.hasDefined(1)) {
    if (radixArg.IsInt32()) {
      radix = radixArg.ToInt32();
    } else {
      double r;
      if (!ConvertValueToNumber(aCx, radixArg, &r)) return false;
      radix = DoubleToInt32(r);
    }
  }
  JS::Value result;
  if (!ParseIntFromString(aCx, text, radix, &result)) return false;
  args.setResult(result);
  return true;
}

// Parses the longest numeric prefix of the input's string form, with shortcuts for numbers and for
// strings that carry an index value.
bool NumberParseFloat(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  if (!args.has(0)) {
    args.setResult(NumberValue(CanonicalNaN()));
    return true;
  }
  JS::Value input = args.arg(0);
  if (input.IsNumber()) {
    // A number's string form reads back as the same number, so it is returned directly. -0 is the
    // exception: it prints as "0" and must become +0.
    args.setResult(input.ToNumber() == 0 ? JS::Int32Value(0) : input);
    return true;
  }
  JSString* text = input.IsString() ? input.ToString() : ConvertValueToString(aCx, input);
  if (!text) return false;
  if (text->HasIndexValue()) {
    args.setResult(JS::Int32Value(int32_t(text->IndexValue())));
    return true;
  }
  // Keeps the string reachable from the argument slot while flattening, which may allocate.
  args.vp[2] = JS::StringValue(text);
  JSString* linear = FlattenString(aCx, text);
  if (!linear) return false;
  double d;
  size_t length = linear->Length();
  if (linear->HasLatin1Chars()) {
    const Latin1Char* begin = linear->Latin1Chars();
    const Latin1Char* end;
    d = ParseNumberPrefixLatin1(begin, begin + length, &end);
    // An end still at the start means no numeric prefix was found, as with "abc", and the result
    // is NaN. Trailing text is no error: "3.5px" gives 3.5.
    if (end == begin) d = CanonicalNaN();
  } else {
    const char16_t* begin = linear->TwoByteChars();
    const char16_t* end;
    d = ParseNumberPrefixTwoByte(begin, begin + length, &end);
    if (end == begin) d = CanonicalNaN();
  }
  args.setResult(NumberValue(d));
  return true;
}


// ---- Class description ----

namespace {

JSObject* CreateNumberConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, NumberConstructor, 1, aKey);
}

// Null from the lookup of Object.prototype is passed on as failure, so no Number.prototype is made
// without its parent.
JSObject* CreateNumberPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  return objectProto ? NumberCreatePrototype(aCx, objectProto) : nullptr;
}

// The number in each entry is the function's script-visible length, not a limit on its arguments:
// toLocaleString says 0 yet reads two. The end entry must stay last, as it stops the walk over the
// table.
const JS::FunctionSpec kNumberProtoFunctions[] = {
    JS_FN_SPEC("toSource", NumberToSource, 0),
    JS_FN_SPEC("toString", NumberToStringNative, 1),
    JS_FN_SPEC("toLocaleString", NumberToLocaleString, 0),
    JS_FN_SPEC("valueOf", NumberValueOf, 0),
    JS_FN_SPEC("toFixed", NumberToFixed, 1),
    JS_FN_SPEC("toExponential", NumberToExponential, 1),
    JS_FN_SPEC("toPrecision", NumberToPrecision, 1),
    JS_FN_SPEC_END,
};

// Two entries run the natives above; the self-hosted ones name a function written in script
// instead, so renaming one there means changing its string here.
const JS::FunctionSpec kNumberFunctions[] = {
    JS_FN_SPEC("parseInt", NumberParseInt, 2),
    JS_FN_SPEC("parseFloat", NumberParseFloat, 1),
    JS_SELF_HOSTED_FN_SPEC("isFinite", "Number_isFinite", 1),
    JS_SELF_HOSTED_FN_SPEC("isInteger", "Number_isInteger", 1),
    JS_SELF_HOSTED_FN_SPEC("isNaN", "Number_isNaN", 1),
    JS_SELF_HOSTED_FN_SPEC("isSafeInteger", "Number_isSafeInteger", 1),
    JS_FN_SPEC_END,
};

// The global functions that come with Number.
const JS::FunctionSpec kNumberGlobalFunctions[] = {
    JS_SELF_HOSTED_FN_SPEC("isNaN", "Global_isNaN", 1),
    JS_SELF_HOSTED_FN_SPEC("isFinite", "Global_isFinite", 1),
    JS_FN_SPEC_END,
};

// MIN_VALUE is the smallest positive denormal, 2^-1074, not the most negative number. The
// safe-integer limits are 2^53 - 1 and its negative, and EPSILON is 2^-52, the gap between 1 and
// the next double. The empty entry ends the table.
const JS::PropertySpec kNumberProperties[] = {
    DoubleConstantSpec("NaN", NAN),
    DoubleConstantSpec("POSITIVE_INFINITY", INFINITY),
    DoubleConstantSpec("NEGATIVE_INFINITY", -INFINITY),
    DoubleConstantSpec("MAX_VALUE", 1.7976931348623157e308),
    DoubleConstantSpec("MIN_VALUE", 5e-324),
    DoubleConstantSpec("MAX_SAFE_INTEGER", 9007199254740991.0),
    DoubleConstantSpec("MIN_SAFE_INTEGER", -9007199254740991.0),
    DoubleConstantSpec("EPSILON", 2.220446049250313e-16),
    JS::PropertySpec{},
};

// The global parseInt and parseFloat are Number's own functions; isNaN and isFinite come with it.
bool FinishNumberInit(JSContext* aCx, JSObject* aConstructor, JSObject*) {
  JSObject* global = CurrentRealm(aCx)->global;
  // Reads the functions back from the constructor instead of making new ones, so the global
  // parseInt is the same object as Number.parseInt. The constructor's own functions must therefore
  // be defined before this runs.
  for (const char* name : {"parseInt", "parseFloat"}) {
    JS::Value function;
    if (!JS::GetObjectPropertyByName(aCx, aConstructor, name, &function) ||
        !JS::DefinePropertyByIdWithValue(aCx, global,
                                         PropertyKey::NonIntAtom(Atomize(aCx, name, strlen(name))),
                                         function, 0)) {
      return false;
    }
  }
  return JS::DefineFunctionsFromSpecs(aCx, global, kNumberGlobalFunctions);
}

}  // namespace

// The fields are filled by position, so the two function tables must not change places: the first
// goes on the constructor, the one after the properties on the prototype.
const StandardClassSpec kNumberClassSpec = {CreateNumberConstructor,
                                            CreateNumberPrototype,
                                            kNumberFunctions,
                                            kNumberProperties,
                                            kNumberProtoFunctions,
                                            nullptr,
                                            FinishNumberInit,
                                            0};

}  // namespace js
