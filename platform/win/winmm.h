// winmm, as far as the system needs it: the multimedia timer's millisecond count.
#ifndef PLATFORM_WIN_WINMM_H_
#define PLATFORM_WIN_WINMM_H_

#include "platform/win/wintypes.h"

extern "C" {

// Milliseconds of the monotonic clock, wrapping at 32 bits (about 49.7 days). The origin is the
// host clock's plus the offset of winpal::SetMultimediaTimerOffset, so that a test can place the
// count just before the wrap.
DWORD timeGetTime();

}  // extern "C"

#endif  // PLATFORM_WIN_WINMM_H_
