// The code pages the stand-in knows (UTF-8, Windows-1252, ISO 8859-1, US-ASCII) as plain
// converters between bytes and UTF-16, below MultiByteToWideChar and WideCharToMultiByte.
#ifndef PLATFORM_WIN_POSIX_CODEPAGETABLES_H_
#define PLATFORM_WIN_POSIX_CODEPAGETABLES_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace winpal::detail {

enum class CodePage : uint32_t {
  Utf8 = 65001,
  Windows1252 = 1252,
  Latin1 = 28591,
  Ascii = 20127,
};

// Whether aNumber names one of the code pages above.
bool IsKnownCodePage(uint32_t aNumber);

// Decodes aBytes. Invalid UTF-8 becomes U+FFFD per maximal ill-formed subsequence; with
// aStrict it makes the call fail (false) instead. The single-byte pages decode every byte
// except ASCII's upper half, which is invalid (U+FFFD, or a failure when strict).
bool DecodeCodePage(CodePage aPage, std::string_view aBytes, bool aStrict, std::u16string* aOut);

// Encodes aText. A unit the page cannot represent (for UTF-8: an unpaired surrogate) becomes
// aDefault (empty: '?', for UTF-8 U+FFFD) and sets *aUsedDefault;
// with aStrict it makes the call fail instead. A surrogate pair counts as one character.
bool EncodeCodePage(CodePage aPage, std::u16string_view aText, std::string_view aDefault,
                    bool aStrict, std::string* aOut, bool* aUsedDefault);

}  // namespace winpal::detail

#endif  // PLATFORM_WIN_POSIX_CODEPAGETABLES_H_
