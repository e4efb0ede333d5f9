// The String constructor, its static functions and the String.prototype methods.
#include "js/src/builtin/String.h"

#include <math.h>
#include <string.h>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/RegExp.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/builtin/StringLocale.h"
#include "js/src/builtin/StringObject.h"
#include "js/src/builtin/StringRoots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Printer.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/Symbols.h"

namespace js {

// Implements the natives behind the String constructor, its static functions, String.prototype,
// the string iterator and a few global functions, and describes them to class setup through
// kStringClassSpec. A native reads its call through NativeCall over one value vector: slot 0
// receives the result, slot 1 holds the receiver and the arguments start at slot 2. Most methods
// coerce the receiver first, then the arguments in order, and only then look at characters,
// because a conversion can run script. Coerced strings are written back into the vector so that
// they stay reachable. Failures travel as false or null. Search, split and replace methods first
// offer the call to a symbol method of their argument and fall back to plain string work.
JSString* StringToLocaleCase(JSContext* aCx, JSString* aString, const char* aLanguage,
                             bool aUpper);

namespace {

// The index is one of the cn:: constants; the atom comes from the runtime's table, so nothing is
// allocated and there is no failure to check.
JSAtom* Name(JSContext* aCx, uint32_t aIndex) { return aCx->runtime()->commonNames[aIndex]; }
PropertyKey NameKey(JSContext* aCx, uint32_t aIndex) {
  return PropertyKey::NonIntAtom(Name(aCx, aIndex));
}
PropertyKey SymbolKey(JSContext* aCx, WellKnownSymbolCode aCode) {
  return PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(aCode));
}

// Takes the result of a string-producing call directly: null means that call failed, and it is
// passed on as false with the result slot left untouched. This is why callers can write return
// SetString(args, Make(...)) without a test of their own.
bool SetString(NativeCall& aArgs, JSString* aString) {
  if (!aString) return false;
  aArgs.setResult(JS::StringValue(aString));
  return true;
}

// ToString of an argument; a missing one is "undefined".
// The result replaces the argument in the value vector, which keeps it alive.
JSString* ArgToString(JSContext* aCx, const NativeCall& aArgs, uint32_t aIndex) {
  // A missing argument has no slot in the vector, so the shared atom is returned without being
  // written back; writing to vp[2 + aIndex] here would go past the arguments that were passed.
  if (!aArgs.has(aIndex)) return Name(aCx, cn::undefined);
  JS::Value v = aArgs.arg(aIndex);
  if (v.IsString()) return v.ToString();
  JSString* s = ConvertValueToString(aCx, v);
  // Later reads of the same argument see the converted string, so an object's toString is not run
  // a second time.
  if (s) aArgs.vp[2 + aIndex] = JS::StringValue(s);
  return s;
}

// For callers that go on to read or match characters, which need a linear string and not a rope.
// Null if either the conversion or the flattening fails.
JSString* ArgToFlatString(JSContext* aCx, const NativeCall& aArgs, uint32_t aIndex) {
  JSString* s = ArgToString(aCx, aArgs, aIndex);
  return s ? FlattenString(aCx, s) : nullptr;
}

bool ToIntegerOrInfinity(JSContext* aCx, const JS::Value& aValue, double* aOut) {
  // An int32 is already an integer, so the common case skips the number conversion and cannot
  // fail.
  if (aValue.IsInt32()) {
    *aOut = aValue.ToInt32();
    return true;
  }
  // NaN becomes 0, other values lose their fraction toward zero (2.9 gives 2, -2.9 gives -2) and
  // the infinities stay as they are. Adding 0.0 turns the negative zero that trunc(-0.5) yields
  // into plain zero.
  double d;
  if (!ConvertValueToNumber(aCx, aValue, &d)) return false;
  *aOut = d != d ? 0 : trunc(d) + 0.0;
  return true;
}

// ToLength as a double in [0, 2^53 - 1].
bool ToLength(JSContext* aCx, const JS::Value& aValue, double* aOut) {
  // Negative values and minus infinity become 0, and plus infinity becomes 2^53 - 1, so the result
  // can be counted up to without an endless loop bound.
  double d;
  if (!ToIntegerOrInfinity(aCx, aValue, &d)) return false;
  *aOut = d <= 0 ? 0 : d > 9007199254740991.0 ? 9007199254740991.0 : d;
  return true;
}

// Both ends are compared as doubles before the cast, since converting an infinity or a too large
// double to uint32_t is undefined. With length 5, -2 gives 0, 3 gives 3 and 9 gives 5. The value
// must not be NaN, which ToIntegerOrInfinity guarantees for its results.
uint32_t ClampIndex(double aValue, uint32_t aLength) {
  return aValue <= 0 ? 0 : aValue >= aLength ? aLength : uint32_t(aValue);
}

// GetMethod(aValue, aKey): undefined and null give undefined; anything else must be callable.
bool GetMethod(JSContext* aCx, JSObject* aObject, PropertyKey aKey, JS::Value* aOut) {
  if (!GetPropertyOfObject(aCx, aObject, aKey, aOut)) return false;
  // Null is folded into undefined so that callers have a single "no such method" value to test
  // for.
  if (aOut->IsNullOrUndefined()) {
    *aOut = JS::UndefinedValue();
    return true;
  }
  if (!IsCallable(*aOut)) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, *aOut);
    return false;
  }
  return true;
}

// Returns what the error report returns, so callers can return it directly. The receiver has to be
// null or undefined: the message text tells only these two apart.
bool ThrowIncompatibleMethod(JSContext* aCx, const char* aMethod, const JS::Value& aThis) {
  return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "String", aMethod,
                                aThis.IsNull() ? "null" : "undefined");
}

// Compares the native's address and not the function object, so a toString function of another
// realm that runs the same native is accepted too.
bool IsStringToStringNative(const JS::Value& aValue) {
  if (!aValue.IsObject()) return false;
  JSObject* fn = aValue.ToObjectOrNull();
  return IsFunctionObject(fn) && FunctionIsNative(fn) &&
         FunctionNative(fn) == StringToStringNative;
}

// The coerced receiver replaces the this value in the value vector, which keeps it alive.
JSString* ThisString(JSContext* aCx, NativeCall& aArgs, const char* aMethod) {
  // Must run before the arguments are converted: both the order of conversions and the kind of
  // error for a null or undefined receiver can be observed by script.
  JSString* s = CoerceStringMethodThis(aCx, aArgs.thisv(), aMethod);
  if (s) aArgs.vp[1] = JS::StringValue(s);
  return s;
}

}  // namespace

// ---- Receivers, small strings and indexes ----

JSString* CoerceStringMethodThis(JSContext* aCx, const JS::Value& aThis, const char* aMethod) {
  // A primitive string needs no conversion and is returned as it is, so no script runs for it.
  if (aThis.IsString()) return aThis.ToString();
  if (aThis.IsNullOrUndefined()) {
    (void)ThrowIncompatibleMethod(aCx, aMethod, aThis);
    return nullptr;
  }
  // Shortcut for String wrapper objects. If the object has no Symbol.toPrimitive and its toString
  // is still the built-in one, the ordinary conversion would end at the wrapped string, so the
  // slot is read directly. The lookups are the kind without side effects; if one cannot answer, or
  // script has replaced a method, control falls to the full conversion below.
  if (aThis.IsObject() && aThis.ToObjectOrNull()->getClass() == &StringObjectClass) {
    JSObject* obj = aThis.ToObjectOrNull();
    JS::Value toPrimitive, toString;
    if (GetPropertyWithoutEffects(aCx, obj, SymbolKey(aCx, WellKnownSymbolCode::toPrimitive),
                                  &toPrimitive) &&
        toPrimitive.IsUndefined() &&
        GetPropertyWithoutEffects(aCx, obj, NameKey(aCx, cn::toString), &toString) &&
        IsStringToStringNative(toString)) {
      return obj->asNative()->getSlot(kStringObjectSlotPrimitive).ToString();
    }
  }
  // The general path for numbers, other objects and changed wrappers. It can run script and can
  // fail, in which case null is returned.
  return ConvertValueToString(aCx, aThis);
}

JSString* NewStringFromCharCode(JSContext* aCx, char16_t aUnit) {
  // Units below 256 have shared one-unit strings, so nothing is allocated for them. Wider units
  // get a fresh inline two-byte string below.
  if (aUnit < 256) {
    Latin1Char narrow = Latin1Char(aUnit);
    return LookupStaticString(aCx, &narrow, 1);
  }
  char16_t* chars;
  JSString* s = NewInlineString<char16_t>(aCx, 1, &chars, InitialHeap::Default);
  if (!s) return nullptr;
  chars[0] = aUnit;
  return s;
}

JSString* NewStringFromCodePoint(JSContext* aCx, uint32_t aCodePoint) {
  // Values that do not need a surrogate pair take the one-unit path. The pair arithmetic below is
  // valid just for 0x10000 to 0x10FFFF, so this test has to come first.
  if (aCodePoint < 0x10000 || aCodePoint > 0x10FFFF) {
    return NewStringFromCharCode(aCx, char16_t(aCodePoint));
  }
  char16_t* chars;
  JSString* s = NewInlineString<char16_t>(aCx, 2, &chars, InitialHeap::Default);
  if (!s) return nullptr;
  // 0xD7C0 is 0xD800 less 0x40, the part that 0x10000 contributes after the shift by 10. For
  // 0x1F600 the shift gives 0x7D and the lead unit 0xD83D; the low ten bits are 0x200 and the
  // trail unit is 0xDE00.
  chars[0] = char16_t(0xD7C0 + (aCodePoint >> 10));
  chars[1] = char16_t(0xDC00 + (aCodePoint & 0x3FF));
  return s;
}

JSString* OneUnitStringAt(JSContext* aCx, JSString* aString, uint32_t aIndex) {
  return OneUnitStringAtForObject(aCx, aString, aIndex);
}

// Reads one unit without flattening a whole rope: it steps into the child that holds the index and
// flattens that child only if it is a rope itself. For a rope of "abc" and "de", index 4 becomes
// index 1 of the right child, the unit "e". The index must be below the length, which callers
// check beforehand; false means that flattening failed.
bool StringUnitAt(JSContext* aCx, JSString* aString, uint32_t aIndex, char16_t* aUnit) {
  JSString* s = aString;
  if (s->IsRope()) {
    JSString* left = s->LeftChild();
    if (aIndex < left->Length()) {
      s = left;
    } else {
      // The index has to be made relative to the right child before the switch, while the left
      // child's length is still at hand.
      aIndex -= left->Length();
      s = s->RightChild();
    }
    if (s->IsRope()) {
      s = FlattenString(aCx, s);
      if (!s) return false;
    }
  }
  *aUnit = s->CharAt(aIndex);
  return true;
}

// ToIntegerOrInfinity with one more shortcut: a string that carries an index value, such as "12",
// gives its number directly without being parsed. Everything else takes the general conversion
// with the same results.
bool ToIntegerOrInfinityIndex(JSContext* aCx, const JS::Value& aValue, double* aOut) {
  if (aValue.IsInt32()) {
    *aOut = aValue.ToInt32();
    return true;
  }
  if (aValue.IsString() && aValue.ToString()->HasIndexValue()) {
    *aOut = aValue.ToString()->IndexValue();
    return true;
  }
  return ToIntegerOrInfinity(aCx, aValue, aOut);
}

JSObject* NewStringArray(JSContext* aCx, uint32_t aCapacity) {
  JSObject* proto = nullptr;
  // The Array prototype is used if the Array class has a description, else Object.prototype stands
  // in. Either lookup can fail, and null is then passed on.
  if (ClassSpecForProtoKey(kProtoKeyArray)) {
    proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyArray);
    if (!proto) return nullptr;
  } else {
    proto = ClassInitObjectPrototype(aCx);
    if (!proto) return nullptr;
  }
  // The array starts with length 0; aCapacity only reserves room. Split uses this for its empty
  // result when the limit is 0.
  return NewArrayObject(aCx, proto, 0, aCapacity);
}

// ---- The constructor and its functions ----

bool StringConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str;
  if (args.argc > 0) {
    JS::Value v = args.arg(0);
    // Called as a function, String(symbol) gives the symbol's description and writes it straight
    // to the result slot. With new, the symbol goes on to the ordinary string conversion, which
    // rejects symbols with a TypeError.
    if (v.IsSymbol() && !args.constructing()) {
      return SymbolDescriptiveString(aCx, v.ToSymbol(), &aVp[0]);
    }
    str = v.IsString() ? v.ToString() : ConvertValueToString(aCx, v);
    if (!str) return false;
  } else {
    // Only a call without arguments gives the empty string; String(undefined) has one argument and
    // gives "undefined".
    str = aCx->runtime()->emptyString;
  }
  // A plain call ends here with a primitive string. From here on a wrapper object is being
  // constructed.
  if (!args.constructing()) return SetString(args, str);
  JSObject* newTarget = args.newTarget();
  JSObject* proto = nullptr;
  // A subclass or Reflect.construct passes another new.target, whose prototype property then
  // decides. This lookup can run script, so it comes after the argument's conversion.
  if (newTarget != args.callee() &&
      !GetPrototypeFromConstructor(aCx, newTarget, JSProto_String, &proto)) {
    return false;
  }
  // Reached with null when new.target is String itself, or when the lookup above left proto null;
  // both use the current global's String.prototype.
  if (!proto) {
    proto = GetGlobalObjectHooks().standardPrototype(aCx, JSProto_String);
    if (!proto) return false;
  }
  RootedString strRoot(aCx, str);
  NativeObject* obj = NativeObject::Create(aCx, &StringObjectClass, proto, gc::AllocKind::Object2);
  if (!obj || !StringObjectInit(aCx, obj, str)) return false;
  args.setResult(JS::ObjectValue(obj));
  return true;
}

namespace {

bool StringFromCharCode(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  // Reduces a value to 16 bits. For an int32 the cast keeps the low 16 bits, so 65601 gives 65,
  // the letter "A", and -1 gives 65535. Other values go through the full conversion, which can run
  // script.
  auto unitOf = [aCx](const JS::Value& v, uint16_t* aUnit) {
    if (v.IsInt32()) {
      *aUnit = uint16_t(v.ToInt32());
      return true;
    }
    return ConvertValueToUint16(aCx, v, aUnit);
  };
  // One argument is the common call and needs no builder; units below 256 then reuse a shared
  // string.
  if (args.argc == 1) {
    uint16_t unit;
    if (!unitOf(args.arg(0), &unit)) return false;
    return SetString(args, NewStringFromCharCode(aCx, unit));
  }
  // Every argument is converted exactly once, in order; the units go straight to UTF-16 when
  // one of the first eight is visibly wide.
  StringBuilder sb(aCx);
  // This scan looks only at int32 arguments, so it converts nothing and runs no script. 0x3B1 has
  // bits in 0xFF00 and widens the builder at once; 0x10041 has none there and is cut to the narrow
  // 0x41. It is merely a hint, so stopping after eight arguments does not change the result.
  for (uint32_t i = 0; i < args.argc && i < 8; ++i) {
    JS::Value v = args.arg(i);
    if (v.IsInt32() && (v.ToInt32() & 0xFF00)) {
      if (!sb.WidenToTwoByte()) return false;
      break;
    }
  }
  // Conversion and append alternate, so a failing conversion stops before later arguments are
  // touched and no partial string is returned.
  for (uint32_t i = 0; i < args.argc; ++i) {
    uint16_t unit;
    if (!unitOf(args.arg(i), &unit) || !sb.Append(char16_t(unit))) return false;
  }
  return SetString(args, sb.FinishString());
}

bool ToCodePoint(JSContext* aCx, const JS::Value& aValue, uint32_t* aOut) {
  // Fast path for int32 values in the code point range 0 to 0x10FFFF; others are checked as
  // doubles below.
  if (aValue.IsInt32() && aValue.ToInt32() >= 0 && aValue.ToInt32() < 0x110000) {
    *aOut = uint32_t(aValue.ToInt32());
    return true;
  }
  double d;
  if (!ConvertValueToNumber(aCx, aValue, &d)) return false;
  // The first test is written as a negated equality so that NaN is refused along with fractions.
  // The infinities equal their own trunc but are caught by the range tests. Negative zero passes
  // and becomes 0.
  if (!(d == trunc(d)) || d < 0 || d > 0x10FFFF) {
    // The error message shows the number after conversion, not the original argument; the text is
    // built in this stack buffer.
    char buffer[kNumberCStringSize];
    (void)ReportErrorNumberASCII(aCx, JSMSG_NOT_A_CODEPOINT, NumberToCString(buffer, d));
    return false;
  }
  *aOut = uint32_t(d);
  return true;
}

bool StringFromCodePoint(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  // A single code point skips the builder; supplementary ones become a two-unit string.
  if (args.argc == 1) {
    uint32_t cp;
    if (!ToCodePoint(aCx, args.arg(0), &cp)) return false;
    return SetString(args, NewStringFromCodePoint(aCx, cp));
  }
  StringBuilder sb(aCx);
  for (uint32_t i = 0; i < args.argc; ++i) {
    uint32_t cp;
    if (!ToCodePoint(aCx, args.arg(i), &cp)) return false;
    // Code points above 0xFFFF are appended as a surrogate pair with the arithmetic of
    // NewStringFromCodePoint; the && keeps a failed first append from being followed by the
    // second.
    bool ok = cp < 0x10000 ? sb.Append(char16_t(cp))
                           : sb.Append(char16_t(0xD7C0 + (cp >> 10))) &&
                                 sb.Append(char16_t(0xDC00 + (cp & 0x3FF)));
    if (!ok) return false;
  }
  return SetString(args, sb.FinishString());
}

// Joins the raw segments of a template object with the substitutions between them. The object, its
// raw property and the length of raw are read in this order, and each of these reads can run
// script, so raw may be any array-like object and not just a real template.
bool StringRaw(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* cooked = ConvertValueToObject(aCx, args.arg(0));
  if (!cooked) return false;
  JS::Value rawValue;
  if (!GetPropertyOfObject(aCx, cooked, NameKey(aCx, cn::raw), &rawValue)) return false;
  JSObject* raw = ConvertValueToObject(aCx, rawValue);
  if (!raw) return false;
  JS::Value lengthValue;
  if (!GetPropertyOfObject(aCx, raw, NameKey(aCx, cn::length), &lengthValue)) return false;
  double n;
  if (!ToLength(aCx, lengthValue, &n)) return false;
  // No segments means an empty result, and the substitutions are not even converted.
  if (n == 0) return SetString(args, aCx->runtime()->emptyString);
  StringBuilder sb(aCx);
  for (double i = 0; i < n; ++i) {
    JS::Value segment;
    if (!GetPropertyOfObject(aCx, raw, PropertyKey::Int(uint32_t(i)), &segment) ||
        !sb.AppendValue(aCx, segment)) {
      return false;
    }
    // Substitution i follows segment i, except after the last segment; it is argument i + 1
    // because argument 0 is the template object. With segments "a" and "b" and substitutions 1 and
    // 2 the result is "a1b": the surplus 2 is ignored. Missing substitutions add nothing.
    if (i + 1 < n && i + 1 < args.argc && !sb.AppendValue(aCx, args.arg(uint32_t(i) + 1))) {
      return false;
    }
  }
  return SetString(args, sb.FinishString());
}

}  // namespace

// ---- toString, valueOf, toSource ----

bool StringToStringNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  // Serves both toString and valueOf. It accepts a string or a String object and converts nothing
  // else, since the string conversion itself may call it. IsStringToStringNative recognizes an
  // unchanged toString by this function's address.
  NativeCall args{aArgc, aVp};
  const JS::Value& thisv = args.thisv();
  if (thisv.IsString()) {
    args.setResult(thisv);
    return true;
  }
  if (thisv.IsObject() && thisv.ToObjectOrNull()->getClass() == &StringObjectClass) {
    args.setResult(thisv.ToObjectOrNull()->asNative()->getSlot(kStringObjectSlotPrimitive));
    return true;
  }
  return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "String", "toString",
                                DescribeValueType(thisv));
}

namespace {

// Builds the text (new String("...")) with the content quoted and escaped. A String object goes
// through the full string conversion, so a toString replaced by script shows up in the output;
// receivers of other types are an error.
bool StringToSource(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  const JS::Value& thisv = args.thisv();
  JSString* str;
  if (thisv.IsString()) {
    str = thisv.ToString();
  } else if (thisv.IsObject() && thisv.ToObjectOrNull()->getClass() == &StringObjectClass) {
    str = ConvertValueToString(aCx, thisv);
    if (!str) return false;
  } else {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "String", "toSource",
                                  DescribeValueType(thisv));
  }
  str = FlattenString(aCx, str);
  if (!str) return false;
  // The quoted text is a heap buffer owned by this function, to be released with js_free.
  char* quoted = QuoteString(aCx, str, '"');
  if (!quoted) return false;
  StringBuilder sb(aCx);
  // The outcome is collected in ok instead of returning at once, so that the buffer is freed after
  // a failed append too.
  bool ok = sb.AppendLiteral("(new String(") && sb.AppendASCII(quoted) && sb.AppendLiteral("))");
  js_free(quoted);
  return ok && SetString(args, sb.FinishString());
}

// ---- Character access ----

bool StringCharAt(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "charAt");
  if (!str) return false;
  double index;
  if (!ToIntegerOrInfinityIndex(aCx, args.arg(0), &index)) return false;
  // The index is still a double here, so infinities and huge values are compared before the cast.
  // An index outside the string gives the empty string and not an error.
  if (!(index >= 0 && index < str->Length())) return SetString(args, aCx->runtime()->emptyString);
  return SetString(args, OneUnitStringAt(aCx, str, uint32_t(index)));
}

bool StringCharCodeAt(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "charCodeAt");
  if (!str) return false;
  double index;
  if (!ToIntegerOrInfinityIndex(aCx, args.arg(0), &index)) return false;
  // Unlike charAt, an index outside the string gives NaN. A valid unit fits in an int32, so the
  // other result is an integer value.
  if (!(index >= 0 && index < str->Length())) {
    args.setResult(DoubleValue(NAN));
    return true;
  }
  char16_t unit;
  if (!StringUnitAt(aCx, str, uint32_t(index), &unit)) return false;
  args.setResult(JS::Int32Value(unit));
  return true;
}

bool StringCodePointAt(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "codePointAt");
  if (!str) return false;
  double index;
  if (!ToIntegerOrInfinityIndex(aCx, args.arg(0), &index)) return false;
  // Outside the string the answer is undefined, which lets a caller tell it from code point 0.
  if (!(index >= 0 && index < str->Length())) {
    args.setResult(JS::UndefinedValue());
    return true;
  }
  uint32_t i = uint32_t(index);
  char16_t unit;
  if (!StringUnitAt(aCx, str, i, &unit)) return false;
  uint32_t result = unit;
  // Only a lead surrogate with a unit after it can start a pair. A lone surrogate, or an index
  // that points at the trail half, gives that unit's own value.
  if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < str->Length()) {
    char16_t trail;
    if (!StringUnitAt(aCx, str, i + 1, &trail)) return false;
    // The constant is (0xD800 << 10) + 0xDC00 - 0x10000, which removes both surrogate bases and
    // adds the supplementary offset in one step. For 0xD83D and 0xDE00: 0x360F400 + 0xDE00 -
    // 0x35FDC00 = 0x1F600.
    if (trail >= 0xDC00 && trail <= 0xDFFF) result = (uint32_t(unit) << 10) + trail - 0x35FDC00;
  }
  args.setResult(JS::Int32Value(int32_t(result)));
  return true;
}

bool StringAt(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "at");
  if (!str) return false;
  double index;
  if (!ToIntegerOrInfinityIndex(aCx, args.arg(0), &index)) return false;
  // Negative indexes count from the end: for length 3, -1 becomes 2 and selects the last unit,
  // while -5 becomes -2 and falls to the undefined result below.
  if (index < 0) index += str->Length();
  if (!(index >= 0 && index < str->Length())) {
    args.setResult(JS::UndefinedValue());
    return true;
  }
  return SetString(args, OneUnitStringAt(aCx, str, uint32_t(index)));
}

// ---- Search ----

// The position argument of indexOf and includes, clamped to [0, aLength].
bool PositionArgument(JSContext* aCx, const NativeCall& aArgs, uint32_t aIndex, uint32_t aLength,
                      uint32_t aDefault, uint32_t* aOut) {
  // A missing or undefined position means the default: 0 for searches from the start, the full
  // length for endsWith. The default is not clamped, so it must already lie in [0, aLength].
  if (!aArgs.hasDefined(aIndex)) {
    *aOut = aDefault;
    return true;
  }
  double d;
  if (!ToIntegerOrInfinityIndex(aCx, aArgs.arg(aIndex), &d)) return false;
  *aOut = ClampIndex(d, aLength);
  return true;
}

// Refuses a regular expression where a plain search string is expected. Callers run it before
// converting the argument, as the conversion would turn the expression into its source text.
// IsRegExp consults Symbol.match, so an object can opt out by setting it to false.
bool RejectRegExp(JSContext* aCx, const JS::Value& aValue) {
  bool isRegExp;
  if (!IsRegExp(aCx, aValue, &isRegExp)) return false;
  if (isRegExp) {
    return ReportErrorNumberASCII(aCx, JSMSG_INVALID_ARG_TYPE, "first", "", "Regular Expression");
  }
  return true;
}

bool StringIndexOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "indexOf");
  if (!str) return false;
  JSString* search = ArgToFlatString(aCx, args, 0);
  if (!search) return false;
  uint32_t pos;
  if (!PositionArgument(aCx, args, 1, str->Length(), 0, &pos)) return false;
  // Same string object, so the contents are equal and the only possible match starts at 0. An
  // empty string also works here, since its position is clamped to 0.
  if (search == str) {
    args.setResult(JS::Int32Value(pos == 0 ? 0 : -1));
    return true;
  }
  str = FlattenString(aCx, str);
  if (!str) return false;
  // pos is at most the length, so the subtraction cannot wrap. With length 5, pos 4 and a two-unit
  // search string, 2 > 1 answers -1 without a scan.
  int32_t r = search->Length() > str->Length() - pos ? -1 : StringMatch(str, search, pos);
  args.setResult(JS::Int32Value(r));
  return true;
}

bool StringIncludes(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "includes");
  // The regular expression check falls between the receiver's conversion and the argument's, an
  // order that script can observe.
  if (!str || !RejectRegExp(aCx, args.arg(0))) return false;
  JSString* search = ArgToFlatString(aCx, args, 0);
  if (!search) return false;
  uint32_t pos;
  if (!PositionArgument(aCx, args, 1, str->Length(), 0, &pos)) return false;
  str = FlattenString(aCx, str);
  if (!str) return false;
  // The length test comes first and spares the scan when the rest of the string is too short.
  bool found = search->Length() <= str->Length() - pos && StringMatch(str, search, pos) >= 0;
  args.setResult(JS::BooleanValue(found));
  return true;
}

bool StringLastIndexOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "lastIndexOf");
  if (!str) return false;
  JSString* search = ArgToFlatString(aCx, args, 0);
  if (!search) return false;
  // The last index at which a match could begin. It is signed and 64 bits wide because it goes
  // negative when the search string is longer; the length test further down answers those cases
  // before the value is used as an index.
  int64_t start = int64_t(str->Length()) - int64_t(search->Length());
  if (args.hasDefined(1)) {
    JS::Value p = args.arg(1);
    if (p.IsInt32()) {
      // Clamps the position to [0, start]: for "canal" and "a" start is 4, so a position of 9
      // stays at 4, 2 gives 2 and -1 gives 0.
      start = p.ToInt32() <= 0 ? 0 : (p.ToInt32() < start ? p.ToInt32() : start);
    } else {
      double d;
      if (!ConvertValueToNumber(aCx, p, &d)) return false;
      // NaN leaves start at the end of the string, so an unusable position searches everything.
      // ToIntegerOrInfinity would turn NaN into 0 and search only the beginning, which is why the
      // number is converted by hand here.
      if (d == d) {
        d = trunc(d);
        if (d <= 0) {
          start = 0;
        } else if (d < double(start)) {
          start = int64_t(d);
        }
      }
    }
  }
  int32_t r;
  // Equal string objects match at 0, the only place where both lengths fit.
  if (search == str) {
    r = 0;
  } else if (str->Length() < search->Length()) {
    r = -1;
  } else if (search->Empty()) {
    // The empty string matches at any index, so the clamped start is the answer: "abc" gives 3 by
    // default and 1 for position 1.
    r = int32_t(start);
  } else {
    str = FlattenString(aCx, str);
    if (!str) return false;
    r = LastIndexOfInLinearString(str, search, uint32_t(start));
  }
  args.setResult(JS::Int32Value(r));
  return true;
}

// For startsWith the position is where the match begins; for endsWith it is where the match ends,
// hence the default of 0 or the full length. The receiver, the regular expression check, the
// search string and the position are handled in that order.
bool StartsOrEndsWith(JSContext* aCx, NativeCall& aArgs, const char* aName, bool aEnds) {
  JSString* str = ThisString(aCx, aArgs, aName);
  if (!str || !RejectRegExp(aCx, aArgs.arg(0))) return false;
  JSString* search = ArgToFlatString(aCx, aArgs, 0);
  if (!search) return false;
  uint32_t length = str->Length();
  uint32_t pos;
  if (!PositionArgument(aCx, aArgs, 1, length, aEnds ? length : 0, &pos)) return false;
  uint32_t m = search->Length();
  bool result;
  // Answers false when the search string cannot fit. For endsWith this also protects pos - m below
  // from wrapping; for startsWith the sum is taken in 64 bits so that it cannot wrap either. For
  // "abc", "b" and end position 2, the comparison runs at index 1 and succeeds.
  if (aEnds ? pos < m : uint64_t(pos) + m > length) {
    result = false;
  } else {
    str = FlattenString(aCx, str);
    if (!str) return false;
    result = HasSubstringAt(str, search, aEnds ? pos - m : pos);
  }
  aArgs.setResult(JS::BooleanValue(result));
  return true;
}

bool StringStartsWith(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return StartsOrEndsWith(aCx, args, "startsWith", false);
}

bool StringEndsWith(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return StartsOrEndsWith(aCx, args, "endsWith", true);
}

// ---- Substrings, concatenation, repetition and padding ----

bool StringSubstring(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "substring");
  if (!str) return false;
  uint32_t length = str->Length();
  // The end defaults to the length when it is missing or undefined; an explicit null is converted
  // and becomes 0.
  double start, end = length;
  if (!ToIntegerOrInfinity(aCx, args.arg(0), &start)) return false;
  if (args.hasDefined(1) && !ToIntegerOrInfinity(aCx, args.arg(1), &end)) return false;
  uint32_t a = ClampIndex(start, length), b = ClampIndex(end, length);
  // Swapped ends are put in order instead of giving an empty string. For "hello" with 4 and 1,
  // from is 1 and the length is 3, which gives "ell".
  uint32_t from = a < b ? a : b, to = a < b ? b : a;
  return SetString(args, SubstringKernel(aCx, str, int32_t(from), int32_t(to - from)));
}

bool StringSubstr(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "substr");
  if (!str) return false;
  double size = str->Length();
  double start, end = size;
  if (!ToIntegerOrInfinity(aCx, args.arg(0), &start)) return false;
  if (args.hasDefined(1) && !ToIntegerOrInfinity(aCx, args.arg(1), &end)) return false;
  // A negative start counts from the end and stops at 0. For "hello" with -3 and 2, start becomes
  // 2; the length is the smaller of 2 and the 3 units left, giving "ll".
  start = start < 0 ? fmax(start + size, 0) : fmin(start, size);
  // The second argument is a length here, not an end index. A negative one becomes 0, and an
  // infinite one is cut to what remains, so both casts below get values within the string.
  double length = fmin(fmax(end, 0), size - start);
  return SetString(args, SubstringKernel(aCx, str, int32_t(start), int32_t(length)));
}

bool StringSlice(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "slice");
  if (!str) return false;
  double length = str->Length();
  double start, end = length;
  if (!ToIntegerOrInfinity(aCx, args.arg(0), &start)) return false;
  if (args.hasDefined(1) && !ToIntegerOrInfinity(aCx, args.arg(1), &end)) return false;
  // Negative ends count from the end of the string, and both results lie in [0, length]. For
  // "hello" with -3 and -1, from is 2 and to is 4, giving "ll".
  double from = start < 0 ? fmax(length + start, 0) : fmin(start, length);
  double to = end < 0 ? fmax(length + end, 0) : fmin(end, length);
  // Unlike substring, ends in the wrong order are not swapped: the negative difference becomes 0
  // and the result is empty.
  return SetString(args, SubstringKernel(aCx, str, int32_t(from), int32_t(fmax(to - from, 0))));
}

bool StringConcat(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  // The running result is in no argument slot, so it needs its own root while later arguments are
  // converted and new strings are allocated.
  RootedString str(aCx, ThisString(aCx, args, "concat"));
  if (!str) return false;
  for (uint32_t i = 0; i < args.argc; ++i) {
    JSString* next = ArgToString(aCx, args, i);
    if (!next) return false;
    // Each argument is joined on before the next one is converted. Null, from a failed allocation
    // or a result that is too long, ends the loop.
    str = ConcatStrings(aCx, str, next);
    if (!str) return false;
  }
  return SetString(args, str);
}

// S repeated n times by doubling; the concatenations make ropes, so nothing is copied here.
JSString* RepeatString(JSContext* aCx, JSString* aString, uint32_t aCount) {
  RootedString result(aCx, aCx->runtime()->emptyString);
  RootedString s(aCx, aString);
  uint32_t n = aCount;
  // Walks the bits of the count from the lowest while s doubles. For 5, binary 101, result takes s
  // once, the second round only doubles, and the third adds four copies, making five. A count of 0
  // leaves the empty string.
  while (true) {
    if (n & 1) {
      result = ConcatStrings(aCx, result, s);
      if (!result) return nullptr;
    }
    n >>= 1;
    // Leaving before the next doubling matters: that string would not be used, and it could exceed
    // the maximum length although the result itself fits.
    if (!n) break;
    s = ConcatStrings(aCx, s, s);
    if (!s) return nullptr;
  }
  return result.get();
}

bool StringRepeat(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "repeat");
  if (!str) return false;
  double n;
  if (!ToIntegerOrInfinity(aCx, args.arg(0), &n)) return false;
  // Minus infinity is refused here too, while a fraction such as -0.5 has already been truncated
  // to 0 and is allowed.
  if (n < 0) return ReportErrorNumberASCII(aCx, JSMSG_NEGATIVE_REPETITION_COUNT);
  // Written so that NaN (an infinite count of the empty string) fails.
  if (!(n * str->Length() <= double(JSString::kMaxLength))) {
    return ReportErrorNumberASCII(aCx, JSMSG_RESULTING_STRING_TOO_LARGE);
  }
  // Any finite count of the empty string passes the size check, however large, so it has to return
  // here before the count is cast to an integer.
  if (str->Empty()) return SetString(args, str);
  return SetString(args, RepeatString(aCx, str, uint32_t(n) & 0x3FFFFFFF));
}

bool StringPad(JSContext* aCx, NativeCall& aArgs, const char* aName, bool aAtEnd) {
  JSString* str = ThisString(aCx, aArgs, aName);
  if (!str) return false;
  double maxLength;
  if (!ToLength(aCx, aArgs.arg(0), &maxLength)) return false;
  // Nothing to add, so the string is returned and the filler argument is left unconverted; its
  // toString does not run.
  if (maxLength <= str->Length()) return SetString(aArgs, str);
  Latin1Char space = Latin1Char(' ');
  JSString* filler = LookupStaticString(aCx, &space, 1);
  if (aArgs.hasDefined(1)) {
    filler = ArgToString(aCx, aArgs, 1);
    if (!filler) return false;
  }
  // An empty filler can add nothing. This test also keeps the division by its length below from
  // dividing by zero.
  if (filler->Empty()) return SetString(aArgs, str);
  // Checked after the filler is known, so a huge target length with an empty filler returns the
  // string instead of an error. Past this point the target length fits in a uint32_t.
  if (maxLength > double(JSString::kMaxLength)) {
    return ReportErrorNumberASCII(aCx, JSMSG_RESULTING_STRING_TOO_LARGE);
  }
  uint32_t fillLength = uint32_t(maxLength) - str->Length();
  // Whole copies first, then a piece of the filler for the remainder. Padding "abc" to 10 with
  // "xy" needs 7 units: three copies make 6 and the remaining 1 is "x", so padStart gives
  // "xyxyxyxabc".
  RootedString fill(aCx, RepeatString(aCx, filler, fillLength / filler->Length()));
  if (!fill) return false;
  JSString* rest = SubstringKernel(aCx, filler, 0, int32_t(fillLength % filler->Length()));
  if (!rest) return false;
  fill = ConcatStrings(aCx, fill, rest);
  if (!fill) return false;
  return SetString(aArgs, aAtEnd ? ConcatStrings(aCx, str, fill) : ConcatStrings(aCx, fill, str));
}

bool StringPadStart(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return StringPad(aCx, args, "padStart", false);
}

bool StringPadEnd(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return StringPad(aCx, args, "padEnd", true);
}

// ---- Replacement, split, match and search ----

// Calls aObject[aKey] with (aArgs...) when the method exists; *aCalled tells whether it did.
bool CallSymbolMethod(JSContext* aCx, const JS::Value& aTarget, WellKnownSymbolCode aCode,
                      const JS::Value* aArgs, uint32_t aArgc, bool* aCalled, JS::Value* aResult) {
  *aCalled = false;
  // Primitives are not asked for a symbol method. Returning true with *aCalled false tells the
  // caller to go on with its own string handling.
  if (!aTarget.IsObject()) return true;
  JS::Value method;
  if (!GetMethod(aCx, aTarget.ToObjectOrNull(), SymbolKey(aCx, aCode), &method)) return false;
  if (method.IsUndefined()) return true;
  *aCalled = true;
  // The method runs with aTarget as its this value. Callers pass their own result slot as aResult,
  // so once *aCalled is true they have only to return.
  return CallObject(aCx, method.ToObjectOrNull(), aTarget, aArgs, aArgc, aResult);
}

// The "flags" test of replaceAll and matchAll for regular expressions.
bool RequireGlobalFlag(JSContext* aCx, const JS::Value& aValue, const char* aName) {
  bool isRegExp;
  if (!IsRegExp(aCx, aValue, &isRegExp)) return false;
  // Values that are not regular expressions have no flags to check and pass.
  if (!isRegExp) return true;
  JS::Value flags;
  // Read as an ordinary property, so a getter or override installed by script decides, not the
  // object's internal flag byte.
  if (!GetPropertyOfObject(aCx, aValue.ToObjectOrNull(), NameKey(aCx, cn::flags), &flags)) {
    return false;
  }
  if (flags.IsNullOrUndefined()) return ReportErrorNumberASCII(aCx, JSMSG_FLAGS_UNDEFINED_OR_NULL);
  JSString* text = ConvertValueToString(aCx, flags);
  if (!text) return false;
  // The flags text can be any string, a rope included, so it is read through StringUnitAt. One "g"
  // anywhere is enough.
  for (uint32_t i = 0; i < text->Length(); ++i) {
    char16_t unit;
    if (!StringUnitAt(aCx, text, i, &unit)) return false;
    if (unit == 'g') return true;
  }
  return ReportErrorNumberASCII(aCx, JSMSG_REQUIRES_GLOBAL_REGEXP, aName);
}

bool ReplaceImpl(JSContext* aCx, NativeCall& aArgs, bool aAll) {
  const char* name = aAll ? "replaceAll" : "replace";
  const JS::Value& thisv = aArgs.thisv();
  // Tested before anything else is looked up or converted, because the symbol method below is
  // given the receiver unconverted.
  if (thisv.IsNullOrUndefined()) return ThrowIncompatibleMethod(aCx, name, thisv);
  JS::Value searchValue = aArgs.arg(0), replaceValue = aArgs.arg(1);
  if (aAll && !RequireGlobalFlag(aCx, searchValue, name)) return false;
  JS::Value callArgs[2] = {thisv, replaceValue};
  bool called;
  // An object with a Symbol.replace method takes over the whole operation and its result lands in
  // slot 0. Only otherwise are the receiver, the search value and then a non-callable replacement
  // converted to strings.
  if (!CallSymbolMethod(aCx, searchValue, WellKnownSymbolCode::replace, callArgs, 2, &called,
                        &aArgs.vp[0])) {
    return false;
  }
  if (called) return true;
  RootedString string(aCx, ConvertValueToString(aCx, thisv));
  if (!string) return false;
  RootedString search(aCx, ConvertValueToString(aCx, searchValue));
  if (!search) return false;
  // A replacement that is not a function is converted once, before any searching, and handed to
  // the helpers for templates. A function is instead called per match in the loop below, and its
  // result is inserted literally.
  if (!IsCallable(replaceValue)) {
    JSString* repl = ConvertValueToString(aCx, replaceValue);
    if (!repl) return false;
    return SetString(aArgs, aAll ? ReplaceAllOccurrences(aCx, string, search, repl)
                                 : ReplaceFirstOccurrence(aCx, string, search, repl));
  }
  string = FlattenString(aCx, string);
  // If flattening the first string failed, search is made null as well, so the single test below
  // covers both failures.
  search = string ? FlattenString(aCx, search) : nullptr;
  if (!search) return false;
  JSObject* replacer = replaceValue.ToObjectOrNull();
  uint32_t length = string->Length(), m = search->Length();
  // An empty search string must still move forward by one, or the loop would find the same
  // position again. For "ab" with replaceAll and an empty search the matches are at 0, 1 and 2.
  uint32_t advance = m > 1 ? m : 1;
  StringBuilder sb(aCx);
  uint32_t endOfLast = 0;
  int64_t position = m <= length ? StringMatch(string, search, 0) : -1;
  // Without a match the string is returned unchanged and the replacer is not called.
  if (position < 0) return SetString(aArgs, string);
  while (position >= 0) {
    // The replacer gets the matched text, its index and the whole string. Its call and the
    // conversion of its result can run script, but the search goes on in the same immutable
    // string.
    JS::Value fnArgs[3] = {JS::StringValue(search), JS::Int32Value(int32_t(position)),
                           JS::StringValue(string)};
    JS::Value r;
    if (!CallObject(aCx, replacer, JS::UndefinedValue(), fnArgs, 3, &r)) return false;
    RootedString replacement(aCx, ConvertValueToString(aCx, r));
    if (!replacement) return false;
    // The stretch between the previous match and this one is copied unchanged. The builder needs
    // linear strings, which is why the replacement is flattened before it is appended.
    JSString* before = SubstringKernel(aCx, string, int32_t(endOfLast),
                                       int32_t(uint32_t(position) - endOfLast));
    if (!before || !sb.AppendLinearString(before)) return false;
    replacement = FlattenString(aCx, replacement);
    if (!replacement || !sb.AppendLinearString(replacement)) return false;
    endOfLast = uint32_t(position) + m;
    if (!aAll) break;
    // Computed in 64 bits so that the sum and the bound test below cannot wrap near the maximum
    // length. The bound test ends the loop once no full match fits.
    uint64_t next = uint64_t(position) + advance;
    position = next + m <= length ? StringMatch(string, search, uint32_t(next)) : -1;
  }
  // Everything after the last match; this is empty when the match ended the string.
  JSString* rest = SubstringKernel(aCx, string, int32_t(endOfLast), int32_t(length - endOfLast));
  if (!rest || !sb.AppendLinearString(rest)) return false;
  return SetString(aArgs, sb.FinishString());
}

bool StringReplace(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return ReplaceImpl(aCx, args, false);
}

bool StringReplaceAll(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return ReplaceImpl(aCx, args, true);
}

bool StringSplit(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  const JS::Value& thisv = args.thisv();
  if (thisv.IsNullOrUndefined()) return ThrowIncompatibleMethod(aCx, "split", thisv);
  JS::Value separator = args.arg(0), limit = args.arg(1);
  // With two primitive strings and no limit there is no object to ask for Symbol.split, so the
  // lookup is skipped. Any other combination goes through CallSymbolMethod.
  if (!(thisv.IsString() && separator.IsString() && limit.IsUndefined())) {
    JS::Value callArgs[2] = {thisv, limit};
    bool called;
    if (!CallSymbolMethod(aCx, separator, WellKnownSymbolCode::split, callArgs, 2, &called,
                          &aVp[0])) {
      return false;
    }
    if (called) return true;
  }
  RootedString str(aCx, ConvertValueToString(aCx, thisv));
  if (!str) return false;
  // Without a limit the number of pieces is bounded only by this large value.
  uint32_t lim = 0x7FFFFFFF;
  if (!limit.IsUndefined()) {
    // The limit is converted after the receiver and before the separator. It wraps modulo 2^32, so
    // -1 becomes 4294967295, in effect no limit; NaN and the infinities become 0.
    double d;
    if (!ConvertValueToNumber(aCx, limit, &d)) return false;
    // ToUint32.
    d = d != d || isinf(d) ? 0 : fmod(trunc(d), 4294967296.0);
    lim = uint32_t(d < 0 ? d + 4294967296.0 : d);
  }
  // Converted even when the limit is 0 or the separator is undefined, since an object's toString
  // has effects that script can observe.
  RootedString sep(aCx, ConvertValueToString(aCx, separator));
  if (!sep) return false;
  JSObject* result;
  // The limit is tested first: with 0 the result is an empty array, even for an undefined
  // separator, which would otherwise give an array holding the whole string.
  if (lim == 0) {
    result = NewStringArray(aCx, 0);
  } else if (separator.IsUndefined()) {
    result = NewSingleStringArray(aCx, str);
  } else {
    result = SplitStringBySeparator(aCx, str, sep, lim);
  }
  if (!result) return false;
  args.setResult(JS::ObjectValue(result));
  return true;
}

bool MatchOrSearch(JSContext* aCx, NativeCall& aArgs, bool aSearch) {
  const char* name = aSearch ? "search" : "match";
  const JS::Value& thisv = aArgs.thisv();
  if (thisv.IsNullOrUndefined()) return ThrowIncompatibleMethod(aCx, name, thisv);
  JS::Value regexp = aArgs.arg(0);
  const WellKnownSymbolCode code = aSearch ? WellKnownSymbolCode::search
                                           : WellKnownSymbolCode::match;
  bool called;
  // The receiver is passed unconverted, so the symbol method does its own conversion; its answer
  // is the result of match or search.
  if (!CallSymbolMethod(aCx, regexp, code, &thisv, 1, &called, &aArgs.vp[0])) return false;
  if (called) return true;
  RootedString str(aCx, ConvertValueToString(aCx, thisv));
  if (!str) return false;
  // A missing pattern means the empty pattern, which matches at the start. Converting it normally
  // would search for the text "undefined".
  RootedString pattern(aCx, regexp.IsUndefined() ? aCx->runtime()->emptyString
                                                 : ConvertValueToString(aCx, regexp));
  if (!pattern) return false;
  JS::Value arg = JS::StringValue(str);
  // The null flags string means no flags. The pattern becomes a new RegExp object whose symbol
  // method then runs on the converted receiver, so a bad pattern is reported from here.
  return InvokeRegExpSymbolMethod(aCx, pattern, nullptr, uint32_t(code), &arg, 1, &aArgs.vp[0]);
}

bool StringMatchNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return MatchOrSearch(aCx, args, false);
}

bool StringSearchNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return MatchOrSearch(aCx, args, true);
}

bool StringMatchAll(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  const JS::Value& thisv = args.thisv();
  if (thisv.IsNullOrUndefined()) return ThrowIncompatibleMethod(aCx, "matchAll", thisv);
  JS::Value regexp = args.arg(0);
  // A regular expression without the global flag is an error here, before its own Symbol.matchAll
  // method is looked up.
  if (!RequireGlobalFlag(aCx, regexp, "matchAll")) return false;
  bool called;
  if (!CallSymbolMethod(aCx, regexp, WellKnownSymbolCode::matchAll, &thisv, 1, &called, &aVp[0])) {
    return false;
  }
  if (called) return true;
  RootedString str(aCx, ConvertValueToString(aCx, thisv));
  if (!str) return false;
  RootedString pattern(aCx, regexp.IsUndefined() ? aCx->runtime()->emptyString
                                                 : ConvertValueToString(aCx, regexp));
  if (!pattern) return false;
  // The expression made from a plain pattern needs the "g" flag to step through the matches
  // instead of finding the first one.
  RootedString global(aCx, Atomize(aCx, "g", 1));
  if (!global) return false;
  JS::Value arg = JS::StringValue(str);
  return InvokeRegExpSymbolMethod(aCx, pattern, global, uint32_t(WellKnownSymbolCode::matchAll),
                                  &arg, 1, &aVp[0]);
}

// ---- Case mapping ----

bool StringToLowerCaseNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "toLowerCase");
  return str && SetString(args, StringToLowerCase(aCx, str));
}

bool StringToUpperCaseNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "toUpperCase");
  return str && SetString(args, StringToUpperCase(aCx, str));
}

// The language of the first requested tag when it is "lt", "tr" or "az", else "".
const char* SpecialCasingLanguage(JSString* aTag) {
  static const char* const kLanguages[] = {"lt", "tr", "az"};
  // The language must end after two letters, either with the tag or at a hyphen: "tr" and "tr-TR"
  // give "tr", but "trv" is another language and gives "". A null tag gives "" as well.
  if (!aTag || aTag->Length() < 2 || (aTag->Length() > 2 && aTag->CharAt(2) != '-')) return "";
  for (const char* lang : kLanguages) {
    if ((aTag->CharAt(0) & 0xFF) == lang[0] && (aTag->CharAt(1) & 0xFF) == lang[1]) return lang;
  }
  return "";
}

bool LocaleCaseMap(JSContext* aCx, NativeCall& aArgs, const char* aName, bool aUpper) {
  JSString* str = ThisString(aCx, aArgs, aName);
  if (!str) return false;
  JSString* firstTag = nullptr;
  // Runs before the test for an empty string, so a bad locale argument is reported even when there
  // is nothing to map. firstTag stays null when no locale was requested.
  if (!GetStringLocaleHooks().canonicalizeFirstLocale(aCx, aArgs.arg(0), &firstTag)) return false;
  if (str->Empty()) return SetString(aArgs, aCx->runtime()->emptyString);
  const char* language;
  if (firstTag) {
    // A requested tag is used for its language alone, and only if that language has casing rules
    // of its own. Without a request the default language is considered, provided it has two
    // letters and does not use the general mapping.
    language = SpecialCasingLanguage(firstTag);
  } else {
    const char* defaultLanguage = GetStringLocaleHooks().defaultLanguage(aCx);
    language = strlen(defaultLanguage) == 2 && !LanguageUsesLocaleIndependentCasing(defaultLanguage)
                   ? defaultLanguage
                   : "";
  }
  // An empty language means the ordinary mapping, the same as toLowerCase and toUpperCase.
  if (!*language) {
    return SetString(aArgs, aUpper ? StringToUpperCase(aCx, str) : StringToLowerCase(aCx, str));
  }
  return SetString(aArgs, StringToLocaleCase(aCx, str, language, aUpper));
}

bool StringToLocaleLowerCase(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return LocaleCaseMap(aCx, args, "toLocaleLowerCase", false);
}

bool StringToLocaleUpperCase(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return LocaleCaseMap(aCx, args, "toLocaleUpperCase", true);
}

// ---- Trimming, comparison, normalization, well-formedness ----

bool TrimStringMethod(JSContext* aCx, NativeCall& aArgs, const char* aName, bool aStart,
                      bool aEnd) {
  JSString* str = ThisString(aCx, aArgs, aName);
  return str && SetString(aArgs, TrimString(aCx, str, aStart, aEnd));
}

bool StringTrim(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return TrimStringMethod(aCx, args, "trim", true, true);
}

bool StringTrimStart(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return TrimStringMethod(aCx, args, "trimStart", true, false);
}

bool StringTrimEnd(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return TrimStringMethod(aCx, args, "trimEnd", false, true);
}

bool StringLocaleCompare(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "localeCompare");
  if (!str) return false;
  // A missing argument is compared as the text "undefined". The locales and options arguments go
  // to the locale hook unconverted.
  JSString* that = ArgToString(aCx, args, 0);
  if (!that) return false;
  int32_t result;
  if (!GetStringLocaleHooks().compare(aCx, args.arg(1), args.arg(2), str, that, &result)) {
    return false;
  }
  args.setResult(JS::Int32Value(result));
  return true;
}

bool StringNormalize(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "normalize");
  if (!str) return false;
  NormalizationForm form = NormalizationForm::NFC;
  if (args.hasDefined(0)) {
    JSString* f = ArgToFlatString(aCx, args, 0);
    if (!f) return false;
    // The names are compared exactly, so "nfc" in lower case is an error and not NFC.
    static const struct {
      const char* name;
      NormalizationForm form;
    } kForms[] = {{"NFC", NormalizationForm::NFC},
                  {"NFD", NormalizationForm::NFD},
                  {"NFKC", NormalizationForm::NFKC},
                  {"NFKD", NormalizationForm::NFKD}};
    bool matched = false;
    for (const auto& entry : kForms) {
      size_t n = strlen(entry.name);
      // The length test keeps a prefix such as "NFK" from matching and bounds the character loop
      // below.
      if (f->Length() != n) continue;
      bool same = true;
      for (size_t i = 0; i < n && same; ++i) same = f->CharAt(i) == char16_t(entry.name[i]);
      if (same) {
        form = entry.form;
        matched = true;
        break;
      }
    }
    if (!matched) return ReportErrorNumberASCII(aCx, JSMSG_INVALID_NORMALIZE_FORM);
  }
  // The empty string is normalized in each form, and Latin-1 text is already composed, so NFC
  // leaves it alone. The shortcut does not hold for the other forms: U+00E9 decomposes under NFD,
  // and U+00A0 becomes a plain space under NFKC.
  if (str->Empty() || (str->HasLatin1Chars() && form == NormalizationForm::NFC)) {
    return SetString(args, str);
  }
  str = FlattenString(aCx, str);
  return str && SetString(args, NormalizeStringForm(aCx, form, str));
}

// The index of the first lone surrogate of a linear two-byte string, or its length.
uint32_t FirstLoneSurrogate(const JSString* aString, uint32_t aFrom) {
  const char16_t* chars = aString->TwoByteChars();
  uint32_t length = aString->Length();
  for (uint32_t i = aFrom; i < length; ++i) {
    char16_t c = chars[i];
    if (c < 0xD800 || c > 0xDFFF) continue;
    // A lead unit directly followed by a trail unit is a valid pair, and the extra increment steps
    // over the trail so that it is not taken for a lone one. For the units 0x41, 0xDC00, 0xD83D,
    // 0xDE00 a scan from 0 returns 1, and a scan from 2 returns the length 4.
    if (c <= 0xDBFF && i + 1 < length && chars[i + 1] >= 0xDC00 && chars[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    return i;
  }
  return length;
}

bool StringIsWellFormed(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "isWellFormed");
  if (!str) return false;
  bool result = true;
  // Latin-1 units are below 256 and cannot be surrogates, so such strings are well formed without
  // a scan. FirstLoneSurrogate needs linear two-byte characters, hence the flattening.
  if (!str->HasLatin1Chars()) {
    str = FlattenString(aCx, str);
    if (!str) return false;
    result = FirstLoneSurrogate(str, 0) == str->Length();
  }
  args.setResult(JS::BooleanValue(result));
  return true;
}

bool StringToWellFormed(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ThisString(aCx, args, "toWellFormed");
  if (!str) return false;
  if (str->HasLatin1Chars()) return SetString(args, str);
  str = FlattenString(aCx, str);
  if (!str) return false;
  uint32_t length = str->Length();
  uint32_t lone = FirstLoneSurrogate(str, 0);
  // A string without lone surrogates is returned as it is; the copy below is made only if
  // something must change.
  if (lone == length) return SetString(args, str);
  EngineVector<char16_t, 32> out;
  if (!out.Append(str->TwoByteChars(), length)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  // The scan reads the original while the copy is changed. One unit replaces one unit, so indexes
  // agree in both, and continuing at lone + 1 makes the loop advance. A lone unit at the very end
  // makes the next scan return the length.
  while (lone < length) {
    out[lone] = 0xFFFD;
    lone = FirstLoneSurrogate(str, lone + 1);
  }
  // The copy holds at least one 0xFFFD, which Latin-1 cannot represent, so trying to narrow it
  // would be wasted work.
  return SetString(args, NewStringCopyNDontDeflate<AllowGC::Yes>(aCx, out.Begin(), length));
}

// ---- The HTML methods ----

struct HtmlMethod {
  const char* name;
  const char* tag;
  // Null for the methods that wrap the string in a bare element and ignore their arguments.
  const char* attribute;
};

// HtmlNative refers to these rows by position, so a row inserted or moved here means changing the
// indexes in kStringProtoFunctions; bold is row 3 and sup is row 12, for example.
constexpr HtmlMethod kHtmlMethods[] = {
    {"anchor", "a", "name"},       {"big", "big", nullptr},      {"blink", "blink", nullptr},
    {"bold", "b", nullptr},        {"fixed", "tt", nullptr},     {"fontcolor", "font", "color"},
    {"fontsize", "font", "size"},  {"italics", "i", nullptr},    {"link", "a", "href"},
    {"small", "small", nullptr},   {"strike", "strike", nullptr}, {"sub", "sub", nullptr},
    {"sup", "sup", nullptr},
};

// Writes the opening tag, the receiver's text and the closing tag. The receiver is converted
// before the attribute argument, although the attribute comes first in the output.
bool CreateHtml(JSContext* aCx, NativeCall& aArgs, const HtmlMethod& aMethod) {
  const JS::Value& thisv = aArgs.thisv();
  if (thisv.IsNullOrUndefined()) return ThrowIncompatibleMethod(aCx, aMethod.name, thisv);
  RootedString str(aCx, ConvertValueToString(aCx, thisv));
  if (!str) return false;
  StringBuilder sb(aCx);
  if (!sb.Append(char16_t('<')) || !sb.AppendASCII(aMethod.tag)) return false;
  if (aMethod.attribute) {
    // A missing argument gives the attribute value "undefined", as in the other methods that use
    // ArgToString.
    JSString* value = ArgToString(aCx, aArgs, 0);
    if (!value) return false;
    value = FlattenString(aCx, value);
    if (!value) return false;
    if (!sb.Append(char16_t(' ')) || !sb.AppendASCII(aMethod.attribute) ||
        !sb.AppendLiteral("=\"")) {
      return false;
    }
    for (uint32_t i = 0; i < value->Length(); ++i) {
      char16_t c = value->CharAt(i);
      // Only the double quote is replaced, as it would end the attribute value; other characters
      // of the value, and the receiver's text as a whole, are copied unchanged.
      if (!(c == '"' ? sb.AppendLiteral("&quot;") : sb.Append(c))) return false;
    }
    if (!sb.Append(char16_t('"'))) return false;
  }
  str = FlattenString(aCx, str);
  if (!str || !sb.Append(char16_t('>')) || !sb.AppendLinearString(str) ||
      !sb.AppendLiteral("</") || !sb.AppendASCII(aMethod.tag) || !sb.Append(char16_t('>'))) {
    return false;
  }
  return SetString(aArgs, sb.FinishString());
}

// One native per table row: a function specification holds a plain function pointer, so the row
// number is carried by the template argument.
template <size_t kIndex>
bool HtmlNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return CreateHtml(aCx, args, kHtmlMethods[kIndex]);
}

// ---- The string iterator ----

const JSClass StringIteratorClass = {"String Iterator", ClassReservedSlots(2), nullptr};

// Slot 0 of the iterator holds the string and slot 1 the index of the next unit to read. The class
// check comes first, because reading these slots from another kind of object would be meaningless.
bool StringIteratorNext(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  const JS::Value& thisv = args.thisv();
  if (!thisv.IsObject() || thisv.ToObjectOrNull()->getClass() != &StringIteratorClass) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "String Iterator", "next",
                                  DescribeValueType(thisv));
  }
  NativeObject* iter = thisv.ToObjectOrNull()->asNative();
  JSString* str = iter->getSlot(0).ToString();
  uint32_t index = uint32_t(iter->getSlot(1).ToInt32());
  RootedObject result(aCx, NewPlainObjectInRealm(aCx));
  if (!result) return false;
  JS::Value value = JS::UndefinedValue();
  // At the end the index is left alone, so further calls keep answering done with an undefined
  // value.
  bool done = index >= str->Length();
  if (!done) {
    char16_t unit;
    if (!StringUnitAt(aCx, str, index, &unit)) return false;
    uint32_t cp = unit;
    // Steps by code point and not by unit: a valid pair is joined with the arithmetic of
    // codePointAt, while a lone surrogate is returned alone.
    if (unit >= 0xD800 && unit <= 0xDBFF && index + 1 < str->Length()) {
      char16_t trail;
      if (!StringUnitAt(aCx, str, index + 1, &trail)) return false;
      if (trail >= 0xDC00 && trail <= 0xDFFF) cp = (uint32_t(unit) << 10) + trail - 0x35FDC00;
    }
    // The step follows from the joined value: 0x1F600 took two units and moves the index by 2,
    // anything up to 0xFFFF by 1.
    iter->setSlot(1, JS::Int32Value(int32_t(index + (cp > 0xFFFF ? 2 : 1))));
    JSString* one = NewStringFromCodePoint(aCx, cp);
    if (!one) return false;
    value = JS::StringValue(one);
  }
  Rooted<JS::Value> valueRoot(aCx->runtime(), RootKind::Value, value);
  if (!DefineDataPropertyById(aCx, result, NameKey(aCx, cn::value), value, AttrEnumerate) ||
      !DefineDataPropertyById(aCx, result, NameKey(aCx, cn::done), JS::BooleanValue(done),
                              AttrEnumerate)) {
    return false;
  }
  args.setResult(JS::ObjectValue(result));
  return true;
}

const JS::FunctionSpec kStringIteratorFunctions[] = {
    JS_FN_SPEC("next", StringIteratorNext, 0),
    JS_FN_SPEC_END,
};

// The key under which the prototype is stored and later found again; both sides use this function
// so that the names cannot drift apart.
JSAtom* StringIteratorPrototypeName(JSContext* aCx) {
  static const char kName[] = "StringIteratorPrototype";
  return Atomize(aCx, kName, sizeof kName - 1);
}

// %StringIteratorPrototype%, made with String and kept among the global's intrinsics.
bool InitStringIteratorPrototype(JSContext* aCx, NativeObject* aGlobal) {
  JSObject* base = nullptr;
  // The prototype inherits from the Iterator class's prototype when that class has a description,
  // else directly from Object.prototype.
  if (ClassSpecForProtoKey(kProtoKeyIterator)) {
    base = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyIterator);
  } else {
    base = ClassInitObjectPrototype(aCx);
  }
  if (!base) return false;
  RootedObject proto(aCx, CreateBlankPrototypeWithProto(aCx, nullptr, base));
  if (!proto || !DefineFunctionsFromSpec(aCx, proto, kStringIteratorFunctions)) return false;
  // The 15 is the length of "String Iterator" without its terminator and has to change together
  // with the text.
  JSString* tag = NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>("String Iterator"),
                                      15);
  if (!tag || !DefineToStringTagProperty(aCx, proto, tag)) return false;
  JSAtom* name = StringIteratorPrototypeName(aCx);
  return name && AddIntrinsicValue(aCx, aGlobal, name, JS::ObjectValue(proto));
}

bool StringIterator(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  const JS::Value& thisv = args.thisv();
  if (thisv.IsNullOrUndefined()) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO2, "String", "Symbol.iterator",
                                  thisv.IsNull() ? "null" : "undefined");
  }
  RootedString str(aCx, ConvertValueToString(aCx, thisv));
  if (!str) return false;
  NativeObject* global = CurrentGlobal(aCx);
  JSAtom* name = StringIteratorPrototypeName(aCx);
  JS::Value proto;
  // Relies on InitStringIteratorPrototype having stored the prototype in this global, which
  // FinishStringInit does during class setup.
  if (!global || !name || !GetIntrinsicValue(aCx, global, name, &proto)) return false;
  NativeObject* iter = NativeObject::Create(aCx, &StringIteratorClass, proto.ToObjectOrNull(),
                                            gc::AllocKind::Object2);
  if (!iter) return false;
  // The iterator keeps the converted string, so later changes to the receiver object do not affect
  // a running iteration.
  iter->setSlot(0, JS::StringValue(str));
  iter->setSlot(1, JS::Int32Value(0));
  args.setResult(JS::ObjectValue(iter));
  return true;
}

// ---- Class description ----

JSObject* CreateStringConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, StringConstructor, 1, aKey);
}

// String.prototype is itself a String object that wraps the empty string, so toString and valueOf
// accept it as a receiver and return "".
JSObject* CreateStringPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  NativeObject* proto = CreateBlankPrototypeWithProto(aCx, &StringObjectClass, objectProto);
  if (!proto || !StringObjectInit(aCx, proto, aCx->runtime()->emptyString)) return nullptr;
  return proto;
}

// These become properties of the global object and not of String; FinishStringInit defines them
// there.
const JS::FunctionSpec kGlobalStringFunctions[] = {
    {"escape", StringEscape, nullptr, 1, 0x8, nullptr},
    {"unescape", StringUnescape, nullptr, 1, 0x8, nullptr},
    {"uneval", StringUneval, nullptr, 1, 0x8, nullptr},
    {"decodeURI", DecodeURINative, nullptr, 1, 0x8, nullptr},
    {"encodeURI", EncodeURINative, nullptr, 1, 0x8, nullptr},
    {"decodeURIComponent", DecodeURIComponentNative, nullptr, 1, 0x8, nullptr},
    {"encodeURIComponent", EncodeURIComponentNative, nullptr, 1, 0x8, nullptr},
    JS_FN_SPEC_END,
};

// Runs after the prototype's functions are defined, since it reads trimStart and trimEnd back from
// the prototype. Storing the same function objects under the old names makes trimLeft and
// trimStart identical, which separate table rows would not.
bool FinishStringInit(JSContext* aCx, JSObject*, JSObject* aPrototype) {
  const uint32_t aliases[][2] = {{cn::trimStart, cn::trimLeft}, {cn::trimEnd, cn::trimRight}};
  for (const auto& alias : aliases) {
    JS::Value fn;
    if (!GetPropertyOfObject(aCx, aPrototype, NameKey(aCx, alias[0]), &fn) ||
        !DefineDataPropertyById(aCx, aPrototype, NameKey(aCx, alias[1]), fn, 0)) {
      return false;
    }
  }
  NativeObject* global = CurrentGlobal(aCx);
  return global && DefineFunctionsFromSpec(aCx, global, kGlobalStringFunctions) &&
         InitStringIteratorPrototype(aCx, global);
}

const JS::FunctionSpec kStringStaticFunctions[] = {
    JS_FN_SPEC("fromCharCode", StringFromCharCode, 1),
    JS_FN_SPEC("fromCodePoint", StringFromCodePoint, 1),
    JS_FN_SPEC("raw", StringRaw, 1),
    JS_FN_SPEC_END,
};

// toString and valueOf share one native, and the HTML rows select their entry of kHtmlMethods by
// index. trimLeft and trimRight are absent because FinishStringInit adds them as aliases.
const JS::FunctionSpec kStringProtoFunctions[] = {
    JS_FN_SPEC("toSource", StringToSource, 0),
    JS_FN_SPEC("toString", StringToStringNative, 0),
    JS_FN_SPEC("valueOf", StringToStringNative, 0),
    JS_FN_SPEC("toLowerCase", StringToLowerCaseNative, 0),
    JS_FN_SPEC("toUpperCase", StringToUpperCaseNative, 0),
    JS_FN_SPEC("charAt", StringCharAt, 1),
    JS_FN_SPEC("charCodeAt", StringCharCodeAt, 1),
    JS_FN_SPEC("codePointAt", StringCodePointAt, 1),
    JS_FN_SPEC("at", StringAt, 1),
    JS_FN_SPEC("substring", StringSubstring, 2),
    JS_FN_SPEC("padStart", StringPadStart, 1),
    JS_FN_SPEC("padEnd", StringPadEnd, 1),
    JS_FN_SPEC("includes", StringIncludes, 1),
    JS_FN_SPEC("indexOf", StringIndexOf, 1),
    JS_FN_SPEC("lastIndexOf", StringLastIndexOf, 1),
    JS_FN_SPEC("startsWith", StringStartsWith, 1),
    JS_FN_SPEC("endsWith", StringEndsWith, 1),
    JS_FN_SPEC("trim", StringTrim, 0),
    JS_FN_SPEC("trimStart", StringTrimStart, 0),
    JS_FN_SPEC("trimEnd", StringTrimEnd, 0),
    JS_FN_SPEC("toLocaleLowerCase", StringToLocaleLowerCase, 0),
    JS_FN_SPEC("toLocaleUpperCase", StringToLocaleUpperCase, 0),
    JS_FN_SPEC("localeCompare", StringLocaleCompare, 1),
    JS_FN_SPEC("repeat", StringRepeat, 1),
    JS_FN_SPEC("normalize", StringNormalize, 0),
    JS_FN_SPEC("match", StringMatchNative, 1),
    JS_FN_SPEC("matchAll", StringMatchAll, 1),
    JS_FN_SPEC("search", StringSearchNative, 1),
    JS_FN_SPEC("replace", StringReplace, 2),
    JS_FN_SPEC("replaceAll", StringReplaceAll, 2),
    JS_FN_SPEC("split", StringSplit, 2),
    JS_FN_SPEC("substr", StringSubstr, 2),
    JS_FN_SPEC("concat", StringConcat, 1),
    JS_FN_SPEC("slice", StringSlice, 2),
    JS_FN_SPEC("bold", HtmlNative<3>, 0),
    JS_FN_SPEC("italics", HtmlNative<7>, 0),
    JS_FN_SPEC("fixed", HtmlNative<4>, 0),
    JS_FN_SPEC("strike", HtmlNative<10>, 0),
    JS_FN_SPEC("small", HtmlNative<9>, 0),
    JS_FN_SPEC("big", HtmlNative<1>, 0),
    JS_FN_SPEC("blink", HtmlNative<2>, 0),
    JS_FN_SPEC("sup", HtmlNative<12>, 0),
    JS_FN_SPEC("sub", HtmlNative<11>, 0),
    JS_FN_SPEC("anchor", HtmlNative<0>, 1),
    JS_FN_SPEC("link", HtmlNative<8>, 1),
    JS_FN_SPEC("fontcolor", HtmlNative<5>, 1),
    JS_FN_SPEC("fontsize", HtmlNative<6>, 1),
    {JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::iterator)), StringIterator, nullptr, 0,
     0, nullptr},
    JS_FN_SPEC("isWellFormed", StringIsWellFormed, 0),
    JS_FN_SPEC("toWellFormed", StringToWellFormed, 0),
    JS_FN_SPEC_END,
};

}  // namespace

// The entries are positional. The finishing hook depends on kStringProtoFunctions being in place,
// because it looks up the trim functions on the prototype.
const StandardClassSpec kStringClassSpec = {CreateStringConstructor,
                                            CreateStringPrototype,
                                            kStringStaticFunctions,
                                            nullptr,
                                            kStringProtoFunctions,
                                            nullptr,
                                            FinishStringInit,
                                            0};

}  // namespace js
