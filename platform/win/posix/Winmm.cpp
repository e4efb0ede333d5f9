// The multimedia timer over the layer's monotonic clock.

#include "platform/win/winmm.h"

#include "platform/win/core/HostSettings.h"

extern "C" {

DWORD timeGetTime() {
  const uint64_t ms = uint64_t(winpal::MonotonicNanoseconds() / 1000000);
  return DWORD(ms + winpal::GetMultimediaTimerOffset());
}

}  // extern "C"
