/*
 * Waits until a pipe's descriptor is ready to read or a millisecond limit runs out, restarting an
 * interrupted poll with what is left of the limit.
 */
#include <errno.h>
#include <poll.h>
#include <time.h>

#include "platform/win/core/Handles.h"
#include "platform/win/core/LastError.h"
#include "platform/win/posix/PipesInternal.h"
#include "platform/win/winpal_pipe_wait.h"

namespace winpal {

BOOL WaitForPipeReadable(HANDLE aPipe, DWORD aMilliseconds) {
  auto pipe = std::dynamic_pointer_cast<detail::PipeObject>(LookupHandle(aPipe));
  int fd = pipe ? pipe->Fd() : -1;
  if (fd < 0) {
    SetThreadLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    // A remainder above INT_MAX turns negative here, INFINITE giving -1 at first, and poll waits
    // without end on a negative timeout.
    int left = spent >= int64_t(aMilliseconds) ? 0 : int(int64_t(aMilliseconds) - spent);
    pollfd entry = {fd, POLLIN, 0};
    int ready = poll(&entry, 1, left);
    if (ready > 0) return TRUE;
    if (ready == 0) {
      SetThreadLastError(WAIT_TIMEOUT);
      return FALSE;
    }
    if (errno != EINTR) {
      SetThreadLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
}

}  // namespace winpal
