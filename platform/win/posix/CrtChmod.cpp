// _wchmod: only the write bit counts, as in the Windows runtime.

#include <errno.h>

#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/posix/CrtInternal.h"
#include "platform/win/ucrt.h"

using winpal::detail::ErrnoFromWin32;

extern "C" {

// Turns the write bit of aMode into the read-only attribute by reading the attributes, changing
// that one and writing them back; if either call fails, the result is -1 with errno mapped from
// the Windows error.
int _wchmod(const WCHAR* aPath, int aMode) {
  DWORD attributes = GetFileAttributesW(aPath);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    errno = ErrnoFromWin32(GetLastError());
    return -1;
  }
  DWORD wanted = (aMode & _S_IWRITE) ? attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)
                                     : attributes | FILE_ATTRIBUTE_READONLY;
  wanted &= ~DWORD(FILE_ATTRIBUTE_DIRECTORY);
  // Clearing read-only on a file with no other attribute leaves 0, so NORMAL stands in for the
  // empty set.
  if (!wanted) wanted = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileAttributesW(aPath, wanted)) {
    errno = ErrnoFromWin32(GetLastError());
    return -1;
  }
  return 0;
}

}  // extern "C"
