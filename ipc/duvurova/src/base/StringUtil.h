// Conversions between wide strings and 8-bit encodings, and printf-style text appended to a
// standard string. All are plain functions, callable from any thread.
#ifndef IPC_DUVUROVA_SRC_BASE_STRINGUTIL_H_
#define IPC_DUVUROVA_SRC_BASE_STRINGUTIL_H_

#include <stdarg.h>
#include <stdint.h>

#include <string>

namespace base {

// Empty for empty input or when the system conversion fails.
std::string WideToMultiByte(const std::u16string& aWide, uint32_t aCodePage);
std::string WideToUTF8(const std::u16string& aWide);
std::u16string UTF8ToWide(const std::string& aUtf8);

// Formats through a 1024-unit stack buffer and, for longer output, a heap buffer of the needed
// size; output of 32 Mi units or more appends nothing. The runtime's "%I64" size prefix is
// accepted. The wide form formats through the 8-bit one, so its "%s" takes an 8-bit (UTF-8) text.
// (No compiler format checking: it does not know the runtime's size prefixes.)
void AppendFormattedText(std::string& aOut, const char* aFormat, va_list aArgs);
void AppendFormattedWideText(std::u16string& aOut, const char16_t* aFormat, va_list aArgs);

// The variadic forms.
void StringAppendF(std::string* aOut, const char* aFormat, ...);
void StringAppendF(std::u16string* aOut, const char16_t* aFormat, ...);

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_STRINGUTIL_H_
