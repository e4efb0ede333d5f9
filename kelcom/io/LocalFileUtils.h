// Small helpers shared by the local-file sources: terminated copies, case-insensitive
// comparison, UTF-8 conversions that stop the process when memory runs out.
#ifndef KELCOM_IO_LOCALFILEUTILS_H_
#define KELCOM_IO_LOCALFILEUTILS_H_

#include <string_view>

#include "kelcom/strings/bqString.h"

namespace halvane::io::detail {

inline std::u16string_view View(const bqAString& aStr) { return {aStr.Data(), aStr.Length()}; }

inline char16_t AsciiLower(char16_t aChar) {
  return (aChar >= u'A' && aChar <= u'Z') ? char16_t(aChar + 32) : aChar;
}

// ASCII case folding, as the Windows runtime's _wcsicmp does for these paths.
bool EqualsIgnoringAsciiCase(std::u16string_view aA, std::u16string_view aB);

void Utf16ToUtf8(const bqAString& aSrc, bqACString& aDest);
void Utf8ToUtf16(const bqACString& aSrc, bqAString& aDest);
bool IsValidUtf8(const bqACString& aSrc);

inline const char16_t kDevicePrefix[] = u"\\\\?\\";
inline bool HasDevicePrefix(std::u16string_view aPath) { return aPath.starts_with(kDevicePrefix); }

}  // namespace halvane::io::detail

#endif  // KELCOM_IO_LOCALFILEUTILS_H_
