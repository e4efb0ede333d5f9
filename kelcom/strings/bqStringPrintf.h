// Formatted text appended to strings: printf-style formats through the support library's print
// engine, {fmt} formats, the short formatted string and the fixed-buffer printf functions. The
// 16-bit printf forms format in 8-bit and widen each byte into one unit (meant for ASCII).
#ifndef KELCOM_STRINGS_BQSTRINGPRINTF_H_
#define KELCOM_STRINGS_BQSTRINGPRINTF_H_

#include <fmt/format.h>
#include <fmt/xchar.h>
#include <stdarg.h>

#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/PrintfTarget.h"

// A print target appending to an 8-bit string.
class StringPrintTarget final : public halvane::PrintfTarget {
 public:
  explicit StringPrintTarget(bqACString& aDest) : mDest(aDest) {}

 private:
  bool append(const char* aText, size_t aLength) override;
  bqACString& mDest;
};

// A print target appending to a 16-bit string, one unit per byte.
class WideStringPrintTarget final : public halvane::PrintfTarget {
 public:
  explicit WideStringPrintTarget(bqAString& aDest) : mDest(aDest) {}

 private:
  bool append(const char* aText, size_t aLength) override;
  bqAString& mDest;
};

void AppendPrintfText(bqACString& aDest, const char* aFormat, ...)
    __attribute__((format(printf, 2, 3)));
void AppendPrintfTextV(bqACString& aDest, const char* aFormat, va_list aArgs)
    __attribute__((format(printf, 2, 0)));
void AppendPrintfText(bqAString& aDest, const char* aFormat, ...)
    __attribute__((format(printf, 2, 3)));
void AppendPrintfTextV(bqAString& aDest, const char* aFormat, va_list aArgs)
    __attribute__((format(printf, 2, 0)));

// {fmt} formatting straight into the destination's buffer; the 16-bit form takes a 16-bit
// format string.
using WideFormatArgs = fmt::basic_format_args<fmt::buffer_context<char16_t>>;
void AppendFormatted(bqACString& aDest, fmt::string_view aFormat, fmt::format_args aArgs);
void AppendFormatted(bqAString& aDest, fmt::basic_string_view<char16_t> aFormat,
                     WideFormatArgs aArgs);
template <typename... Args>
void AppendFmt(bqACString& aDest, fmt::format_string<Args...> aFormat, Args&&... aArgs) {
  AppendFormatted(aDest, aFormat, fmt::make_format_args(aArgs...));
}
template <typename... Args>
void AppendFmt(bqAString& aDest, const char16_t* aFormat, Args&&... aArgs) {
  AppendFormatted(aDest, aFormat, fmt::make_format_args<fmt::buffer_context<char16_t>>(aArgs...));
}

// A short formatted 8-bit text: up to 15 characters without a heap block.
class FormattedCString : public bqAutoCStringN<16> {
 public:
  explicit FormattedCString(const char* aFormat, ...) __attribute__((format(printf, 2, 3)));
};

// printf into a caller's buffer of 64 (32) bytes: keeps what fits, terminates at
// min(emitted, 63) (31), and returns the number of bytes the format produced.
size_t PrintfIntoFixedBuffer(char (&aBuffer)[64], const char* aFormat, ...)
    __attribute__((format(printf, 2, 3)));
size_t SprintfIntoBuffer32(char (&aBuffer)[32], const char* aFormat, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // KELCOM_STRINGS_BQSTRINGPRINTF_H_
