// The runtime's thread creation, over CreateThread.
#include <errno.h>

#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_threads.h"
#include "platform/win/ucrt.h"

extern "C" {

uintptr_t _beginthreadex(void*, unsigned aStackSize, unsigned (*aStart)(void*), void* aArgument,
                         unsigned aInitFlag, unsigned* aThreadId) {
  if (!aStart || (aInitFlag & ~STACK_SIZE_PARAM_IS_A_RESERVATION)) {
    errno = EINVAL;
    return 0;
  }
  DWORD id = 0;
  // unsigned (*)(void*) is the Windows thread routine: DWORD is unsigned here too.
  HANDLE thread = CreateThread(nullptr, aStackSize, aStart, aArgument, aInitFlag, &id);
  if (!thread) {
    errno = EAGAIN;
    return 0;
  }
  if (aThreadId) {
    *aThreadId = id;
  }
  return reinterpret_cast<uintptr_t>(thread);
}

}  // extern "C"
