// UTF-16 <-> UTF-8 conversion at the boundary between Windows names (arbitrary 16-bit sequences)
// and host names (arbitrary bytes). Both directions round-trip everything: an invalid UTF-8 byte b
// (b >= 0x80) becomes the lone surrogate U+DC00+b and back, and any other lone surrogate is
// written as its three-byte generalised-UTF-8 form and read back as itself.
#ifndef PLATFORM_WIN_CORE_UTF16_H_
#define PLATFORM_WIN_CORE_UTF16_H_

#include <stddef.h>

#include <string>
#include <string_view>

#include "platform/win/wintypes.h"

namespace winpal {

// Host bytes for a Windows string.
std::string Utf16ToHost(std::u16string_view aText);
// Windows string for host bytes.
std::u16string HostToUtf16(std::string_view aBytes);

// Strict conversions (for code pages): false on a lone surrogate / invalid UTF-8, output then
// unspecified.
bool Utf16ToUtf8Strict(std::u16string_view aText, std::string& aOut);
bool Utf8ToUtf16Strict(std::string_view aBytes, std::u16string& aOut);

// Length in units of a terminated Windows string; 0 for null.
size_t WideLength(const WCHAR* aText);
// A view of a terminated Windows string (empty for null).
std::u16string_view WideView(const WCHAR* aText);

// The Win32 size-return convention for a string result into a caller's buffer of aCapacity
// units: when the text and its terminator fit, copies them and returns the length without the
// terminator; otherwise copies nothing (the buffer keeps its contents) and returns the needed
// size including the terminator.
DWORD CopyToWideBuffer(std::u16string_view aText, WCHAR* aBuffer, DWORD aCapacity);

}  // namespace winpal

#endif  // PLATFORM_WIN_CORE_UTF16_H_
