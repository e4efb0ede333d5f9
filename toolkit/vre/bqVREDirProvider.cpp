/*
 * Turns directory service keys into files and directories, and announces the start and end of a
 * profile. GetFile and GetFiles answer from directories handed in beforehand through
 * SetBaseDirectories and SetProfileDirectories, or compute them from the environment, the known
 * folders and the registry. The computed user data directories and their overrides are
 * process-wide, shared by whichever provider is current. Answers are clones, because appending to
 * a file object changes that object. DoStartup announces the profile once; DoShutdown advances the
 * shutdown phases and drops the computed directories.
 */
#include "toolkit/vre/bqVREDirProvider.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqCOMArray.h"
#include "kelcom/io/bqDirectoryService.h"
#include "platform/win/advapi32.h"
#include "platform/win/advapi32_security.h"
#include "platform/win/kernel32.h"
#include "platform/win/ole32.h"
#include "platform/win/shell32.h"
#include "kelcom/build/KelcomInit.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "toolkit/components/startup/bqIAppStartup.h"
#include "toolkit/components/backgroundtasks/BackgroundTasks.h"
#include "toolkit/vre/EngineAppData.h"
#include "toolkit/vre/InstallHash.h"
#include "toolkit/vre/ProcessType.h"
#include "toolkit/vre/VREMain.h"

namespace {

// Not an owning pointer: the constructor sets it and the destructor clears it.
bqVREDirProvider* gDirServiceProvider = nullptr;
// Process-wide: the user data directory overrides and the computed directories.
bqCOMPtr<bqIFile> gDataDirProfile;       // roaming override
bqCOMPtr<bqIFile> gDataDirProfileLocal;  // local override
// Filled by the first successful GetUserDataDirectory and reused until DoShutdown clears it, so
// later changes to the overrides or the environment do not show before then.
bqCOMPtr<bqIFile> gDataDirHome;          // roaming, computed
bqCOMPtr<bqIFile> gDataDirHomeLocal;     // local, computed

// KF_FLAG_SIMPLE_IDLIST | KF_FLAG_NO_ALIAS | KF_FLAG_DONT_VERIFY.
constexpr DWORD kKnownFolderFlags = 0x5100;

// ---- The update directory shared by all users of an installation ----

// A joined text must be exactly as long as its parts, or the join lost something.
bool Join(std::u16string& aPath, const char16_t* aLeaf) {
  // For example, "C:\ProgramData" has 14 characters; with the separator and "updates" the result
  // must have 14 + 1 + 7 = 22.
  const size_t expected = aPath.size() + 1 + std::char_traits<char16_t>::length(aLeaf);
  aPath.push_back(u'\\');
  aPath.append(aLeaf);
  return aPath.size() == expected;
}

// The install hash recorded for aInstallPath under "TaskBarIDs" in aHive; empty when none.
std::u16string ReadTaskBarID(HKEY aHive, const char16_t* aInstallPath) {
  // The install path is the name of the value under this key, so the lookup needs the same
  // spelling of the path that was recorded.
  const char16_t* key = u"SOFTWARE\\Halvane\\Orlest\\TaskBarIDs";
  DWORD size = 0;
  if (RegGetValueW(aHive, key, aInstallPath, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size == 0) {
    return std::u16string();
  }
  // A 16-character hash is reported as 34 bytes with its terminator; the buffer then has 34
  // characters, or 68 bytes. The spare room lets the second read succeed even if the value has
  // grown a little since the first.
  std::u16string value(size, u'\0');  // twice the bytes asked for, zeroed
  DWORD bytes = size * 2;
  if (RegGetValueW(aHive, key, aInstallPath, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
      ERROR_SUCCESS) {
    return std::u16string();
  }
  // Cuts the zeros after the text. An empty registry string is 2 bytes and gives two null
  // characters here; uncut, it would not count as empty and the caller would not try the next
  // source.
  value.resize(std::char_traits<char16_t>::length(value.c_str()));
  return value;
}

// The update directory of the installation at aInstallPath below the shared application data
// folder; the current (not legacy) form creates its vendor directory for all users.
HRESULT BuildCommonUpdateDirectory(const char16_t* aInstallPath, bool aLegacy,
                                   std::u16string& aResult) {
  // The entries below point into these buffers, so they have to stay alive until SetEntriesInAclW
  // has built the list.
  BYTE sids[3][SECURITY_MAX_SID_SIZE];
  const WELL_KNOWN_SID_TYPE types[3] = {WinBuiltinUsersSid, WinBuiltinAdministratorsSid,
                                        WinLocalSystemSid};
  EXPLICIT_ACCESS_W entries[3] = {};
  for (int i = 0; i < 3; ++i) {
    DWORD size = sizeof(sids[i]);
    if (!CreateWellKnownSid(types[i], nullptr, sids[i], &size)) {
      return HRESULT_FROM_WIN32(GetLastError());
    }
    entries[i].grfAccessPermissions = 0x1F01FF;  // all file access rights
    entries[i].grfAccessMode = SET_ACCESS;
    // Lets the files and directories made below the vendor directory inherit the same rights.
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    // Makes the API read ptstrName as a pointer to a SID rather than as a name, which is why the
    // cast below is right.
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    // The first two SIDs, users and administrators, are groups; the third, the local system, is an
    // account.
    entries[i].Trustee.TrusteeType = i < 2 ? TRUSTEE_IS_GROUP : TRUSTEE_IS_USER;
    entries[i].Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  // No earlier list is passed, so the new one holds these three entries and nothing else.
  const DWORD aclError = SetEntriesInAclW(3, entries, nullptr, &acl);
  if (aclError != ERROR_SUCCESS) {
    return HRESULT_FROM_WIN32(aclError);
  }
  // SetEntriesInAclW allocates the list for LocalFree. This guard releases it on each return from
  // here on, after CreateDirectoryW has used it.
  struct AclFree {
    PACL mAcl;
    ~AclFree() { LocalFree(mAcl); }
  } aclFree{acl};
  SECURITY_DESCRIPTOR descriptor;
  // The descriptor keeps a pointer to the list and no copy, so the list must outlive the
  // descriptor's last use.
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
    return HRESULT_FROM_WIN32(GetLastError());
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};

  PWSTR folder = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, &folder);
  if (FAILED(hr)) {
    return hr;
  }
  // Copied before the shell's buffer is released on the next line.
  std::u16string path(folder);
  CoTaskMemFree(folder);
  if (!Join(path, aLegacy ? u"Halvane" : u"Halvane-1de4eec8-1241-4177-a864-e594e8d1fb38")) {
    return E_FAIL;
  }
  // Only the vendor directory is created here; "updates" and the hash directory below it are just
  // named. A directory that already exists counts as success, since later calls find the one made
  // earlier.
  if (!aLegacy && !CreateDirectoryW(path.c_str(), &attributes) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    return HRESULT_FROM_WIN32(GetLastError());
  }
  if (!Join(path, u"updates")) {
    return E_FAIL;
  }
  // The machine-wide record comes first, then the current user's, and only then is the hash
  // computed from the path. A recorded hash therefore wins over a computed one.
  std::u16string hash = ReadTaskBarID(HKEY_LOCAL_MACHINE, aInstallPath);
  if (hash.empty()) {
    hash = ReadTaskBarID(HKEY_CURRENT_USER, aInstallPath);
  }
  if (hash.empty()) {
    char16_t* computed = nullptr;
    const bool ok = halvane::vre::GetInstallHash(aInstallPath, &computed);
    if (ok) {
      hash = computed;
    }
    // The hash comes back in memory for free(), which accepts null as well, so one call serves
    // success and failure.
    free(computed);
    if (!ok) {
      return E_FAIL;
    }
  }
  if (!Join(path, hash.c_str())) {
    return E_FAIL;
  }
  // Written only once every step has succeeded; on failure the caller's string is left as it was.
  aResult = std::move(path);
  return S_OK;
}

// Names a path below aParent without creating anything: {u"defaults", u"pref"} gives
// aParent\defaults\pref. The clone keeps aParent itself unchanged, and aResult is written only
// when every Append succeeded.
bqresult Child(bqIFile* aParent, std::initializer_list<const char16_t*> aLeaves,
               bqIFile** aResult) {
  bqCOMPtr<bqIFile> file;
  BQ_TRY(aParent->Clone(getter_AddRefs(file)));
  for (const char16_t* leaf : aLeaves) {
    BQ_TRY(file->Append(bqString(leaf)));
  }
  *aResult = file.forget();
  return BQ_OK;
}

// Makes creation repeatable: a directory left by an earlier run is a success, and other errors go
// back to the caller unchanged.
bqresult CreateDirIfMissing(bqIFile* aDir) {
  bqresult rv = aDir->Create(bqIFile::DIRECTORY_TYPE, 0700, false);
  return rv == BQ_ERROR_FILE_ALREADY_EXISTS ? BQ_OK : rv;
}

// The flags skip verification, so the folder returned need not exist on disk.
bqresult KnownFolder(const KNOWNFOLDERID& aId, bqIFile** aResult) {
  PWSTR path = nullptr;
  if (FAILED(SHGetKnownFolderPath(aId, kKnownFolderFlags, nullptr, &path)) || !path) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // The result is kept in rv so that the shell's buffer is freed whether or not the file object
  // could be made.
  bqresult rv = BQ_NewLocalFile(bqString(path), aResult);
  CoTaskMemFree(path);
  return rv;
}

// The "Shell Folders" value of the current user, for systems whose known folders fail.
bqresult ShellFolder(const char16_t* aValueName, bqIFile** aResult) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER,
                    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0,
                    KEY_READ, &key) != ERROR_SUCCESS) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, aValueName, nullptr, &type, nullptr, &size);
  bqresult rv = BQ_ERROR_NOT_AVAILABLE;
  // A size that is even and not zero is at least 2, so the size / 2 - 1 below cannot wrap around.
  if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size &&
      size % 2 == 0) {
    bqString text;
    // The size is in bytes and the length in characters: "C:\A" stored with its terminator is 10
    // bytes, so 5 characters are reserved and 4 kept.
    text.SetLength(size / 2);
    status = RegQueryValueExW(key, aValueName, nullptr, &type,
                              reinterpret_cast<LPBYTE>(text.BeginWriting()), &size);
    if (status == ERROR_SUCCESS) {
      text.SetLength(size / 2 - 1);  // the terminator
      rv = BQ_NewLocalFile(text, aResult);
    }
  }
  (void)RegCloseKey(key);  // opened for reading only
  return rv;
}

bqresult RunningExecutable(bqIFile** aResult) {
  char16_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // GetModuleFileNameW returns the buffer size when the path does not fit. Refusing that value
  // keeps a cut-off path from being taken for the program's, so a path of MAX_PATH characters or
  // more is a failure.
  if (length == 0 || length >= MAX_PATH) {
    return BQ_ERROR_FAILURE;
  }
  return BQ_NewLocalFile(bqString(path), aResult);
}

// Appends the application's profile path: the "Profile" of the application data split at "/"
// and "\", else the vendor (when not empty) and the name.
bqresult AppendProfilePath(bqIFile* aDir) {
  // Without application data aDir stays as it is and the call still succeeds, so the user data
  // then lies directly in the base directory.
  const halvane::EngineAppData* appData = halvane::gEngineAppData;
  if (!appData) {
    return BQ_OK;
  }
  auto appendUtf8 = [&](std::string_view aComponent) -> bqresult {
    // Skips the empty pieces that a leading or doubled separator produces.
    if (aComponent.empty()) {
      return BQ_OK;
    }
    return aDir->AppendNative(bqCString(aComponent.data(), aComponent.size()));
  };
  if (appData->profile && *appData->profile) {
    std::string_view rest(appData->profile);
    // "A/B\C" gives A, B and C in turn. The last piece has no separator after it and ends the
    // loop; with a trailing separator, rest becomes empty and ends it instead.
    while (!rest.empty()) {
      const size_t separator = rest.find_first_of("/\\");
      BQ_TRY(appendUtf8(rest.substr(0, separator)));
      if (separator == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(separator + 1);
    }
    // A profile path replaces vendor and name altogether; they are not appended after it.
    return BQ_OK;
  }
  if (appData->vendor && *appData->vendor) {
    BQ_TRY(appendUtf8(appData->vendor));
  }
  return appData->name ? appendUtf8(appData->name) : BQ_OK;
}

bqresult GetFromDirectoryService(const char* aKey, bqIFile** aResult) {
  // The service may not exist yet or any more; then the key has no answer.
  bqDirectoryService* service = bqDirectoryService::gService;
  if (!service) {
    return BQ_ERROR_FAILURE;
  }
  bool persistent = false;
  return service->GetFile(aKey, &persistent, aResult);
}

}  // namespace

// The provider made last becomes the current one.
bqVREDirProvider::bqVREDirProvider() { gDirServiceProvider = this; }

bqVREDirProvider::~bqVREDirProvider() {
  // A provider made later may have taken the place; its registration must survive this one's end.
  if (gDirServiceProvider == this) {
    gDirServiceProvider = nullptr;
  }
  gDataDirProfile = nullptr;
  gDataDirProfileLocal = nullptr;
}

// Both bases derive from bqISupports, so each cast selects the right method table. A request for
// bqISupports goes through the directory provider base each time, which gives the object one
// stable identity to compare.
bqresult bqVREDirProvider::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIDirectoryServiceProvider2::kIID) ||
      aIID.Equals(bqIDirectoryServiceProvider::kIID) || aIID.Equals(bqISupports::kIID)) {
    *aResult = static_cast<bqIDirectoryServiceProvider2*>(this);
    return BQ_OK;
  }
  if (aIID.Equals(bqIProfileStartup::kIID)) {
    *aResult = static_cast<bqIProfileStartup*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

bqVREDirProvider* bqVREDirProvider::Current() { return gDirServiceProvider; }

bqVREDirProvider* bqVREDirProvider::GetSingleton() {
  // The result of new need not be kept, because the constructor registers the object in
  // gDirServiceProvider.
  if (!gDirServiceProvider) {
    // Lives until the process ends, as the engine main's own provider would.
    new bqVREDirProvider();
  }
  return gDirServiceProvider;
}

bqresult bqVREDirProvider::SetBaseDirectories(bqIFile* aAppDir, bqIFile* aEngineDir) {
  if (!aAppDir || !aEngineDir) {
    return BQ_ERROR_INVALID_ARG;
  }
  mAppDir = aAppDir;
  mEngineDir = aEngineDir;
  bqCOMPtr<bqIFile> exe;
  // The program's own directory is taken from the running process and not from the arguments. If
  // this fails, the two directories above are already set, but "ZreBinD" gets no new answer.
  BQ_TRY(RunningExecutable(getter_AddRefs(exe)));
  return exe->GetParent(getter_AddRefs(mExeDir));
}

bqresult bqVREDirProvider::SetProfileDirectories(bqIFile* aProfileDir,
                                                 bqIFile* aLocalProfileDir) {
  // Both directories are created before either member changes, so a failure leaves the previous
  // profile in place. Neither argument may be null.
  BQ_TRY(CreateDirIfMissing(aProfileDir));
  BQ_TRY(CreateDirIfMissing(aLocalProfileDir));
  mProfileDir = aProfileDir;
  mProfileLocalDir = aLocalProfileDir;
  return BQ_OK;
}

// A null aFile removes the override. It has to be set before the first GetUserDataDirectory call
// of its kind, since a directory already computed there is returned without looking at the
// override.
void bqVREDirProvider::SetUserDataDirectory(bqIFile* aFile, bool aLocal) {
  (aLocal ? gDataDirProfileLocal : gDataDirProfile) = aFile;
}

bqresult bqVREDirProvider::GetInstallHash(bqAString& aHash) {
  // Without a package identity here, the installation is the program's directory.
  bqCOMPtr<bqIFile> exe;
  bqCOMPtr<bqIFile> dir;
  bqString path;
  if (BQ_FAILED(RunningExecutable(getter_AddRefs(exe))) ||
      BQ_FAILED(exe->GetParent(getter_AddRefs(dir))) || !dir || BQ_FAILED(dir->GetPath(path)) ||
      path.IsEmpty()) {
    return BQ_ERROR_FAILURE;
  }
  char16_t* hash = nullptr;
  const bool ok = halvane::vre::GetInstallHash(path.get(), &hash);
  if (ok) {
    // Copied before the buffer is freed; on failure aHash keeps its old content.
    aHash.AssignChars(hash);
  }
  free(hash);
  return ok ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqVREDirProvider::GetDirectory(bqIFile** aResult) {
  if (!mProfileDir) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // A clone, so the caller can append to it without moving the profile.
  return mProfileDir->Clone(aResult);
}

bqresult bqVREDirProvider::GetUserDataBaseDirectory(bqIFile** aResult, bool aLocal) {
  *aResult = nullptr;
  // An override is returned as it is and nothing else is consulted. The local and roaming
  // overrides are independent: setting one does not affect the other.
  if (aLocal && gDataDirProfileLocal) {
    return gDataDirProfileLocal->Clone(aResult);
  }
  if (!aLocal && gDataDirProfile) {
    return gDataDirProfile->Clone(aResult);
  }
  // The local folder has three sources: the known folder, the "Shell Folders" value and finally
  // the roaming folder. Local data thus ends up beside the roaming data instead of the call
  // failing.
  if (aLocal) {
    if (BQ_SUCCEEDED(KnownFolder(FOLDERID_LocalAppData, aResult)) ||
        BQ_SUCCEEDED(ShellFolder(u"Local AppData", aResult))) {
      return BQ_OK;
    }
    return KnownFolder(FOLDERID_RoamingAppData, aResult);
  }
  if (BQ_SUCCEEDED(KnownFolder(FOLDERID_RoamingAppData, aResult))) {
    return BQ_OK;
  }
  return ShellFolder(u"AppData", aResult);
}

bqresult bqVREDirProvider::GetUserDataDirectory(bqIFile** aResult, bool aLocal) {
  *aResult = nullptr;
  bqCOMPtr<bqIFile> fromEnvironment =
      halvane::FileFromEnvironment(aLocal ? "HLV_LOCAL_APP_DATA" : "HLV_APP_DATA");
  // A reference, so that the assignment further down fills the process-wide variable.
  bqCOMPtr<bqIFile>& cached = aLocal ? gDataDirHomeLocal : gDataDirHome;
  if (cached) {
    return cached->Clone(aResult);
  }
  bqCOMPtr<bqIFile> dir;
  // A directory from the environment is used whole; only a base directory gets the application's
  // profile path appended.
  if (fromEnvironment) {
    dir = fromEnvironment;
  } else {
    BQ_TRY(GetUserDataBaseDirectory(getter_AddRefs(dir), aLocal));
    BQ_TRY(AppendProfilePath(dir));
  }
  BQ_TRY(CreateDirIfMissing(dir));
  // Stored only after the directory is known to exist, so a failed call leaves nothing behind and
  // the next one tries again.
  cached = dir;
  // Callers such as GetUserProfilesRootDir append to what they get. Handing out the stored object
  // would turn it into its own "Profiles" directory, and the next call would add a second one.
  return dir->Clone(aResult);
}

bqresult bqVREDirProvider::GetUserProfilesRootDir(bqIFile** aResult) {
  *aResult = nullptr;
  bqCOMPtr<bqIFile> dir;
  BQ_TRY(GetUserDataDirectory(getter_AddRefs(dir), false));
  BQ_TRY(dir->Append(bqString(u"Profiles")));
  // Unlike in GetUserProfilesLocalDir, a directory that cannot be created is an error here.
  BQ_TRY(CreateDirIfMissing(dir));
  *aResult = dir.forget();
  return BQ_OK;
}

bqresult bqVREDirProvider::GetUserProfilesLocalDir(bqIFile** aResult) {
  *aResult = nullptr;
  bqCOMPtr<bqIFile> dir;
  BQ_TRY(GetUserDataDirectory(getter_AddRefs(dir), true));
  BQ_TRY(dir->Append(bqString(u"Profiles")));
  // Caches can live without their root; the caller learns of it when it writes there.
  (void)CreateDirIfMissing(dir);
  *aResult = dir.forget();
  return BQ_OK;
}

bqresult bqVREDirProvider::GetBackgroundTasksProfilesRootDir(bqIFile** aResult) {
  *aResult = nullptr;
  bqCOMPtr<bqIFile> dir;
  BQ_TRY(GetUserDataDirectory(getter_AddRefs(dir), false));
  BQ_TRY(dir->Append(bqString(u"Background Tasks Profiles")));
  BQ_TRY(CreateDirIfMissing(dir));
  *aResult = dir.forget();
  return BQ_OK;
}

bqresult bqVREDirProvider::GetPreferenceProfileDir(bqIFile** aResult) {
  if (!mProfileDir) {
    bqCOMPtr<bqIFile> answer;
    // This cannot loop back: GetFile answers "ProfD" from mProfileDir alone and fails while that
    // is null.
    if (BQ_FAILED(GetFromDirectoryService("ProfD", getter_AddRefs(answer))) || !answer) {
      return BQ_ERROR_FAILURE;
    }
    // The answer is kept, so from now on "ProfD", "UChrm" and GetDirectory answer as well, even
    // without a call to SetProfileDirectories.
    mProfileDir = answer;
  }
  return mProfileDir->Clone(aResult);
}

// Each branch leaves a result code and a file, and the common end turns any failure into
// BQ_ERROR_FAILURE, so callers do not learn the cause. Some keys touch the disk: the user data,
// profile root and "PrefDOverride" keys create their directories, while most others only name a
// path.
bqresult bqVREDirProvider::GetFile(const char* aKey, bool* aPersistent, bqIFile** aResult) {
  *aPersistent = true;
  *aResult = nullptr;
  // A null key becomes the empty string, which matches no branch and so fails like an unknown key.
  const std::string_view key(aKey ? aKey : "");
  bqCOMPtr<bqIFile> file;
  bqresult rv = BQ_ERROR_FAILURE;
  bqIFile* appDir = AppDirectory();
  if (key == "ProfD" || key == "ProfDS") {
    rv = mProfileDir ? mProfileDir->Clone(getter_AddRefs(file)) : BQ_ERROR_FAILURE;
  } else if (key == "ProfLD" || key == "ProfLDS") {
    rv = mProfileLocalDir ? mProfileLocalDir->Clone(getter_AddRefs(file)) : BQ_ERROR_FAILURE;
  } else if (key == "ZreD") {
    rv = mEngineDir ? mEngineDir->Clone(getter_AddRefs(file)) : BQ_ERROR_FAILURE;
  } else if (key == "ZreBinD") {
    rv = mExeDir ? mExeDir->Clone(getter_AddRefs(file)) : BQ_ERROR_FAILURE;
  } else if (key == "CurProcD" || key == "ZIVClnupD") {
    rv = appDir ? appDir->Clone(getter_AddRefs(file)) : BQ_ERROR_FAILURE;
  } else if (key == "PrfDef") {
    rv = mEngineDir ? Child(mEngineDir, {u"defaults", u"pref"}, getter_AddRefs(file))
                    : BQ_ERROR_FAILURE;
  } else if (key == "AppRegD" || key == "UAppData") {
    rv = GetUserDataDirectory(getter_AddRefs(file), false);
  } else if (key == "AppRegF") {
    bqCOMPtr<bqIFile> dir;
    rv = GetUserDataDirectory(getter_AddRefs(dir), false);
    if (BQ_SUCCEEDED(rv)) {
      rv = Child(dir, {u"registry.dat"}, getter_AddRefs(file));
    }
  } else if (key == "DefProfRt") {
    rv = GetUserProfilesRootDir(getter_AddRefs(file));
  } else if (key == "DefProfLRt") {
    rv = GetUserProfilesLocalDir(getter_AddRefs(file));
  } else if (key == "VREExeF") {
    rv = RunningExecutable(getter_AddRefs(file));
  } else if (key == "VREUSysExt") {
    bqCOMPtr<bqIFile> base;
    // Starts from the base directory, not the application's own data directory, so the
    // application's profile path is not part of the result.
    rv = GetUserDataBaseDirectory(getter_AddRefs(base), false);
    if (BQ_SUCCEEDED(rv)) {
      rv = Child(base, {u"Halvane", u"Extensions"}, getter_AddRefs(file));
    }
  } else if (key == "VREAppDist") {
    rv = mEngineDir ? Child(mEngineDir, {u"distribution"}, getter_AddRefs(file))
                    : BQ_ERROR_FAILURE;
  } else if (key == "VREAppFeat") {
    rv = appDir ? Child(appDir, {u"features"}, getter_AddRefs(file)) : BQ_ERROR_FAILURE;
  } else if (key == "VREAddonAppDir") {
    rv = GetFromDirectoryService("XCurProcD", getter_AddRefs(file));
  } else if (key == "UChrm") {
    rv = mProfileDir ? Child(mProfileDir, {u"chrome"}, getter_AddRefs(file)) : BQ_ERROR_FAILURE;
  } else if (key == "PrefD") {
    rv = GetPreferenceProfileDir(getter_AddRefs(file));
  } else if (key == "PrefF" || key == "PrefDOverride") {
    bqCOMPtr<bqIFile> dir;
    rv = GetPreferenceProfileDir(getter_AddRefs(dir));
    if (BQ_SUCCEEDED(rv)) {
      rv = Child(dir, {key == "PrefF" ? u"prefs.js" : u"preferences"}, getter_AddRefs(file));
    }
    // Only the override directory is created; "PrefF" names prefs.js whether or not the file
    // exists.
    if (BQ_SUCCEEDED(rv) && key == "PrefDOverride") {
      rv = CreateDirIfMissing(file);
    }
  } else if (key == "UpdRootD" || key == "OldUpdRootD") {
    bqCOMPtr<bqIFile> exe;
    bqString installPath;
    std::u16string updates;
    rv = RunningExecutable(getter_AddRefs(exe));
    if (BQ_SUCCEEDED(rv)) {
      // Here file is the program's directory, whose path identifies the installation; InitWithPath
      // below points the same object at the update directory.
      rv = exe->GetParent(getter_AddRefs(file));
    }
    if (BQ_SUCCEEDED(rv) && file) {
      rv = file->GetPath(installPath);
    }
    // The old key selects the legacy vendor directory, which is named but not created.
    if (BQ_SUCCEEDED(rv) &&
        FAILED(BuildCommonUpdateDirectory(installPath.get(), key == "OldUpdRootD", updates))) {
      rv = BQ_ERROR_FAILURE;
    }
    if (BQ_SUCCEEDED(rv)) {
      rv = file->InitWithPath(bqString(updates.c_str()));
    }
  }
  // "VREUserRunTimeDir" and unknown keys have no answer.
  if (BQ_FAILED(rv) || !file) {
    return BQ_ERROR_FAILURE;
  }
  *aResult = file.forget();
  return BQ_OK;
}

bqresult bqVREDirProvider::GetFiles(const char* aKey, bqISimpleEnumerator** aResult) {
  *aResult = nullptr;
  const std::string_view key(aKey ? aKey : "");
  bqIFile* appDir = AppDirectory();
  if (!appDir || (key != "PrefDL" && key != "AChromDL")) {
    return BQ_ERROR_FAILURE;
  }
  bqCOMArray<bqISupports> dirs;
  // Leaves out directories that do not exist and accepts a null base, so the engine directory may
  // be unset without failing the whole list.
  auto addIfExists = [&](bqIFile* aBase, std::initializer_list<const char16_t*> aLeaves) {
    bqCOMPtr<bqIFile> dir;
    bool exists = false;
    if (aBase && BQ_SUCCEEDED(Child(aBase, aLeaves, getter_AddRefs(dir))) &&
        BQ_SUCCEEDED(dir->Exists(&exists)) && exists) {
      dirs.AppendObject(dir);
    }
  };
  if (key == "PrefDL") {
    // The order of these calls is the order of the list: the application's preferences, then the
    // engine's background task defaults, then the application's.
    addIfExists(appDir, {u"defaults", u"preferences"});
    if (halvane::BackgroundTasks::InBackgroundTaskMode()) {
      addIfExists(mEngineDir, {u"defaults", u"backgroundtasks"});
      addIfExists(appDir, {u"defaults", u"backgroundtasks"});
    }
  } else {
    addIfExists(appDir, {u"chrome"});
  }
  // With none of the directories present the list is empty, and the call still succeeds.
  RefPtr<bqISimpleEnumerator> list = MakeArrayEnumerator(dirs);
  *aResult = list.forget();
  return BQ_SUCCESS_AGGREGATE_RESULT;
}

bqresult bqVREDirProvider::DoStartup() {
  if (mProfileNotified) return BQ_OK;
  bqCOMPtr<bqIObserverService> observers = halvane::GetObserverServiceInstance();
  // Returns before the flag is set, so a later call can try again once the service exists.
  if (!observers) return BQ_ERROR_FAILURE;
  // Set before anything is announced, so a call made by an observer during the announcements
  // returns at once instead of starting them over.
  mProfileNotified = true;

  // A missing service, or one that cannot tell, counts as no need for safe mode.
  bool safeModeNecessary = false;
  bqCOMPtr<bqIAppStartup> appStartup;
  if (BQ_SUCCEEDED(CallGetServiceByContractID("@halvane/toolkit/app-startup;1",
                                              bqIAppStartup::kIID,
                                              reinterpret_cast<void**>(getter_AddRefs(appStartup)))) &&
      appStartup && BQ_FAILED(appStartup->TrackStartupCrashBegin(&safeModeNecessary))) {
    safeModeNecessary = false;
  }
  // The flag can be true only after appStartup has answered, so the pointer is valid inside. This
  // path returns before the announcements, yet mProfileNotified stays set and DoShutdown will
  // still advance the phases.
  if (!halvane::gSafeModeOn && safeModeNecessary) {
    // Restarting is all that is left to do; a refusal keeps this start going without safe mode.
    (void)appStartup->RestartInSafeMode(bqIAppStartup::eForceQuit);
    return BQ_OK;
  }

  // Observers' failures are theirs; the announcement goes on.
  (void)observers->NotifyObservers(nullptr, "profile-do-change", u"startup");
  // Fetches the service by contract and hands it the topic directly; a service that is not there
  // is passed over.
  auto observeService = [](const char* aContract, const char* aTopic) {
    bqCOMPtr<bqIObserver> service;
    if (BQ_SUCCEEDED(CallGetServiceByContractID(aContract, bqIObserver::kIID,
                                                reinterpret_cast<void**>(getter_AddRefs(service)))) &&
        service) {
      (void)service->Observe(nullptr, aTopic, nullptr);
    }
  };
  // Policies are started before the add-ons, and only in the parent process.
  if (VRE_IsParentProcess()) {
    observeService("@halvane/enterprisepolicies;1", "policies-startup");
  }
  if (!halvane::BackgroundTasks::InBackgroundTaskMode()) {
    observeService("@halvane/addons/integration;1", "addons-startup");
  }
  (void)observers->NotifyObservers(nullptr, "profile-after-change", u"startup");
  // Comes after the notification of the same name, so observers registered earlier have been told
  // before these services are created.
  if (bqCategoryManager* categories = bqCategoryManager::GetSingleton()) {
    categories->InstantiateCategoryServices("profile-after-change", nullptr,
                                            "profile-after-change");
  }
  // Reached only when safe mode is already on; with it off, the same need led to the restart
  // above.
  if (halvane::gSafeModeOn && safeModeNecessary) {
    (void)observers->NotifyObservers(nullptr, "safemode-forced", u"crashed");
  }
  // The start mode's telemetry (normal, safe mode chosen, forced) waits for telemetry.
  (void)observers->NotifyObservers(nullptr, "profile-initial-state", nullptr);
  return BQ_OK;
}

void bqVREDirProvider::DoShutdown() {
  // The phases are advanced only for a profile that was announced, and in the order listed.
  // Clearing the flag keeps a second call from repeating them and lets DoStartup announce again.
  if (mProfileNotified) {
    for (halvane::ShutdownPhase phase :
         {halvane::ShutdownPhase::AppShutdownNetTeardown, halvane::ShutdownPhase::AppShutdownTeardown,
          halvane::ShutdownPhase::AppShutdown, halvane::ShutdownPhase::AppShutdownQM,
          halvane::ShutdownPhase::AppShutdownTelemetry}) {
      halvane::AppShutdown::AdvanceShutdownPhase(phase);
    }
    mProfileNotified = false;
  }
  // Back to the profile-set state: the profile's directories still answer.
  gDataDirHome = nullptr;
  gDataDirHomeLocal = nullptr;
}

namespace halvane::vre {

// Creates the provider when there is none yet. The cast names one base because bqISupports is
// reachable through two, and a direct conversion would be ambiguous.
bqISupports* GetDirectoryProviderForRegistry() {
  return static_cast<bqIDirectoryServiceProvider2*>(bqVREDirProvider::GetSingleton());
}

}  // namespace halvane::vre
