// The wide-character text formatter.
#include "kelcom/strings/WideTextFormatter.h"

#include <double-conversion/double-conversion.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "kelcom/strings/bqEncoding.h"

namespace {

// The first four bits come from the flag characters of a directive. kNegative and kUnsigned are
// set by FormatWideText from the value and the conversion letter, and only tell FillNumber which
// sign to write, if any.
constexpr int kLeftJustify = 0x01;
constexpr int kAlwaysSign = 0x02;
constexpr int kSpaceForSign = 0x04;
constexpr int kZeroFill = 0x08;
constexpr int kNegative = 0x10;
constexpr int kUnsigned = 0x20;

// How many low bits of an integer argument are used: 16, 32 or 64. A directive without a modifier
// counts as kLong, so "%d" given 5000000000 prints 705032704 and needs "%lld" for the full value.
enum class LengthModifier { kShort, kLong, kLongLong };

// Takes the place of an argument the format asks for but the caller did not pass. It is boxed as
// text, so its type decides the output: "%5d" without an argument gives five spaces, not a number.
const FormatArgument& EmptyArgument() {
  static const FormatArgument sEmpty = FormatArgument::UTF16(u"");
  return sEmpty;
}

// Carries the output of all converters to the sink. Every writing method returns false as soon as
// the sink reports an error, and callers chain the calls with && so that nothing is written after
// a failure.
class Emitter {
 public:
  explicit Emitter(FormatterState* aState) : mState(aState) {}
  bool Units(const char16_t* aUnits, size_t aCount) {
    while (aCount) {
      // The sink takes a 32-bit count, so longer runs go out in pieces of at most 0x10000000
      // units. An empty run never reaches the sink.
      uint32_t n = aCount > 0x10000000 ? 0x10000000 : uint32_t(aCount);
      if (mState->mSink(mState, aUnits, n) < 0) {
        return false;
      }
      aUnits += n;
      aCount -= n;
    }
    return true;
  }
  bool Unit(char16_t aUnit) { return Units(&aUnit, 1); }
  bool Repeat(char16_t aUnit, int aCount) {
    for (int i = 0; i < aCount; ++i) {
      if (!Unit(aUnit)) {
        return false;
      }
    }
    return true;
  }
  bool Narrow(const char* aText, size_t aLength) {
    for (size_t i = 0; i < aLength; ++i) {
      // The step through uint8_t keeps a char with its high bit set from being sign-extended into
      // a 0xFFxx unit.
      if (!Unit(char16_t(uint8_t(aText[i])))) {
        return false;
      }
    }
    return true;
  }
  FormatterState* State() const { return mState; }

 private:
  FormatterState* mState;
};

// Sign, precision and width around a run of digits. The precision pads with zeros, as it does
// in every printf.
bool FillNumber(Emitter& aOut, const char* aDigits, int aCount, int aWidth, int aPrecision,
                int aFlags) {
  // An unsigned conversion shows no sign even when '+' or a space was asked for. A minus wins over
  // both.
  char sign = 0;
  if (!(aFlags & kUnsigned)) {
    if (aFlags & kNegative) {
      sign = '-';
    } else if (aFlags & kAlwaysSign) {
      sign = '+';
    } else if (aFlags & kSpaceForSign) {
      sign = ' ';
    }
  }
  int signWidth = sign ? 1 : 0;
  int precisionFill = aPrecision > aCount ? aPrecision - aCount : 0;
  int zeroFill = 0;
  int used = signWidth + aCount + precisionFill;
  // Zero fill gives way to an explicit precision, as in printf: 42 with width 8 and precision 5
  // becomes three spaces and "00042". Without a precision, -42 zero-filled to width 6 has 3
  // characters used, so 3 zeros follow the sign: "-00042".
  if ((aFlags & kZeroFill) && aPrecision < 0 && aWidth > used) {
    zeroFill = aWidth - used;
  }
  used += zeroFill;
  int spaces = aWidth > used ? aWidth - used : 0;
  bool left = aFlags & kLeftJustify;
  // The && chain fixes the order of the output: left padding, sign, zeros, digits, right padding.
  // Only one of the two space runs is written, depending on kLeftJustify.
  return (left || aOut.Repeat(u' ', spaces)) && (!sign || aOut.Unit(char16_t(sign))) &&
         aOut.Repeat(u'0', precisionFill + zeroFill) && aOut.Narrow(aDigits, size_t(aCount)) &&
         (!left || aOut.Repeat(u' ', spaces));
}

bool ConvertInteger(Emitter& aOut, uint64_t aMagnitude, int aRadix, bool aUpper, int aWidth,
                    int aPrecision, int aFlags) {
  // The longest result is the 22 octal digits of a full 64-bit value, so 64 bytes are enough.
  // Digits come out lowest first and are therefore stored backwards from the end; no terminator is
  // needed because the count is passed on.
  char buffer[64];
  char* end = buffer + sizeof(buffer);
  char* p = end;
  const char* digits = aUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Zero with an explicit precision of 0 yields no digits at all, as in printf. In every other
  // case the do-while writes at least one digit, so a plain zero prints as "0".
  if (!(aPrecision == 0 && aMagnitude == 0)) {
    do {
      *--p = digits[aMagnitude % unsigned(aRadix)];
      aMagnitude /= unsigned(aRadix);
    } while (aMagnitude);
  }
  return FillNumber(aOut, p, int(end - p), aWidth, aPrecision, aFlags);
}

// Significant digits and decimal-point position of aValue, as the classic dtoa gives them:
// aMode 2 keeps aDigits significant digits, aMode 3 aDigits after the point; trailing zeros are
// dropped; infinity and NaN give position 9999 with their name as digits.
bool DtoaDigits(double aValue, int aMode, int aDigits, char* aBuffer, int aBufferSize, int* aPoint,
                bool* aNegative) {
  using double_conversion::DoubleToStringConverter;
  *aNegative = signbit(aValue) && !isnan(aValue);
  // Position 9999 is the mark ConvertFloat tests for to copy the digits as a name instead of
  // placing a point among them.
  if (isinf(aValue) || isnan(aValue)) {
    snprintf(aBuffer, size_t(aBufferSize), "%s", isnan(aValue) ? "NaN" : "Infinity");
    *aPoint = 9999;
    return true;
  }
  double magnitude = fabs(aValue);
  bool sign;
  int length = 0;
  // Below 1e60 there are at most 60 digits before the point, and ConvertFloat asks for at most 50
  // after it, so the digits and the terminator fit its 128-byte buffer. Larger values would not,
  // so they get 17 significant digits and the caller writes zeros for the remaining places.
  if (aMode == 3 && magnitude < 1e60) {
    DoubleToStringConverter::DoubleToAscii(magnitude, DoubleToStringConverter::FIXED, aDigits,
                                           aBuffer, aBufferSize, &sign, &length, aPoint);
  } else {
    int digits = aMode == 3 ? 17 : (aDigits < 1 ? 1 : aDigits);
    DoubleToStringConverter::DoubleToAscii(magnitude, DoubleToStringConverter::PRECISION, digits,
                                           aBuffer, aBufferSize, &sign, &length, aPoint);
  }
  // The 'g' form relies on this trimming to print 2.5 rather than 2.50000. The 'e' and 'f' forms
  // write '0' wherever they run past the digits that are left.
  while (length > 0 && aBuffer[length - 1] == '0') {
    --length;
  }
  // Trimming strips the only digit of a zero value, so it is put back here. A nonzero value that
  // rounds to nothing, such as 0.001 with two places, keeps an empty digit string, and the 'f'
  // branch then writes zeros only.
  if (length == 0 && magnitude == 0) {
    aBuffer[length++] = '0';
    *aPoint = 1;
  }
  aBuffer[length] = 0;
  return true;
}

bool ConvertFloat(Emitter& aOut, int aWidth, int aPrecision, char16_t aLetter, int aFlags,
                  double aValue) {
  // A missing precision means 6, as in printf. The cap of 50 also bounds the digit count that
  // DtoaDigits writes into the buffer below.
  if (aPrecision < 0) {
    aPrecision = 6;
  } else if (aPrecision > 50) {
    aPrecision = 50;
  }
  char digits[128];
  int point;
  bool negative;
  int mode = (aLetter == 'f') ? 3 : 2;
  // 'e' has one digit before the point, so it needs one more than the precision; 'f' counts places
  // after the point; 'g' counts significant digits, of which there is at least one.
  int count = aLetter == 'e' || aLetter == 'E' ? aPrecision + 1
              : aLetter == 'f'                 ? aPrecision
                                               : (aPrecision == 0 ? 1 : aPrecision);
  if (!DtoaDigits(aValue, mode, count, digits, sizeof(digits), &point, &negative)) {
    return false;
  }

  char text[256];
  size_t n = 0;
  // Characters that do not fit are dropped, and the last byte of the buffer stays free for the
  // terminator.
  auto put = [&](char c) {
    if (n < sizeof(text) - 1) {
      text[n++] = c;
    }
  };
  size_t signLength = 0;
  if (negative) {
    put('-');
    signLength = 1;
  } else if (aFlags & kAlwaysSign) {
    put('+');
    signLength = 1;
  }
  const int digitCount = int(strlen(digits));
  auto exponent = [&](char aE) {
    char buf[16];
    // The digits read as 0.ddd times ten to the power of point, while the output has one digit
    // before its point, hence point - 1. For 1234.5 point is 4 and the suffix is "e+03"; the
    // exponent has a sign and at least two digits.
    int len = snprintf(buf, sizeof(buf), "%c%+03d", aE, point - 1);
    for (int i = 0; i < len; ++i) {
      put(buf[i]);
    }
  };
  bool special = point == 9999;
  if (special) {
    for (int i = 0; i < digitCount; ++i) {
      put(digits[i]);
    }
  } else if (aLetter == 'e' || aLetter == 'E') {
    put(digits[0]);
    if (aPrecision >= 1) {
      put('.');
      for (int i = 1; i <= aPrecision; ++i) {
        put(i < digitCount ? digits[i] : '0');
      }
    }
    exponent(char(aLetter));
  } else if (aLetter == 'f') {
    if (point < 1) {
      put('0');
      if (aPrecision >= 1) {
        put('.');
        // A point below 1 means -point zeros before the first digit. For 0.05 with precision 3 the
        // digits are "5" and point is -1: one zero, then '5', then one '0' to fill up, giving
        // "0.050". The limit keeps very small values from writing more zeros than the precision
        // allows.
        int zeros = -point < aPrecision ? -point : aPrecision;
        for (int i = 0; i < zeros; ++i) {
          put('0');
        }
        int written = zeros;
        for (int i = 0; i < digitCount && written < aPrecision; ++i, ++written) {
          put(digits[i]);
        }
        for (; written < aPrecision; ++written) {
          put('0');
        }
      }
    } else {
      // For 12.5 with precision 2 the digits are "125" and point is 2: "12" comes from this loop,
      // and the places after the point take the '5' and then a '0' because the digits have run
      // out.
      for (int i = 0; i < point; ++i) {
        put(i < digitCount ? digits[i] : '0');
      }
      if (aPrecision >= 1) {
        put('.');
        for (int i = 0; i < aPrecision; ++i) {
          put(point + i < digitCount ? digits[point + i] : '0');
        }
      }
    }
  } else {  // g, G
    // Plain notation is used for decimal exponents from -4 up to one less than the precision, as
    // in printf's %g. With the default precision 100000 has point 6 and prints in full, while
    // 1000000 has point 7 and prints as "1e+06".
    if (point >= -3 && point <= (aPrecision == 0 ? 1 : aPrecision)) {
      if (point < 1) {
        put('0');
        put('.');
        for (int i = 0; i < -point; ++i) {
          put('0');
        }
        for (int i = 0; i < digitCount; ++i) {
          put(digits[i]);
        }
      } else {
        for (int i = 0; i < point; ++i) {
          put(i < digitCount ? digits[i] : '0');
        }
        if (digitCount > point) {
          put('.');
          for (int i = point; i < digitCount; ++i) {
            put(digits[i]);
          }
        }
      }
    } else {
      put(digits[0]);
      if (digitCount > 1) {
        put('.');
        for (int i = 1; i < digitCount; ++i) {
          put(digits[i]);
        }
      }
      exponent(aLetter == 'G' ? 'E' : 'e');
    }
  }
  text[n] = 0;

  int fill = aWidth > int(n) ? aWidth - int(n) : 0;
  if (aFlags & kLeftJustify) {
    return aOut.Narrow(text, n) && aOut.Repeat(u' ', fill);
  }
  // NaN and Infinity are padded with spaces even when zero fill was asked for, since zeros in
  // front of a name would make no sense.
  if ((aFlags & kZeroFill) && !special) {
    // Zeros go between the sign and the digits.
    return aOut.Narrow(text, signLength) && aOut.Repeat(u'0', fill) &&
           aOut.Narrow(text + signLength, n - signLength);
  }
  return aOut.Repeat(u' ', fill) && aOut.Narrow(text, n);
}

bool EmitText(Emitter& aOut, const char16_t* aText, size_t aLength, int aWidth, int aPrecision,
              int aFlags) {
  // A negative precision means no limit. Zero does not get this far from the string converters,
  // which return before calling here.
  if (aPrecision >= 1 && size_t(aPrecision) < aLength) {
    aLength = size_t(aPrecision);
  }
  int fill = aWidth > int(aLength) ? aWidth - int(aLength) : 0;
  if (aFlags & kLeftJustify) {
    return aOut.Units(aText, aLength) && aOut.Repeat(u' ', fill);
  }
  return aOut.Repeat((aFlags & kZeroFill) ? u'0' : u' ', fill) && aOut.Units(aText, aLength);
}

bool ConvertUTF8Argument(Emitter& aOut, const char* aText, int aWidth, int aPrecision, int aFlags) {
  // A precision of 0 ends the conversion with nothing written, not even padding up to the width.
  // The same rule holds for 16-bit text.
  if (aPrecision == 0) {
    return true;
  }
  if (!aText) {
    return EmitText(aOut, u"(null)", 6, aWidth, aPrecision, aFlags);
  }
  size_t length = strlen(aText);
  // The text is converted in full before EmitText applies precision and width, so both count
  // UTF-16 units and not UTF-8 bytes.
  bqAutoString converted;
  if (!AppendUtf8AsUtf16(converted, aText, length, 0)) {
    halvane::AbortOnOutOfMemory(length * 2);
  }
  return EmitText(aOut, converted.Data(), converted.Length(), aWidth, aPrecision, aFlags);
}

bool ConvertUTF16Argument(Emitter& aOut, const char16_t* aText, int aWidth, int aPrecision,
                          int aFlags) {
  if (aPrecision == 0) {
    return true;
  }
  if (!aText) {
    return EmitText(aOut, u"(null)", 6, aWidth, aPrecision, aFlags);
  }
  // The length is measured up to the terminator before the precision shortens it, so the text has
  // to be terminated even when a precision is given.
  return EmitText(aOut, aText, halvane::detail::TerminatedLength(aText), aWidth, aPrecision,
                  aFlags);
}

bool IsDigit(char16_t aChar) { return aChar >= '0' && aChar <= '9'; }

int ReadNumber(const char16_t*& aFormat) {
  int value = 0;
  while (IsDigit(*aFormat)) {
    // Digits past this bound are skipped but still consumed. The largest result is 999999999, so
    // the multiplication cannot overflow an int and the format is still read correctly after an
    // overlong number.
    if (value < 100000000) {
      value = value * 10 + int(*aFormat - '0');
    }
    ++aFormat;
  }
  return value;
}

}  // namespace

// Copies plain text to the sink and handles one directive per pass: position or width, flags,
// precision, length modifier, then the letter. A first switch on the letter sets the radix and
// finishes some cases itself; a second switch on the argument's type picks the converter.
// Sequential and positional arguments cannot be mixed in one format.
int FormatWideText(FormatterState* aState, const char16_t* aFormat,
                   std::span<const FormatArgument> aArgs) {
  Emitter out(aState);
  size_t nextArg = 0;
  bool usedSequential = false;
  bool usedPositional = false;

  // Hands out arguments in order. Running past the end is not an error; the empty text is returned
  // as often as needed.
  auto takeNext = [&]() -> const FormatArgument& {
    usedSequential = true;
    return nextArg < aArgs.size() ? aArgs[nextArg++] : EmptyArgument();
  };

  for (const char16_t* p = aFormat; *p;) {
    if (*p != '%') {
      if (!out.Unit(*p)) {
        return -1;
      }
      ++p;
      continue;
    }
    const char16_t* directive = p;
    ++p;
    if (*p == '%') {
      if (!out.Unit(u'%')) {
        return -1;
      }
      ++p;
      continue;
    }

    int flags = 0;
    int width = 0;
    int precision = -1;
    const FormatArgument* positional = nullptr;

    // A leading number is a position when '$' follows it; otherwise it is the width.
    // A leading '0' is the zero-fill flag, as in every printf (positions start at 1).
    bool widthRead = false;
    if (IsDigit(*p) && *p != '0') {
      int number = ReadNumber(p);
      if (*p == '$') {
        // A '*' width or precision also counts as sequential use, because it goes through
        // takeNext.
        if (usedSequential) {
          return -1;
        }
        usedPositional = true;
        ++p;
        // Positions start at 1. One outside the argument list yields the empty text instead of
        // failing the whole format.
        positional = number >= 1 && size_t(number) <= aArgs.size() ? &aArgs[size_t(number - 1)]
                                                                   : &EmptyArgument();
      } else {
        if (usedPositional) {
          return -1;
        }
        width = number;
        widthRead = true;
      }
    } else if (usedPositional) {
      // Every directive after a positional one must be positional too.
      return -1;
    }

    // After a position, flags and width are still to come, as in "%2$05d". When the leading number
    // was the width itself, there can be no flags left to read.
    if (!widthRead) {
      for (;; ++p) {
        if (*p == '-') {
          // '-' clears zero fill and, below, '0' is ignored once '-' was seen, so the result does
          // not depend on the order of the two. '+' and space are handled the same way.
          flags = (flags | kLeftJustify) & ~kZeroFill;
        } else if (*p == '+') {
          flags = (flags | kAlwaysSign) & ~kSpaceForSign;
        } else if (*p == ' ') {
          if (!(flags & kAlwaysSign)) {
            flags |= kSpaceForSign;
          }
        } else if (*p == '0') {
          if (!(flags & kLeftJustify)) {
            flags |= kZeroFill;
          }
        } else {
          break;
        }
      }
      if (*p == '*') {
        if (usedPositional) {
          return -1;
        }
        ++p;
        // The argument is taken for the width only if it is an integer. Otherwise it stays in
        // place for the conversion itself and the width remains 0.
        if (nextArg < aArgs.size() &&
            (aArgs[nextArg].mType == kArgInt || aArgs[nextArg].mType == kArgUint)) {
          int64_t value = takeNext().mInt;
          // A negative width counts as 0 and does not switch to left justification. The upper
          // limit keeps the value within an int.
          width = value < 0 ? 0 : (value > 100000000 ? 100000000 : int(value));
        }
      } else {
        width = ReadNumber(p);
      }
    }

    if (*p == '.') {
      ++p;
      if (*p == '*') {
        if (usedPositional) {
          return -1;
        }
        ++p;
        if (nextArg < aArgs.size() &&
            (aArgs[nextArg].mType == kArgInt || aArgs[nextArg].mType == kArgUint)) {
          int64_t value = takeNext().mInt;
          // A negative precision argument means that no precision was given, as in printf, which
          // also keeps zero fill working.
          precision = value < 0 ? -1 : (value > 100000000 ? 100000000 : int(value));
        } else {
          precision = -1;
        }
      } else {
        precision = ReadNumber(p);
      }
    }

    LengthModifier length = LengthModifier::kLong;
    if (*p == 'h') {
      length = LengthModifier::kShort;
      ++p;
    } else if (*p == 'l') {
      ++p;
      if (*p == 'l') {
        length = LengthModifier::kLongLong;
        ++p;
      }
    } else if (*p == 'L') {
      length = LengthModifier::kLongLong;
      ++p;
    }

    // This must come after the width and precision, whose '*' arguments precede the value in the
    // list. The argument is consumed even if the letter turns out to be unknown.
    const FormatArgument& arg = positional ? *positional : takeNext();
    const char16_t letter = *p;
    if (!letter) {
      // A directive cut short by the end of the format is text.
      return out.Units(directive, size_t(p - directive)) ? 0 : -1;
    }
    ++p;

    int radix = 10;
    bool upper = false;
    switch (letter) {
      case 'd':
      case 'i':
      case 's':
      case 'S':
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        break;
      case 'u':
        flags |= kUnsigned;
        break;
      case 'o':
        radix = 8;
        flags |= kUnsigned;
        break;
      case 'x':
        radix = 16;
        flags |= kUnsigned;
        break;
      case 'X':
        radix = 16;
        upper = true;
        flags |= kUnsigned;
        break;
      case 'c':
        // Only an integer argument is treated as a character; text passed to %c falls through to
        // the type switch and prints as text. Zero fill is masked out, so padding is always
        // spaces.
        if (arg.mType == kArgInt || arg.mType == kArgUint) {
          char16_t unit = char16_t(arg.mUint & 0xFFFF);
          if (!EmitText(out, &unit, 1, width, -1, flags & kLeftJustify)) {
            return -1;
          }
          continue;
        }
        break;
      case 'p':
        if (arg.mType == kArgPointer || arg.mType == kArgUTF8String ||
            arg.mType == kArgUTF16String || arg.mType == kArgIntPointer) {
          if (!ConvertInteger(out, uint64_t(uintptr_t(arg.mPointer)), 16, false, width, precision,
                              flags | kUnsigned)) {
            return -1;
          }
          continue;
        }
        break;
      case 'n':
        // The count is stored only through an argument boxed as an int pointer; any other type
        // ends the format with an error instead of being used as an address.
        if (arg.mType != kArgIntPointer) {
          return -1;
        }
        if (arg.mIntPointer) {
          *arg.mIntPointer = int(aState->mCurrent - aState->mBase);
        }
        continue;
      default:
        // An unknown letter leaves the directive in the output as it was written.
        if (!out.Units(directive, size_t(p - directive))) {
          return -1;
        }
        continue;
    }

    bool ok = true;
    // From here the type of the argument rules, so a mismatch between format and caller cannot
    // make a number be read as a pointer: "%s" with an integer prints the integer in decimal.
    switch (arg.mType) {
      case kArgInt:
      case kArgUint: {
        uint64_t magnitude;
        if (flags & kUnsigned) {
          // Cutting to the chosen width makes a negative argument print as its two's complement of
          // that width: -1 with %u gives 4294967295.
          magnitude = length == LengthModifier::kShort  ? (arg.mUint & 0xFFFF)
                      : length == LengthModifier::kLong ? (arg.mUint & 0xFFFFFFFF)
                                                        : arg.mUint;
        } else {
          int64_t value = length == LengthModifier::kShort  ? int64_t(int16_t(arg.mInt))
                          : length == LengthModifier::kLong ? int64_t(int32_t(arg.mInt))
                                                            : arg.mInt;
          if (value < 0) {
            flags |= kNegative;
            // Subtracting in unsigned arithmetic is also defined for the lowest 64-bit value,
            // which has no positive counterpart in int64_t.
            magnitude = uint64_t(0) - uint64_t(value);
          } else {
            magnitude = uint64_t(value);
          }
        }
        ok = ConvertInteger(out, magnitude, radix, upper, width, precision, flags);
        break;
      }
      case kArgPointer:
      case kArgIntPointer:
        ok = ConvertInteger(out, uint64_t(uintptr_t(arg.mPointer)), 16, upper, width, precision,
                            flags | kUnsigned);
        break;
      case kArgDouble: {
        // A double under a letter that is not a float letter, such as %d or %s, is printed in the
        // 'g' form.
        char16_t floatLetter =
            (letter == 'e' || letter == 'E' || letter == 'f' || letter == 'g' || letter == 'G')
                ? letter
                : u'g';
        ok = ConvertFloat(out, width, precision, floatLetter, flags, arg.mDouble);
        break;
      }
      case kArgUTF8String:
        ok = ConvertUTF8Argument(out, arg.mUTF8, width, precision, flags);
        break;
      case kArgUTF16String:
        ok = ConvertUTF16Argument(out, arg.mUTF16, width, precision, flags);
        break;
      default:
        ok = out.Units(directive, size_t(p - directive));
        break;
    }
    if (!ok) {
      return -1;
    }
  }
  return 0;
}

namespace {
int StringSink(FormatterState* aState, const char16_t* aUnits, uint32_t aCount) {
  bqAString& dest = *aState->mDest;
  if (!dest.AppendCharsFallible(aUnits, aCount)) {
    halvane::AbortOnOutOfMemory((size_t(dest.Length()) + aCount) * 2);
  }
  // Appending may move the string's buffer, so both pointers are fetched again after each call. %n
  // depends on their difference being the current length.
  aState->mBase = dest.WritableData();
  aState->mCurrent = aState->mBase + dest.Length();
  return 0;
}

// Stores what still fits and drops the rest without an error, so a full buffer does not end the
// format and -1 is left for format errors. mCurrent never passes mMaxLength, which keeps the
// subtraction from wrapping.
int LimitSink(FormatterState* aState, const char16_t* aUnits, uint32_t aCount) {
  uint32_t used = uint32_t(aState->mCurrent - aState->mBase);
  uint32_t room = aState->mMaxLength - used;
  uint32_t n = aCount < room ? aCount : room;
  if (n) {
    memcpy(aState->mCurrent, aUnits, size_t(n) * 2);
    aState->mCurrent += n;
  }
  return 0;
}
}  // namespace

void FormatIntoWideString(bqAString& aDest, const char16_t* aFormat,
                          std::span<const FormatArgument> aArgs) {
  // The destination is emptied before any argument is read, so no argument may point into its
  // text. The result of the format is ignored: after an error aDest holds what was produced up to
  // that point.
  aDest.MakeEmpty();
  FormatterState state{&StringSink, nullptr, nullptr, 0, &aDest};
  (void)FormatWideText(&state, aFormat, aArgs);
}

int FormatIntoWideBuffer(char16_t* aBuffer, int aLength, const char16_t* aFormat,
                         std::span<const FormatArgument> aArgs) {
  if (aLength <= 0) {
    return 0;
  }
  FormatterState state{&LimitSink, aBuffer, aBuffer, uint32_t(aLength), nullptr};
  int rv = FormatWideText(&state, aFormat, aArgs);
  if (state.mCurrent == state.mBase) {
    return 0;
  }
  // The sink may fill all aLength units, in which case the last one is given up for the
  // terminator. "abcdef" into a buffer of 4 stores "abcd", steps back once and leaves "abc", and 3
  // is returned.
  if (state.mCurrent - state.mBase >= aLength) {
    --state.mCurrent;
  }
  *state.mCurrent = 0;
  return rv < 0 ? -1 : int(state.mCurrent - state.mBase);
}
