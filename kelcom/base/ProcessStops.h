// The engine's out-of-line process stops. Every one records its reason for the crash report
// and ends the process; none returns.
#ifndef KELCOM_BASE_PROCESSSTOPS_H_
#define KELCOM_BASE_PROCESSSTOPS_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/hlvglue/Assertions.h"

namespace halvane {

// Stops with aReason (a static text or one from HLV_CrashPrintf).
[[noreturn]] void CrashWithReason(const char* aReason);

// The end of every infallible allocation: records the requested size, then stops with
// "HLV_CRASH(OOM)".
[[noreturn]] void AbortOnOutOfMemory(size_t aRequestedSize);

// Names the source line in the report and ends the process with exit code 3.
[[noreturn]] void TerminateAfterCrash(uint32_t aLine);

}  // namespace halvane

#endif  // KELCOM_BASE_PROCESSSTOPS_H_
