// Known folders over the XDG base and user directories.

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/Paths.h"
#include "platform/win/ole32.h"
#include "platform/win/shell32.h"

namespace {

// Maps Windows known-folder ids to Linux directories and hands them out as Windows paths.
// SHGetKnownFolderPath passes the id to HostFolder, which depending on the folder consults
// environment variables, the user-dirs.dirs file and defaults below the home directory, or returns
// a fixed system path. The directory is created on request while it is still a host path, and only
// then converted. SHGetSpecialFolderPathA serves just the system directory, as a narrow string.
bool SameGuid(const GUID& aA, const GUID& aB) { return memcmp(&aA, &aB, sizeof(GUID)) == 0; }

// An environment variable that holds an absolute path (XDG ignores relative ones).
std::optional<std::string> AbsoluteVariable(const char* aName) {
  const char* value = getenv(aName);
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// Tries HOME, then the password database, then settles for "/", so the result is never empty. A
// relative HOME counts as unset.
std::string HomeDirectory() {
  if (auto home = AbsoluteVariable("HOME")) return *home;
  struct passwd entry;
  struct passwd* result = nullptr;
  // The strings in entry point into this buffer, so the path has to be copied out before
  // returning, which the std::string result does.
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &result) == 0 && result &&
      result->pw_dir && result->pw_dir[0] == '/') {
    return result->pw_dir;
  }
  return "/";
}

// The root case avoids a double slash: "/" and ".config" give "/.config", not "//.config".
std::string Below(const std::string& aBase, const char* aLeaf) {
  return aBase == "/" ? std::string("/") + aLeaf : aBase + "/" + aLeaf;
}

std::string ConfigHome() {
  if (auto dir = AbsoluteVariable("XDG_CONFIG_HOME")) return *dir;
  return Below(HomeDirectory(), ".config");
}

// One entry of user-dirs.dirs: NAME="$HOME/rel" or NAME="/abs".
std::optional<std::string> UserDirsEntry(const char* aName) {
  FILE* file = fopen((ConfigHome() + "/user-dirs.dirs").c_str(), "re");
  if (!file) return std::nullopt;
  std::optional<std::string> found;
  char line[4096];
  size_t nameLength = strlen(aName);
  while (fgets(line, sizeof(line), file)) {
    // Requiring '=' right after the name keeps a longer name with the same beginning from
    // matching. The loop goes on after a match, so the last usable entry wins.
    if (strncmp(line, aName, nameLength) != 0 || line[nameLength] != '=') continue;
    std::string value(line + nameLength + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    // A lone quote would pass as both front and back, hence the length test before both ends are
    // cut off.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // $HOME must be the whole value or be followed by a slash, so "$HOMES/x" is not expanded. With
    // the home /home/u, "$HOME/dl" gives "/home/u" + "/dl".
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
      found = HomeDirectory() + value.substr(5);
    } else if (!value.empty() && value[0] == '/') {
      found = value;
    }
  }
  fclose(file);
  return found;
}

// A variable in the environment wins over the same name in user-dirs.dirs, and the default leaf is
// used only when neither gives a path.
std::string UserDirectory(const char* aVariable, const char* aDefaultLeaf) {
  if (auto dir = AbsoluteVariable(aVariable)) return *dir;
  if (auto dir = UserDirsEntry(aVariable)) return *dir;
  return Below(HomeDirectory(), aDefaultLeaf);
}

// Returns nullopt for an id without a counterpart here. A returned path need not exist.
std::optional<std::string> HostFolder(const KNOWNFOLDERID& aId) {
  if (SameGuid(aId, FOLDERID_Profile)) return HomeDirectory();
  if (SameGuid(aId, FOLDERID_RoamingAppData)) return ConfigHome();
  if (SameGuid(aId, FOLDERID_LocalAppData)) {
    if (auto dir = AbsoluteVariable("XDG_CACHE_HOME")) return *dir;
    return Below(HomeDirectory(), ".cache");
  }
  if (SameGuid(aId, FOLDERID_StartMenu)) {
    return Below(Below(Below(ConfigHome(), "Microsoft"), "Windows"), "Start Menu");
  }
  if (SameGuid(aId, FOLDERID_Startup)) {
    // The dereference relies on the FOLDERID_StartMenu branch above returning a path in every
    // case.
    return Below(Below(*HostFolder(FOLDERID_StartMenu), "Programs"), "Startup");
  }
  if (SameGuid(aId, FOLDERID_UserPinned)) {
    return Below(Below(Below(Below(ConfigHome(), "Microsoft"), "Internet Explorer"), "Quick Launch"),
                 "User Pinned");
  }
  if (SameGuid(aId, FOLDERID_Desktop)) return UserDirectory("XDG_DESKTOP_DIR", "Desktop");
  if (SameGuid(aId, FOLDERID_Documents)) return UserDirectory("XDG_DOCUMENTS_DIR", "Documents");
  if (SameGuid(aId, FOLDERID_Downloads)) return UserDirectory("XDG_DOWNLOAD_DIR", "Downloads");
  if (SameGuid(aId, FOLDERID_Programs)) {
    std::string data = AbsoluteVariable("XDG_DATA_HOME")
                           .value_or(Below(Below(HomeDirectory(), ".local"), "share"));
    return Below(data, "applications");
  }
  if (SameGuid(aId, FOLDERID_ProgramData)) {
    // This variable replaces the complete path, whereas XDG_STATE_HOME only moves the base.
    if (auto dir = AbsoluteVariable("VORNIX_WIN_PROGRAMDATA")) return *dir;
    std::string state = AbsoluteVariable("XDG_STATE_HOME")
                            .value_or(Below(Below(HomeDirectory(), ".local"), "state"));
    return Below(Below(state, "vornix"), "ProgramData");
  }
  if (SameGuid(aId, FOLDERID_ProgramFiles)) return std::string("/opt");
  if (SameGuid(aId, FOLDERID_Windows)) return std::string("/usr");
  if (SameGuid(aId, FOLDERID_System)) return winpal::GetSystemDirectoryRoot();
  if (SameGuid(aId, FOLDERID_Fonts)) return std::string("/usr/share/fonts");
  return std::nullopt;
}

bool MakeDirectories(const std::string& aPath) {
  // Starting at index 1 skips the root slash. "/a/b" first gives "/a"; then no slash is left,
  // substr returns the whole path, and the loop ends after creating it.
  for (size_t slash = aPath.find('/', 1);; slash = aPath.find('/', slash + 1)) {
    std::string dir = aPath.substr(0, slash);
    // Existing parents are the normal case, so EEXIST is no failure. Mode 0700 gives access to the
    // owner alone, and only to directories made here.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

}  // namespace

extern "C" {

// On success the caller owns the string and frees it with CoTaskMemFree; on failure after the
// first check aPath holds null. The user token is ignored, so the answer is for the current user.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID aFolderId, DWORD aFlags, HANDLE, PWSTR* aPath) {
  if (!aPath) return E_INVALIDARG;
  *aPath = nullptr;
  // Tests make a lookup fail as a machine without the folder would.
  if (winpal::FailIfInjected("SHGetKnownFolderPath")) {
    return HRESULT_FROM_WIN32(winpal::GetThreadLastError());
  }
  std::optional<std::string> host = HostFolder(aFolderId);
  if (!host) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // Without KF_FLAG_CREATE the path is returned without checking that it exists. Any failure to
  // create it is reported as access denied, whatever the cause.
  if ((aFlags & KF_FLAG_CREATE) && !MakeDirectories(*host)) {
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  std::u16string windows = winpal::HostPathToWindows(*host);
  // An empty result means the host path has no Windows form.
  if (windows.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  auto* copy = static_cast<PWSTR>(CoTaskMemAlloc((windows.size() + 1) * sizeof(WCHAR)));
  if (!copy) return E_OUTOFMEMORY;
  memcpy(copy, windows.c_str(), (windows.size() + 1) * sizeof(WCHAR));
  *aPath = copy;
  return S_OK;
}

// Answers CSIDL_SYSTEM only. The window and the create argument are ignored, and the text is
// written as UTF-8.
BOOL SHGetSpecialFolderPathA(HWND, LPSTR aPath, int aFolder, BOOL) {
  if (!aPath || aFolder != CSIDL_SYSTEM) return FALSE;
  if (winpal::FailIfInjected("SHGetSpecialFolderPathA")) return FALSE;
  std::u16string windows = winpal::HostPathToWindows(winpal::GetSystemDirectoryRoot());
  std::string narrow;
  if (windows.empty() || !winpal::Utf16ToUtf8Strict(windows, narrow) ||
      narrow.size() > MAX_PATH) {
    return FALSE;
  }
  memcpy(aPath, narrow.c_str(), narrow.size() + 1);
  return TRUE;
}

}  // extern "C"
