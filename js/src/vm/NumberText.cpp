/*
 * Parses numbers from Latin-1 and two-byte text, wraps doubles to integers and formats numbers,
 * all without an engine context. The public overloads for the two character types forward to
 * shared templates. Integer parsing sums digits in a double and reads them a second time, exactly,
 * when the sum reaches 2^53 and the radix is 10 or a power of two. Formatting in a radix works on
 * big naturals, so no rounding enters before the final digit is chosen. Where memory is needed, an
 * allocation failure comes back to the caller as a plain result with nothing reported.
 */
#include "js/src/vm/NumberText.h"

#include <double-conversion/double-to-string.h>
#include <double-conversion/string-to-double.h>
#include <math.h>
#include <string.h>

#include <limits>

namespace js {

namespace {

using double_conversion::DoubleToStringConverter;
using double_conversion::StringToDoubleConverter;

// Below 2^53 each integer has an exact double, so a running digit sum that ends below it has not
// been rounded on the way.
constexpr double kTwoPow53 = 9007199254740992.0;

// Copying the bytes avoids the undefined behaviour of reading a double through an integer pointer.
uint64_t BitsOf(double aValue) {
  uint64_t bits;
  memcpy(&bits, &aValue, sizeof bits);
  return bits;
}

double DoubleOf(uint64_t aBits) {
  double value;
  memcpy(&value, &aBits, sizeof value);
  return value;
}

// The string grammar's converter: trailing junk is the caller's to judge, no special symbols.
const StringToDoubleConverter& NumberConverter() {
  // The null symbols keep the converter from matching "Infinity", which is why its callers try
  // MatchInfinity after it consumed nothing. It skips no leading spaces either, so they do that
  // first.
  static const StringToDoubleConverter converter(StringToDoubleConverter::ALLOW_TRAILING_JUNK, 0.0,
                                                 std::numeric_limits<double>::quiet_NaN(), nullptr,
                                                 nullptr);
  return converter;
}

// The exact decimal step: digits only, correctly rounded.
const StringToDoubleConverter& DigitsConverter() {
  static const StringToDoubleConverter converter(StringToDoubleConverter::NO_FLAGS, 0.0,
                                                 std::numeric_limits<double>::quiet_NaN(), nullptr,
                                                 nullptr);
  return converter;
}

// aProcessed receives the count of characters consumed, 0 when no number starts at aChars. The
// length is narrowed to int, so it must fit one.
double Convert(const StringToDoubleConverter& aConverter, const NumberLatin1Char* aChars,
               size_t aLength, int* aProcessed) {
  return aConverter.StringToDouble(reinterpret_cast<const char*>(aChars), int(aLength), aProcessed);
}

double Convert(const StringToDoubleConverter& aConverter, const char16_t* aChars, size_t aLength,
               int* aProcessed) {
  static_assert(sizeof(char16_t) == sizeof(uc16));
  return aConverter.StringToDouble(reinterpret_cast<const uc16*>(aChars), int(aLength), aProcessed);
}

// Anything that is not a digit or an ASCII letter gives 99, above the largest radix of 36, so the
// one test digit >= radix ends a scan on junk and on digits too large for the radix.
int DigitValue(char16_t aChar) {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'a' && aChar <= 'z') return aChar - 'a' + 10;
  if (aChar >= 'A' && aChar <= 'Z') return aChar - 'A' + 10;
  return 99;
}

constexpr char kDigitChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";

template <typename CharT>
const CharT* SkipWhitespace(const CharT* aBegin, const CharT* aEnd) {
  while (aBegin != aEnd && IsNumberWhitespace(*aBegin)) ++aBegin;
  return aBegin;
}

// "Infinity" with an optional sign at aBegin; the end pointer after it, or null.
template <typename CharT>
const CharT* MatchInfinity(const CharT* aBegin, const CharT* aEnd, double* aValue) {
  static constexpr char kInfinity[] = "Infinity";
  const CharT* p = aBegin;
  bool negative = false;
  if (p != aEnd && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // The length is checked before the eight characters are read. Text after the word is left to the
  // caller: "Infinityx" matches with the end at the x.
  if (size_t(aEnd - p) < 8) return nullptr;
  for (size_t i = 0; i < 8; ++i) {
    if (p[i] != CharT(kInfinity[i])) return nullptr;
  }
  *aValue =
      negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return p + 8;
}

// The whole text must be one number with optional whitespace around it. Empty or blank text is 0,
// and anything left over makes the result NaN.
template <typename CharT>
double ParseNumberImpl(const CharT* aChars, size_t aLength) {
  if (aLength == 1) {
    CharT c = aChars[0];
    if (c >= '0' && c <= '9') return double(c - '0');
    if (IsNumberWhitespace(c)) return 0.0;
    return CanonicalNaN();
  }
  const CharT* end = aChars + aLength;
  const CharT* p = SkipWhitespace(aChars, end);
  if (p == end) return 0.0;

  // The prefix is looked for before any sign is read, so "0x10" is 16 while "-0x10" goes to the
  // decimal path, stops at the x and ends as NaN.
  if (end - p >= 2 && p[0] == '0') {
    int radix = 0;
    switch (p[1]) {
      case 'b':
      case 'B':
        radix = 2;
        break;
      case 'o':
      case 'O':
        radix = 8;
        break;
      case 'x':
      case 'X':
        radix = 16;
        break;
      default:
        break;
    }
    if (radix) {
      const CharT* digits = p + 2;
      const CharT* after;
      double value;
      // Power-of-two radixes always scan exactly.
      (void)ScanRadixDigits(digits, end, radix, DigitSeparators::No, &after, &value);
      // A prefix with no digits after it, "0x", is NaN, and so is "0x1g"; "0x1f " is 31.
      if (after == digits || SkipWhitespace(after, end) != end) return CanonicalNaN();
      return value;
    }
  }

  int processed = 0;
  double value = Convert(NumberConverter(), p, size_t(end - p), &processed);
  const CharT* after = p + processed;
  // Nothing consumed means no decimal number starts here, which leaves the signed or unsigned word
  // Infinity as the last form to try.
  if (processed == 0) {
    after = MatchInfinity(p, end, &value);
    if (!after) return CanonicalNaN();
  }
  if (SkipWhitespace(after, end) != end) return CanonicalNaN();
  return value;
}

// Takes the longest number at the start and leaves the rest: "12px" gives 12 with the end at the
// p. When there is no number the end is aBegin itself, before any skipped whitespace, so a caller
// tells that 0 from a real one by comparing the pointers.
template <typename CharT>
double ParseNumberPrefixImpl(const CharT* aBegin, const CharT* aEnd, const CharT** aEndOut) {
  const CharT* p = SkipWhitespace(aBegin, aEnd);
  int processed = 0;
  double value = Convert(NumberConverter(), p, size_t(aEnd - p), &processed);
  if (processed) {
    *aEndOut = p + processed;
    return value;
  }
  if (const CharT* after = MatchInfinity(p, aEnd, &value)) {
    *aEndOut = after;
    return value;
  }
  *aEndOut = aBegin;
  return 0.0;
}

// The digits of a power-of-two radix, read again bit by bit: the first 1 bit and the 52 after
// it make the significand, the next is the rounding bit and any later 1 bit is sticky.
template <typename CharT>
double ExactPowerOfTwoDigits(const CharT* aBegin, const CharT* aEnd, int aRadix) {
  // The count of trailing zero bits is the number of bits in a digit: 1 for radix 2, 3 for 8, 4
  // for 16.
  int bitsPerDigit = __builtin_ctz(unsigned(aRadix));
  uint64_t significand = 0;
  int kept = 0;
  bool haveRound = false;
  bool roundBit = false;
  bool sticky = false;
  int dropped = 0;  // bits after the significand, the rounding bit included
  for (const CharT* p = aBegin; p != aEnd; ++p) {
    if (*p == '_') continue;
    int digit = DigitValue(*p);
    for (int b = bitsPerDigit - 1; b >= 0; --b) {
      bool bit = (digit >> b) & 1;
      // Leading zero bits are passed over so that the 53 kept bits begin at the first 1.
      if (kept == 0 && !bit) continue;
      if (kept < 53) {
        significand = (significand << 1) | uint64_t(bit);
        ++kept;
      } else {
        if (!haveRound) {
          haveRound = true;
          roundBit = bit;
        } else if (bit) {
          sticky = true;
        }
        ++dropped;
      }
    }
  }
  // Rounds to nearest, ties to even. For 2^53 + 1 the kept bits are 2^52, the rounding bit is 1
  // and nothing is sticky; 2^52 is even, so the result stays 2^53. For 2^53 + 3 the kept bits are
  // 2^52 + 1, odd, so it goes up to 2^53 + 4.
  if (roundBit && ((significand & 1) || sticky)) ++significand;
  return ldexp(double(significand), dropped);
}

// Sums digits up to the first character that is not one in aRadix; the end equals aBegin when
// there are none. False asks for the exact decimal pass and still sets the end, which
// ParseIntegerInRadixImpl relies on. Separators are skipped wherever they stand, so their
// placement has to be checked elsewhere.
template <typename CharT>
bool ScanRadixDigitsImpl(const CharT* aBegin, const CharT* aEnd, int aRadix,
                         DigitSeparators aSeparators, const CharT** aEndOut, double* aValue) {
  double sum = 0;
  const CharT* p = aBegin;
  for (; p != aEnd; ++p) {
    if (*p == '_' && aSeparators == DigitSeparators::Yes) continue;
    int digit = DigitValue(*p);
    if (digit >= aRadix) break;
    sum = sum * aRadix + digit;
  }
  *aEndOut = p;
  *aValue = sum;
  if (sum < kTwoPow53) return true;
  // Radixes that are neither 10 nor a power of two, such as 3, keep the running sum, which may
  // carry rounding from several steps.
  if (aRadix == 10) return false;
  if ((aRadix & (aRadix - 1)) == 0) *aValue = ExactPowerOfTwoDigits(aBegin, p, aRadix);
  return true;
}

// The range must hold nothing but decimal digits and underscores, because the converter here
// accepts no trailing junk. Returns false only when the copy can't grow.
template <typename CharT>
bool ParseDecimalIntegerExactImpl(const CharT* aBegin, const CharT* aEnd, double* aValue) {
  bool separators = false;
  for (const CharT* p = aBegin; p != aEnd; ++p) separators |= *p == '_';
  int processed = 0;
  if (!separators) {
    *aValue = Convert(DigitsConverter(), aBegin, size_t(aEnd - aBegin), &processed);
    return true;
  }
  // The converter doesn't know separators, so the digits are copied without them. They are ASCII,
  // so narrowing two-byte characters loses nothing.
  EngineVector<NumberLatin1Char, 32> digits;
  for (const CharT* p = aBegin; p != aEnd; ++p) {
    if (*p != '_' && !digits.Append(NumberLatin1Char(*p))) return false;
  }
  *aValue = Convert(DigitsConverter(), digits.Begin(), digits.Length(), &processed);
  return true;
}

template <typename CharT>
bool ParseIntegerInRadixImpl(const CharT* aBegin, const CharT* aEnd, int aRadix,
                             DigitSeparators aSeparators, const CharT** aEndOut, double* aValue) {
  if (ScanRadixDigits(aBegin, aEnd, aRadix, aSeparators, aEndOut, aValue)) return true;
  // Only radix 10 gets here, and *aEndOut already marks the end of its digits, so the second pass
  // reads exactly what the first accepted.
  return ParseDecimalIntegerExact(aBegin, *aEndOut, aValue);
}

// Does not stop at a foreign character, so the range must already be known to hold digits and
// underscores: "1_000" gives 1000.
template <typename CharT>
bool ParseDecimalDigitsWithSeparatorsImpl(const CharT* aBegin, const CharT* aEnd, double* aValue) {
  double sum = 0;
  for (const CharT* p = aBegin; p != aEnd; ++p) {
    if (*p != '_') sum = sum * 10 + (*p - '0');
  }
  if (sum < kTwoPow53) {
    *aValue = sum;
    return true;
  }
  return ParseDecimalIntegerExact(aBegin, aEnd, aValue);
}

// Sums in 64 bits and rounds once, at the cast. There is no overflow check, so the value must fit
// 64 bits, as up to 19 digits do.
template <typename CharT>
double ParseDecimalDigitsImpl(const CharT* aBegin, const CharT* aEnd) {
  uint64_t sum = 0;
  for (const CharT* p = aBegin; p != aEnd; ++p) sum = sum * 10 + uint64_t(*p - '0');
  return double(sum);
}

template <typename CharT>
double ParseIntCharsImpl(const CharT* aChars, size_t aLength, int32_t aRadix) {
  // Radix 0 and 16 are the ones that accept a 0x prefix. In radix 36, "0x" is two ordinary digits.
  bool stripPrefix = aRadix == 0 || aRadix == 16;
  if (aRadix == 0) {
    aRadix = 10;
  } else if (aRadix < 2 || aRadix > 36) {
    return CanonicalNaN();
  }
  const CharT* end = aChars + aLength;
  const CharT* p = SkipWhitespace(aChars, end);
  bool negative = false;
  // The order is whitespace, sign, prefix, digits: "  -0x1F" in radix 0 gives -31.
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (stripPrefix && end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    aRadix = 16;
  }
  const CharT* after;
  double value;
  if (!ParseIntegerInRadix(p, end, aRadix, DigitSeparators::No, &after, &value)) {
    return CanonicalNaN();
  }
  // No digit at all is NaN, also after a bare "0x". Characters after the digits are ignored, so
  // "12px" gives 12, and "-0" gives -0.
  if (after == p) return CanonicalNaN();
  return negative ? -value : value;
}

// The modular conversion to W bits of the low bits of the integer part.
uint64_t ModularBits(double aValue, int aWidth) {
  uint64_t bits = BitsOf(aValue);
  int biased = int((bits >> 52) & 0x7FF);
  if (biased < 1023) return 0;
  int e = biased - 1023;
  // From this exponent on, the lowest mantissa bit is worth at least 2^aWidth, so no bit lands in
  // the result. NaN and the infinities, with the top exponent, leave here as well.
  if (e > 51 + aWidth) return 0;
  uint64_t mantissa = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
  uint64_t m = e >= 52 ? (e - 52 >= 64 ? 0 : mantissa << (e - 52)) : mantissa >> (52 - e);
  if (aWidth < 64) m &= (uint64_t(1) << aWidth) - 1;
  // Negation comes after the cut toward zero: -1.5 in 32 bits gives 1, then 0xFFFFFFFF, which
  // DoubleToInt32 reads as -1. It sets the bits above the width too, hence the second mask.
  if (bits >> 63) m = uint64_t(0) - m;
  if (aWidth < 64) m &= (uint64_t(1) << aWidth) - 1;
  return m;
}

// A little-endian big natural number in 32-bit limbs: what radix formatting of large and
// fractional doubles needs, exactly.
class BigNatural {
 public:
  // Sets the number to aValue * 2^aShift. A 64-bit value moved by up to 31 bits within a limb
  // spans at most three limbs, so three are reserved from the shift's whole-limb offset; trim
  // drops the unused ones.
  [[nodiscard]] bool setBits(uint64_t aValue, int aShift) {
    mLimbs.Clear();
    if (!aValue) return true;
    size_t words = size_t(aShift / 32) + 3;
    if (!mLimbs.GrowBy(words)) return false;
    memset(mLimbs.Begin(), 0, words * sizeof(uint32_t));
    int limb = aShift / 32;
    int bit = aShift % 32;
    unsigned __int128 wide = (unsigned __int128)aValue << bit;
    mLimbs[limb] = uint32_t(wide);
    mLimbs[limb + 1] = uint32_t(wide >> 32);
    mLimbs[limb + 2] = uint32_t(wide >> 64);
    trim();
    return true;
  }
  bool isZero() const { return mLimbs.Empty(); }
  // Multiplies and adds in place. The largest product plus carry still fits 64 bits, and a carry
  // becomes a new top limb only when it isn't zero, which keeps the number trimmed.
  [[nodiscard]] bool mulAdd(uint32_t aFactor, uint32_t aAdd) {
    uint64_t carry = aAdd;
    for (uint32_t& limb : mLimbs) {
      uint64_t v = uint64_t(limb) * aFactor + carry;
      limb = uint32_t(v);
      carry = v >> 32;
    }
    return !carry || mLimbs.Append(uint32_t(carry));
  }
  // Long division from the top limb down, in place. The returned remainder is the lowest digit in
  // base aDivisor, so repeated calls yield the digits from last to first.
  uint32_t divide(uint32_t aDivisor) {
    uint64_t rem = 0;
    for (size_t i = mLimbs.Length(); i-- > 0;) {
      uint64_t cur = (rem << 32) | mLimbs[i];
      mLimbs[i] = uint32_t(cur / aDivisor);
      rem = cur % aDivisor;
    }
    trim();
    return uint32_t(rem);
  }
  // The bits at and above aShift (returned, at most 32 of them) are removed.
  uint32_t takeAbove(int aShift) {
    size_t limb = size_t(aShift / 32);
    int bit = aShift % 32;
    uint64_t high = 0;
    for (size_t i = limb; i < mLimbs.Length(); ++i) {
      uint64_t part = uint64_t(mLimbs[i]);
      // With aShift 34 the first limb is 1 and the bit 2: limb 1 gives its upper 30 bits and limb
      // 2 joins above them, shifted left by 30.
      high |= i == limb ? part >> bit : part << (32 * (i - limb) - bit);
    }
    if (limb < mLimbs.Length()) {
      mLimbs[limb] &= bit ? (uint32_t(1) << bit) - 1 : 0;
      mLimbs.ShrinkTo(limb + 1);
      trim();
    }
    return uint32_t(high);
  }
  // Comparing lengths first is valid only because neither number carries zero limbs at the top.
  int compare(const BigNatural& aOther) const {
    if (mLimbs.Length() != aOther.mLimbs.Length()) {
      return mLimbs.Length() < aOther.mLimbs.Length() ? -1 : 1;
    }
    for (size_t i = mLimbs.Length(); i-- > 0;) {
      if (mLimbs[i] != aOther.mLimbs[i]) return mLimbs[i] < aOther.mLimbs[i] ? -1 : 1;
    }
    return 0;
  }
  // aSum is cleared first, so it must be neither this number nor aOther.
  [[nodiscard]] bool add(const BigNatural& aOther, BigNatural* aSum) const {
    aSum->mLimbs.Clear();
    size_t n = mLimbs.Length() > aOther.mLimbs.Length() ? mLimbs.Length() : aOther.mLimbs.Length();
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
      uint64_t v = carry;
      if (i < mLimbs.Length()) v += mLimbs[i];
      if (i < aOther.mLimbs.Length()) v += aOther.mLimbs[i];
      if (!aSum->mLimbs.Append(uint32_t(v))) return false;
      carry = v >> 32;
    }
    return !carry || aSum->mLimbs.Append(uint32_t(carry));
  }
  // Doubles into aOut, which must be another object because it is cleared before the limbs are
  // read.
  [[nodiscard]] bool shiftLeftOne(BigNatural* aOut) const {
    aOut->mLimbs.Clear();
    uint32_t carry = 0;
    for (uint32_t limb : mLimbs) {
      if (!aOut->mLimbs.Append((limb << 1) | carry)) return false;
      carry = limb >> 31;
    }
    return !carry || aOut->mLimbs.Append(carry);
  }

 private:
  void trim() {
    while (!mLimbs.Empty() && mLimbs.Back() == 0) mLimbs.PopBack();
  }
  // Invariant: the top limb is not zero, and zero itself is the empty vector. isZero and compare
  // depend on it.
  EngineVector<uint32_t, 40> mLimbs;
};

}  // namespace

bool IsNumberWhitespace(char16_t aChar) {
  // Tab to carriage return and the space settle ASCII text without the switch. Among the other
  // Latin-1 characters only 0xA0 counts.
  if (aChar < 0x80) return (aChar >= 0x09 && aChar <= 0x0D) || aChar == 0x20;
  switch (aChar) {
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return aChar >= 0x2000 && aChar <= 0x200A;
  }
}

double ParseNumberLatin1(const NumberLatin1Char* aChars, size_t aLength) {
  return ParseNumberImpl(aChars, aLength);
}
double ParseNumberTwoByte(const char16_t* aChars, size_t aLength) {
  return ParseNumberImpl(aChars, aLength);
}

double ParseNumberPrefixLatin1(const NumberLatin1Char* aBegin, const NumberLatin1Char* aEnd,
                               const NumberLatin1Char** aEndOut) {
  return ParseNumberPrefixImpl(aBegin, aEnd, aEndOut);
}
double ParseNumberPrefixTwoByte(const char16_t* aBegin, const char16_t* aEnd,
                                const char16_t** aEndOut) {
  return ParseNumberPrefixImpl(aBegin, aEnd, aEndOut);
}

bool ScanRadixDigits(const NumberLatin1Char* aBegin, const NumberLatin1Char* aEnd, int aRadix,
                     DigitSeparators aSeparators, const NumberLatin1Char** aEndOut,
                     double* aValue) {
  return ScanRadixDigitsImpl(aBegin, aEnd, aRadix, aSeparators, aEndOut, aValue);
}
bool ScanRadixDigits(const char16_t* aBegin, const char16_t* aEnd, int aRadix,
                     DigitSeparators aSeparators, const char16_t** aEndOut, double* aValue) {
  return ScanRadixDigitsImpl(aBegin, aEnd, aRadix, aSeparators, aEndOut, aValue);
}

bool ParseIntegerInRadix(const NumberLatin1Char* aBegin, const NumberLatin1Char* aEnd, int aRadix,
                         DigitSeparators aSeparators, const NumberLatin1Char** aEndOut,
                         double* aValue) {
  return ParseIntegerInRadixImpl(aBegin, aEnd, aRadix, aSeparators, aEndOut, aValue);
}
bool ParseIntegerInRadix(const char16_t* aBegin, const char16_t* aEnd, int aRadix,
                         DigitSeparators aSeparators, const char16_t** aEndOut, double* aValue) {
  return ParseIntegerInRadixImpl(aBegin, aEnd, aRadix, aSeparators, aEndOut, aValue);
}

bool ParseDecimalIntegerExact(const NumberLatin1Char* aBegin, const NumberLatin1Char* aEnd,
                              double* aValue) {
  return ParseDecimalIntegerExactImpl(aBegin, aEnd, aValue);
}
bool ParseDecimalIntegerExact(const char16_t* aBegin, const char16_t* aEnd, double* aValue) {
  return ParseDecimalIntegerExactImpl(aBegin, aEnd, aValue);
}

bool ParseDecimalDigitsWithSeparators(const NumberLatin1Char* aBegin, const NumberLatin1Char* aEnd,
                                      double* aValue) {
  return ParseDecimalDigitsWithSeparatorsImpl(aBegin, aEnd, aValue);
}
bool ParseDecimalDigitsWithSeparators(const char16_t* aBegin, const char16_t* aEnd,
                                      double* aValue) {
  return ParseDecimalDigitsWithSeparatorsImpl(aBegin, aEnd, aValue);
}

double ParseDecimalDigits(const NumberLatin1Char* aBegin, const NumberLatin1Char* aEnd) {
  return ParseDecimalDigitsImpl(aBegin, aEnd);
}
double ParseDecimalDigits(const char16_t* aBegin, const char16_t* aEnd) {
  return ParseDecimalDigitsImpl(aBegin, aEnd);
}

double ParseIntChars(const NumberLatin1Char* aChars, size_t aLength, int32_t aRadix) {
  return ParseIntCharsImpl(aChars, aLength, aRadix);
}
double ParseIntChars(const char16_t* aChars, size_t aLength, int32_t aRadix) {
  return ParseIntCharsImpl(aChars, aLength, aRadix);
}

// 2147483648 wraps to -2147483648 here, and -1 becomes 65535 in the 16-bit form below.
int32_t DoubleToInt32(double aValue) { return int32_t(uint32_t(ModularBits(aValue, 32))); }
uint16_t DoubleToUint16(double aValue) { return uint16_t(ModularBits(aValue, 16)); }
int64_t DoubleToInt64(double aValue) { return int64_t(ModularBits(aValue, 64)); }

bool IsIntegralDouble(double aValue) { return isfinite(aValue) && trunc(aValue) == aValue; }

bool DoubleIsInt32(double aValue, int32_t* aInt) {
  // Written as a negation so that NaN, which fails both comparisons, is refused. It must come
  // before the cast, which is undefined outside the int32 range.
  if (!(aValue >= -2147483648.0 && aValue <= 2147483647.0)) return false;
  // An int32 can't keep the sign of -0, so that value stays a double. *aInt is left untouched on
  // each refusal.
  if (aValue == 0 && signbit(aValue)) return false;
  int32_t i = int32_t(aValue);
  if (double(i) != aValue) return false;
  *aInt = i;
  return true;
}

// A quiet NaN with a fixed bit pattern, its sign clear.
double CanonicalNaN() { return DoubleOf(0x7FF8000000000000ull); }

double Int128MagnitudeToDouble(uint64_t aLow, uint64_t aHigh, bool aNegative) {
  double result;
  if (aHigh == 0 && aLow <= (uint64_t(1) << 53)) {
    result = double(aLow);
  } else {
    unsigned __int128 magnitude = ((unsigned __int128)aHigh << 64) | aLow;
    // Counting leading zeros is undefined for 0, so the high word is used only when it isn't 0.
    // The width is at least 54 here, which makes drop at least 1 and the shift for half valid.
    int width = aHigh ? 128 - __builtin_clzll(aHigh) : 64 - __builtin_clzll(aLow);
    int drop = width - 53;
    uint64_t mantissa = uint64_t(magnitude >> drop);
    unsigned __int128 rest = magnitude & (((unsigned __int128)1 << drop) - 1);
    unsigned __int128 half = (unsigned __int128)1 << (drop - 1);
    bool roundBit = rest & half;
    bool sticky = (rest & (half - 1)) != 0;
    // Nearest, ties to even: 2^53 + 1 keeps mantissa 2^52 and gives 2^53, while 2^53 + 3 has the
    // odd mantissa 2^52 + 1 and rises to 2^53 + 4.
    if (roundBit && (sticky || (mantissa & 1))) {
      ++mantissa;  // a carry to 2^53 is still exact as a double
    }
    result = ldexp(double(mantissa), drop);
  }
  return aNegative ? -result : result;
}

char* Int32ToDecimalChars(char aBuffer[12], int32_t aValue, size_t* aLength) {
  // "-2147483648" has 11 characters, so with the terminator it fills the 12 bytes exactly.
  char* end = aBuffer + 11;
  char* p = end;
  *p = 0;
  // The subtraction is done unsigned because negating -2147483648 as an int32 would overflow.
  uint32_t magnitude = aValue < 0 ? uint32_t(0) - uint32_t(aValue) : uint32_t(aValue);
  do {
    *--p = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (aValue < 0) *--p = '-';
  size_t length = size_t(end - p);
  // The digits were written backwards from the end of the buffer. The two ranges can overlap,
  // which rules out memcpy, and the extra byte carries the terminator along.
  memmove(aBuffer, p, length + 1);
  if (aLength) *aLength = length;
  return aBuffer;
}

char* Uint32ToDecimalChars(char aBuffer[12], uint32_t aValue, size_t* aLength) {
  char* end = aBuffer + 11;
  char* p = end;
  *p = 0;
  // The test stands at the end so that 0 still yields one digit.
  do {
    *--p = char('0' + aValue % 10);
    aValue /= 10;
  } while (aValue);
  size_t length = size_t(end - p);
  memmove(aBuffer, p, length + 1);
  if (aLength) *aLength = length;
  return aBuffer;
}

// Lowercase digits without a prefix or padding: 255 gives "ff".
char* Uint32ToHexChars(char aBuffer[12], uint32_t aValue, size_t* aLength) {
  char* end = aBuffer + 11;
  char* p = end;
  *p = 0;
  do {
    *--p = kDigitChars[aValue & 0xF];
    aValue >>= 4;
  } while (aValue);
  size_t length = size_t(end - p);
  memmove(aBuffer, p, length + 1);
  if (aLength) *aLength = length;
  return aBuffer;
}

char* NumberToCString(char aBuffer[kNumberCStringSize], double aValue, size_t* aLength) {
  int32_t i;
  if (IsIntegralDouble(aValue) && aValue >= -2147483648.0 && aValue <= 2147483647.0) {
    i = int32_t(aValue);  // -0 prints "0"
    return Int32ToDecimalChars(aBuffer, i, aLength);
  }
  double_conversion::StringBuilder builder(aBuffer, int(kNumberCStringSize));
  (void)DoubleToStringConverter::EcmaScriptConverter().ToShortest(aValue, &builder);
  // The position must be read before Finalize, which writes the terminator and closes the builder.
  size_t length = size_t(builder.position());
  builder.Finalize();
  if (aLength) *aLength = length;
  return aBuffer;
}

// The buffer needs the same kNumberCStringSize bytes as above, although the signature doesn't say
// so.
void NumberToCStringInto(double aValue, char* aBuffer) {
  (void)NumberToCString(aBuffer, aValue, nullptr);
}

char* Int32ToRadixChars(char aBuffer[kInt32RadixTextSize], int32_t aValue, int aRadix,
                        size_t* aLength) {
  // The longest text is -2147483648 in radix 2, a sign and 32 digits before the terminator.
  char* end = aBuffer + kInt32RadixTextSize - 1;
  char* p = end;
  *p = 0;
  uint32_t magnitude = aValue < 0 ? uint32_t(0) - uint32_t(aValue) : uint32_t(aValue);
  do {
    *--p = kDigitChars[magnitude % uint32_t(aRadix)];
    magnitude /= uint32_t(aRadix);
  } while (magnitude);
  if (aValue < 0) *--p = '-';
  size_t length = size_t(end - p);
  memmove(aBuffer, p, length + 1);
  if (aLength) *aLength = length;
  return aBuffer;
}

// Writes the shortest digits that stay within half a gap of the value, ending in a zero byte that
// the buffer's length counts. False means an allocation failed and leaves partial text. -0 prints
// as "0".
bool NumberToRadixText(double aValue, int aRadix, NumberTextBuffer* aOut) {
  aOut->Clear();
  auto appendText = [aOut](const char* aText) { return aOut->Append(aText, strlen(aText)); };
  if (isnan(aValue)) return appendText("NaN") && aOut->Append('\0');
  if (isinf(aValue)) {
    return appendText(aValue < 0 ? "-Infinity" : "Infinity") && aOut->Append('\0');
  }
  if (aValue < 0 && !aOut->Append('-')) return false;

  uint64_t bits = BitsOf(aValue) & ~(uint64_t(1) << 63);
  int biased = int(bits >> 52);
  uint64_t mantissa = bits & ((uint64_t(1) << 52) - 1);
  int exponent;  // |aValue| = mantissa * 2^exponent
  // Subnormals have no implicit leading bit and share one exponent; for normal numbers, 1075 is
  // the bias 1023 plus the 52 mantissa bits.
  if (biased == 0) {
    exponent = -1074;
  } else {
    mantissa |= uint64_t(1) << 52;
    exponent = biased - 1075;
  }

  // Integer part, exactly.
  BigNatural integer;
  // The fraction as numerator over 2^(fracBits + 2), with the half gaps to the neighbours below
  // and above as numerators: at a power of two the gap below is half the gap above.
  BigNatural fraction;
  int fracBits = 0;
  if (exponent >= 0) {
    if (!integer.setBits(mantissa, exponent)) return false;
  } else {
    fracBits = -exponent;
    // Shifting a 64-bit value by 64 or more is undefined, and such small numbers have no integer
    // part anyway. For 2.5, fracBits is 51: the integer part is 2 and the fraction 2^50, half of
    // 2^51.
    uint64_t intPart = fracBits >= 64 ? 0 : mantissa >> fracBits;
    uint64_t fracPart = fracBits >= 64 ? mantissa : mantissa & ((uint64_t(1) << fracBits) - 1);
    if (!integer.setBits(intPart, 0) || !fraction.setBits(fracPart, 2)) return false;
  }

  EngineVector<char, 64> fractionDigits;
  if (!fraction.isZero()) {
    const int scale = fracBits + 2;
    // At a power of two the neighbour below is half as far away. The smallest normal number is
    // left out, because the subnormals beneath it have the same spacing.
    bool narrowBelow = mantissa == (uint64_t(1) << 52) && biased > 1;
    BigNatural deltaBelow;
    BigNatural delta;
    BigNatural one;
    BigNatural scratch;
    // The two extra bits of scale make one gap 4 units, so half a gap is 2, and half of the narrow
    // gap is 1.
    if (!deltaBelow.setBits(narrowBelow ? 1 : 2, 0) || !delta.setBits(2, 0) ||
        !one.setBits(1, scale)) {
      return false;
    }
    if (fraction.compare(deltaBelow) >= 0) {
      bool carryToInteger = false;
      do {
        // All three grow by the radix together while one stays fixed, so the digit due next moves
        // above the scale and the tolerances keep their proportion to the remainder.
        if (!fraction.mulAdd(uint32_t(aRadix), 0) || !delta.mulAdd(uint32_t(aRadix), 0) ||
            !deltaBelow.mulAdd(uint32_t(aRadix), 0)) {
          return false;
        }
        // The remainder was below one before the multiplication, so the digit is below the radix.
        // For 0.5 in radix 2 the first digit is 1 and the remainder 0, which ends the loop with
        // "0.1".
        int digit = int(fraction.takeAbove(scale));
        if (!fractionDigits.Append(kDigitChars[digit])) return false;
        // Past half a digit: round up when the next digit up is also within half an ulp.
        if (!fraction.shiftLeftOne(&scratch)) return false;
        int half = scratch.compare(one);
        // More than half a digit remains, or exactly half after an odd digit, so that ties go to
        // the even one.
        if (half > 0 || (half == 0 && (digit & 1))) {
          if (!fraction.add(delta, &scratch)) return false;
          if (scratch.compare(one) > 0) {
            // Adds one to the last digit, dropping each digit that would reach the radix: "12" in
            // radix 3 becomes "2". When all digits are dropped, the one goes to the integer part.
            while (true) {
              if (fractionDigits.Empty()) {
                carryToInteger = true;
                break;
              }
              char last = fractionDigits.Back();
              fractionDigits.PopBack();
              int lastDigit = last > '9' ? last - 'a' + 10 : last - '0';
              if (lastDigit + 1 < aRadix) {
                if (!fractionDigits.Append(kDigitChars[lastDigit + 1])) return false;
                break;
              }
            }
            // A rounded-up text is final, so this leaves the digit loop without testing the
            // remainder again.
            break;
          }
        }
        // Stop once the digits so far are within half a gap of the value.
      } while (fraction.compare(deltaBelow) >= 0);
      // Times one plus one is an increment, and it also works on an empty integer, which becomes
      // 1.
      if (carryToInteger && !integer.mulAdd(1, 1)) return false;
    }
  }

  EngineVector<char, 64> integerDigits;
  if (integer.isZero() && !integerDigits.Append('0')) return false;
  while (!integer.isZero()) {
    // Digits come out lowest first and are copied in reverse below.
    if (!integerDigits.Append(kDigitChars[integer.divide(uint32_t(aRadix))])) return false;
  }
  for (size_t i = integerDigits.Length(); i-- > 0;) {
    if (!aOut->Append(integerDigits[i])) return false;
  }
  // After a carry into the integer part no fraction digits are left, and then no point is written.
  if (!fractionDigits.Empty()) {
    if (!aOut->Append('.') || !aOut->Append(fractionDigits.Begin(), fractionDigits.Length())) {
      return false;
    }
  }
  return aOut->Append('\0');
}

}  // namespace js
