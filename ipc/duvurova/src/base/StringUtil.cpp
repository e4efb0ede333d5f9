/*
 * Converts text by asking the system for the length first and then filling a string of that size,
 * and formats printf-style text in a similar way, measuring with the first pass. Formatting has
 * one core that works on 8-bit text; the wide and variadic forms prepare its input or convert its
 * output. A failure shows as an empty string or an unchanged target, not as an error code.
 */
#include "ipc/duvurova/src/base/StringUtil.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "platform/win/winnls.h"

namespace base {

namespace {

constexpr size_t kStackUnits = 1024;
constexpr size_t kMaxUnits = 0x2000000;  // 32 Mi

// The runtime's "%I64d" is "%lld" on this host; everything else passes unchanged.
std::string HostFormat(const char* aFormat) {
  std::string out;
  for (const char* p = aFormat; *p; ++p) {
    out += *p;
    if (*p != '%') {
      continue;
    }
    // Copy flags, width and precision up to a size prefix.
    while (p[1] && strchr("-+ #0123456789.*", p[1])) {
      out += *++p;
    }
    // "%08I64d" becomes "%08lld", and "%I32u" becomes "%u", since int already has 32 bits.
    if (p[1] == 'I' && p[2] == '6' && p[3] == '4') {
      out += "ll";
      p += 3;
    } else if (p[1] == 'I' && p[2] == '3' && p[3] == '2') {
      p += 3;
    }
  }
  return out;
}

}  // namespace

std::string WideToMultiByte(const std::u16string& aWide, uint32_t aCodePage) {
  if (aWide.empty()) {
    return std::string();
  }
  // Passing the length converts embedded nulls too and leaves the terminator out of the count.
  const int length = WideCharToMultiByte(aCodePage, 0, aWide.data(), int(aWide.size()), nullptr,
                                         0, nullptr, nullptr);
  if (length <= 0) {
    return std::string();
  }
  std::string out(size_t(length), '\0');
  WideCharToMultiByte(aCodePage, 0, aWide.data(), int(aWide.size()), out.data(), length, nullptr,
                      nullptr);
  return out;
}

std::string WideToUTF8(const std::u16string& aWide) { return WideToMultiByte(aWide, CP_UTF8); }

std::u16string UTF8ToWide(const std::string& aUtf8) {
  if (aUtf8.empty()) {
    return std::u16string();
  }
  const int length = MultiByteToWideChar(CP_UTF8, 0, aUtf8.data(), int(aUtf8.size()), nullptr, 0);
  if (length <= 0) {
    return std::u16string();
  }
  std::u16string out(size_t(length), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, aUtf8.data(), int(aUtf8.size()), out.data(), length);
  return out;
}

void AppendFormattedText(std::string& aOut, const char* aFormat, va_list aArgs) {
  const std::string format = HostFormat(aFormat);
  char stackBuffer[kStackUnits];
  va_list copy;
  // vsnprintf uses up its argument list, so each pass works on a copy and aArgs stays ready for
  // the next.
  va_copy(copy, aArgs);
  int needed = vsnprintf(stackBuffer, kStackUnits, format.c_str(), copy);
  va_end(copy);
  // 1023 characters still fit with the terminator; 1024 go to a heap buffer of 1025.
  if (needed >= 0 && size_t(needed) < kStackUnits) {
    aOut.append(stackBuffer, size_t(needed));
    return;
  }
  // A negative answer (a formatting error) counts as too long.
  while (needed >= 0 && size_t(needed) < kMaxUnits) {
    const size_t size = size_t(needed) + 1;
    std::unique_ptr<char[]> heap(new (std::nothrow) char[size]());
    if (!heap) {
      return;
    }
    va_copy(copy, aArgs);
    const int written = vsnprintf(heap.get(), size, format.c_str(), copy);
    va_end(copy);
    if (written >= 0 && written <= needed) {
      aOut.append(heap.get(), size_t(written));
      return;
    }
    // A result longer than measured goes round again with the new size, up to the limit; a
    // negative one ends the loop with nothing appended.
    needed = written;
  }
}

void AppendFormattedWideText(std::u16string& aOut, const char16_t* aFormat, va_list aArgs) {
  std::string narrow;
  AppendFormattedText(narrow, WideToUTF8(aFormat).c_str(), aArgs);
  aOut += UTF8ToWide(narrow);
}

void StringAppendF(std::string* aOut, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  AppendFormattedText(*aOut, aFormat, args);
  va_end(args);
}

void StringAppendF(std::u16string* aOut, const char16_t* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  AppendFormattedWideText(*aOut, aFormat, args);
  va_end(args);
}

}  // namespace base
