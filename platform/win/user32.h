// user32, as far as the system needs it without a graphical layer: windows are headless, and a
// message box prints its caption and text to standard error instead of showing itself. Each
// thread has a window-message queue (made on first use) that carries posted messages, the quit
// request and window timers between the threads of this process; a queue wakes its waiting
// thread through an eventfd.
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

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef uint16_t ATOM;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HBRUSH__* HBRUSH;
typedef struct HMENU__* HMENU;

typedef LRESULT (*WNDPROC)(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam);
typedef void (*TIMERPROC)(HWND aWindow, UINT aMessage, UINT_PTR aId, DWORD aTime);

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
typedef MSG* LPMSG;

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};

// The parent that makes a window message-only.
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<intptr_t>(-3)))

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

constexpr UINT QS_TIMER = 0x0010;
constexpr UINT QS_POSTMESSAGE = 0x0008;
constexpr UINT QS_SENDMESSAGE = 0x0040;
constexpr UINT QS_ALLPOSTMESSAGE = 0x0100;
constexpr UINT QS_ALLINPUT = 0x04FF;

constexpr DWORD MWMO_ALERTABLE = 0x0002;
constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_HAS_WINDOWS 1412L
#define ERROR_WINDOW_OF_OTHER_THREAD 1408L

extern "C" {

// Writes "<caption>: <text>" (UTF-8, one line per box) to standard error. Nobody can answer, so
// the box is declined: IDOK for MB_OK, otherwise the cancelling button (IDCANCEL, IDABORT for
// MB_ABORTRETRYIGNORE, IDNO for MB_YESNO). An unknown box type is ERROR_INVALID_PARAMETER (0).
int MessageBoxW(HWND aOwner, LPCWSTR aText, LPCWSTR aCaption, UINT aType);
// As MessageBoxW for text in the ANSI code page.
int MessageBoxA(HWND aOwner, LPCSTR aText, LPCSTR aCaption, UINT aType);

// ---- Window classes and headless windows -----------------------------------------------------
// Registers a class under its name (compared case-insensitively; atoms as names are not
// supported). Only the window procedure and the name are used; a second registration of the same
// name fails with ERROR_CLASS_ALREADY_EXISTS. The instance handle is not part of the key.
ATOM RegisterClassExW(const WNDCLASSEXW* aClass);
// Removes a class; ERROR_CANNOT_FIND_WND_CLASS when unknown, ERROR_CLASS_HAS_WINDOWS while a
// window of it exists.
BOOL UnregisterClassW(LPCWSTR aClassName, HINSTANCE aInstance);
// Creates a message-only window (parent HWND_MESSAGE) owned by the calling thread; any other parent
// fails with ERROR_NOT_SUPPORTED. Title, styles, geometry, menu and creation data are ignored and
// no creation messages are sent.
HWND CreateWindowExW(DWORD aExStyle, LPCWSTR aClassName, LPCWSTR aWindowName, DWORD aStyle, int aX,
                     int aY, int aWidth, int aHeight, HWND aParent, HMENU aMenu,
                     HINSTANCE aInstance, LPVOID aParam);
// Sends WM_DESTROY to the window procedure, kills the window's timers and forgets the window;
// messages still queued for it are dropped when taken. Only the owning thread may destroy it
// (ERROR_ACCESS_DENIED otherwise).
BOOL DestroyWindow(HWND aWindow);
// The default handling of a message: nothing happens on this host; returns 0.
LRESULT DefWindowProcW(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam);

// ---- Messages ---------------------------------------------------------------------------------
// Queues a message for the window's owning thread (a null window: the calling thread's queue);
// any thread may post. ERROR_INVALID_WINDOW_HANDLE for an unknown window.
BOOL PostMessageW(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam);
// Asks the calling thread's queue for WM_QUIT with that exit code; it is delivered once no
// posted message is left.
void PostQuitMessage(int aExitCode);
// Takes the next message of the calling thread: posted messages in order, then WM_QUIT, then a
// due timer. Filters (window, message range) are honoured; there are no sent or input messages.
BOOL PeekMessageW(LPMSG aMsg, HWND aWindow, UINT aFilterMin, UINT aFilterMax, UINT aRemove);
// High word: QS_* kinds present in the queue; low word: kinds that arrived since the last call
// (both limited to QS_POSTMESSAGE, QS_ALLPOSTMESSAGE and QS_TIMER; QS_SENDMESSAGE is never set).
DWORD GetQueueStatus(UINT aFlags);
// Nothing to translate without a keyboard: returns FALSE.
BOOL TranslateMessage(const MSG* aMsg);
// Calls the window procedure of the message's window (a WM_TIMER with a timer procedure calls
// that instead); a message without a window, or for a destroyed one, returns 0.
LRESULT DispatchMessageW(const MSG* aMsg);
// Starts (or restarts) a timer of a window of the calling thread; the period is raised to at
// least 10 ms. WM_TIMER is generated on the owning thread when due and at most once per period.
// Timers without a window are not supported (ERROR_INVALID_WINDOW_HANDLE).
UINT_PTR SetTimer(HWND aWindow, UINT_PTR aId, UINT aElapse, TIMERPROC aTimerFunc);
// Stops a timer; FALSE when the window has no such timer.
BOOL KillTimer(HWND aWindow, UINT_PTR aId);
// Waits for one of the handles or for the calling thread's queue: returns WAIT_OBJECT_0 + i for a
// signalled handle, WAIT_OBJECT_0 + aCount when a message of the wake mask is queued (posted
// messages, the quit request or a due timer), or WAIT_TIMEOUT. Alertable waits do not exist; the
// wake mask is read as "any queued message".
DWORD MsgWaitForMultipleObjectsEx(DWORD aCount, const HANDLE* aHandles, DWORD aMilliseconds,
                                  DWORD aWakeMask, DWORD aFlags);

// ---- Input idleness --------------------------------------------------------------------------

#define ERROR_NOT_GUI_PROCESS 1471L

// Whether a process's main thread has come to wait on its message queue: 0 once it has (the
// queue's first wait on the main thread leaves a mark in the private temp directory, named by
// pid and start time), 0 as well for a process that has ended, and WAIT_FAILED with
// ERROR_NOT_GUI_PROCESS at once while it has not: this host cannot tell a process that will never
// have a queue from one that is still starting, so the caller's time-out does the waiting.
DWORD WaitForInputIdle(HANDLE aProcess, DWORD aMilliseconds);

}  // extern "C"

#endif  // PLATFORM_WIN_USER32_H_
