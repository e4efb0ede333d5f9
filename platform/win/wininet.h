// wininet: the per-connection proxy options and the connection state, as the system proxy
// settings read them. Reached through LoadLibraryW("wininet.dll") and GetProcAddress, as on
// Windows. The options come from the values of the current user's Internet Settings key
// ("Software\Microsoft\Windows\CurrentVersion\Internet Settings"): "ProxyEnable" (DWORD),
// "ProxyServer", "ProxyOverride" (the bypass list) and "AutoConfigURL" (strings), and
// "AutoDetect" (DWORD) for automatic discovery, which Windows keeps in a binary connection
// record instead. This host has no dial-up connections:
// every connection name is answered with the LAN settings.
#ifndef PLATFORM_WIN_WININET_H_
#define PLATFORM_WIN_WININET_H_

#include "platform/win/wintypes.h"

extern "C" {

typedef void* HINTERNET;
typedef HANDLE HGLOBAL;

constexpr DWORD INTERNET_OPTION_PER_CONNECTION_OPTION = 75;

constexpr DWORD INTERNET_PER_CONN_FLAGS = 1;
constexpr DWORD INTERNET_PER_CONN_PROXY_SERVER = 2;
constexpr DWORD INTERNET_PER_CONN_PROXY_BYPASS = 3;
constexpr DWORD INTERNET_PER_CONN_AUTOCONFIG_URL = 4;
constexpr DWORD INTERNET_PER_CONN_AUTODISCOVERY_FLAGS = 5;
constexpr DWORD INTERNET_PER_CONN_FLAGS_UI = 10;

constexpr DWORD PROXY_TYPE_DIRECT = 0x1;
constexpr DWORD PROXY_TYPE_PROXY = 0x2;
constexpr DWORD PROXY_TYPE_AUTO_PROXY_URL = 0x4;
constexpr DWORD PROXY_TYPE_AUTO_DETECT = 0x8;

constexpr DWORD INTERNET_CONNECTION_MODEM = 0x1;
constexpr DWORD INTERNET_CONNECTION_LAN = 0x2;
constexpr DWORD INTERNET_CONNECTION_OFFLINE = 0x20;
constexpr DWORD INTERNET_CONNECTION_CONFIGURED = 0x40;

struct INTERNET_PER_CONN_OPTIONW {
  DWORD dwOption;
  union {
    DWORD dwValue;
    LPWSTR pszValue;
    FILETIME ftValue;
  } Value;
};

struct INTERNET_PER_CONN_OPTION_LISTW {
  DWORD dwSize;
  LPWSTR pszConnection;
  DWORD dwOptionCount;
  DWORD dwOptionError;
  INTERNET_PER_CONN_OPTIONW* pOptions;
};

// Answers INTERNET_OPTION_PER_CONNECTION_OPTION with a null handle: fills each option of the
// list (strings in blocks the caller frees with GlobalFree, null for an absent value; the
// flags always carry PROXY_TYPE_DIRECT). An unknown option number fails with
// ERROR_INVALID_PARAMETER and its index in dwOptionError; any other option or a handle fails with
// ERROR_INVALID_PARAMETER (ERROR_INTERNET_INCORRECT_HANDLE_TYPE on Windows). The thread's last
// error carries the reason.
BOOL InternetQueryOptionW(HINTERNET aInternet, DWORD aOption, LPVOID aBuffer, LPDWORD aLength);

// LAN (with CONFIGURED) and the name "LAN" when a non-loopback interface is up; otherwise
// OFFLINE and FALSE. Never MODEM: this host has no dial-up connections.
BOOL InternetGetConnectedStateExW(LPDWORD aFlags, LPWSTR aConnectionName, DWORD aNameLength,
                                  DWORD aReserved);

// kernel32's global heap, in which wininet hands back its strings: plain malloc blocks (fixed
// memory only; GMEM_ZEROINIT 0x40 zeroes).
HGLOBAL GlobalAlloc(UINT aFlags, SIZE_T aBytes);
HGLOBAL GlobalFree(HGLOBAL aMemory);

}  // extern "C"

#endif  // PLATFORM_WIN_WININET_H_
