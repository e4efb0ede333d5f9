// user32, as far as the system needs it without a graphical layer: windows are headless, and a
// message box prints its caption and text to standard error instead of showing itself.
#ifndef PLATFORM_WIN_USER32_H_
#define PLATFORM_WIN_USER32_H_

#include "platform/win/wintypes.h"

// Show states (they have no effect here).
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_CANCELTRYCONTINUE = 0x6;
constexpr UINT MB_TYPEMASK = 0xF;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

extern "C" {

// Writes "<caption>: <text>" (UTF-8, one line per box) to standard error. Nobody can answer, so
// the box is declined: IDOK for MB_OK, otherwise the cancelling button (IDCANCEL, IDABORT for
// MB_ABORTRETRYIGNORE, IDNO for MB_YESNO). An unknown box type is ERROR_INVALID_PARAMETER (0).
int MessageBoxW(HWND aOwner, LPCWSTR aText, LPCWSTR aCaption, UINT aType);
// As MessageBoxW for text in the ANSI code page.
int MessageBoxA(HWND aOwner, LPCSTR aText, LPCSTR aCaption, UINT aType);

}  // extern "C"

#endif  // PLATFORM_WIN_USER32_H_
