/*
 * Compares two JS values under the language's equality rules, and one value with a constant packed
 * into 16 bits. The strict forms build on each other: sameValue() settles negative zero and hands
 * over to sameValueZero(), which settles NaN and hands over to strictlyEqual(). looselyEqual()
 * shares the same-type comparison with strictlyEqual(), and otherwise converts operands and may
 * call itself on the result. The return value reports success, while the answer goes to the out
 * parameter.
 */
#include "js/src/vm/Equality.h"

#include <math.h>

#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/StringCompare.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// An int32 and a double count as different types although both are numbers. So 1 held as an int32
// and 1.0 held as a double give false here, and the callers compare such a pair as numbers in a
// step of their own.
bool SameType(const JS::Value& aA, const JS::Value& aB) {
  if (aA.IsDouble() && aB.IsDouble()) return true;
  return !aA.IsDouble() && !aB.IsDouble() && aA.TagBits() == aB.TagBits();
}

bool SameTypeEqual(JSContext* aCx, const JS::Value& aA, const JS::Value& aB, bool* aEqual) {
  if (aA.IsString()) return EqualStrings(aCx, aA.ToString(), aB.ToString(), aEqual);
  // Comparing as C doubles makes NaN unequal to itself and +0 equal to -0, as == and === require.
  if (aA.IsDouble()) {
    *aEqual = aA.ToDouble() == aB.ToDouble();
    return true;
  }
  // BigInts compare by value; every other type by identity.
  if (aA.IsBigInt()) {
    *aEqual = JS::BigInt::Equal(JS::ValueToBigInt(aA), JS::ValueToBigInt(aB));
    return true;
  }
  *aEqual = aA == aB;
  return true;
}

bool IsNullish(const JS::Value& aValue) { return aValue.IsNullOrUndefined(); }

// Booleans, null and undefined are left out because looselyEqual() has dealt with them before it
// asks.
bool IsPrimitiveOperand(const JS::Value& aValue) {
  return aValue.IsString() || aValue.IsNumber() || aValue.IsBigInt() || aValue.IsSymbol();
}

}  // namespace

bool EmulatesUndefined(JSObject* aObject) {
  // Cross-compartment wrappers arrive with the proxy layer; until then the object decides.
  return aObject->getClass()->flags & kClassEmulatesUndefined;
}

bool strictlyEqual(JSContext* aCx, const JS::Value& aA, const JS::Value& aB, bool* aEqual) {
  if (SameType(aA, aB)) return SameTypeEqual(aCx, aA, aB, aEqual);
  if (aA.IsNumber() && aB.IsNumber()) {
    *aEqual = aA.ToNumber() == aB.ToNumber();
    return true;
  }
  *aEqual = false;
  return true;
}

bool sameValueZero(JSContext* aCx, const JS::Value& aA, const JS::Value& aB, bool* aSame) {
  // NaN needs its own test because strictlyEqual() finds it unequal to itself. The two zeros need
  // none, as strictlyEqual() already takes them as equal.
  if (aA.IsDouble() && aB.IsDouble() && isnan(aA.ToDouble()) && isnan(aB.ToDouble())) {
    *aSame = true;
    return true;
  }
  return strictlyEqual(aCx, aA, aB, aSame);
}

bool sameValue(JSContext* aCx, const JS::Value& aA, const JS::Value& aB, bool* aSame) {
  // An int32 zero has no sign, so -0 against int32 0 gives false, while 0.0 against int32 0 falls
  // through to the numeric comparison and gives true.
  auto isNegativeZero = [](const JS::Value& aValue) {
    return aValue.IsDouble() && aValue.ToDouble() == 0 && signbit(aValue.ToDouble());
  };
  if (isNegativeZero(aA)) {
    *aSame = isNegativeZero(aB);
    return true;
  }
  if (isNegativeZero(aB)) {
    *aSame = false;
    return true;
  }
  return sameValueZero(aCx, aA, aB, aSame);
}

bool looselyEqual(JSContext* aCx, const JS::Value& aA, const JS::Value& aB, bool* aEqual) {
  if (SameType(aA, aB)) return SameTypeEqual(aCx, aA, aB, aEqual);
  if (aA.IsNumber() && aB.IsNumber()) {
    *aEqual = aA.ToNumber() == aB.ToNumber();
    return true;
  }
  // Null and undefined are settled before any conversion, so null == 0 and undefined == false are
  // false.
  if (IsNullish(aA)) {
    *aEqual = IsNullish(aB) || (aB.IsObject() && EmulatesUndefined(aB.ToObjectOrNull()));
    return true;
  }
  if (IsNullish(aB)) {
    *aEqual = aA.IsObject() && EmulatesUndefined(aA.ToObjectOrNull());
    return true;
  }
  if ((aA.IsNumber() && aB.IsString()) || (aA.IsString() && aB.IsNumber())) {
    const JS::Value& string = aA.IsString() ? aA : aB;
    const JS::Value& number = aA.IsString() ? aB : aA;
    double converted;
    if (!ConvertStringToNumber(aCx, string.ToString(), &converted)) return false;
    *aEqual = converted == number.ToNumber();
    return true;
  }
  // A BigInt equals a string that parses to its value, and a Number of the same mathematical value.
  if ((aA.IsBigInt() && aB.IsString()) || (aA.IsString() && aB.IsBigInt())) {
    const JS::Value& bigint = aA.IsBigInt() ? aA : aB;
    const JS::Value& string = aA.IsBigInt() ? aB : aA;
    return JS::BigInt::EqualToString(aCx, JS::ValueToBigInt(bigint), string.ToString(), aEqual);
  }
  if ((aA.IsBigInt() && aB.IsNumber()) || (aA.IsNumber() && aB.IsBigInt())) {
    const JS::Value& bigint = aA.IsBigInt() ? aA : aB;
    const JS::Value& number = aA.IsBigInt() ? aB : aA;
    *aEqual = JS::BigInt::EqualToDouble(JS::ValueToBigInt(bigint), number.ToNumber());
    return true;
  }
  // The boolean becomes 0 or 1 first. Then true == "1" compares 1 with 1 and is true, while true
  // == "true" converts the string to NaN and is false. Operands that are neither numbers nor
  // strings go through the recursive call.
  if (aA.IsBoolean() || aB.IsBoolean()) {
    const JS::Value& boolean = aA.IsBoolean() ? aA : aB;
    const JS::Value& other = aA.IsBoolean() ? aB : aA;
    JS::Value asInt = JS::Int32Value(boolean.ToBoolean() ? 1 : 0);
    if (other.IsNumber()) {
      *aEqual = double(asInt.ToInt32()) == other.ToNumber();
      return true;
    }
    if (other.IsString()) {
      double converted;
      if (!ConvertStringToNumber(aCx, other.ToString(), &converted)) return false;
      *aEqual = double(asInt.ToInt32()) == converted;
      return true;
    }
    return looselyEqual(aCx, asInt, other, aEqual);
  }
  // ToPrimitive() leaves a primitive in place of the object, so the recursive call has no object
  // operand and cannot come back to this step.
  if (IsPrimitiveOperand(aA) && aB.IsObject()) {
    JS::Value primitive = aB;
    if (!ToPrimitive(aCx, PrimitiveHint::None, &primitive)) return false;
    return looselyEqual(aCx, aA, primitive, aEqual);
  }
  if (aA.IsObject() && IsPrimitiveOperand(aB)) {
    JS::Value primitive = aA;
    if (!ToPrimitive(aCx, PrimitiveHint::None, &primitive)) return false;
    return looselyEqual(aCx, primitive, aB, aEqual);
  }
  *aEqual = false;
  return true;
}

// For example 0x01FF is type 1 with payload 0xFF, read as the signed byte -1, so it matches int32
// -1 as well as the double -1.0. 0x0200 matches false.
bool matchesConstantOperand(const JS::Value& aValue, uint16_t aOperand) {
  uint8_t type = uint8_t(aOperand >> 8);
  uint8_t payload = uint8_t(aOperand);
  switch (type) {
    case 1:
      return aValue.IsNumber() && aValue.ToNumber() == double(int8_t(payload));
    case 2:
      return aValue.IsBoolean() && aValue.ToBoolean() == (payload != 0);
    case 3:
      return aValue.IsUndefined();
    case 4:
      return aValue.IsNull();
    default:
      HLV_CRASH("Unknown constant compare operand type");
  }
}

}  // namespace js

namespace JS {
bool LooselyEqual(JSContext* aCx, const Value& aA, const Value& aB, bool* aEqual) {
  return js::looselyEqual(aCx, aA, aB, aEqual);
}
bool StrictlyEqual(JSContext* aCx, const Value& aA, const Value& aB, bool* aEqual) {
  return js::strictlyEqual(aCx, aA, aB, aEqual);
}
bool SameValue(JSContext* aCx, const Value& aA, const Value& aB, bool* aSame) {
  return js::sameValue(aCx, aA, aB, aSame);
}
}  // namespace JS
