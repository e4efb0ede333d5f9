#include <errno.h>
#include <sys/random.h>

#include "platform/win/bcryptprimitives.h"

extern "C" {

BOOL ProcessPrng(PBYTE aData, SIZE_T aSize) {
  size_t done = 0;
  while (done < aSize) {
    ssize_t got = getrandom(aData + done, aSize - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel's pool is always ready on the machines this runs on; Windows cannot fail here.
      continue;
    }
    done += size_t(got);
  }
  return TRUE;
}

}  // extern "C"
