// A counting semaphore two processes share: one creates it and sends a duplicate of its handle
// (CloneHandle) in a message; the other wraps the received handle with Adopt. Both then wait on
// and signal the same kernel object.
#ifndef IPC_GLUE_INTERPROCESSSEMAPHORE_H_
#define IPC_GLUE_INTERPROCESSSEMAPHORE_H_

#include <stdint.h>

#include <memory>
#include <optional>

#include "platform/hlvglue/FileHandleDeleter.h"

namespace halvane::ipc {

class InterProcessSemaphore {
 public:
  // Null when the semaphore cannot be made.
  static std::unique_ptr<InterProcessSemaphore> Create(uint32_t aInitialCount);
  // Null, with the handle closed, unless the handle names a semaphore.
  static std::unique_ptr<InterProcessSemaphore> Adopt(UniqueFileHandle aHandle);

  // Takes one count, waiting at most aTimeoutSeconds (forever without it); false on time-out or
  // error.
  bool Wait(std::optional<double> aTimeoutSeconds = std::nullopt);
  void Signal();
  // A duplicate of the handle for sending; empty on failure.
  UniqueFileHandle CloneHandle() const;

 private:
  explicit InterProcessSemaphore(UniqueFileHandle aHandle) : mHandle(std::move(aHandle)) {}
  UniqueFileHandle mHandle;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_INTERPROCESSSEMAPHORE_H_
