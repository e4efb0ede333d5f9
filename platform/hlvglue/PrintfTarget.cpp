/*
 * Formats printf-style text and hands it piece by piece to a sink's append, with emit counting the
 * bytes on the way. vprint walks the format, parses each conversion into a Conversion and takes
 * its argument; it writes integers, characters, strings and many fixed-point numbers itself and
 * rebuilds the rest as one-conversion formats for snprintf. Work stops at the first failure, and
 * text already sent is not taken back. FixedBufferPrintfTarget is a sink that cuts what does not
 * fit, while the two stderr functions at the end go straight to vfprintf and use none of this.
 */
#include "platform/hlvglue/PrintfTarget.h"

#include <inttypes.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace halvane {

namespace {

// Length modifiers of a conversion. They decide the type va_arg fetches, so a wrong one would
// misread its own argument and possibly all that follow it.
enum class Length { None, hh, h, l, ll, j, z, t, L };

// Writes the UTF-8 form of a UTF-16 string, at most aMaxUnits code units (negative: to the
// terminating zero). An unpaired surrogate becomes U+FFFD.
bool AppendUtf16(PrintfTarget& aTarget, const char16_t* aText, int aMaxUnits,
                 bool (*aEmit)(PrintfTarget&, const char*, size_t)) {
  if (!aText) {
    return aEmit(aTarget, "(null)", 6);
  }
  for (int i = 0; (aMaxUnits < 0 || i < aMaxUnits) && aText[i]; ++i) {
    uint32_t c = aText[i];
    // The next unit is looked at only when the limit allows it. Without a limit the read is still
    // in bounds, because the current unit is not the terminator.
    if (c >= 0xD800 && c <= 0xDBFF && (aMaxUnits < 0 || i + 1 < aMaxUnits) &&
        aText[i + 1] >= 0xDC00 && aText[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of i skips the low half just used.
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(aText[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // The replacement takes the three-byte branch below and comes out as EF BF BD.
      c = 0xFFFD;
    }
    char out[4];
    size_t n;
    if (c < 0x80) {
      out[0] = char(c);
      n = 1;
    } else if (c < 0x800) {
      out[0] = char(0xC0 | (c >> 6));
      out[1] = char(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      out[0] = char(0xE0 | (c >> 12));
      out[1] = char(0x80 | ((c >> 6) & 0x3F));
      out[2] = char(0x80 | (c & 0x3F));
      n = 3;
    } else {
      // For U+1F600 the four bytes are F0 9F 98 80: the top three bits go into the lead byte, then
      // six bits into each following one.
      out[0] = char(0xF0 | (c >> 18));
      out[1] = char(0x80 | ((c >> 12) & 0x3F));
      out[2] = char(0x80 | ((c >> 6) & 0x3F));
      out[3] = char(0x80 | (c & 0x3F));
      n = 4;
    }
    if (!aEmit(aTarget, out, n)) {
      return false;
    }
  }
  return true;
}

// A width or precision written in the format; anything beyond kMaxField reads as kMaxField + 1
// so that the caller refuses it.
constexpr int kMaxField = 100000;
// Moves aCursor past all the digits, even those of a refused number. With no digits it returns 0,
// which is what makes "%.f" mean precision zero.
int ReadField(const char*& aCursor) {
  long value = 0;
  while (*aCursor >= '0' && *aCursor <= '9') {
    // Once past the limit the value stops growing, so a long run of digits cannot overflow it.
    if (value <= kMaxField) {
      value = value * 10 + (*aCursor - '0');
    }
    ++aCursor;
  }
  return value > kMaxField ? kMaxField + 1 : int(value);
}

// The two digits of a number n below 100 start at index 2 * n: 42 is found at index 84.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes aValue in aBase backwards, ending just before aEnd; returns the first digit.
char* WriteDigits(char* aEnd, uint64_t aValue, char aType) {
  char* d = aEnd;
  switch (aType) {
    case 'x':
    case 'X': {
      const char* digits = aType == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      // The body runs before the test so that zero still yields one digit.
      do {
        *--d = digits[aValue & 0xF];
        aValue >>= 4;
      } while (aValue);
      break;
    }
    case 'o':
      do {
        *--d = char('0' + (aValue & 7));
        aValue >>= 3;
      } while (aValue);
      break;
    default:
      // Two digits are taken per division: 12345 gives "45", then "23", and the remaining 1 is
      // written below as a single digit.
      while (aValue >= 100) {
        const char* pair = &kDigitPairs[(aValue % 100) * 2];
        aValue /= 100;
        d -= 2;
        d[0] = pair[0];
        d[1] = pair[1];
      }
      if (aValue >= 10) {
        d -= 2;
        d[0] = kDigitPairs[aValue * 2];
        d[1] = kDigitPairs[aValue * 2 + 1];
      } else {
        *--d = char('0' + aValue);
      }
      break;
  }
  return d;
}

// Appends the decimal form of a non-negative field value, for rebuilding a conversion.
size_t AppendField(char* aOut, int aValue) {
  // Room for the ten digits of the largest int. The text copied out has no terminator; the caller
  // uses the returned length.
  char digits[12];
  char* end = digits + sizeof(digits);
  char* first = WriteDigits(end, uint64_t(aValue), 'd');
  size_t n = size_t(end - first);
  memcpy(aOut, first, n);
  return n;
}

// Writes aValue with aPrecision decimals when that needs no rounding: aValue * 10^aPrecision is
// then an integer well inside a double's exact range, so the result is the one the C library
// gives. Returns 0 when the value needs the C library.
size_t WriteExactFixed(char* aOut, double aValue, int aPrecision) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  // The comparison is negated so that a NaN, for which it is false, is turned away along with
  // infinities and large values.
  if (aPrecision < 0 || aPrecision > 15 || !(fabs(aValue) < 1e15)) {
    return 0;
  }
  // 1.5 with six decimals gives 1500000, which is integral and accepted; 2.5 with none stays 2.5
  // and is left to the C library, since it needs rounding.
  double scaled = fabs(aValue) * kPowers[aPrecision];
  // Below 2^51 the product is off by at most a quarter unit, so an integral product is exact
  // after rounding to aPrecision places.
  if (!(scaled < 2251799813685248.0) || scaled != trunc(scaled)) {
    return 0;
  }
  char digitBuffer[24];
  char* end = digitBuffer + sizeof(digitBuffer);
  char* digits = WriteDigits(end, uint64_t(scaled), 'd');
  size_t count = size_t(end - digits);
  char* w = aOut;
  // The sign bit is tested instead of aValue < 0 so that negative zero keeps its minus sign.
  if (signbit(aValue)) {
    *w++ = '-';
  }
  size_t precision = size_t(aPrecision);
  if (count <= precision) {
    // Leading zeros up to one integer digit.
    size_t zeros = precision + 1 - count;
    // 0.0625 with four decimals has the digits "625"; two zeros make them "00625", and the point
    // inserted below gives "0.0625".
    memset(w, '0', zeros);
    w += zeros;
    count += zeros;
    memcpy(w, digits, size_t(end - digits));
    w += end - digits;
  } else {
    memcpy(w, digits, size_t(end - digits));
    w += end - digits;
  }
  if (precision) {
    // Open a gap for the decimal point.
    memmove(w - precision + 1, w - precision, precision);
    // memmove was needed above because source and target overlap. The digits before the gap, at
    // least one, are the integer part.
    w[-precision] = '.';
    ++w;
  }
  return size_t(w - aOut);
}

// emitPadding takes its run length from kSpaces and uses it for kZeros too, so the two must keep
// the same length.
constexpr char kSpaces[] = "                                                                ";
constexpr char kZeros[] = "0000000000000000000000000000000000000000000000000000000000000000";

}  // namespace

// One conversion as written in the format, with its '*' fields resolved.
struct PrintfTarget::Conversion {
  bool mMinus = false;
  bool mPlus = false;
  bool mSpace = false;
  bool mHash = false;
  bool mZero = false;
  bool mGroup = false;
  // For both fields -1 means not given. Precision needs that apart from 0: a zero printed with
  // precision 0 has no digits, and a missing precision lets the '0' flag work.
  int mWidth = -1;
  int mPrecision = -1;
  // The default type makes a plain Conversion{} the decimal form that appendIntDec relies on.
  char mType = 'd';
};

// The count grows before append runs and whatever the sink keeps, so it tells how long the text
// would be, not how much was stored. Empty pieces never reach append.
bool PrintfTarget::emit(const char* aText, size_t aLength) {
  mEmitted += aLength;
  return aLength == 0 || append(aText, aLength);
}

// Sends the fill in runs cut from a constant string, so a wide field needs no buffer of its own.
bool PrintfTarget::emitPadding(char aFill, size_t aCount) {
  const char* run = aFill == '0' ? kZeros : kSpaces;
  constexpr size_t kRun = sizeof(kSpaces) - 1;
  while (aCount) {
    size_t n = aCount < kRun ? aCount : kRun;
    if (!emit(run, n)) {
      return false;
    }
    aCount -= n;
  }
  return true;
}

// Integers are formatted here rather than by the C library: sign or "0x" prefix, zeros from the
// precision or the '0' flag, then the digits, padded to the width. Output that fits a small
// stack buffer reaches the sink in one piece.
bool PrintfTarget::emitInteger(const Conversion& aConv, uint64_t aMagnitude, bool aNegative) {
  // 24 bytes hold the longest case, a 64-bit value in octal with 22 digits.
  char digitBuffer[24];
  char* digitsEnd = digitBuffer + sizeof(digitBuffer);
  char* digits = digitsEnd;
  // A zero value with an explicit precision of 0 prints no digits at all, as printf requires.
  if (aMagnitude != 0 || aConv.mPrecision != 0) {
    digits = WriteDigits(digitsEnd, aMagnitude, aConv.mType);
  }
  size_t digitCount = size_t(digitsEnd - digits);

  char prefix[2];
  size_t prefixLength = 0;
  if (aConv.mType == 'd' || aConv.mType == 'i') {
    if (aNegative) {
      // A minus sign wins over '+', and '+' wins over the space flag. Unsigned types never get a
      // sign.
      prefix[prefixLength++] = '-';
    } else if (aConv.mPlus) {
      prefix[prefixLength++] = '+';
    } else if (aConv.mSpace) {
      prefix[prefixLength++] = ' ';
    }
  } else if (aConv.mHash && aMagnitude != 0 && (aConv.mType == 'x' || aConv.mType == 'X')) {
    prefix[prefixLength++] = '0';
    // The type letter doubles as the second prefix character, so 'X' gives "0X". A zero value gets
    // no prefix.
    prefix[prefixLength++] = aConv.mType;
  }

  size_t zeros = 0;
  // Precision is the least number of digits: 42 with "%.5d" has two, so three zeros make "00042".
  if (aConv.mPrecision > 0 && size_t(aConv.mPrecision) > digitCount) {
    zeros = size_t(aConv.mPrecision) - digitCount;
  }
  // '#' with octal makes the first digit a zero.
  if (aConv.mType == 'o' && aConv.mHash && zeros == 0 && (digitCount == 0 || digits[0] != '0')) {
    zeros = 1;
  }
  size_t total = prefixLength + zeros + digitCount;
  size_t width = aConv.mWidth > 0 ? size_t(aConv.mWidth) : 0;
  // The '0' flag gives way to '-' and to any precision. For -42 with "%08d" the sign and digits
  // take 3 places, so 5 zeros go between them: "-0000042".
  if (aConv.mZero && !aConv.mMinus && aConv.mPrecision < 0 && width > total) {
    zeros += width - total;
    total = width;
  }
  size_t padding = width > total ? width - total : 0;

  // Digits were written at the end of digitBuffer, so the space before them is free; this checks
  // that it can take the zeros and prefix.
  if (padding == 0 && digits - digitBuffer >= ptrdiff_t(prefixLength + zeros)) {
    // The common case: the prefix and any zeros fit in front of the digits.
    digits -= zeros;
    memset(digits, '0', zeros);
    digits -= prefixLength;
    memcpy(digits, prefix, prefixLength);
    return emit(digits, size_t(digitsEnd - digits));
  }

  char out[128];
  // With '-' the spaces follow the digits, otherwise they come before the prefix. Here total
  // already includes the zeros.
  if (total + padding <= sizeof(out)) {
    char* w = out;
    if (!aConv.mMinus) {
      memset(w, ' ', padding);
      w += padding;
    }
    memcpy(w, prefix, prefixLength);
    w += prefixLength;
    memset(w, '0', zeros);
    w += zeros;
    memcpy(w, digits, digitCount);
    w += digitCount;
    if (aConv.mMinus) {
      memset(w, ' ', padding);
      w += padding;
    }
    return emit(out, size_t(w - out));
  }
  // Longer output goes out in several pieces in the same order; the && chain stops at the first
  // one the sink refuses.
  return (aConv.mMinus || emitPadding(' ', padding)) && emit(prefix, prefixLength) &&
         emitPadding('0', zeros) && emit(digits, digitCount) &&
         (!aConv.mMinus || emitPadding(' ', padding));
}

// Width is only a minimum: text longer than it goes out whole. Cutting to a precision is the
// caller's work.
bool PrintfTarget::emitPadded(const Conversion& aConv, const char* aText, size_t aLength) {
  size_t width = aConv.mWidth > 0 ? size_t(aConv.mWidth) : 0;
  size_t padding = width > aLength ? width - aLength : 0;
  if (padding == 0) {
    return emit(aText, aLength);
  }
  return (aConv.mMinus || emitPadding(' ', padding)) && emit(aText, aLength) &&
         (!aConv.mMinus || emitPadding(' ', padding));
}

bool PrintfTarget::print(const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  bool ok = vprint(aFormat, args);
  va_end(args);
  return ok;
}

// Integers, characters and strings are written directly. The other conversions are rebuilt with
// their '*' fields resolved and formatted one by one by the C library. Either way the arguments
// are taken from aArgs exactly once, in order, with their real types.
bool PrintfTarget::vprint(const char* aFormat, va_list aArgs) {
  if (!aFormat) {
    return false;
  }
  // Reading from a copy leaves the caller's aArgs where it was. The loop is left with break, not
  // return, so that va_end below is always reached.
  va_list args;
  va_copy(args, aArgs);
  bool ok = true;
  const char* p = aFormat;
  while (ok && *p) {
    // strchrnul returns the terminator when there is no further '%', so the literal tail is sent
    // the same way as text between conversions.
    const char* percent = strchrnul(p, '%');
    if (percent > p && !emit(p, size_t(percent - p))) {
      ok = false;
      break;
    }
    if (!*percent) {
      break;
    }
    p = percent + 1;
    // Only a bare "%%" is a percent sign; with flags or a width in between it ends up among the
    // unknown conversions.
    if (*p == '%') {
      ok = emit("%", 1);
      ++p;
      continue;
    }

    Conversion conv;
    // Flags may come in any order and may repeat. A '0' here is always a flag, so in "%08d" the
    // width read next is 8.
    for (bool more = true; more;) {
      switch (*p) {
        case '-':
          conv.mMinus = true;
          break;
        case '+':
          conv.mPlus = true;
          break;
        case ' ':
          conv.mSpace = true;
          break;
        case '#':
          conv.mHash = true;
          break;
        case '0':
          conv.mZero = true;
          break;
        case '\'':
          conv.mGroup = true;
          break;
        default:
          more = false;
          // This continue belongs to the for loop: it skips the ++p below and leaves p on the
          // first character that is not a flag.
          continue;
      }
      ++p;
    }
    if (*p == '*') {
      conv.mWidth = va_arg(args, int);
      ++p;
      // The limit is checked before the sign is turned, because negating the smallest int would
      // overflow.
      if (conv.mWidth < 0) {
        // A negative width from '*' is the '-' flag with the positive width.
        if (conv.mWidth < -kMaxField) {
          ok = false;
          break;
        }
        conv.mMinus = true;
        conv.mWidth = -conv.mWidth;
      }
    } else if (*p >= '0' && *p <= '9') {
      conv.mWidth = ReadField(p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        // A negative precision from '*' counts as none.
        int precision = va_arg(args, int);
        conv.mPrecision = precision < 0 ? -1 : precision;
        ++p;
      } else {
        conv.mPrecision = ReadField(p);
      }
    }
    // Catches oversized fields from digits and from '*' alike. Later code relies on it: a field
    // has at most six digits when spec is rebuilt.
    if (conv.mWidth > kMaxField || conv.mPrecision > kMaxField) {
      ok = false;
      break;
    }
    Length length = Length::None;
    switch (*p) {
      case 'h':
        // Looking at p[1] stays inside the string, as p[0] is not the terminator. The doubled
        // letter is tested first so that "hh" is not taken for 'h'.
        length = p[1] == 'h' ? Length::hh : Length::h;
        p += length == Length::hh ? 2 : 1;
        break;
      case 'l':
        length = p[1] == 'l' ? Length::ll : Length::l;
        p += length == Length::ll ? 2 : 1;
        break;
      case 'q':
        length = Length::ll;
        ++p;
        break;
      case 'j':
        length = Length::j;
        ++p;
        break;
      case 'z':
        length = Length::z;
        ++p;
        break;
      case 't':
        length = Length::t;
        ++p;
        break;
      case 'L':
        length = Length::L;
        ++p;
        break;
      default:
        break;
    }
    char conversion = *p;
    // The format ended inside a conversion, as in "%5l". Stopping here also keeps p from stepping
    // over the terminator.
    if (!conversion) {
      ok = false;
      break;
    }
    ++p;
    conv.mType = conversion;

    if (conversion == 'S' || (conversion == 's' && length == Length::l)) {
      // A UTF-16 string; precision counts code units.
      const char16_t* text = va_arg(args, const char16_t*);
      // The lambda lets the free function write through emit, so these bytes are counted like all
      // others.
      ok = AppendUtf16(*this, text, conv.mPrecision,
                       [](PrintfTarget& aTarget, const char* aText, size_t aLength) {
                         return aTarget.emit(aText, aLength);
                       });
      continue;
    }

    // Digit grouping depends on the locale: left to the C library.
    if (!conv.mGroup) {
      switch (conversion) {
        case 'd':
        case 'i': {
          int64_t value;
          switch (length) {
            case Length::hh:
              // Small types arrive as int through the variadic call; the cast cuts them back, so
              // 300 printed with "%hhd" gives 44.
              value = static_cast<signed char>(va_arg(args, int));
              break;
            case Length::h:
              value = static_cast<short>(va_arg(args, int));
              break;
            case Length::l:
              value = va_arg(args, long);
              break;
            case Length::ll:
              value = va_arg(args, long long);
              break;
            case Length::j:
              value = va_arg(args, intmax_t);
              break;
            case Length::z:
              value = va_arg(args, ssize_t);
              break;
            case Length::t:
              value = va_arg(args, ptrdiff_t);
              break;
            default:
              value = va_arg(args, int);
              break;
          }
          // The magnitude is taken unsigned so that the most negative value does not overflow.
          uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
          ok = emitInteger(conv, magnitude, value < 0);
          continue;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
          uint64_t value;
          switch (length) {
            case Length::hh:
              // The cast drops the higher bits: -1 passed to "%hhu" prints 255.
              value = static_cast<unsigned char>(va_arg(args, unsigned));
              break;
            case Length::h:
              value = static_cast<unsigned short>(va_arg(args, unsigned));
              break;
            case Length::l:
              value = va_arg(args, unsigned long);
              break;
            case Length::ll:
              value = va_arg(args, unsigned long long);
              break;
            case Length::j:
              value = va_arg(args, uintmax_t);
              break;
            case Length::z:
              value = va_arg(args, size_t);
              break;
            case Length::t:
              value = uint64_t(va_arg(args, ptrdiff_t));
              break;
            default:
              value = va_arg(args, unsigned);
              break;
          }
          ok = emitInteger(conv, value, false);
          continue;
        }
        case 'c': {
          // The length is given as 1 rather than measured, so a zero character is written too.
          char c = char(va_arg(args, int));
          ok = emitPadded(conv, &c, 1);
          continue;
        }
        case 's': {
          const char* text = va_arg(args, const char*);
          if (!text) {
            text = "(null)";
          }
          // With a precision at most that many bytes are looked at, so the text needs no
          // terminator if it is at least that long.
          size_t textLength =
              conv.mPrecision >= 0 ? strnlen(text, size_t(conv.mPrecision)) : strlen(text);
          ok = emitPadded(conv, text, textLength);
          continue;
        }
        default:
          break;
      }
    }

    // spec = '%' flags width precision, without the length modifier.
    char spec[32];
    // At most '%', six flags, two fields of six digits and a point: 20 characters. spec has no
    // terminator; the lambda below adds the modifier, the type and the final zero.
    size_t specLength = 0;
    spec[specLength++] = '%';
    if (conv.mMinus) spec[specLength++] = '-';
    if (conv.mPlus) spec[specLength++] = '+';
    if (conv.mSpace) spec[specLength++] = ' ';
    if (conv.mHash) spec[specLength++] = '#';
    if (conv.mZero) spec[specLength++] = '0';
    if (conv.mGroup) spec[specLength++] = '\'';
    if (conv.mWidth >= 0) {
      specLength += AppendField(spec + specLength, conv.mWidth);
    }
    if (conv.mPrecision >= 0) {
      spec[specLength++] = '.';
      specLength += AppendField(spec + specLength, conv.mPrecision);
    }

    char small[256];
    char* out = small;
    int n = -1;
    bool written = false;
    // The parameter is generic so that the value reaches snprintf with its own type; each caller
    // must pass the modifier that names that type. Results come back through n and out.
    auto format = [&](auto aValue, const char* aModifier) {
      char full[40];
      memcpy(full, spec, specLength);
      size_t modLength = strlen(aModifier);
      memcpy(full + specLength, aModifier, modLength);
      full[specLength + modLength] = conversion;
      full[specLength + modLength + 1] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      n = snprintf(small, sizeof(small), full, aValue);
      // Only very wide fields or long numbers need more than the stack buffer.
      if (n >= int(sizeof(small))) {
        // n does not count the terminator, so 255 characters still fit in small and 256 need the
        // heap. If malloc fails, out is null and the conversion is reported as failed below.
        out = static_cast<char*>(malloc(size_t(n) + 1));
        if (out) {
          snprintf(out, size_t(n) + 1, full, aValue);
        }
      }
#pragma GCC diagnostic pop
    };

    // The integer, 'c' and 's' cases are reached only with the grouping flag; without it they were
    // finished above.
    switch (conversion) {
      case 'd':
      case 'i':
        switch (length) {
          case Length::hh:
            format(static_cast<signed char>(va_arg(args, int)), "hh");
            break;
          case Length::h:
            format(static_cast<short>(va_arg(args, int)), "h");
            break;
          case Length::l:
            format(va_arg(args, long), "l");
            break;
          case Length::ll:
            format(va_arg(args, long long), "ll");
            break;
          case Length::j:
            format(va_arg(args, intmax_t), "j");
            break;
          case Length::z:
            format(va_arg(args, ssize_t), "z");
            break;
          case Length::t:
            format(va_arg(args, ptrdiff_t), "t");
            break;
          default:
            format(va_arg(args, int), "");
            break;
        }
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        switch (length) {
          case Length::hh:
            format(static_cast<unsigned char>(va_arg(args, unsigned)), "hh");
            break;
          case Length::h:
            format(static_cast<unsigned short>(va_arg(args, unsigned)), "h");
            break;
          case Length::l:
            format(va_arg(args, unsigned long), "l");
            break;
          case Length::ll:
            format(va_arg(args, unsigned long long), "ll");
            break;
          case Length::j:
            format(va_arg(args, uintmax_t), "j");
            break;
          case Length::z:
            format(va_arg(args, size_t), "z");
            break;
          case Length::t:
            format(va_arg(args, ptrdiff_t), "t");
            break;
          default:
            format(va_arg(args, unsigned), "");
            break;
        }
        break;
      case 'f':
      case 'F':
        if (length != Length::L) {
          double value = va_arg(args, double);
          char fixed[40];
          size_t fixedLength = 0;
          // Width and '-' are handled by emitPadded, so only these flags rule out the direct path.
          if (!conv.mPlus && !conv.mSpace && !conv.mHash && !conv.mZero && !conv.mGroup) {
            // A missing precision means six decimals. A result of 0 sends the same value, already
            // taken from args, to the C library.
            fixedLength = WriteExactFixed(fixed, value, conv.mPrecision >= 0 ? conv.mPrecision : 6);
          }
          if (fixedLength) {
            written = true;
            ok = emitPadded(conv, fixed, fixedLength);
          } else {
            format(value, "");
          }
          break;
        }
        // Only a long double gets here; it is fetched with its own type below.
        [[fallthrough]];
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == Length::L) {
          format(va_arg(args, long double), "L");
        } else {
          format(va_arg(args, double), "");
        }
        break;
      case 'c':
        format(va_arg(args, int), "");
        break;
      case 's': {
        const char* text = va_arg(args, const char*);
        format(text ? text : "(null)", "");
        break;
      }
      case 'p':
        format(va_arg(args, void*), "");
        break;
      default:
        // Unknown conversions and "%n" are refused.
        n = -1;
        break;
    }
    if (written) {
      // Already sent to the sink.
    } else if (n < 0 || !out) {
      ok = false;
    } else {
      ok = emit(out, size_t(n));
    }
    // Runs on the failure path too, so a heap buffer is released even when the sink refuses its
    // text.
    if (out != small) {
      free(out);
    }
  }
  va_end(args);
  return ok;
}

namespace {

// Widening to 64 bits before negating keeps the smallest value exact: -2147483648 gives
// 2147483648.
template <typename T>
constexpr uint64_t Magnitude(T aValue) {
  return aValue < 0 ? 0 - uint64_t(aValue) : uint64_t(aValue);
}

}  // namespace

bool PrintfTarget::appendIntDec(int32_t aValue) {
  return emitInteger(Conversion{}, Magnitude(aValue), aValue < 0);
}
bool PrintfTarget::appendIntDec(uint32_t aValue) {
  return emitInteger(Conversion{}, aValue, false);
}
bool PrintfTarget::appendIntDec(int64_t aValue) {
  return emitInteger(Conversion{}, Magnitude(aValue), aValue < 0);
}
bool PrintfTarget::appendIntDec(uint64_t aValue) {
  return emitInteger(Conversion{}, aValue, false);
}
// Without the '#' flag there is no "0x" and no padding: 255 gives "ff".
bool PrintfTarget::appendIntHex(uint32_t aValue) {
  Conversion hex;
  hex.mType = 'x';
  return emitInteger(hex, aValue, false);
}
bool PrintfTarget::appendIntHex(uint64_t aValue) {
  Conversion hex;
  hex.mType = 'x';
  return emitInteger(hex, aValue, false);
}

FixedBufferPrintfTarget::FixedBufferPrintfTarget(char* aBuffer, size_t aCapacity)
    : mBuffer(aBuffer), mCapacity(aCapacity) {
  // With a capacity of 0 the buffer is never touched. Otherwise it holds a terminated string from
  // the start, even if nothing is appended.
  if (mCapacity) {
    mBuffer[0] = '\0';
  }
}

bool FixedBufferPrintfTarget::append(const char* aText, size_t aLength) {
  // Cutting is not a failure: append still answers true, so formatting goes on and the byte count
  // reaches the full length.
  if (mCapacity == 0) {
    return true;
  }
  // One byte is kept back for the terminator. With capacity 6, "hello world" is stored as "hello"
  // while emit counts 11; once full, room is 0 and only the terminator is rewritten.
  size_t room = mCapacity - 1 - mStored;
  size_t n = aLength < room ? aLength : room;
  memcpy(mBuffer + mStored, aText, n);
  mStored += n;
  mBuffer[mStored] = '\0';
  return true;
}

}  // namespace halvane

namespace {

// Declared apart from its definition to carry the attribute. The 0 tells the compiler that the
// arguments come as a va_list, so only the format itself can be checked.
void WriteFormatted(FILE* aStream, const char* aFormat, va_list aArgs)
    __attribute__((format(printf, 2, 0)));

void WriteFormatted(FILE* aStream, const char* aFormat, va_list aArgs) {
  // The C library's rules apply here: "%ls" expects wchar_t text, not the UTF-16 text that vprint
  // takes.
  vfprintf(aStream ? aStream : stderr, aFormat, aArgs);
}

}  // namespace

extern "C" {

// A null aStream means stderr.
HLVGLUE_API void fprintf_stderr(FILE* aStream, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  WriteFormatted(aStream, aFormat, args);
  va_end(args);
}

HLVGLUE_API void printf_stderr(const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  WriteFormatted(stderr, aFormat, args);
  va_end(args);
}

}  // extern "C"
