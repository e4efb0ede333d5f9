// Code pages: conversions between 8-bit text and UTF-16, and the ANSI code page; and the
// globalization calls for the user's languages, locale and date-time formats.
//
// CP_ACP (and CP_THREAD_ACP) stand for the host setting GetAnsiCodePage(): 65001 (UTF-8) by
// default, 1252 selectable. Known pages: 65001, 1252, 28591 (ISO 8859-1), 20127 (US-ASCII); any
// other is ERROR_INVALID_PARAMETER, as for a code page Windows does not have installed.
// Departures from Windows: no best-fit mapping (a character a single-byte page lacks always
// becomes the default character), and a default character (or used-default flag) passed for
// UTF-8 is accepted instead of being refused with ERROR_INVALID_PARAMETER, but the character is
// not used: an unpaired surrogate becomes U+FFFD either way, so a size query without a default
// and the conversion with one produce the same length.
#ifndef PLATFORM_WIN_WINNLS_H_
#define PLATFORM_WIN_WINNLS_H_

#include "platform/win/wintypes.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x01;
constexpr DWORD MB_COMPOSITE = 0x02;
constexpr DWORD MB_USEGLYPHCHARS = 0x04;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;

constexpr DWORD WC_DISCARDNS = 0x10;
constexpr DWORD WC_SEPCHARS = 0x20;
constexpr DWORD WC_DEFAULTCHAR = 0x40;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
constexpr DWORD WC_COMPOSITECHECK = 0x200;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;

typedef DWORD LCTYPE;

constexpr DWORD MUI_LANGUAGE_NAME = 0x8;
constexpr LCID LOCALE_USER_DEFAULT = 0x400;
constexpr LCTYPE LOCALE_SSHORTDATE = 0x1F;
constexpr LCTYPE LOCALE_SLONGDATE = 0x20;
constexpr LCTYPE LOCALE_SSHORTTIME = 0x79;
constexpr LCTYPE LOCALE_STIMEFORMAT = 0x1003;
constexpr int LOCALE_NAME_MAX_LENGTH = 85;

#define ERROR_INVALID_FLAGS 1004L
#define ERROR_NO_UNICODE_TRANSLATION 1113L

extern "C" {

// Decodes aLength bytes (-1: through the terminating NUL, which is converted too). With
// aCapacity 0 returns the units needed; a smaller buffer is ERROR_INSUFFICIENT_BUFFER. Invalid
// input becomes U+FFFD, or fails with ERROR_NO_UNICODE_TRANSLATION under MB_ERR_INVALID_CHARS.
int MultiByteToWideChar(UINT aCodePage, DWORD aFlags, LPCSTR aInput, int aLength, LPWSTR aOutput,
                        int aCapacity);
// Encodes aLength units (-1: through the terminator) with the same size protocol. Characters the
// page cannot represent become *aDefaultChar (else '?'; for UTF-8 always U+FFFD) and set
// *aUsedDefaultChar; WC_ERR_INVALID_CHARS (UTF-8 only) makes an unpaired surrogate fail.
int WideCharToMultiByte(UINT aCodePage, DWORD aFlags, LPCWSTR aInput, int aLength, LPSTR aOutput,
                        int aCapacity, LPCSTR aDefaultChar, LPBOOL aUsedDefaultChar);
// The ANSI code page: the host setting.
UINT GetACP();
// Whether a code page is known here.
BOOL IsValidCodePage(UINT aCodePage);


// The user's interface languages as NUL-separated names ending with an empty name. Here they
// are the host's LANGUAGE list, else the first of LC_ALL, LC_MESSAGES and LANG that is set
// ("de_DE.UTF-8" is "de-DE"; "C" and "POSIX" are "en-US"), as HostSettings holds them. Only
// MUI_LANGUAGE_NAME is accepted; with no language at all it fails with ERROR_NOT_FOUND. A null
// buffer or a size of 0 asks for the size; a smaller one is ERROR_INSUFFICIENT_BUFFER.
BOOL GetUserPreferredUILanguages(DWORD aFlags, PULONG aNumLanguages, LPWSTR aBuffer,
                                 PULONG aBufferSize);
// The name of LOCALE_USER_DEFAULT (the host's LC_ALL, else LC_TIME, else LANG, in the same
// form); every other identifier is ERROR_INVALID_PARAMETER, as is an unset locale. Returns the
// units written with the terminator, 0 on failure (ERROR_INSUFFICIENT_BUFFER when too small).
int LCIDToLocaleName(LCID aLocale, LPWSTR aName, int aCapacity, DWORD aFlags);
// The date and time pictures LOCALE_SSHORTDATE, LOCALE_SLONGDATE, LOCALE_SSHORTTIME and
// LOCALE_STIMEFORMAT of a locale name, written from the C library's locale data in Windows'
// picture letters (a HostSettings override comes first). Other items are ERROR_INVALID_FLAGS;
// a locale the host does not have is ERROR_INVALID_PARAMETER. A capacity of 0 asks for the
// length with the terminator.
int GetLocaleInfoEx(LPCWSTR aLocaleName, LCTYPE aType, LPWSTR aData, int aCapacity);

}  // extern "C"

#endif  // PLATFORM_WIN_WINNLS_H_
