// Random bytes from the operating system, and the process's random identity.
#ifndef HLVGLUE_RANDOMNUM_H_
#define HLVGLUE_RANDOMNUM_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "platform/hlvglue/HlvglueExport.h"

extern "C" {
// A random value chosen when the library is loaded; it tells this process's flow identifiers
// apart from those of other processes.
extern HLVGLUE_API uint64_t gProcessUUID;
}

namespace halvane {

// Fills aBuffer with aLength bytes of the kernel's random source; false when it could not.
HLVGLUE_API bool GenerateRandomBytesFromOS(void* aBuffer, size_t aLength);

// A random 64-bit value from the kernel's source; nothing when the source failed (callers draw
// again). Any thread.
HLVGLUE_API std::optional<uint64_t> RandomUint64();

// As RandomUint64, but stops the process when the source fails twice in a row (names that must
// exist: node and port names).
HLVGLUE_API uint64_t RandomUint64OrDie();

// Tests only: with a non-zero seed, RandomUint64 answers a fixed pseudo-random sequence from that
// seed (so address-dependent tests repeat); 0 returns to the kernel's source.
HLVGLUE_API void SetRandomUint64SeedForTesting(uint64_t aSeed);

}  // namespace halvane

#endif  // HLVGLUE_RANDOMNUM_H_
