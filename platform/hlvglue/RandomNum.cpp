/*
 * Draws random bytes with getrandom and builds 64-bit values and the process identity on top of
 * them. RandomUint64 looks at sTestState first: a non-zero state yields the seeded sequence,
 * otherwise it reads eight bytes from the kernel. The identity is computed during static
 * initialization and calls the byte reader directly, so a test seed does not affect it.
 */
#include "platform/hlvglue/RandomNum.h"

#include "platform/hlvglue/Assertions.h"

#include <errno.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace halvane {

namespace {
// The test sequence's state; 0 means the kernel's source.
std::atomic<uint64_t> sTestState{0};
}  // namespace

HLVGLUE_API std::optional<uint64_t> RandomUint64() {
  uint64_t state = sTestState.load(std::memory_order_relaxed);
  if (state) {
    // splitmix64 over an atomically advanced state.
    uint64_t z = sTestState.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) +
                 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t value;
  if (!GenerateRandomBytesFromOS(&value, sizeof(value))) {
    return std::nullopt;
  }
  return value;
}

HLVGLUE_API uint64_t RandomUint64OrDie() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (std::optional<uint64_t> value = RandomUint64()) {
      return *value;
    }
  }
  HLV_CRASH("Failed to get a random number");
}

HLVGLUE_API void SetRandomUint64SeedForTesting(uint64_t aSeed) {
  sTestState.store(aSeed, std::memory_order_relaxed);
}

HLVGLUE_API bool GenerateRandomBytesFromOS(void* aBuffer, size_t aLength) {
  if (!aBuffer && aLength) {
    return false;
  }
  auto* out = static_cast<unsigned char*>(aBuffer);
  // getrandom may return fewer bytes than asked, so the loop advances until nothing is left; a
  // call interrupted by a signal (EINTR) is simply repeated. A zero length succeeds without a
  // call, even with a null buffer.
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
  // A drawn zero takes the fallback too.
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
