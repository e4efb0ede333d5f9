// Translation between Windows paths and host paths. Drive C: lies over the host root, so the host
// path "/home/a" is "C:\home\a"; further drives come from the drive map (HostSettings.h). Forms
// accepted: "X:\..." and "X:rel" (the drive's current directory: the process's if it lies on X,
// else X's root), rooted paths without a drive ("\a" or "/a", on the current drive), relative
// paths, "\\?\X:\..." (taken literally, no normalisation), "\\?\UNC\srv\share\..." and
// "\\srv\share\..." (under the configured UNC root, else ERROR_BAD_NETPATH), and "\\.\X:" (a volume
// object). Both separators are accepted. Paths that are not "\\?\" are normalised as
// GetFullPathNameW does: "." and ".." folded, trailing dots and spaces removed per component.
#ifndef PLATFORM_WIN_CORE_PATHS_H_
#define PLATFORM_WIN_CORE_PATHS_H_

#include <string>
#include <string_view>

#include "platform/win/wintypes.h"

namespace winpal {

struct ResolvedPath {
  std::string mHostPath;               // absolute host path
  char mDrive = 0;                     // 'A'..'Z' of the drive it lies on, 0 for a UNC path
  bool mIsVolume = false;              // "\\.\X:": a volume object, not a file system path
  bool mHadTrailingSeparator = false;  // the Windows path ended with '\' or '/'
};

// Resolves a Windows path. On failure returns false with aError set to the Win32 error Windows
// gives for such a path (ERROR_PATH_NOT_FOUND for an empty path or an unmapped drive,
// ERROR_BAD_NETPATH for UNC without a root, ERROR_INVALID_NAME for a name with characters no
// Windows name may hold). Over-long paths are left to the host (ENAMETOOLONG). Does not touch
// the thread's last error.
bool ResolveWindowsPath(std::u16string_view aPath, ResolvedPath& aOut, DWORD& aError);

// As ResolveWindowsPath for a terminated path, setting the thread's last error on failure.
bool WindowsPathToHost(const WCHAR* aPath, std::string& aHostPath);
bool WindowsPathToHost(const WCHAR* aPath, ResolvedPath& aOut);

// The absolute Windows form of an absolute host path: the drive whose root is the longest prefix
// ("C:" over "/"), or "\\srv\share\..." under the UNC root. A drive root keeps its backslash
// ("C:\"); other paths have none at the end.
std::u16string HostPathToWindows(std::string_view aHostPath);

// Full-path normalisation as GetFullPathNameW does it; the result is "X:\...", "\\?\..." (left
// as given) or "\\srv\share\...". Fails only for an empty path or an unmapped drive-relative one.
bool FullWindowsPath(std::u16string_view aPath, std::u16string& aOut, DWORD& aError);

// The process's current directory in Windows form.
std::u16string CurrentDirectoryWindows();

// Whether a host file name has a Windows spelling (a name containing '\' has none and is skipped
// in listings).
bool HasWindowsSpelling(std::string_view aLeafName);

// The offset of the final component of a Windows path (after the last '\' or '/' or "X:").
size_t WindowsLeafOffset(std::u16string_view aPath);

}  // namespace winpal

#endif  // PLATFORM_WIN_CORE_PATHS_H_
