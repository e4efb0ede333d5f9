// The shell service's shortcut machinery: where shortcuts live, the shell links written into
// them, the per-user shortcut log, the classification of shortcut paths, the launch-on-login
// shortcuts of the Startup folder and the pinned-taskbar folder scan. Paths are Windows paths.
// Everything here may block on the file system; the service runs it on the background pool.
#ifndef TOOLKIT_SHELL_SHELLSHORTCUTS_H_
#define TOOLKIT_SHELL_SHELLSHORTCUTS_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelcom/base/bqError.h"
#include "platform/win/shobjidl.h"

namespace halvane::shell {

// Where the service finds its directories and names. By default the directory service ("UpdRootD",
// "Progs", "Desk", "ZreD"), the application's name and the localized private-browsing shortcut
// text; tests set their own.
struct ShellEnvironment {
  // The Windows path of a directory-service key.
  std::function<bqresult(const char* aKey, std::u16string* aPath)> getDirectory;
  // The application's name ("@halvane/vre/app-info;1" name), UTF-8.
  std::function<bqresult(std::string* aName)> getAppName;
  // The message "private-browsing-shortcut-text-2"; empty when it cannot be formatted.
  std::function<std::u16string()> privateBrowsingShortcutText;
  // The running executable's long path; empty when it cannot be formed.
  std::function<std::u16string()> executableLongPath;
};
ShellEnvironment& GetShellEnvironment();
void ResetShellEnvironmentForTesting();

struct ShortcutLocation {
  KNOWNFOLDERID mFolderId;
  std::u16string mLogDirectory;
  std::u16string mShortcutFile;
};

// "Programs" or "Desktop" (exactly) and a name that may hold subdirectories.
bqresult ResolveShortcutFolder(const std::u16string& aFolder, const std::u16string& aName,
                               ShortcutLocation* aOut);

// A shell link with the target, its directory as working directory, the description, each
// argument quoted and followed by a space, the icon and the application user model ID.
bqresult CreateShellLink(const std::u16string& aTarget,
                         const std::vector<std::u16string>& aArguments,
                         const std::u16string& aDescription, const std::u16string* aIconFile,
                         uint16_t aIconIndex, const std::u16string& aAppUserModelId,
                         IShellLinkW** aResult);

// Logs aLogEntry, then writes the shortcut; null target or icon file: BQ_ERROR_INVALID_ARG.
bqresult CreateShortcutImpl(const std::u16string* aTarget,
                            const std::vector<std::u16string>& aArguments,
                            const std::u16string& aDescription, const std::u16string* aIconFile,
                            uint16_t aIconIndex, const std::u16string& aAppUserModelId,
                            const ShortcutLocation& aLocation, const std::u16string& aLogEntry);

// Removes the shortcut file and its log entry.
bqresult DeleteShortcutImpl(const ShortcutLocation& aLocation, const std::u16string& aName);

enum class ShortcutLogChange { Add, Remove };
bqresult UpdateShortcutLog(const std::u16string& aLogDirectory, const KNOWNFOLDERID& aFolderId,
                           ShortcutLogChange aChange, const std::u16string& aEntry);
// The log file's path: "<parent of the log directory>\<app>_<SID>_shortcuts.ini".
bqresult ShortcutLogPath(const std::u16string& aLogDirectory, std::u16string* aPath);
// Reads a shortcut log file's text (UTF-16LE with a byte-order mark, or UTF-8) into the keys of
// aSection in order ("Shortcut0", "Shortcut1", ...), stopping at the first missing index.
bqresult ReadShortcutLogText(const std::string& aBytes, const char* aSection,
                             std::vector<std::string>* aEntries);

std::optional<std::u16string> GetCurrentUserSid();

// "StartMenu", "Desktop" or "Taskbar", with "Private" for private-browsing shortcuts; empty
// when the path lies in none of the folders.
std::u16string ClassifyShortcut(const std::u16string& aPath);

// The Startup-folder shortcuts whose target starts with the executable's path.
bqresult GetLaunchOnLoginShortcuts(const std::u16string& aExecutable,
                                   std::vector<std::u16string>* aResult);

// A Programs-folder shortcut of the application whose user model ID and target match.
bqresult FindPinnableShortcut(const std::u16string& aAppUserModelId,
                              const std::u16string& aNameFilter, bool aPrivateBrowsing,
                              std::u16string* aPath);

// Whether the user's pinned-taskbar folder holds a link to the browser (or its private-browsing
// launcher) carrying the user model ID.
bool IsPinnedInTaskbarFolder(const std::u16string& aAppUserModelId);

// Helpers on Windows paths.
std::u16string ParentOf(const std::u16string& aPath);
// ASCII letters compared without case, as the shell compares paths.
bool StartsWithIgnoringCase(const std::u16string& aText, const std::u16string& aPrefix);
bool EqualsIgnoringCase(const std::u16string& aA, const std::u16string& aB);

}  // namespace halvane::shell

#endif  // TOOLKIT_SHELL_SHELLSHORTCUTS_H_
