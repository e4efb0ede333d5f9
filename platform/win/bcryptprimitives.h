// bcryptprimitives: the process's cryptographic random source.
#ifndef PLATFORM_WIN_BCRYPTPRIMITIVES_H_
#define PLATFORM_WIN_BCRYPTPRIMITIVES_H_

#include "platform/win/wintypes.h"

extern "C" {
// Fills aData with aSize random bytes from getrandom; always TRUE, as on Windows.
BOOL ProcessPrng(PBYTE aData, SIZE_T aSize);
}

#endif  // PLATFORM_WIN_BCRYPTPRIMITIVES_H_
