/*
 * Wraps the Windows version query and the allocator's out-of-memory stop in functions that need no
 * engine types.
 */
#include "kelcom/build/PlatformEntryPoints.h"

#include <stdio.h>

#include "platform/hlvglue/HlvMemory.h"
#include "platform/win/kernel32_memory.h"
#include "platform/win/ucrt.h"

namespace {

bool QueryVersion(OSVERSIONINFOW* aInfo) {
  *aInfo = {};
  // GetVersionExW fails unless the structure's size is set beforehand, so this must follow the
  // clearing above.
  aInfo->dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  return GetVersionExW(aInfo);
}

}  // namespace

int OsVersionText(char* aBuffer, size_t aBufferSize) {
  if (!aBuffer || aBufferSize == 0) {
    return 0;
  }
  OSVERSIONINFOW info;
  if (QueryVersion(&info)) {
    const int length = snprintf(aBuffer, aBufferSize, "%ld.%ld", long(info.dwMajorVersion),
                                long(info.dwMinorVersion));
    if (length < 0) {
      aBuffer[0] = '\0';
      return 0;
    }
    // snprintf returns the full length even when it cuts the text. Version 10.0 in a buffer of 3
    // returns 4 but stores "10", so the result is 2.
    return size_t(length) < aBufferSize ? length : int(aBufferSize - 1);
  }
  if (strncpy_s(aBuffer, aBufferSize, "unknown", 7) != 0) {
    return 0;
  }
  return aBufferSize - 1 < 7 ? int(aBufferSize - 1) : 7;
}

uint32_t OsBuildNumber() {
  OSVERSIONINFOW info;
  return QueryVersion(&info) ? info.dwBuildNumber : 0;
}

void HandleOutOfMemoryEntry(size_t aSize) { hlvalloc_handle_oom(aSize); }
