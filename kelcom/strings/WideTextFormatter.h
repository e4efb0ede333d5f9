// printf-style formatting of UTF-16 format strings into UTF-16 output, with arguments boxed as
// self-describing values: the output of a directive follows the argument's type first and the
// conversion letter second. Serves localised messages with %S insertion of 8-bit (UTF-8) and
// 16-bit texts; "%1$S" positional arguments let translations reorder them.
//
//   const FormatArgument args[] = {FormatArgument::UTF16(name), FormatArgument::Int(count)};
//   FormatIntoWideString(message, u"%1$S has %2$d items", args);
#ifndef KELCOM_STRINGS_WIDETEXTFORMATTER_H_
#define KELCOM_STRINGS_WIDETEXTFORMATTER_H_

#include <stdint.h>

#include <span>

#include "kelcom/strings/bqString.h"

enum FormatArgumentType : uint32_t {
  kArgInt = 0,
  kArgUint = 1,
  kArgPointer = 2,
  kArgDouble = 3,
  kArgUTF8String = 4,   // terminated 8-bit UTF-8 text
  kArgUTF16String = 5,  // terminated 16-bit text
  kArgIntPointer = 6,   // where %n stores the count of units produced
};

struct FormatArgument {
  uint32_t mType;
  union {
    int64_t mInt;
    uint64_t mUint;
    const void* mPointer;
    double mDouble;
    const char* mUTF8;
    const char16_t* mUTF16;
    int* mIntPointer;
  };

  static FormatArgument Int(int64_t aValue) {
    FormatArgument arg{kArgInt, {}};
    arg.mInt = aValue;
    return arg;
  }
  static FormatArgument Uint(uint64_t aValue) {
    FormatArgument arg{kArgUint, {}};
    arg.mUint = aValue;
    return arg;
  }
  static FormatArgument Pointer(const void* aValue) {
    FormatArgument arg{kArgPointer, {}};
    arg.mPointer = aValue;
    return arg;
  }
  static FormatArgument Double(double aValue) {
    FormatArgument arg{kArgDouble, {}};
    arg.mDouble = aValue;
    return arg;
  }
  static FormatArgument UTF8(const char* aText) {
    FormatArgument arg{kArgUTF8String, {}};
    arg.mUTF8 = aText;
    return arg;
  }
  static FormatArgument UTF16(const char16_t* aText) {
    FormatArgument arg{kArgUTF16String, {}};
    arg.mUTF16 = aText;
    return arg;
  }
  static FormatArgument IntPointer(int* aTarget) {
    FormatArgument arg{kArgIntPointer, {}};
    arg.mIntPointer = aTarget;
    return arg;
  }
};
static_assert(sizeof(FormatArgument) == 16, "tag, padding, 64-bit value");

// Where the output goes: a sink called with runs of units (negative result = error).
struct FormatterState {
  int (*mSink)(FormatterState* aState, const char16_t* aUnits, uint32_t aCount);
  char16_t* mBase;
  char16_t* mCurrent;
  uint32_t mMaxLength;
  bqAString* mDest;
};

// Runs the format; 0, or -1 on a format error (output produced so far stays).
int FormatWideText(FormatterState* aState, const char16_t* aFormat,
                   std::span<const FormatArgument> aArgs);
// Makes aDest empty, then formats into it.
void FormatIntoWideString(bqAString& aDest, const char16_t* aFormat,
                          std::span<const FormatArgument> aArgs);
// Formats into aBuffer of aLength units, terminated; returns the units before the terminator,
// 0 when nothing was written (the buffer is then untouched), or -1 on a format error.
int FormatIntoWideBuffer(char16_t* aBuffer, int aLength, const char16_t* aFormat,
                         std::span<const FormatArgument> aArgs);

#endif  // KELCOM_STRINGS_WIDETEXTFORMATTER_H_
