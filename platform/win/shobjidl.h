// The shell's link object and property store, and the default-application queries.
//
// CoCreateInstance makes the shell link object (CLSID_ShellLink: IShellLinkW, IPersistFile,
// IPropertyStore), which writes and reads real ".lnk" files (shell link header, link info with
// the local base path, the string data and a property-store block holding the application user
// model ID), and the association registration object (CLSID_ApplicationAssociationRegistration),
// which answers from the current user's "UserChoice" keys. The activation manager, the
// association UI and the Windows Runtime classes do not exist here (REGDB_E_CLASSNOTREG).
#ifndef PLATFORM_WIN_SHOBJIDL_H_
#define PLATFORM_WIN_SHOBJIDL_H_

#include "platform/win/kernel32_files.h"
#include "platform/win/ole32.h"
#include "platform/win/propidl.h"
#include "platform/win/wintypes.h"

// {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5: the application user model ID of a link.
inline constexpr PROPERTYKEY PKEY_AppUserModel_ID = {
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};

inline constexpr CLSID CLSID_ShellLink = {0x00021401, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IShellLinkW = {0x000214F9, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPersistFile = {0x0000010B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPropertyStore = {
    0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
inline constexpr CLSID CLSID_ApplicationAssociationRegistration = {
    0x591209C7, 0x767B, 0x42B2, {0x9F, 0xBA, 0x44, 0xEE, 0x46, 0x15, 0xF2, 0xC7}};
inline constexpr IID IID_IApplicationAssociationRegistration = {
    0x4E530B0A, 0xE611, 0x4C77, {0xA3, 0xAC, 0x90, 0x31, 0xD0, 0x22, 0x28, 0x1B}};
inline constexpr CLSID CLSID_ApplicationActivationManager = {
    0x45BA127D, 0x10A8, 0x46EA, {0x8A, 0xB7, 0x56, 0xEA, 0x90, 0x78, 0x94, 0x3C}};

constexpr DWORD STGM_READ = 0x0;
constexpr DWORD STGM_READWRITE = 0x2;

struct IPersist : public IUnknown {
  virtual HRESULT GetClassID(CLSID* aClassId) = 0;

 protected:
  ~IPersist() = default;
};

struct IPersistFile : public IPersist {
  virtual HRESULT IsDirty() = 0;
  // Reads a ".lnk" file: STG_E_FILENOTFOUND-style Win32 HRESULTs for a missing file, E_FAIL for
  // a file that is not a well-formed link.
  virtual HRESULT Load(LPCOLESTR aFileName, DWORD aMode) = 0;
  // Writes the link to aFileName (null: the file it was loaded from), replacing the file.
  virtual HRESULT Save(LPCOLESTR aFileName, BOOL aRemember) = 0;
  virtual HRESULT SaveCompleted(LPCOLESTR aFileName) = 0;
  virtual HRESULT GetCurFile(LPOLESTR* aFileName) = 0;

 protected:
  ~IPersistFile() = default;
};

struct IShellLinkW : public IUnknown {
  // The target path; S_FALSE with an empty string when the link has no target. aFindData and
  // aFlags are ignored here.
  virtual HRESULT GetPath(LPWSTR aFile, int aLength, WIN32_FIND_DATAW* aFindData, DWORD aFlags) = 0;
  virtual HRESULT GetIDList(void** aList) = 0;       // E_NOTIMPL: no item lists are kept
  virtual HRESULT SetIDList(const void* aList) = 0;  // E_NOTIMPL
  virtual HRESULT GetDescription(LPWSTR aName, int aLength) = 0;
  virtual HRESULT SetDescription(LPCWSTR aName) = 0;
  virtual HRESULT GetWorkingDirectory(LPWSTR aDir, int aLength) = 0;
  virtual HRESULT SetWorkingDirectory(LPCWSTR aDir) = 0;
  virtual HRESULT GetArguments(LPWSTR aArgs, int aLength) = 0;
  virtual HRESULT SetArguments(LPCWSTR aArgs) = 0;
  virtual HRESULT GetHotkey(WORD* aHotkey) = 0;
  virtual HRESULT SetHotkey(WORD aHotkey) = 0;
  virtual HRESULT GetShowCmd(int* aShowCmd) = 0;
  virtual HRESULT SetShowCmd(int aShowCmd) = 0;
  virtual HRESULT GetIconLocation(LPWSTR aIconPath, int aLength, int* aIndex) = 0;
  virtual HRESULT SetIconLocation(LPCWSTR aIconPath, int aIndex) = 0;
  virtual HRESULT SetRelativePath(LPCWSTR aPath, DWORD aReserved) = 0;
  virtual HRESULT Resolve(HWND aWindow, DWORD aFlags) = 0;  // S_OK: nothing to resolve here
  virtual HRESULT SetPath(LPCWSTR aFile) = 0;

 protected:
  ~IShellLinkW() = default;
};

struct IPropertyStore : public IUnknown {
  virtual HRESULT GetCount(DWORD* aCount) = 0;
  virtual HRESULT GetAt(DWORD aIndex, PROPERTYKEY* aKey) = 0;
  // A missing property answers S_OK with an empty value.
  virtual HRESULT GetValue(REFPROPERTYKEY aKey, PROPVARIANT* aValue) = 0;
  // Only VT_LPWSTR and VT_EMPTY values are kept (VT_EMPTY removes); others fail with E_INVALIDARG.
  virtual HRESULT SetValue(REFPROPERTYKEY aKey, const PROPVARIANT& aValue) = 0;
  virtual HRESULT Commit() = 0;

 protected:
  ~IPropertyStore() = default;
};

enum ASSOCIATIONTYPE {
  AT_FILEEXTENSION = 0,
  AT_URLPROTOCOL = 1,
  AT_STARTMENUCLIENT = 2,
  AT_MIMETYPE = 3
};
enum ASSOCIATIONLEVEL { AL_MACHINE = 0, AL_EFFECTIVE = 1, AL_USER = 2 };

// The association answer when the type has no default.
#define HRESULT_NO_ASSOCIATION ((HRESULT)0x80070483)

struct IApplicationAssociationRegistration : public IUnknown {
  // The "ProgId" of the user's "UserChoice" key below the extension's "FileExts" key or the
  // protocol's "UrlAssociations" key of HKEY_CURRENT_USER, allocated with CoTaskMemAlloc;
  // 0x80070483 when there is none. Only file extensions and URL protocols are known; every level
  // reads the user's choice.
  virtual HRESULT QueryCurrentDefault(LPCWSTR aQuery, ASSOCIATIONTYPE aType,
                                      ASSOCIATIONLEVEL aLevel, LPWSTR* aAssociation) = 0;
  virtual HRESULT QueryAppIsDefault(LPCWSTR, ASSOCIATIONTYPE, ASSOCIATIONLEVEL, LPCWSTR,
                                    BOOL*) = 0;                                // E_NOTIMPL
  virtual HRESULT QueryAppIsDefaultAll(ASSOCIATIONLEVEL, LPCWSTR, BOOL*) = 0;  // E_NOTIMPL
  virtual HRESULT SetAppAsDefault(LPCWSTR, LPCWSTR, ASSOCIATIONTYPE) = 0;      // E_NOTIMPL
  virtual HRESULT SetAppAsDefaultAll(LPCWSTR) = 0;                             // E_NOTIMPL
  virtual HRESULT ClearUserAssociations() = 0;                                 // E_NOTIMPL

 protected:
  ~IApplicationAssociationRegistration() = default;
};

// The "open with" picker's launcher, a local server whose class the machine's
// "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\OpenWith" key names in its "OpenWithLauncher"
// value. This host has none.
inline constexpr IID IID_IOpenWithLauncher = {
    0x6A283FE2, 0xECFA, 0x4599, {0x91, 0xC4, 0xE8, 0x09, 0x57, 0x13, 0x7B, 0x26}};
struct IOpenWithLauncher : public IUnknown {
  virtual HRESULT Launch(HWND aOwner, LPCWSTR aName, DWORD aFlags) = 0;

 protected:
  ~IOpenWithLauncher() = default;
};

namespace winpal {
// The shell's classes for CoCreateInstance; REGDB_E_CLASSNOTREG for any other class.
HRESULT CreateShellClass(REFCLSID aClsid, REFIID aIid, void** aObject);
}  // namespace winpal

#endif  // PLATFORM_WIN_SHOBJIDL_H_
