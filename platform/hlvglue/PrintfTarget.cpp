#include "platform/hlvglue/PrintfTarget.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace halvane {

namespace {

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
    if (c >= 0xD800 && c <= 0xDBFF && (aMaxUnits < 0 || i + 1 < aMaxUnits) &&
        aText[i + 1] >= 0xDC00 && aText[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(aText[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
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
int ReadField(const char*& aCursor) {
  long value = 0;
  while (*aCursor >= '0' && *aCursor <= '9') {
    if (value <= kMaxField) {
      value = value * 10 + (*aCursor - '0');
    }
    ++aCursor;
  }
  return value > kMaxField ? kMaxField + 1 : int(value);
}

}  // namespace

bool PrintfTarget::emit(const char* aText, size_t aLength) {
  mEmitted += aLength;
  return aLength == 0 || append(aText, aLength);
}

bool PrintfTarget::print(const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  bool ok = vprint(aFormat, args);
  va_end(args);
  return ok;
}

// Each conversion is rebuilt with its '*' fields resolved and formatted on its own by the C
// library, so the arguments are taken from aArgs exactly once, in order, with their real types.
bool PrintfTarget::vprint(const char* aFormat, va_list aArgs) {
  if (!aFormat) {
    return false;
  }
  va_list args;
  va_copy(args, aArgs);
  bool ok = true;
  const char* p = aFormat;
  while (ok && *p) {
    const char* percent = strchr(p, '%');
    if (!percent) {
      ok = emit(p, strlen(p));
      break;
    }
    if (percent > p && !emit(p, size_t(percent - p))) {
      ok = false;
      break;
    }
    p = percent + 1;
    if (*p == '%') {
      ok = emit("%", 1);
      ++p;
      continue;
    }

    // spec = '%' flags width precision conversion, rebuilt without the length modifier.
    char spec[64];
    size_t specLength = 0;
    spec[specLength++] = '%';
    while (*p && strchr("-+ #0'", *p)) {
      if (specLength < 8) {
        spec[specLength++] = *p;
      }
      ++p;
    }
    int width = -1;
    if (*p == '*') {
      width = va_arg(args, int);
      ++p;
      if (width < 0) {
        // A negative width from '*' is the '-' flag with the positive width.
        if (width < -kMaxField) {
          ok = false;
          break;
        }
        spec[specLength++] = '-';
        width = -width;
      }
    } else if (*p >= '0' && *p <= '9') {
      width = ReadField(p);
    }
    int precision = -1;
    bool hasPrecision = false;
    if (*p == '.') {
      hasPrecision = true;
      ++p;
      if (*p == '*') {
        precision = va_arg(args, int);
        ++p;
      } else {
        precision = ReadField(p);
      }
      if (precision < 0) {
        // A negative precision from '*' counts as none.
        hasPrecision = false;
      }
    }
    if (width > kMaxField || precision > kMaxField) {
      ok = false;
      break;
    }
    if (width >= 0) {
      specLength += size_t(snprintf(spec + specLength, 12, "%d", width));
    }
    if (hasPrecision) {
      specLength += size_t(snprintf(spec + specLength, 13, ".%d", precision));
    }
    Length length = Length::None;
    switch (*p) {
      case 'h':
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
    if (!conversion) {
      ok = false;
      break;
    }
    ++p;

    if (conversion == 'S' || (conversion == 's' && length == Length::l)) {
      // A UTF-16 string; precision counts code units.
      const char16_t* text = va_arg(args, const char16_t*);
      ok = AppendUtf16(*this, text, hasPrecision ? precision : -1,
                       [](PrintfTarget& aTarget, const char* aText, size_t aLength) {
                         return aTarget.emit(aText, aLength);
                       });
      continue;
    }

    char small[128];
    char* out = small;
    int n = -1;
    auto format = [&](auto aValue, const char* aModifier) {
      char full[80];
      memcpy(full, spec, specLength);
      size_t modLength = strlen(aModifier);
      memcpy(full + specLength, aModifier, modLength);
      full[specLength + modLength] = conversion;
      full[specLength + modLength + 1] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      n = snprintf(small, sizeof(small), full, aValue);
      if (n >= int(sizeof(small))) {
        out = static_cast<char*>(malloc(size_t(n) + 1));
        if (out) {
          snprintf(out, size_t(n) + 1, full, aValue);
        }
      }
#pragma GCC diagnostic pop
    };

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
      case 'e':
      case 'E':
      case 'f':
      case 'F':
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
    if (n < 0 || !out) {
      ok = false;
    } else {
      ok = emit(out, size_t(n));
    }
    if (out != small) {
      free(out);
    }
  }
  va_end(args);
  return ok;
}

bool PrintfTarget::appendIntDec(int32_t aValue) { return print("%" PRId32, aValue); }
bool PrintfTarget::appendIntDec(uint32_t aValue) { return print("%" PRIu32, aValue); }
bool PrintfTarget::appendIntDec(int64_t aValue) { return print("%" PRId64, aValue); }
bool PrintfTarget::appendIntDec(uint64_t aValue) { return print("%" PRIu64, aValue); }
bool PrintfTarget::appendIntHex(uint32_t aValue) { return print("%" PRIx32, aValue); }
bool PrintfTarget::appendIntHex(uint64_t aValue) { return print("%" PRIx64, aValue); }

FixedBufferPrintfTarget::FixedBufferPrintfTarget(char* aBuffer, size_t aCapacity)
    : mBuffer(aBuffer), mCapacity(aCapacity) {
  if (mCapacity) {
    mBuffer[0] = '\0';
  }
}

bool FixedBufferPrintfTarget::append(const char* aText, size_t aLength) {
  if (mCapacity == 0) {
    return true;
  }
  size_t room = mCapacity - 1 - mStored;
  size_t n = aLength < room ? aLength : room;
  memcpy(mBuffer + mStored, aText, n);
  mStored += n;
  mBuffer[mStored] = '\0';
  return true;
}

}  // namespace halvane

namespace {

void WriteFormatted(FILE* aStream, const char* aFormat, va_list aArgs)
    __attribute__((format(printf, 2, 0)));

void WriteFormatted(FILE* aStream, const char* aFormat, va_list aArgs) {
  vfprintf(aStream ? aStream : stderr, aFormat, aArgs);
}

}  // namespace

extern "C" {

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
