#include "platform/hlvglue/FileHandleDeleter.h"

#include "platform/win/kernel32.h"

namespace halvane::detail {

void FileHandleDeleter::operator()(HANDLE aHandle) const {
  if (aHandle && aHandle != INVALID_HANDLE_VALUE) {
    CloseHandle(aHandle);
  }
}

}  // namespace halvane::detail
