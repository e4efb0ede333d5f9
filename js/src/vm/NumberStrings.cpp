/*
 * Turns numbers into strings and atoms, and values into bounded integers. A number to be printed
 * first tries the runtime's static strings, then the realm's one-entry cache, and is formatted
 * only after both miss; the new text then replaces the cache entry. Integral doubles in int32
 * range take the integer path, so both paths share that entry, which is keyed by value and radix
 * and may hold a plain string or an atom. The value conversions run ToNumber where no shortcut
 * applies, then truncate, wrap or clamp the double, and return false when a step failed.
 */
#include "js/src/vm/NumberStrings.h"

#include <math.h>
#include <string.h>

#include "js/src/vm/Atoms.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"

namespace js {

namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Also answers a miss when the realm's caches can't be had: the cache is optional, so the
// exception from that attempt is cleared and the caller formats the number itself.
JSString* CacheLookup(JSContext* aCx, double aValue, int aRadix) {
  ShapeZone::RealmCaches* caches = GetRealmCaches(aCx);
  if (!caches) {
    aCx->ClearExceptionIfThrowing();
    return nullptr;
  }
  // NaN compares unequal to itself, so it misses here and is formatted anew each time.
  if (caches->numberText && caches->numberRadix == aRadix && caches->numberValue == aValue) {
    return caches->numberText;
  }
  return nullptr;
}

void CacheStore(JSContext* aCx, double aValue, int aRadix, JSString* aString) {
  ShapeZone::RealmCaches* caches = GetRealmCaches(aCx);
  if (!caches) {
    aCx->ClearExceptionIfThrowing();
    return;
  }
  caches->numberValue = aValue;
  caches->numberRadix = aRadix;
  caches->numberText = aString;
}

JSString* NewLatin1(JSContext* aCx, const char* aChars, size_t aLength) {
  return NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>(aChars), aLength);
}

// The static one- and two-digit texts of a radix.
JSAtom* StaticRadixString(JSContext* aCx, int32_t aValue, int aRadix) {
  StaticStrings* statics = aCx->runtime()->staticStrings;
  if (aValue >= 0 && aValue < aRadix) return statics->unit[uint8_t(kDigits[aValue])];
  // In radix 16 this covers 16 to 255: 171 splits into 10 and 11, the text "ab". Negative values
  // match neither test and give null.
  if (aValue >= aRadix && aValue < aRadix * aRadix) {
    uint8_t first = StaticStrings::SmallCharIndex(char16_t(kDigits[aValue / aRadix]));
    uint8_t second = StaticStrings::SmallCharIndex(char16_t(kDigits[aValue % aRadix]));
    return statics->length2[first * StaticStrings::kSmallCharCount + second];
  }
  return nullptr;
}

// aAtom must be true when Result is JSAtom, because the casts below are unchecked.
template <typename Result>
Result* Int32Text(JSContext* aCx, int32_t aValue, bool aAtom) {
  if (aValue >= 0 && aValue < 256) {
    return aCx->runtime()->staticStrings->integer[aValue];
  }
  if (JSString* cached = CacheLookup(aCx, aValue, 10)) {
    // The entry may be a plain string left by a non-atom call; an atom request passes over it and
    // later replaces it with the atom.
    if (!aAtom || cached->IsAtom()) return static_cast<Result*>(cached);
  }
  char buffer[12];
  size_t length;
  Int32ToDecimalChars(buffer, aValue, &length);
  JSString* text;
  if (aAtom) {
    uint32_t index = uint32_t(aValue);
    text = AtomizeChars(aCx, reinterpret_cast<const Latin1Char*>(buffer), length,
                        aValue >= 0 ? &index : nullptr);
  } else {
    text = NewLatin1(aCx, buffer, length);
    // The value is packed into the string's flags, for 0 to 65535 alone; ToIntegerOrInfinity reads
    // it back without parsing the text.
    if (text && aValue >= 0 && aValue <= 65535) {
      text->SetFlagBit(JSString::kIndexValueBit | (uint32_t(aValue) << JSString::kIndexValueShift));
    }
  }
  if (!text) return nullptr;
  CacheStore(aCx, aValue, 10, text);
  return static_cast<Result*>(text);
}

template <typename Result>
Result* NumberText(JSContext* aCx, double aValue, int aRadix, bool aAtom) {
  // -0 passes this test and becomes int32 0, so it prints as "0"; NaN and the infinities fail it
  // and take the general path.
  if (IsIntegralDouble(aValue) && aValue >= -2147483648.0 && aValue <= 2147483647.0) {
    int32_t i = int32_t(aValue);
    if (aRadix == 10) return Int32Text<Result>(aCx, i, aAtom);
    JSString* s = MakeInt32StringInRadix(aCx, i, aRadix);
    // A null result passes straight through as the failure; a plain string is atomized only when
    // an atom was asked for.
    if (!s || !aAtom || s->IsAtom()) return static_cast<Result*>(s);
    return static_cast<Result*>(AtomizeString(aCx, s));
  }
  if (JSString* cached = CacheLookup(aCx, aValue, aRadix)) {
    if (!aAtom || cached->IsAtom()) return static_cast<Result*>(cached);
  }
  JSString* text;
  if (aRadix == 10) {
    char buffer[kNumberCStringSize];
    size_t length;
    NumberToCString(buffer, aValue, &length);
    text = aAtom ? static_cast<JSString*>(Atomize(aCx, buffer, length))
                 : NewLatin1(aCx, buffer, length);
  } else {
    NumberTextBuffer digits;
    // The formatter has no context to report to, so its false, a failed allocation, is reported
    // here.
    if (!NumberToRadixText(aValue, aRadix, &digits)) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    // The buffer's length counts the terminating zero, which must not become part of the string.
    size_t length = digits.Length() - 1;
    text = aAtom ? static_cast<JSString*>(Atomize(aCx, digits.Begin(), length))
                 : NewLatin1(aCx, digits.Begin(), length);
  }
  if (!text) return nullptr;
  CacheStore(aCx, aValue, aRadix, text);
  return static_cast<Result*>(text);
}

// ToIntegerOrInfinity with the fast paths of ToIndex.
bool ToIntegerOrInfinity(JSContext* aCx, const JS::Value& aValue, double* aOut) {
  if (aValue.IsInt32()) {
    *aOut = aValue.ToInt32();
    return true;
  }
  if (aValue.IsString() && aValue.ToString()->HasIndexValue()) {
    *aOut = aValue.ToString()->IndexValue();
    return true;
  }
  double d;
  // NaN and both zeros become +0. -0.5 truncates to -0, which is not below 0, so
  // ConvertValueToIndex accepts it as 0.
  if (!ConvertValueToNumber(aCx, aValue, &d)) return false;
  *aOut = isnan(d) || d == 0 ? 0.0 : trunc(d);
  return true;
}

}  // namespace

JSString* MakeInt32String(JSContext* aCx, int32_t aValue) {
  return Int32Text<JSString>(aCx, aValue, false);
}

JSString* MakeNumberString(JSContext* aCx, double aValue) {
  return NumberText<JSString>(aCx, aValue, 10, false);
}

JSString* MakeInt32StringInRadix(JSContext* aCx, int32_t aValue, int aRadix) {
  if (aRadix == 10) return MakeInt32String(aCx, aValue);
  if (JSAtom* statics = StaticRadixString(aCx, aValue, aRadix)) return statics;
  if (JSString* cached = CacheLookup(aCx, aValue, aRadix)) return cached;
  char buffer[kInt32RadixTextSize];
  size_t length;
  Int32ToRadixChars(buffer, aValue, aRadix, &length);
  JSString* text = NewLatin1(aCx, buffer, length);
  if (!text) return nullptr;
  CacheStore(aCx, aValue, aRadix, text);
  return text;
}

JSString* MakeNumberStringInRadix(JSContext* aCx, double aValue, int aRadix) {
  return NumberText<JSString>(aCx, aValue, aRadix, false);
}

JSAtom* MakeInt32Atom(JSContext* aCx, int32_t aValue) {
  return Int32Text<JSAtom>(aCx, aValue, true);
}

JSAtom* MakeNumberAtom(JSContext* aCx, double aValue) {
  return NumberText<JSAtom>(aCx, aValue, 10, true);
}

JSString* MakeIndexString(JSContext* aCx, uint32_t aIndex) {
  if (aIndex < 256) return aCx->runtime()->staticStrings->integer[aIndex];
  char buffer[12];
  size_t length;
  Uint32ToDecimalChars(buffer, aIndex, &length);
  return NewLatin1(aCx, buffer, length);
}

bool ParseIntFromString(JSContext* aCx, JSString* aString, int32_t aRadix, JS::Value* aOut) {
  // Radix 0 goes on to the parser, which picks the radix from the text; 1 or 37 gives NaN as an
  // ordinary result, not an error.
  if (aRadix != 0 && (aRadix < 2 || aRadix > 36)) {
    *aOut = NumberValue(CanonicalNaN());
    return true;
  }
  JSString* linear = FlattenString(aCx, aString);
  if (!linear) return false;
  double value = linear->HasLatin1Chars()
                     ? ParseIntChars(linear->Latin1Chars(), linear->Length(), aRadix)
                     : ParseIntChars(linear->TwoByteChars(), linear->Length(), aRadix);
  *aOut = NumberValue(value);
  return true;
}

bool ConvertValueToInt32(JSContext* aCx, const JS::Value& aValue, int32_t* aOut) {
  if (aValue.IsInt32()) {
    *aOut = aValue.ToInt32();
    return true;
  }
  double d;
  if (!ConvertValueToNumber(aCx, aValue, &d)) return false;
  *aOut = DoubleToInt32(d);
  return true;
}

bool ConvertValueToUint16(JSContext* aCx, const JS::Value& aValue, uint16_t* aOut) {
  double d;
  if (!ConvertValueToNumber(aCx, aValue, &d)) return false;
  *aOut = DoubleToUint16(d);
  return true;
}

bool ConvertValueToInt64(JSContext* aCx, const JS::Value& aValue, int64_t* aOut) {
  double d;
  if (!ConvertValueToNumber(aCx, aValue, &d)) return false;
  *aOut = DoubleToInt64(d);
  return true;
}

bool ConvertValueToIndex(JSContext* aCx, const JS::Value& aValue, unsigned aErrorNumber,
                         uint64_t* aOut) {
  if (aValue.IsUndefined()) {
    *aOut = 0;
    return true;
  }
  double d;
  if (!ToIntegerOrInfinity(aCx, aValue, &d)) return false;
  // Infinity is refused here too, while NaN has already become 0.
  if (d < 0 || d >= 9007199254740992.0) return ReportErrorNumberASCII(aCx, aErrorNumber);
  *aOut = uint64_t(d);
  return true;
}

bool ConvertValueToRelativeIndex(JSContext* aCx, const JS::Value& aValue, uint64_t aLength,
                                 uint64_t* aOut) {
  double d;
  if (!ToIntegerOrInfinity(aCx, aValue, &d)) return false;
  double length = double(aLength);
  // With length 10, -3 gives 7, -20 gives 0 and 25 gives 10. The limits are tested on the double,
  // so an infinity is clamped before it could reach the integer cast.
  if (d < 0) {
    d += length;
    *aOut = d < 0 ? 0 : uint64_t(d);
  } else {
    *aOut = d > length ? aLength : uint64_t(d);
  }
  return true;
}

}  // namespace js
