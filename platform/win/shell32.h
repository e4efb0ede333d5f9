// shell32: known folders, file information and shell execution.
//
// Known folders map to the host's XDG directories (Windows-form paths of host directories):
// Profile is $HOME; RoamingAppData $XDG_CONFIG_HOME (else ~/.config); LocalAppData
// $XDG_CACHE_HOME (else ~/.cache); Desktop, Documents and Downloads the XDG user directories
// ($XDG_DESKTOP_DIR etc., else user-dirs.dirs, else ~/Desktop etc.); Programs
// $XDG_DATA_HOME/applications (else ~/.local/share/applications); ProgramFiles "/opt"; Windows
// "/usr"; System "/usr/lib"; Fonts "/usr/share/fonts"; ProgramData, which no ordinary user may
// write on this host, a per-user directory: $VORNIX_WIN_PROGRAMDATA, else
// $XDG_STATE_HOME/vornix/ProgramData (else ~/.local/state/vornix/ProgramData). Cookies, Favorites
// and every other folder do not exist here.
// Existence is not verified (as with KF_FLAG_DONT_VERIFY); only KF_FLAG_CREATE creates a folder.
#ifndef PLATFORM_WIN_SHELL32_H_
#define PLATFORM_WIN_SHELL32_H_

#include "platform/win/wintypes.h"

inline constexpr KNOWNFOLDERID FOLDERID_ProgramData = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
inline constexpr KNOWNFOLDERID FOLDERID_System = {
    0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}};
inline constexpr KNOWNFOLDERID FOLDERID_Windows = {
    0xF38BF404, 0x1D43, 0x42F2, {0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23}};
inline constexpr KNOWNFOLDERID FOLDERID_Profile = {
    0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
inline constexpr KNOWNFOLDERID FOLDERID_Programs = {
    0xA77F5D77, 0x2E2B, 0x44C3, {0xA6, 0xA2, 0xAB, 0xA6, 0x01, 0x05, 0x4A, 0x51}};
inline constexpr KNOWNFOLDERID FOLDERID_Favorites = {
    0x1777F761, 0x68AD, 0x4D8A, {0x87, 0xBD, 0x30, 0xB7, 0x59, 0xFA, 0x33, 0xDD}};
inline constexpr KNOWNFOLDERID FOLDERID_Desktop = {
    0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
inline constexpr KNOWNFOLDERID FOLDERID_RoamingAppData = {
    0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
inline constexpr KNOWNFOLDERID FOLDERID_Cookies = {
    0x2B0F765D, 0xC0E9, 0x4171, {0x90, 0x8E, 0x08, 0xA6, 0x11, 0xB8, 0x4F, 0xF6}};
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFiles = {
    0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};
inline constexpr KNOWNFOLDERID FOLDERID_Downloads = {
    0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}};
inline constexpr KNOWNFOLDERID FOLDERID_Documents = {
    0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
// The system's fonts: "/usr/share/fonts" here.
inline constexpr KNOWNFOLDERID FOLDERID_Fonts = {
    0xFD228CB7, 0xAE11, 0x4AE3, {0x86, 0x4C, 0x16, 0xF3, 0x91, 0x0A, 0xB8, 0xFE}};
// The low-integrity application data: this host has no integrity levels, so it does not exist.
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppDataLow = {
    0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};

// The user's Start menu ("Microsoft\Windows\Start Menu" below roaming app data), its Startup
// folder ("Programs\Startup" below it, as on Windows) and the pinned-items folder
// ("Microsoft\Internet Explorer\Quick Launch\User Pinned" below roaming app data). The
// all-users folders (CommonPrograms, CommonStartMenu, PublicDesktop) do not exist here.
inline constexpr KNOWNFOLDERID FOLDERID_StartMenu = {
    0x625B53C3, 0xAB48, 0x4EC1, {0xBA, 0x1F, 0xA1, 0xEF, 0x41, 0x46, 0xFC, 0x19}};
inline constexpr KNOWNFOLDERID FOLDERID_Startup = {
    0xB97D20BB, 0xF46A, 0x4C97, {0xBA, 0x10, 0x5E, 0x36, 0x08, 0x43, 0x08, 0x54}};
inline constexpr KNOWNFOLDERID FOLDERID_UserPinned = {
    0x9E3995AB, 0x1F9C, 0x4F13, {0xB8, 0x27, 0x48, 0xB2, 0x4B, 0x6C, 0x71, 0x74}};
inline constexpr KNOWNFOLDERID FOLDERID_CommonPrograms = {
    0x0139D44E, 0x6AFE, 0x49F2, {0x86, 0x90, 0x3D, 0xAF, 0xCA, 0xE6, 0xFF, 0xB8}};
inline constexpr KNOWNFOLDERID FOLDERID_CommonStartMenu = {
    0xA4115719, 0xD62E, 0x491D, {0xAA, 0x7C, 0xE7, 0x4B, 0x8B, 0xE3, 0xB0, 0x67}};
inline constexpr KNOWNFOLDERID FOLDERID_PublicDesktop = {
    0xC4AA340D, 0xF20F, 0x4863, {0xAF, 0xEF, 0xF8, 0x7E, 0xF2, 0xE6, 0xBA, 0x25}};

constexpr DWORD KF_FLAG_DEFAULT = 0;
constexpr DWORD KF_FLAG_DONT_VERIFY = 0x4000;
constexpr DWORD KF_FLAG_CREATE = 0x8000;

typedef struct HICON__* HICON;

struct SHFILEINFOW {
  HICON hIcon;
  int iIcon;
  DWORD dwAttributes;
  WCHAR szDisplayName[MAX_PATH];
  WCHAR szTypeName[80];
};
static_assert(sizeof(SHFILEINFOW) == 696, "SHFILEINFOW has its Windows x64 size");

constexpr UINT SHGFI_DISPLAYNAME = 0x000000200;

// An item identifier list. Here it holds the Windows path it was made from.
struct ITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCUITEMID_CHILD;
typedef const ITEMIDLIST* const* PCUITEMID_CHILD_ARRAY;

struct SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  union {
    HANDLE hIcon;
    HANDLE hMonitor;
  };
  HANDLE hProcess;
};
static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW has its Windows x64 size");

constexpr ULONG SEE_MASK_DEFAULT = 0x00000000;
constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr ULONG SEE_MASK_NOASYNC = 0x00000100;
constexpr ULONG SEE_MASK_ASYNCOK = 0x00100000;
constexpr ULONG SEE_MASK_NO_CONSOLE = 0x00008000;
// ShellExecute's old-style error numbers in hInstApp.
#define SE_ERR_FNF ((HINSTANCE)(uintptr_t)2)
#define SE_ERR_ACCESSDENIED ((HINSTANCE)(uintptr_t)5)
#define SE_ERR_NOASSOC ((HINSTANCE)(uintptr_t)31)
#define ERROR_NO_ASSOCIATION 1155L

extern "C" {

// Starts an executable regular file directly (CreateProcessW with the file and the parameters
// split by the Windows rules, in lpDirectory); any other file is opened with the desktop's
// handler, "xdg-open", when it is installed, else fails with ERROR_NO_ASSOCIATION; a URL
// ("ms-settings:" and every other scheme) has no handler here (ERROR_NO_ASSOCIATION). Only the
// default verb ("open" or none) exists. SEE_MASK_NOCLOSEPROCESS keeps the process handle in
// hProcess; the other mask bits and the show state change nothing here.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* aInfo);

// The folder's Windows path in *aPath (allocated with CoTaskMemAlloc, the caller frees it with
// CoTaskMemFree); on failure *aPath is null and the result is
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a folder this host does not have. With
// KF_FLAG_CREATE a missing directory is made; other flags and aToken are ignored.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID aFolderId, DWORD aFlags, HANDLE aToken, PWSTR* aPath);

constexpr int CSIDL_SYSTEM = 37;
// The legacy folder lookup: only CSIDL_SYSTEM exists here, answering the Windows path of the
// layer's system directory (HostSettings.h) in the ANSI code page into aPath, which holds
// MAX_PATH + 1 bytes; other ids, and a path that does not fit, answer FALSE. aCreate and aOwner
// are ignored.
BOOL SHGetSpecialFolderPathA(HWND aOwner, LPSTR aPath, int aFolder, BOOL aCreate);

// The shell has no display names or icons here: answers 0 (nothing) for every request, so
// callers use the file name.
DWORD_PTR SHGetFileInfoW(LPCWSTR aPath, DWORD aFileAttributes, SHFILEINFOW* aInfo, UINT aSize,
                         UINT aFlags);

// An item list for a path (resolvable through the path rules, existing or not); null with
// E_INVALIDARG-style failure for an unusable path. Free with CoTaskMemFree or ILFree.
PIDLIST_ABSOLUTE ILCreateFromPathW(PCWSTR aPath);
void ILFree(PIDLIST_ABSOLUTE aList);
// No desktop file manager is driven from here (windows are headless): fails with E_NOTIMPL for
// valid arguments, E_INVALIDARG for a null folder.
HRESULT SHOpenFolderAndSelectItems(PCIDLIST_ABSOLUTE aFolder, UINT aCount,
                                   PCUITEMID_CHILD_ARRAY aItems, DWORD aFlags);

// Splits a command line by the Windows rules (the program name without backslash processing)
// into an array of terminated strings in one block that the caller frees with LocalFree. An
// empty command line gives the running program's path alone, as on Windows.
LPWSTR* CommandLineToArgvW(LPCWSTR aCmdLine, int* aNumArgs);

}  // extern "C"

#endif  // PLATFORM_WIN_SHELL32_H_
