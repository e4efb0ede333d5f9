// Locale-free number conversion over double-conversion.
//
// KT_dtoa rounds like the C library's printf: to nearest, and an exact halfway case to an even
// last digit. double-conversion rounds such ties away from zero, so a possible tie is settled on
// the exact decimal expansion of the double.
#include <stdarg.h>
#include <stdio.h>

#include <double-conversion/double-to-string.h>
#include <double-conversion/string-to-double.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <string.h>

#include "platform/wardlock3/kerntime.h"

namespace {

using double_conversion::DoubleToStringConverter;
using double_conversion::StringToDoubleConverter;

// Enough for the exact decimal expansion of any double (at most 767 significant digits).
constexpr int kExactDigits = 800;

struct Digits {
  char* mBuffer;
  int mLength;
  int mPoint;
};

void StripTrailingZeros(Digits& aDigits) {
  while (aDigits.mLength > 0 && aDigits.mBuffer[aDigits.mLength - 1] == '0') {
    --aDigits.mLength;
  }
}

// Rounds the digits aExact (exact, or rounded further out than any tie) to aKeep digits, half to
// even, into aOut.
void RoundExact(const Digits& aExact, int aKeep, Digits& aOut) {
  aOut.mPoint = aExact.mPoint;
  if (aKeep < 0) {
    aOut.mLength = 0;
    return;
  }
  if (aKeep >= aExact.mLength) {
    memcpy(aOut.mBuffer, aExact.mBuffer, aExact.mLength);
    aOut.mLength = aExact.mLength;
    return;
  }
  bool roundUp;
  char first = aExact.mBuffer[aKeep];
  if (first != '5') {
    roundUp = first > '5';
  } else {
    bool beyond = false;
    for (int i = aKeep + 1; i < aExact.mLength; ++i) {
      if (aExact.mBuffer[i] != '0') {
        beyond = true;
        break;
      }
    }
    bool lastOdd = aKeep > 0 && ((aExact.mBuffer[aKeep - 1] - '0') & 1);
    roundUp = beyond || lastOdd;
  }
  memcpy(aOut.mBuffer, aExact.mBuffer, aKeep);
  aOut.mLength = aKeep;
  if (!roundUp) {
    return;
  }
  int i = aKeep - 1;
  while (i >= 0 && aOut.mBuffer[i] == '9') {
    aOut.mBuffer[i--] = '0';
  }
  if (i >= 0) {
    ++aOut.mBuffer[i];
  } else {
    // 9...9 carried out: the value is now a power of ten.
    aOut.mBuffer[0] = '1';
    aOut.mLength = 1;
    ++aOut.mPoint;
  }
}

// Digits of |aValue| (finite, non-zero) with the requested rounding. aBuffer holds at least
// kExactDigits + 1 bytes.
void ConvertFinite(double aValue, int32_t aMode, int32_t aDigits, Digits& aOut) {
  bool sign;
  if (aMode == 0 || aMode == 1) {
    DoubleToStringConverter::DoubleToAscii(aValue, DoubleToStringConverter::SHORTEST, 0,
                                           aOut.mBuffer, kExactDigits + 1, &sign, &aOut.mLength,
                                           &aOut.mPoint);
    return;
  }

  // Probe one digit further than asked: only when that digit is a final 5 can the value be an
  // exact tie.
  char probe[kExactDigits + 2];
  Digits probed{probe, 0, 0};
  if (aMode == 2) {
    DoubleToStringConverter::DoubleToAscii(aValue, DoubleToStringConverter::PRECISION, aDigits + 1,
                                           probe, sizeof(probe), &sign, &probed.mLength,
                                           &probed.mPoint);
  } else {
    DoubleToStringConverter::DoubleToAscii(aValue, DoubleToStringConverter::FIXED, aDigits + 1,
                                           probe, sizeof(probe), &sign, &probed.mLength,
                                           &probed.mPoint);
  }
  StripTrailingZeros(probed);
  int keep = (aMode == 2) ? aDigits : probed.mPoint + aDigits;
  bool mayTie =
      probed.mLength > 0 && probed.mLength == keep + 1 && probed.mBuffer[probed.mLength - 1] == '5';

  if (!mayTie) {
    // The probe's extra digit is not a 5, so rounding the probe once more cannot land on the
    // wrong side of a halfway point.
    RoundExact(probed, keep, aOut);
    return;
  }

  char exact[kExactDigits + 1];
  Digits exactDigits{exact, 0, 0};
  DoubleToStringConverter::DoubleToAscii(aValue, DoubleToStringConverter::PRECISION, kExactDigits,
                                         exact, sizeof(exact), &sign, &exactDigits.mLength,
                                         &exactDigits.mPoint);
  StripTrailingZeros(exactDigits);
  keep = (aMode == 2) ? aDigits : exactDigits.mPoint + aDigits;
  RoundExact(exactDigits, keep, aOut);
}

}  // namespace

extern "C" {

KTStatus KT_dtoa(double aValue, int32_t aMode, int32_t aDigits, int32_t* aDecPt, int32_t* aSign,
                 char** aEnd, char* aBuffer, size_t aBufferSize) {
  if (aMode < 0 || aMode > 3 || !aDecPt || !aSign || !aBuffer || aBufferSize == 0) {
    return KT_FAILURE;
  }
  *aSign = signbit(aValue) ? 1 : 0;

  const char* special = nullptr;
  if (isnan(aValue)) {
    special = "NaN";
    *aSign = 0;
  } else if (isinf(aValue)) {
    special = "Infinity";
  }
  if (special) {
    size_t length = strlen(special);
    if (length + 1 > aBufferSize) {
      return KT_FAILURE;
    }
    memcpy(aBuffer, special, length + 1);
    *aDecPt = 9999;
    if (aEnd) {
      *aEnd = aBuffer + length;
    }
    return KT_SUCCESS;
  }

  if (aMode == 2 && aDigits < 1) {
    aDigits = 1;
  }
  // Bounds beyond which the digits could not fit in any buffer we are given.
  if (aMode == 2 && aDigits > kExactDigits - 1) {
    return KT_FAILURE;
  }
  if (aMode == 3 && (aDigits > 340 || aDigits < -340)) {
    return KT_FAILURE;
  }

  char digits[kExactDigits + 1];
  Digits result{digits, 0, 1};
  if (aValue == 0) {
    digits[0] = '0';
    result.mLength = 1;
  } else {
    double magnitude = fabs(aValue);
    if (aMode == 3 && aDigits < 0) {
      // Rounding to whole tens, hundreds ...: double-conversion has no such mode, so round the
      // exact expansion.
      char exact[kExactDigits + 1];
      Digits exactDigits{exact, 0, 0};
      bool sign;
      DoubleToStringConverter::DoubleToAscii(magnitude, DoubleToStringConverter::PRECISION,
                                             kExactDigits, exact, sizeof(exact), &sign,
                                             &exactDigits.mLength, &exactDigits.mPoint);
      StripTrailingZeros(exactDigits);
      RoundExact(exactDigits, exactDigits.mPoint + aDigits, result);
    } else {
      ConvertFinite(magnitude, aMode, aDigits, result);
    }
    StripTrailingZeros(result);
    if (result.mLength == 0) {
      // Rounded away entirely in mode 3: no digits, the point just after the last place asked.
      result.mPoint = -aDigits;
    }
  }

  if (static_cast<size_t>(result.mLength) + 1 > aBufferSize) {
    return KT_FAILURE;
  }
  memcpy(aBuffer, digits, result.mLength);
  aBuffer[result.mLength] = '\0';
  *aDecPt = result.mPoint;
  if (aEnd) {
    *aEnd = aBuffer + result.mLength;
  }
  return KT_SUCCESS;
}

double KT_strtod(const char* aString, char** aEnd) {
  if (!aString) {
    if (aEnd) {
      *aEnd = nullptr;
    }
    return 0.0;
  }
  static const StringToDoubleConverter sConverter(
      StringToDoubleConverter::ALLOW_LEADING_SPACES | StringToDoubleConverter::ALLOW_TRAILING_JUNK,
      0.0, 0.0, nullptr, nullptr);
  size_t length = strnlen(aString, INT_MAX);
  int processed = 0;
  double value = sConverter.StringToDouble(aString, static_cast<int>(length), &processed);
  if (aEnd) {
    *aEnd = const_cast<char*>(aString) + processed;
  }
  return value;
}

}  // extern "C"

int KT_sscanf(const char* aBuffer, const char* aFormat, ...) {
  if (!aBuffer || !aFormat || strcmp(aFormat, "%lld") != 0) return 0;
  va_list args;
  va_start(args, aFormat);
  long long* value = va_arg(args, long long*);
  va_end(args);
  // A value out of range reads as nothing rather than as a clamped number.
  long long read = 0;
  errno = 0;
  if (sscanf(aBuffer, "%lld", &read) != 1 || errno == ERANGE) return 0;
  *value = read;
  return 1;
}
