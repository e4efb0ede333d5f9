// The character level of number conversion: the string grammars of ToNumber, parseFloat and
// parseInt, digit runs of numeric literals, the modular integer conversions of doubles, and the
// formatting of numbers as text in radix 10 (shortest round-trip form) and in radixes 2 to 36.
//
// Nothing here touches a context or the heap, so the compilers call it from their own threads.
#ifndef JS_SRC_VM_NUMBERTEXT_H_
#define JS_SRC_VM_NUMBERTEXT_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineVector.h"

namespace js {

using NumberLatin1Char = unsigned char;

// StrWhiteSpaceChar: the standard's white space and line terminators.
bool IsNumberWhitespace(char16_t aChar);

// StringToNumber over a whole text: malformed text is NaN, blank text +0.
double ParseNumberLatin1(const NumberLatin1Char* aChars, size_t aLength);
double ParseNumberTwoByte(const char16_t* aChars, size_t aLength);

// The body of parseFloat: leading white space skipped, the longest decimal prefix (or
// "Infinity" with a sign). *aEnd == aBegin means no number; the value is then 0.
double ParseNumberPrefixLatin1(const NumberLatin1Char* aBegin, const NumberLatin1Char* aEnd,
                               const NumberLatin1Char** aEndOut);
double ParseNumberPrefixTwoByte(const char16_t* aBegin, const char16_t* aEnd,
                                const char16_t** aEndOut);

enum class DigitSeparators : bool { No = false, Yes = true };

// Scans digits of aRadix (2 to 36) from aBegin; "_" is skipped when separators are allowed.
// Exact results for sums below 2^53 and for power-of-two radixes (round to nearest, ties to even);
// false when a radix-10 sum reached 2^53 and the caller must parse the range exactly.
[[nodiscard]] bool ScanRadixDigits(const NumberLatin1Char* aBegin, const NumberLatin1Char* aEnd,
                                   int aRadix, DigitSeparators aSeparators,
                                   const NumberLatin1Char** aEndOut, double* aValue);
[[nodiscard]] bool ScanRadixDigits(const char16_t* aBegin, const char16_t* aEnd, int aRadix,
                                   DigitSeparators aSeparators, const char16_t** aEndOut,
                                   double* aValue);
// ScanRadixDigits with the exact decimal step; false only when that step runs out of memory.
[[nodiscard]] bool ParseIntegerInRadix(const NumberLatin1Char* aBegin, const NumberLatin1Char* aEnd,
                                       int aRadix, DigitSeparators aSeparators,
                                       const NumberLatin1Char** aEndOut, double* aValue);
[[nodiscard]] bool ParseIntegerInRadix(const char16_t* aBegin, const char16_t* aEnd, int aRadix,
                                       DigitSeparators aSeparators, const char16_t** aEndOut,
                                       double* aValue);
// A run of decimal digits (with "_" separators possibly), correctly rounded.
[[nodiscard]] bool ParseDecimalIntegerExact(const NumberLatin1Char* aBegin,
                                            const NumberLatin1Char* aEnd, double* aValue);
[[nodiscard]] bool ParseDecimalIntegerExact(const char16_t* aBegin, const char16_t* aEnd,
                                            double* aValue);
// Numeric-literal digits with "_" separators.
[[nodiscard]] bool ParseDecimalDigitsWithSeparators(const NumberLatin1Char* aBegin,
                                                    const NumberLatin1Char* aEnd, double* aValue);
[[nodiscard]] bool ParseDecimalDigitsWithSeparators(const char16_t* aBegin, const char16_t* aEnd,
                                                    double* aValue);
// Plain ASCII digits; callers keep runs short enough for 64 bits.
double ParseDecimalDigits(const NumberLatin1Char* aBegin, const NumberLatin1Char* aEnd);
double ParseDecimalDigits(const char16_t* aBegin, const char16_t* aEnd);

// The body of parseInt on flat characters (radix 0: decimal with "0x" allowed); NaN when no digit.
double ParseIntChars(const NumberLatin1Char* aChars, size_t aLength, int32_t aRadix);
double ParseIntChars(const char16_t* aChars, size_t aLength, int32_t aRadix);

// The modular integer conversions of a double (ToInt32, ToUint16, ToInt64).
int32_t DoubleToInt32(double aValue);
uint16_t DoubleToUint16(double aValue);
int64_t DoubleToInt64(double aValue);
// Finite and equal to its truncation (both zeros included).
bool IsIntegralDouble(double aValue);
// Integral, in int32 range and not -0.
bool DoubleIsInt32(double aValue, int32_t* aInt);
// The canonical NaN bit pattern every stored NaN takes.
double CanonicalNaN();

// The double nearest to a 128-bit magnitude (low, high words), ties to even, with the sign.
double Int128MagnitudeToDouble(uint64_t aLow, uint64_t aHigh, bool aNegative);

// Decimal and hexadecimal digits into a 12-character buffer, NUL-terminated.
char* Int32ToDecimalChars(char aBuffer[12], int32_t aValue, size_t* aLength = nullptr);
char* Uint32ToDecimalChars(char aBuffer[12], uint32_t aValue, size_t* aLength = nullptr);
char* Uint32ToHexChars(char aBuffer[12], uint32_t aValue, size_t* aLength = nullptr);

constexpr size_t kNumberCStringSize = 32;
// An int32-range integral double as digits, any other double in the shortest ECMAScript form.
char* NumberToCString(char aBuffer[kNumberCStringSize], double aValue, size_t* aLength = nullptr);
void NumberToCStringInto(double aValue, char* aBuffer);

// A double in radix 2 to 36 (not 10): the exact integer part, then the shortest fraction that reads
// back as the same double; lower-case digits, "-" for negatives, "NaN" and "Infinity" as in
// radix 10. False only when memory runs out.
using NumberTextBuffer = EngineVector<char, 64>;
[[nodiscard]] bool NumberToRadixText(double aValue, int aRadix, NumberTextBuffer* aOut);
// An int32 in radix 2 to 36, lower-case digits, NUL-terminated; the buffer holds any of them.
constexpr size_t kInt32RadixTextSize = 34;
char* Int32ToRadixChars(char aBuffer[kInt32RadixTextSize], int32_t aValue, int aRadix,
                        size_t* aLength = nullptr);

}  // namespace js

#endif  // JS_SRC_VM_NUMBERTEXT_H_
