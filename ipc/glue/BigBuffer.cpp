/*
 * Keeps bytes in one of two stores, a malloc block or a mapped shared-memory region, with mShared
 * saying which is in use. Write empties the caller's buffer and sends the size, the flag, and then
 * a handle or the raw bytes. Read takes them in that same order and replaces the result only once
 * everything has succeeded.
 */
#include "ipc/glue/BigBuffer.h"

#include <stdlib.h>
#include <string.h>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/HlvMemory.h"

namespace halvane::ipc {

// mSize keeps the requested size even where the region is rounded up: 65,536 bytes still go to the
// heap, 65,537 to shared memory.
BigBuffer::BigBuffer(uint64_t aSize) : mSize(aSize) {
  if (aSize <= kShmemThreshold) {
    // malloc(0) may return null, so an empty buffer asks for one byte and null always means
    // failure.
    mHeap = static_cast<uint8_t*>(malloc(aSize ? size_t(aSize) : 1));
    if (!mHeap) hlvalloc_handle_oom(size_t(aSize));
    return;
  }
  SharedMemoryMappingWithHandle shared =
      MutableSharedMemoryHandle::Create(PageAlignedSize(aSize)).MapWithHandle();
  if (!shared) hlvalloc_handle_oom(size_t(aSize));
  mShared = true;
  mSharedStorage = std::move(shared);
}

BigBuffer::BigBuffer(uint64_t aSize, SharedMemoryMappingWithHandle aShared)
    : mSize(aSize), mShared(true), mSharedStorage(std::move(aShared)) {
  HLV_RELEASE_ASSERT(mSharedStorage.mMapping.Address(), "shared memory must be valid");
  HLV_RELEASE_ASSERT(mSize <= mSharedStorage.mMapping.Size(),
                     "shared memory region isn't large enough");
}

BigBuffer& BigBuffer::operator=(BigBuffer&& aOther) {
  if (this != &aOther) {
    // Frees the old storage before taking over the new. On a self-move this would destroy the very
    // bytes being moved, hence the test above.
    Release();
    mSize = std::exchange(aOther.mSize, 0);
    mShared = std::exchange(aOther.mShared, false);
    mHeap = std::exchange(aOther.mHeap, nullptr);
    mSharedStorage = std::move(aOther.mSharedStorage);
  }
  return *this;
}

void BigBuffer::Release() {
  free(mHeap);
  mHeap = nullptr;
  mSharedStorage.mMapping.Unmap();
  mSharedStorage.mHandle.Reset();
  mShared = false;
  mSize = 0;
}

uint8_t* BigBuffer::Data() const { return mShared ? mSharedStorage.mMapping.Bytes() : mHeap; }

void BigBuffer::Write(IPC::MessageWriter* aWriter, BigBuffer&& aBuffer) {
  // Taking ownership first leaves the caller's buffer empty even when the clone below fails.
  BigBuffer buffer(std::move(aBuffer));
  aWriter->WriteUInt64(buffer.mSize);
  aWriter->WriteBool(buffer.mShared);
  if (buffer.mShared) {
    MutableSharedMemoryHandle duplicate = buffer.mSharedStorage.mHandle.Clone();
    if (!duplicate) {
      aWriter->FatalError("Failed to write data shmem");
      return;
    }
    WriteSharedMemoryHandle(aWriter, std::move(duplicate));
  } else {
    // The cast loses nothing: the constructor puts at most 65,536 bytes on the heap, and Read
    // refuses inline sizes above UINT32_MAX.
    aWriter->AppendRawBytes(buffer.mHeap, uint32_t(buffer.mSize));
  }
}

bool BigBuffer::Read(IPC::MessageReader* aReader, BigBuffer* aResult) {
  uint64_t size;
  bool shared;
  if (!aReader->ReadUInt64(&size) || !aReader->ReadBool(&shared)) {
    aReader->FatalError("Failed to read data size and format");
    return false;
  }
  if (shared) {
    MutableSharedMemoryHandle handle;
    if (!ReadSharedMemoryHandle(aReader, &handle) || !handle) {
      aReader->FatalError("Failed to read data shmem");
      return false;
    }
    SharedMemoryMappingWithHandle mapping = std::move(handle).MapWithHandle();
    // The region must be exactly the claimed size rounded up to pages. A size beyond the region is
    // refused here, before the constructor's release assertion could stop the process.
    if (!mapping || mapping.mMapping.Size() != PageAlignedSize(size) ||
        size > mapping.mMapping.Size()) {
      aReader->FatalError("Failed to map data shmem");
      return false;
    }
    *aResult = BigBuffer(size, std::move(mapping));
    return true;
  }
  // The size is the peer's: nothing is allocated before the bytes are known to be there.
  if (size > UINT32_MAX || !aReader->HasBytesAvailable(size)) {
    aReader->FatalError("Failed to read data");
    return false;
  }
  uint8_t* block = static_cast<uint8_t*>(malloc(size ? size_t(size) : 1));
  if (!block) {
    aReader->FatalError("Failed to allocate data buffer");
    return false;
  }
  if (!aReader->ReadRawBytes(block, uint32_t(size))) {
    free(block);
    aReader->FatalError("Failed to read data");
    return false;
  }
  // Filled in by hand because the sizing constructor would choose shared memory above the
  // threshold, while an inline message of, say, 100,000 bytes stays on the heap.
  BigBuffer result;
  result.mSize = size;
  result.mHeap = block;
  *aResult = std::move(result);
  return true;
}

}  // namespace halvane::ipc
