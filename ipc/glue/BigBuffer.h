// BigBuffer: a movable, owning run of bytes for message parameters that may be large. Up to
// 65,536 bytes it lives on the heap and travels inline; a larger one lives in a shared-memory
// region from the start, so that sending it costs a handle and no copy.
#ifndef IPC_GLUE_BIGBUFFER_H_
#define IPC_GLUE_BIGBUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include "ipc/glue/SharedMemory.h"

namespace IPC {
class MessageReader;
class MessageWriter;
}  // namespace IPC

namespace halvane::ipc {

class BigBuffer {
 public:
  static constexpr uint64_t kShmemThreshold = 65536;

  BigBuffer() = default;
  // Infallible: stops the process with "HLV_CRASH(OOM)" when the storage cannot be had.
  explicit BigBuffer(uint64_t aSize);
  // Takes a shared mapping at least aSize bytes long.
  BigBuffer(uint64_t aSize, SharedMemoryMappingWithHandle aShared);
  BigBuffer(BigBuffer&& aOther) { *this = std::move(aOther); }
  BigBuffer& operator=(BigBuffer&& aOther);
  ~BigBuffer() { Release(); }
  BigBuffer(const BigBuffer&) = delete;
  BigBuffer& operator=(const BigBuffer&) = delete;

  uint8_t* Data() const;
  uint64_t Size() const { return mSize; }
  bool IsShared() const { return mShared; }
  // The region's handle when shared (for tests and the writer).
  const MutableSharedMemoryHandle& SharedHandle() const { return mSharedStorage.mHandle; }

  // Writing takes the buffer and leaves it empty.
  static void Write(IPC::MessageWriter* aWriter, BigBuffer&& aBuffer);
  [[nodiscard]] static bool Read(IPC::MessageReader* aReader, BigBuffer* aResult);

 private:
  void Release();

  uint64_t mSize = 0;
  bool mShared = false;
  uint8_t* mHeap = nullptr;
  SharedMemoryMappingWithHandle mSharedStorage;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_BIGBUFFER_H_
