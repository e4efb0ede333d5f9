/*
 * Turns a folder kind into a local file by asking Windows for the path and passing it to
 * BQ_NewLocalFile. GetSpecialFolder picks the source: the temporary path, the working directory, a
 * known folder or the OneDrive registry keys. The two application-data kinds have a second source,
 * the user's Shell Folders registry values, tried when the known-folder call fails. OneDrive
 * business accounts can yield several folders, so they go through GetOneDriveBusinessFolders and
 * an array instead. No state is kept between calls.
 */
#include "kelcom/io/SystemFolders.h"

#include <stdio.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/services/bqRegistryKey.h"
#include "platform/win/advapi32.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/ole32.h"
#include "platform/win/shell32.h"
#include "platform/win/ucrt.h"

namespace {

bqresult FileFromPath(const char16_t* aPath, size_t aLength, bqIFile** aResult) {
  return BQ_NewLocalFile(bqString(aPath, aLength), aResult);
}

bqresult GetKnownFolder(const KNOWNFOLDERID& aId, bqIFile** aResult) {
  // The returned pointer, not the HRESULT, decides success. The shell allocates the string, so it
  // is freed with CoTaskMemFree once the file has been made, whether or not that worked.
  PWSTR path = nullptr;
  (void)SHGetKnownFolderPath(aId, 0, nullptr, &path);
  if (!path) {
    return BQ_ERROR_FAILURE;
  }
  bqresult rv = FileFromPath(path, std::char_traits<char16_t>::length(path), aResult);
  CoTaskMemFree(path);
  return rv;
}

// The Shell Folders value of the current user, read through the registry-key component, with a
// backslash appended when it lacks one.
bqresult GetShellFolderFromRegistry(const char16_t* aValueName, bqIFile** aResult) {
  void* raw = nullptr;
  // The constructor hands back a reference that is already counted. dont_AddRef takes it over, so
  // the key is released exactly once when the RefPtr goes out of scope.
  BQ_TRY(bqRegistryKey::ComponentConstructor(bqIWindowsRegKey::kIID, &raw));
  RefPtr<bqIWindowsRegKey> key =
      RefPtr<bqIWindowsRegKey>::dont_AddRef(static_cast<bqIWindowsRegKey*>(raw));
  BQ_TRY(key->Open(bqIWindowsRegKey::ROOT_KEY_CURRENT_USER,
                   bqString(u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"),
                   bqIWindowsRegKey::ACCESS_READ));
  // Only a plain string will do: an expandable one is refused, as is one longer than a path.
  const bqString name(aValueName);
  uint32_t type = bqIWindowsRegKey::TYPE_NONE;
  bqString value;
  bqresult rv = key->GetValueType(name, &type);
  if (BQ_SUCCEEDED(rv)) {
    rv = type == bqIWindowsRegKey::TYPE_STRING ? key->ReadStringValue(name, value)
                                               : BQ_ERROR_FAILURE;
  }
  (void)key->Close();  // always BQ_OK
  if (BQ_FAILED(rv) || value.IsEmpty() || value.Length() > MAX_PATH) {
    return BQ_ERROR_FAILURE;
  }
  // For example, "C:\Users\a\AppData" becomes "C:\Users\a\AppData\", while a value that already
  // ends in a backslash stays as it is. A value of a single character is also left alone.
  if (value.Length() >= 2 && value[value.Length() - 1] != u'\\') {
    value.AppendChars(u"\\", 1);
  }
  return FileFromPath(value.get(), value.Length(), aResult);
}

// With no type, data or size buffer the query reads nothing and only reports whether the value is
// there.
bool RegistryHasValue(HKEY aKey, const char16_t* aName) {
  return RegQueryValueExW(aKey, aName, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bqresult OneDriveFolderFromKey(const char16_t* aAccount, bqIFile** aResult) {
  bqString path(u"Software\\Microsoft\\OneDrive\\Accounts\\");
  path.AppendChars(aAccount);
  HKEY key;
  const LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, path.get(), 0, KEY_READ, &key);
  if (opened != ERROR_SUCCESS) {
    return opened == ERROR_FILE_NOT_FOUND ? BQ_ERROR_FILE_NOT_FOUND : BQ_ERROR_FAILURE;
  }
  bqresult rv = BQ_OK;
  // The "Personal" account must have a "cid" value as well as "UserFolder" to count as present;
  // other accounts need only "UserFolder". A missing value reports file-not-found, while a value
  // of the wrong type or one that cannot be read reports a general failure.
  if (std::u16string_view(aAccount) == u"Personal" && !RegistryHasValue(key, u"cid")) {
    rv = BQ_ERROR_FILE_NOT_FOUND;
  } else if (!RegistryHasValue(key, u"UserFolder")) {
    rv = BQ_ERROR_FILE_NOT_FOUND;
  } else {
    DWORD type = 0;
    DWORD size = 0;
    // This first query passes no data buffer and so yields just the type and the size in bytes,
    // which sizes the string below. Anything smaller than one character is refused.
    if (RegQueryValueExW(key, u"UserFolder", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size < sizeof(WCHAR)) {
      rv = BQ_ERROR_FAILURE;
    } else {
      bqString folder;
      if (!folder.SetLengthFallible(size / sizeof(WCHAR))) {
        rv = BQ_ERROR_OUT_OF_MEMORY;
      } else if (RegQueryValueExW(key, u"UserFolder", nullptr, &type,
                                  reinterpret_cast<LPBYTE>(folder.BeginWriting()),
                                  &size) != ERROR_SUCCESS) {
        rv = BQ_ERROR_FAILURE;
      } else {
        // Registry strings may be stored with or without a terminator, so the length is counted up
        // to the first null or the end of the data. "D:\Od" stored with its terminator is 12
        // bytes, or 6 units, of which 5 are kept.
        uint32_t length = 0;
        while (length < size / sizeof(WCHAR) && folder.Data()[length]) {
          ++length;
        }
        folder.Truncate(length);
        rv = BQ_NewLocalFile(folder, aResult);
      }
    }
  }
  RegCloseKey(key);
  return rv;
}

}  // namespace

bqresult GetOneDriveFolder(const char16_t* aAccount, bqIFile** aResult) {
  return OneDriveFolderFromKey(aAccount, aResult);
}

bqresult GetOneDriveBusinessFolders(uint32_t aKind, bqCOMArray<bqIFile>& aFolders) {
  if (aKind != OneDriveBusinessFolders) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // Accounts that cannot be resolved are skipped, so gaps in the numbering do no harm and the
  // result is BQ_OK even when nothing was appended.
  for (int n = 1; n <= 10; ++n) {
    char narrow[16];
    snprintf(narrow, sizeof(narrow), "Business%d", n);
    bqString account;
    account.AppendNarrowText(narrow, strlen(narrow));
    bqCOMPtr<bqIFile> folder;
    if (BQ_SUCCEEDED(GetOneDriveFolder(account.get(), getter_AddRefs(folder))) && folder) {
      aFolders.AppendObject(folder);
    }
  }
  return BQ_OK;
}

bqresult GetSpecialFolder(uint32_t aKind, bqIFile** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  switch (aKind) {
    case TemporaryFolder: {
      WCHAR buffer[MAX_PATH];
      // On success the length excludes the terminator. When the buffer is too small it is the size
      // required, so MAX_PATH or more means the buffer holds no usable path.
      const DWORD length = GetTempPathW(MAX_PATH, buffer);
      // A path that does not fit is as good as none.
      if (length == 0 || length >= MAX_PATH) {
        return BQ_ERROR_NOT_AVAILABLE;
      }
      return FileFromPath(buffer, length, aResult);
    }
    case WorkingDirectory: {
      WCHAR buffer[MAX_PATH];
      if (!_wgetcwd(buffer, MAX_PATH)) {
        return BQ_ERROR_FAILURE;
      }
      return FileFromPath(buffer, std::char_traits<char16_t>::length(buffer), aResult);
    }
    case SystemFolder:
      return GetKnownFolder(FOLDERID_System, aResult);
    case WindowsFolder:
      return GetKnownFolder(FOLDERID_Windows, aResult);
    case HomeFolder:
      return GetKnownFolder(FOLDERID_Profile, aResult);
    case ProgramsFolder:
      return GetKnownFolder(FOLDERID_Programs, aResult);
    case FavoritesFolder:
      return GetKnownFolder(FOLDERID_Favorites, aResult);
    case DesktopFolder:
      return GetKnownFolder(FOLDERID_Desktop, aResult);
    case CookiesFolder:
      return GetKnownFolder(FOLDERID_Cookies, aResult);
    case ProgramFilesFolder:
      return GetKnownFolder(FOLDERID_ProgramFiles, aResult);
    case DownloadsFolder:
      return GetKnownFolder(FOLDERID_Downloads, aResult);
    case DocumentsFolder:
      return GetKnownFolder(FOLDERID_Documents, aResult);
    // The registry is consulted only after the known-folder lookup has failed, and its result then
    // replaces the first error.
    case RoamingAppDataFolder: {
      bqresult rv = GetKnownFolder(FOLDERID_RoamingAppData, aResult);
      return BQ_SUCCEEDED(rv) ? rv : GetShellFolderFromRegistry(u"AppData", aResult);
    }
    case LocalAppDataFolder: {
      bqresult rv = GetKnownFolder(FOLDERID_LocalAppData, aResult);
      return BQ_SUCCEEDED(rv) ? rv : GetShellFolderFromRegistry(u"Local AppData", aResult);
    }
    case OneDrivePersonalFolder:
      return GetOneDriveFolder(u"Personal", aResult);
    default:
      return BQ_ERROR_NOT_AVAILABLE;
  }
}
