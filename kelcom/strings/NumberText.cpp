// Number parsing of the string classes' text as free templates over a character buffer, so that
// each can be tried on its own; the string members call them with their data and length.
#include "kelcom/strings/NumberText.h"

#include <double-conversion/double-conversion.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace halvane::strings {

namespace {
template <typename T>
inline int HexDigitValue(T aChar) {
  if (aChar >= '0' && aChar <= '9') {
    return int(aChar - '0');
  }
  if (aChar >= 'A' && aChar <= 'F') {
    return int(aChar - 'A') + 10;
  }
  if (aChar >= 'a' && aChar <= 'f') {
    return int(aChar - 'a') + 10;
  }
  return -1;
}

double AllBitsNaN() {
  uint64_t bits = ~uint64_t(0);
  double value;
  memcpy(&value, &bits, sizeof(value));
  return value;
}
}  // namespace

// The magnitude is checked against the limit of its sign, so the most negative value of a signed
// kind parses.
template <typename R, typename T>
R ParseIntegerText(const T* aData, uint32_t aLength, bqresult* aResult, uint32_t aRadix) {
  using U = std::make_unsigned_t<R>;
  constexpr bool kSigned = std::is_signed_v<R>;
  *aResult = BQ_ERROR_ILLEGAL_VALUE;
  if (aLength == 0 || (aRadix != 10 && aRadix != 16)) {
    return 0;
  }
  uint32_t i = 0;
  bool negative = false;
  for (; i < aLength; ++i) {
    if (HexDigitValue(aData[i]) >= 0) {
      break;
    }
    if (aData[i] == '-') {
      if (!kSigned) {
        return 0;
      }
      negative = true;
    }
  }
  if (i == aLength) {
    return 0;
  }
  const U limit = U(std::numeric_limits<R>::max()) + U(kSigned && negative ? 1 : 0);
  U value = 0;
  for (; i < aLength; ++i) {
    T c = aData[i];
    int digit = HexDigitValue(c);
    if (digit < 0) {
      if ((c == 'x' || c == 'X') && value == 0) {
        continue;
      }
      break;
    }
    if (uint32_t(digit) >= aRadix) {
      return 0;
    }
    if (value > (limit - U(digit)) / aRadix) {
      return 0;
    }
    value = U(value * aRadix + U(digit));
  }
  *aResult = BQ_OK;
  return negative ? R(U(0) - value) : R(value);
}

template <typename T, typename R>
R ParseFloatingText(const T* aData, uint32_t aLength, bqresult* aResult, bool aAllowTrailingJunk) {
  using double_conversion::StringToDoubleConverter;
  int flags = StringToDoubleConverter::ALLOW_LEADING_SPACES;
  if (aAllowTrailingJunk) {
    flags |= StringToDoubleConverter::ALLOW_TRAILING_JUNK;
  }
  StringToDoubleConverter converter(flags, AllBitsNaN(), AllBitsNaN(), nullptr, nullptr);
  int processed = 0;
  R value;
  if constexpr (sizeof(T) == 1) {
    if constexpr (std::is_same_v<R, float>) {
      value = converter.StringToFloat(aData, int(aLength), &processed);
    } else {
      value = converter.StringToDouble(aData, int(aLength), &processed);
    }
  } else {
    // The converter would skip Unicode spaces (U+00A0, U+2000...) before 16-bit text, which the
    // 8-bit form refuses: skip only the ASCII blanks both forms know and read the rest without
    // leading spaces, so the two widths accept the same texts.
    const auto* units = reinterpret_cast<const uint16_t*>(aData);
    uint32_t start = 0;
    while (start < aLength &&
           (units[start] == ' ' || (units[start] >= 0x09 && units[start] <= 0x0D))) {
      ++start;
    }
    StringToDoubleConverter strict(flags & ~StringToDoubleConverter::ALLOW_LEADING_SPACES,
                                   AllBitsNaN(), AllBitsNaN(), nullptr, nullptr);
    if constexpr (std::is_same_v<R, float>) {
      value = strict.StringToFloat(units + start, int(aLength - start), &processed);
    } else {
      value = strict.StringToDouble(units + start, int(aLength - start), &processed);
    }
  }
  *aResult = std::isfinite(value) ? BQ_OK : BQ_ERROR_ILLEGAL_VALUE;
  return value;
}

template int32_t ParseIntegerText<int32_t>(const char*, uint32_t, bqresult*, uint32_t);
template uint32_t ParseIntegerText<uint32_t>(const char*, uint32_t, bqresult*, uint32_t);
template int64_t ParseIntegerText<int64_t>(const char*, uint32_t, bqresult*, uint32_t);
template uint64_t ParseIntegerText<uint64_t>(const char*, uint32_t, bqresult*, uint32_t);
template int32_t ParseIntegerText<int32_t>(const char16_t*, uint32_t, bqresult*, uint32_t);
template uint32_t ParseIntegerText<uint32_t>(const char16_t*, uint32_t, bqresult*, uint32_t);
template int64_t ParseIntegerText<int64_t>(const char16_t*, uint32_t, bqresult*, uint32_t);
template uint64_t ParseIntegerText<uint64_t>(const char16_t*, uint32_t, bqresult*, uint32_t);
template float ParseFloatingText<char, float>(const char*, uint32_t, bqresult*, bool);
template double ParseFloatingText<char, double>(const char*, uint32_t, bqresult*, bool);
template float ParseFloatingText<char16_t, float>(const char16_t*, uint32_t, bqresult*, bool);
template double ParseFloatingText<char16_t, double>(const char16_t*, uint32_t, bqresult*, bool);

}  // namespace halvane::strings
