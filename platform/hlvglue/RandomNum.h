// Random bytes from the operating system, and the process's random identity.
#ifndef HLVGLUE_RANDOMNUM_H_
#define HLVGLUE_RANDOMNUM_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/hlvglue/HlvglueExport.h"

extern "C" {
// A random value chosen when the library is loaded; it tells this process's flow identifiers
// apart from those of other processes.
extern HLVGLUE_API uint64_t gProcessUUID;
}

namespace halvane {

// Fills aBuffer with aLength bytes of the kernel's random source; false when it could not.
HLVGLUE_API bool GenerateRandomBytesFromOS(void* aBuffer, size_t aLength);

}  // namespace halvane

#endif  // HLVGLUE_RANDOMNUM_H_
