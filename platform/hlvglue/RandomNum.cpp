#include "platform/hlvglue/RandomNum.h"

#include <errno.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace halvane {

HLVGLUE_API bool GenerateRandomBytesFromOS(void* aBuffer, size_t aLength) {
  if (!aBuffer && aLength) {
    return false;
  }
  auto* out = static_cast<unsigned char*>(aBuffer);
  while (aLength > 0) {
    ssize_t n = getrandom(out, aLength, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    out += n;
    aLength -= size_t(n);
  }
  return true;
}

}  // namespace halvane

namespace {

uint64_t MakeProcessUUID() {
  uint64_t value = 0;
  if (halvane::GenerateRandomBytesFromOS(&value, sizeof(value)) && value) {
    return value;
  }
  // Without the random source the identity only has to differ between processes.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t(getpid()) << 32) ^ uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 20);
}

}  // namespace

extern "C" {
HLVGLUE_API uint64_t gProcessUUID = MakeProcessUUID();
}
