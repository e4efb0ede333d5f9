// Ownership of an operating-system file handle: UniqueFileHandle closes it when it goes.
#ifndef HLVGLUE_FILEHANDLEDELETER_H_
#define HLVGLUE_FILEHANDLEDELETER_H_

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
}  // namespace halvane

#endif  // HLVGLUE_FILEHANDLEDELETER_H_
