// The stop state and the stop protocol shared by every library of the process.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/hlvglue/Assertions.h"

extern "C" {
HLVGLUE_API const char* volatile gHlvCrashReason = nullptr;
HLVGLUE_API volatile uint64_t gOOMAllocationSize = 0;
}

namespace {

// Formatted reasons are kept in one static arena; a reason is formatted only once per stop,
// so a small store that is never freed is enough and needs no allocator (which may be the
// thing that just failed).
constexpr size_t kReasonStoreSize = 16 * 1024;
char sReasonStore[kReasonStoreSize];
std::atomic<size_t> sReasonStoreUsed{0};

void WriteAll(int aFd, const char* aData, size_t aLength) {
  while (aLength > 0) {
    ssize_t written = write(aFd, aData, aLength);
    if (written <= 0) {
      return;
    }
    aData += written;
    aLength -= size_t(written);
  }
}

}  // namespace

extern "C" HLVGLUE_API const char* HLV_CrashPrintf(const char* aFormat, ...) {
  constexpr size_t kMaxReason = 1024;
  size_t start = sReasonStoreUsed.fetch_add(kMaxReason);
  if (start + kMaxReason > kReasonStoreSize) {
    // Out of room: reuse the last slot rather than fail the stop.
    start = kReasonStoreSize - kMaxReason;
  }
  char* out = sReasonStore + start;
  va_list args;
  va_start(args, aFormat);
  int n = vsnprintf(out, kMaxReason, aFormat, args);
  va_end(args);
  if (n < 0) {
    out[0] = '\0';
  }
  return out;
}

namespace halvane::detail {

[[noreturn]] HLVGLUE_API void StopWithReason(const char* aReason, int aLine) {
  gHlvCrashReason = aReason;
  // No crash reporter runs on this machine, so the reason is also shown on standard error.
  if (aReason) {
    WriteAll(STDERR_FILENO, aReason, strlen(aReason));
    WriteAll(STDERR_FILENO, "\n", 1);
  }
  __asm__ volatile("int3");
  TerminateWithLine(uint32_t(aLine));
}

[[noreturn]] HLVGLUE_API void TerminateWithLine(uint32_t aLine) {
  // Reached only when a debugger let execution continue past the trap: the line goes into the
  // report and the process ends with exit code 3.
  char line[32];
  int n = snprintf(line, sizeof(line), "line %u\n", aLine);
  if (n > 0) {
    WriteAll(STDERR_FILENO, line, size_t(n));
  }
  _exit(3);
}

[[noreturn]] HLVGLUE_API void InvalidArrayIndex_CRASH(uint64_t aIndex, uint64_t aLength) {
  StopWithReason(HLV_CrashPrintf("ElementAt(aIndex = %llu, aLength = %llu)",
                                 static_cast<unsigned long long>(aIndex),
                                 static_cast<unsigned long long>(aLength)),
                 __LINE__);
}

}  // namespace halvane::detail
