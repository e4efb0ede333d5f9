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

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
typedef RECT* LPRECT;

struct WINDOWPOS {
  HWND hwnd;
  HWND hwndInsertAfter;
  int x;
  int y;
  int cx;
  int cy;
  UINT flags;
};

struct CWPSTRUCT {
  LPARAM lParam;
  WPARAM wParam;
  UINT message;
  HWND hwnd;
};

struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  void* lpData;
};

struct STYLESTRUCT {
  DWORD styleOld;
  DWORD styleNew;
};

typedef struct HHOOK__* HHOOK;
typedef struct HWINEVENTHOOK__* HWINEVENTHOOK;
typedef struct HRGN__* HRGN;
typedef LRESULT (*HOOKPROC)(int aCode, WPARAM aWParam, LPARAM aLParam);
typedef void (*WINEVENTPROC)(HWINEVENTHOOK aHook, DWORD aEvent, HWND aWindow, LONG aObject,
                             LONG aChild, DWORD aThread, DWORD aTime);

constexpr int WH_GETMESSAGE = 3;
constexpr int WH_CALLWNDPROC = 4;
constexpr int GWLP_WNDPROC = -4;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr DWORD EVENT_OBJECT_CREATE = 0x8000;
constexpr DWORD EVENT_OBJECT_DESTROY = 0x8001;
constexpr LONG OBJID_WINDOW = 0;
constexpr DWORD WINEVENT_OUTOFCONTEXT = 0;
constexpr DWORD ISMEX_NOSEND = 0;
constexpr DWORD ISMEX_SEND = 1;
constexpr DWORD ISMEX_REPLIED = 8;
constexpr UINT SWP_NOSIZE = 0x1;
constexpr UINT SWP_NOMOVE = 0x2;
constexpr UINT SWP_NOZORDER = 0x4;
constexpr UINT RDW_INVALIDATE = 0x1;
constexpr UINT RDW_VALIDATE = 0x8;
constexpr UINT RDW_UPDATENOW = 0x100;
constexpr UINT RDW_ERASENOW = 0x200;

// The parent that makes a window message-only.
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<intptr_t>(-3)))

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_GETOBJECT = 0x003D;
constexpr UINT WM_COPYDATA = 0x004A;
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
#define ERROR_INVALID_INDEX 1413L
#define ERROR_INVALID_HOOK_HANDLE 1404L
#define ERROR_INVALID_HOOK_FILTER 1426L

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
// The class registered under the name (the instance is not part of the key; the record answers
// the given one): window procedure and name only. ERROR_CANNOT_FIND_WND_CLASS when unknown.
BOOL GetClassInfoExW(HINSTANCE aInstance, LPCWSTR aClassName, WNDCLASSEXW* aClass);
// Removes a class; ERROR_CANNOT_FIND_WND_CLASS when unknown, ERROR_CLASS_HAS_WINDOWS while a
// window of it exists.
BOOL UnregisterClassW(LPCWSTR aClassName, HINSTANCE aInstance);
// Creates a message-only window (parent HWND_MESSAGE) or a top-level window (no parent) owned by
// the calling thread; any other parent fails with ERROR_NOT_SUPPORTED. Title, styles and size are
// kept (the position starts at 0, 0); menu and creation data are ignored and no creation messages
// are sent. Nothing is ever shown: a top-level window is one that other processes of the user find
// with FindWindowW and send WM_COPYDATA to (unless another process's window of the class came
// first); their messages reach the window procedure through this thread's message loop.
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
// Handles every message other threads sent to the calling thread, then takes its next message:
// posted messages in order, then WM_QUIT, then a due timer. Filters (window, message range) are
// honoured; there are no input messages. Get-message hooks see the message taken.
BOOL PeekMessageW(LPMSG aMsg, HWND aWindow, UINT aFilterMin, UINT aFilterMax, UINT aRemove);
// High word: QS_* kinds present in the queue; low word: kinds that arrived since the last call
// (both limited to QS_POSTMESSAGE, QS_ALLPOSTMESSAGE, QS_TIMER and QS_SENDMESSAGE).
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
// signalled handle, WAIT_OBJECT_0 + aCount when a message of the wake mask is queued (sent or
// posted messages, the quit request or a due timer), or WAIT_TIMEOUT. Alertable waits do not
// exist; the wake mask is read as "any queued message".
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
// ---- Sent messages ------------------------------------------------------------------------------
// Calls the window procedure and returns its answer. For another process's window (FindWindowW)
// only WM_COPYDATA is carried (anything else: 0 with ERROR_NOT_SUPPORTED): the data is copied and
// the call returns once that process's window procedure has, without a time-out, or with 0 and
// ERROR_INVALID_WINDOW_HANDLE when the window or its process goes away. For a window of the
// calling thread the call is direct; for another thread's window the sender blocks until that
// thread takes the message in PeekMessageW (which handles every waiting sent message first) and the
// procedure returns or ReplyMessage answers early. The sender does not handle messages sent to
// itself while it waits. Call-window-procedure hooks of the receiving thread see every sent message
// first.
LRESULT SendMessageW(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam);
// ISMEX_SEND while the calling thread handles a message another thread sent (with ISMEX_REPLIED
// after ReplyMessage), ISMEX_NOSEND otherwise. The reserved argument is ignored.
DWORD InSendMessageEx(LPVOID aReserved);
// Releases the sender of the message being handled with aResult; FALSE when there is none or it
// was already released.
BOOL ReplyMessage(LRESULT aResult);

// ---- Hooks --------------------------------------------------------------------------------------
// Only WH_GETMESSAGE (called with each message PeekMessageW hands out, wParam the remove flag)
// and WH_CALLWNDPROC (called with each sent message, lParam a CWPSTRUCT) on one thread of this
// process (0: the calling thread); the newest hook runs first. The module is ignored.
HHOOK SetWindowsHookExW(int aType, HOOKPROC aProc, HINSTANCE aModule, DWORD aThreadId);
// Calls the hook after aHook in its chain; 0 at the end of the chain or for a removed hook.
LRESULT CallNextHookEx(HHOOK aHook, int aCode, WPARAM aWParam, LPARAM aLParam);
BOOL UnhookWindowsHookEx(HHOOK aHook);
// Object creation and destruction of this process's windows (events 0x8000 and 0x8001 only),
// reported on the thread that creates or destroys the window, filtered by process and thread id
// (0: any). Module and flags are ignored.
HWINEVENTHOOK SetWinEventHook(DWORD aEventMin, DWORD aEventMax, HINSTANCE aModule,
                              WINEVENTPROC aProc, DWORD aProcessId, DWORD aThreadId,
                              DWORD aFlags);
BOOL UnhookWinEvent(HWINEVENTHOOK aHook);

// ---- Window data ------------------------------------------------------------------------------
// The window procedure (GWLP_WNDPROC) and the styles (GWL_STYLE, GWL_EXSTYLE); the previous value
// is returned, and 0 with ERROR_INVALID_WINDOW_HANDLE or ERROR_INVALID_INDEX on failure (the last
// error is left alone on success).
LONG_PTR SetWindowLongPtrW(HWND aWindow, int aIndex, LONG_PTR aValue);
LONG_PTR GetWindowLongPtrW(HWND aWindow, int aIndex);
LRESULT CallWindowProcW(WNDPROC aProc, HWND aWindow, UINT aMessage, WPARAM aWParam,
                        LPARAM aLParam);
// Window properties by name (compared case-insensitively); atoms as names are not supported.
BOOL SetPropW(HWND aWindow, LPCWSTR aName, HANDLE aData);
HANDLE GetPropW(HWND aWindow, LPCWSTR aName);
HANDLE RemovePropW(HWND aWindow, LPCWSTR aName);
// The class name as registered, cut to aMaxCount - 1 characters; the count copied.
int GetClassNameW(HWND aWindow, LPWSTR aBuffer, int aMaxCount);
BOOL IsWindow(HWND aWindow);
DWORD GetWindowThreadProcessId(HWND aWindow, LPDWORD aProcessId);
// Message-only windows only (the parent must be HWND_MESSAGE), in creation order after aAfter,
// matching the class and, when given, the title.
HWND FindWindowExW(HWND aParent, HWND aAfter, LPCWSTR aClassName, LPCWSTR aWindowName);
// A top-level window of the class (compared case-insensitively): this process's first, matching
// the title when given, else another process's (titles are not compared there); null for none.
HWND FindWindowW(LPCWSTR aClassName, LPCWSTR aWindowName);
// Nothing is shown, so nothing comes to the front: success.
BOOL SetForegroundWindow(HWND aWindow);
// The same number (0xC000 to 0xFFFF) for the same name, compared case-insensitively.
UINT RegisterWindowMessageW(LPCWSTR aName);

// ---- Painting and position as bookkeeping -------------------------------------------------------
// Each window keeps an update rectangle (the bounds of what was invalidated) and a position; there
// are no pixels. A null rectangle means the window's whole area (its size from creation or
// SetWindowPos). Validation clears the update rectangle when it covers it and leaves it otherwise.
BOOL InvalidateRect(HWND aWindow, const RECT* aRect, BOOL aErase);
BOOL ValidateRect(HWND aWindow, const RECT* aRect);
BOOL GetUpdateRect(HWND aWindow, LPRECT aRect, BOOL aErase);
// Sends WM_PAINT to the window procedure when the update rectangle is not empty and then
// validates the window, as painting would.
BOOL UpdateWindow(HWND aWindow);
// RDW_INVALIDATE and RDW_VALIDATE on the rectangle (regions are not supported), then
// UpdateWindow with RDW_UPDATENOW or RDW_ERASENOW.
BOOL RedrawWindow(HWND aWindow, const RECT* aRect, HRGN aRegion, UINT aFlags);
// Stores the position and size (unless SWP_NOMOVE or SWP_NOSIZE) and the insert-after window.
BOOL SetWindowPos(HWND aWindow, HWND aInsertAfter, int aX, int aY, int aWidth, int aHeight,
                  UINT aFlags);
BOOL GetWindowRect(HWND aWindow, LPRECT aRect);
// The number of WM_PAINT messages UpdateWindow sent to the window so far (tests).
UINT GetPaintCountForTesting(HWND aWindow);

#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
// No keyboard is attached here: every key is up and untoggled (0).
SHORT GetKeyState(int aVirtualKey);

// ---- Power-setting notifications -----------------------------------------------------------
constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr WPARAM PBT_POWERSETTINGCHANGE = 0x8013;
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000u
typedef struct HPOWERNOTIFY__* HPOWERNOTIFY;
// GUID_ACDC_POWER_SOURCE and GUID_BATTERY_PERCENTAGE_REMAINING.
extern const GUID GUID_ACDC_POWER_SOURCE;
extern const GUID GUID_BATTERY_PERCENTAGE_REMAINING;
// Watches the power supplies under the host's power-supply directory (HostSettings) from a
// thread of the layer, read every poll interval, and posts WM_POWERBROADCAST with
// PBT_POWERSETTINGCHANGE to the window when the line status (GUID_ACDC_POWER_SOURCE) or the
// battery percentage (GUID_BATTERY_PERCENTAGE_REMAINING) changes. Departs from Windows: the
// message is posted, not sent, and carries no POWERBROADCAST_SETTING (lParam 0); no notification
// is made at registration. Only window recipients (DEVICE_NOTIFY_WINDOW_HANDLE) and those two
// settings: anything else fails with ERROR_INVALID_PARAMETER, an unknown window with
// ERROR_INVALID_WINDOW_HANDLE.
HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE aRecipient, const GUID* aPowerSettingGuid,
                                              DWORD aFlags);
// Ends one registration; ERROR_INVALID_HANDLE when it is not one.
BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY aHandle);
// The number of live power-setting registrations of this process (tests).
UINT GetPowerSettingRegistrationCountForTesting();

// System colours: only COLOR_DESKTOP exists here. It starts as the user's "Control Panel\Colors"
// "Background" ("R G B") when that reads, else black, and SetSysColors changes it for this
// process only (there is no desktop to repaint); other indexes read 0 and fail to set with
// ERROR_INVALID_PARAMETER.
constexpr int COLOR_DESKTOP = 1;
typedef DWORD COLORREF;
DWORD GetSysColor(int aIndex);
BOOL SetSysColors(int aCount, const INT* aIndexes, const COLORREF* aColors);

}  // extern "C"

#endif  // PLATFORM_WIN_USER32_H_
