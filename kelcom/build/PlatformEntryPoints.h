// Small entry points with plain arguments that other areas call: the operating-system version
// as text and its build number (telemetry's client information), and the out-of-memory entry of
// the companion library's allocation failures. Any thread.
#ifndef KELCOM_BUILD_PLATFORMENTRYPOINTS_H_
#define KELCOM_BUILD_PLATFORMENTRYPOINTS_H_

#include <stddef.h>
#include <stdint.h>

extern "C" {

// "major.minor" (or "unknown" when the version cannot be read) into aBuffer; the number of
// characters written, at most aBufferSize - 1.
int OsVersionText(char* aBuffer, size_t aBufferSize);
// The build number, 0 when it cannot be read.
uint32_t OsBuildNumber();
// Records aSize for the crash report and stops the process as out of memory.
[[noreturn]] void HandleOutOfMemoryEntry(size_t aSize);

}  // extern "C"

#endif  // KELCOM_BUILD_PLATFORMENTRYPOINTS_H_
