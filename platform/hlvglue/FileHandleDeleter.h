// Ownership of an operating-system file handle: UniqueFileHandle closes it when it goes.
#ifndef HLVGLUE_FILEHANDLEDELETER_H_
#define HLVGLUE_FILEHANDLEDELETER_H_

#include <stdint.h>

#include <memory>

#include "platform/hlvglue/HlvglueExport.h"
#include "platform/win/wintypes.h"

namespace halvane::detail {

struct FileHandleDeleter {
  using pointer = HANDLE;
  // Closes aHandle; INVALID_HANDLE_VALUE, the other "no handle" value, is left alone.
  HLVGLUE_API void operator()(HANDLE aHandle) const;
};

}  // namespace halvane::detail

namespace halvane {
using UniqueFileHandle = std::unique_ptr<void, detail::FileHandleDeleter>;

// A second handle to the same object with the same access, in this process; empty when the
// handle is empty or cannot be duplicated.
HLVGLUE_API UniqueFileHandle DuplicateFileHandle(HANDLE aHandle);

// How long an allocation that hit the commit limit may stall: up to mMaxStalls retries, each after
// a sleep of mStallMs milliseconds.
struct StallSpecs {
  uint64_t mMaxStalls;
  uint32_t mStallMs;
};
HLVGLUE_API StallSpecs GetAllocatorStallSpecs();
}  // namespace halvane

#endif  // HLVGLUE_FILEHANDLEDELETER_H_
