// shlwapi: the path helpers the system calls, on Windows-form paths.
#ifndef PLATFORM_WIN_SHLWAPI_H_
#define PLATFORM_WIN_SHLWAPI_H_

#include "platform/win/wintypes.h"

extern "C" {

// Removes the last component and its separator in place, keeping a root: "C:\a\b" gives "C:\a",
// "C:\x" gives "C:\", "C:\a\" gives "C:\a", a bare name gives "". FALSE when nothing was removed
// ("C:\", "C:", "").
BOOL PathRemoveFileSpecW(LPWSTR aPath);

}  // extern "C"

#endif  // PLATFORM_WIN_SHLWAPI_H_
