#include "platform/hlvglue/FileHandleDeleter.h"

#include "platform/win/kernel32.h"

namespace halvane::detail {

void FileHandleDeleter::operator()(HANDLE aHandle) const {
  if (aHandle && aHandle != INVALID_HANDLE_VALUE) {
    CloseHandle(aHandle);
  }
}

}  // namespace halvane::detail

namespace halvane {

UniqueFileHandle DuplicateFileHandle(HANDLE aHandle) {
  HANDLE duplicate = nullptr;
  if (!aHandle || aHandle == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), aHandle, GetCurrentProcess(), &duplicate, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return UniqueFileHandle(duplicate);
}

// The allocator's stall on an exhausted commit charge: ten tries 50 ms apart.
StallSpecs GetAllocatorStallSpecs() { return {10, 50}; }

}  // namespace halvane
