// Shared by the runtime helpers.
#ifndef PLATFORM_WIN_POSIX_CRTINTERNAL_H_
#define PLATFORM_WIN_POSIX_CRTINTERNAL_H_

#include "platform/win/wintypes.h"

namespace winpal::detail {

// The runtime's mapping of a Windows error to errno (EINVAL for anything unlisted).
int ErrnoFromWin32(DWORD aError);

}  // namespace winpal::detail

#endif  // PLATFORM_WIN_POSIX_CRTINTERNAL_H_
