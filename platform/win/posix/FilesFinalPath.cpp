// GetFinalPathNameByHandleW: the path an open handle reached, read back from the host's record of
// the descriptor, so every symbolic link on the way has been followed.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Handles.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Paths.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/posix/FilesInternal.h"

using namespace winpal;
using namespace winpal::detail;

// On success the result is the length without the terminator. When the buffer is too small, it is
// the required size including the terminator, and nothing is written.
DWORD GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath,
                                DWORD dwFlags) {
  if (dwFlags != (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS)) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto file = LookupHandleOf<FileObject>(hFile, HandleKind::kFile);
  if (!file) {
    return 0;
  }
  if (FailIfInjected("GetFinalPathNameByHandleW")) {
    return 0;
  }
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", file->Fd());
  char target[PATH_MAX];
  // readlink adds no terminator, so the returned length alone bounds the view built from target
  // below.
  const ssize_t length = readlink(link, target, sizeof(target) - 1);
  if (length <= 0) {
    SetLastErrorFromErrno(length < 0 ? errno : ENOENT);
    return 0;
  }
  // A drive path such as C:\a becomes \\?\C:\a. A UNC path gives up one of its two leading
  // backslashes, so \\srv\share becomes \\?\UNC\srv\share.
  const std::u16string windows = HostPathToWindows(std::string_view(target, length));
  const std::u16string path =
      windows.starts_with(u"\\\\") ? u"\\\\?\\UNC" + windows.substr(1) : u"\\\\?\\" + windows;
  // For \\?\C:\a, 8 units long, a capacity of 8 returns 9, while a capacity of 9 copies and
  // returns 8.
  if (path.size() + 1 > cchFilePath) {
    return static_cast<DWORD>(path.size() + 1);
  }
  memcpy(lpszFilePath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  return static_cast<DWORD>(path.size());
}
