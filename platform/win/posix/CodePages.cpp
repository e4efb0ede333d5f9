// MultiByteToWideChar, WideCharToMultiByte and the ANSI code page, over the page converters.

#include <string.h>

#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/posix/CodePageTables.h"
#include "platform/win/winnls.h"

namespace {

using winpal::detail::CodePage;

// The page a code-page argument names; false (ERROR_INVALID_PARAMETER) when unknown.
bool ResolvePage(UINT aCodePage, CodePage* aOut) {
  UINT number = aCodePage;
  // Both symbolic values are replaced before the check, so the configured ANSI page must itself be
  // a known one.
  if (number == CP_ACP || number == CP_THREAD_ACP) number = winpal::GetAnsiCodePage();
  if (!winpal::detail::IsKnownCodePage(number)) return false;
  *aOut = CodePage(number);
  return true;
}

// Lets a caller set the thread's error and return the failure value 0 in one statement.
int Fail(DWORD aError) {
  winpal::SetThreadLastError(aError);
  return 0;
}

// The Win32 output protocol shared by both directions: size query, or copy when it fits.
template <typename Unit>
int Deliver(const Unit* aData, size_t aLength, Unit* aOutput, int aCapacity) {
  // Lengths are returned as int, so this test has to come before the casts below.
  if (aLength > size_t(INT32_MAX)) return Fail(ERROR_ARITHMETIC_OVERFLOW);
  // A size query never touches aOutput, which may be null in that case.
  if (aCapacity == 0) return int(aLength);
  // A buffer that is too small is left unwritten; there is no partial copy.
  if (aLength > size_t(aCapacity)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  memcpy(aOutput, aData, aLength * sizeof(Unit));
  return int(aLength);
}

// Whether two byte ranges overlap (Windows refuses converting in place).
bool Overlap(const void* aA, size_t aABytes, const void* aB, size_t aBBytes) {
  // Compared as integers, because ordering pointers into unrelated objects has no specified
  // result.
  auto a = reinterpret_cast<uintptr_t>(aA), b = reinterpret_cast<uintptr_t>(aB);
  // The ranges are half open, so buffers that merely touch do not overlap: with 10 bytes at 100
  // and a second range at 110, 110 < 110 is false.
  return a < b + aBBytes && b < a + aABytes;
}

}  // namespace

extern "C" {

int MultiByteToWideChar(UINT aCodePage, DWORD aFlags, LPCSTR aInput, int aLength, LPWSTR aOutput,
                        int aCapacity) {
  // Of the negative lengths only -1 is accepted. Empty input is refused, and other input converts
  // to at least one unit, so a return of 0 means failure.
  if (!aInput || aLength == 0 || aLength < -1 || aCapacity < 0 || (aCapacity && !aOutput)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  CodePage page;
  if (!ResolvePage(aCodePage, &page)) return Fail(ERROR_INVALID_PARAMETER);
  // The page has to be resolved first, since the permitted flags depend on it.
  DWORD allowed = page == CodePage::Utf8
                      ? MB_ERR_INVALID_CHARS
                      : MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
  if (aFlags & ~allowed) return Fail(ERROR_INVALID_FLAGS);
  // With -1 the terminator is converted and counted too: "abc" gives 4. An explicit length adds no
  // terminator to the output.
  size_t length = aLength == -1 ? strlen(aInput) + 1 : size_t(aLength);
  // The whole capacity is tested, not just the part that would be filled.
  if (aCapacity && Overlap(aInput, length, aOutput, size_t(aCapacity) * sizeof(WCHAR))) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // The text is converted in full into a temporary, even for a size query. The size is therefore
  // exact, and a failed conversion leaves the caller's buffer untouched.
  std::u16string text;
  if (!winpal::detail::DecodeCodePage(page, std::string_view(aInput, length),
                                      aFlags & MB_ERR_INVALID_CHARS, &text)) {
    return Fail(ERROR_NO_UNICODE_TRANSLATION);
  }
  return Deliver(text.data(), text.size(), aOutput, aCapacity);
}

int WideCharToMultiByte(UINT aCodePage, DWORD aFlags, LPCWSTR aInput, int aLength, LPSTR aOutput,
                        int aCapacity, LPCSTR aDefaultChar, LPBOOL aUsedDefaultChar) {
  if (!aInput || aLength == 0 || aLength < -1 || aCapacity < 0 || (aCapacity && !aOutput)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  CodePage page;
  if (!ResolvePage(aCodePage, &page)) return Fail(ERROR_INVALID_PARAMETER);
  // WC_ERR_INVALID_CHARS is allowed for UTF-8 alone, so the single-byte pages are never encoded
  // strictly and fall back to the default character.
  DWORD allowed = page == CodePage::Utf8 ? WC_ERR_INVALID_CHARS
                                         : WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                                               WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS;
  if (aFlags & ~allowed) return Fail(ERROR_INVALID_FLAGS);
  size_t length = aLength == -1 ? winpal::WideLength(aInput) + 1 : size_t(aLength);
  if (aCapacity && Overlap(aInput, length * sizeof(WCHAR), aOutput, size_t(aCapacity))) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // For UTF-8 the default character is accepted but not used: an unpaired surrogate always
  // becomes U+FFFD, so a size query without a default and the conversion with one agree.
  std::string_view defaultChar;
  // The explicit length of 1 keeps a NUL default character from looking like an empty default.
  if (aDefaultChar && page != CodePage::Utf8) defaultChar = std::string_view(aDefaultChar, 1);
  std::string bytes;
  bool usedDefault = false;
  if (!winpal::detail::EncodeCodePage(page, std::u16string_view(aInput, length), defaultChar,
                                      aFlags & WC_ERR_INVALID_CHARS, &bytes, &usedDefault)) {
    return Fail(ERROR_NO_UNICODE_TRANSLATION);
  }
  int written = Deliver(bytes.data(), bytes.size(), aOutput, aCapacity);
  // Written only on success, which includes a size query; after a failure the caller's flag keeps
  // its old value.
  if (written && aUsedDefaultChar) *aUsedDefaultChar = usedDefault ? TRUE : FALSE;
  return written;
}

UINT GetACP() { return winpal::GetAnsiCodePage(); }

BOOL IsValidCodePage(UINT aCodePage) {
  // The number is checked as given; CP_ACP and CP_THREAD_ACP are not resolved first as they are in
  // the conversions.
  return winpal::detail::IsKnownCodePage(aCodePage) ? TRUE : FALSE;
}

}  // extern "C"
