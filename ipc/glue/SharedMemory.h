// Shared memory between processes: owning section handles (mutable, read-only, freezable) with
// their sizes, the views mapped from them, the process-wide tallies of handle and mapped bytes
// with their memory reports, the safety check of every section received from another process,
// the windowed cursor through which large message buffers are copied, and the handle parameter.
#ifndef IPC_GLUE_SHAREDMEMORY_H_
#define IPC_GLUE_SHAREDMEMORY_H_

#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "platform/hlvglue/FileHandleDeleter.h"

namespace IPC {
class MessageReader;
class MessageWriter;
}  // namespace IPC

namespace halvane::ipc {

// The process-wide tallies.
uint64_t SharedMemoryAllocatedBytes();
uint64_t SharedMemoryMappedBytes();
// The "shmem-allocated" and "shmem-mapped" reports, one callback call each (kind 2, units 0).
// The first handle or mapping registers a reporter giving them with the memory reporter manager.
using SharedMemoryReportCallback = void (*)(const char* aProcess, const char* aPath, int32_t aKind,
                                            int32_t aUnits, int64_t aAmount,
                                            const char* aDescription, void* aData);
void CollectSharedMemoryReports(SharedMemoryReportCallback aCallback, void* aData);
// Lets the next handle or mapping register the reporter again (tests).
void ResetSharedMemoryReporterForTesting();

size_t SystemPageSize();
size_t SystemAllocationGranularity();
uint64_t PageAlignedSize(uint64_t aSize);
// An address where aSize bytes are free right now, as a hint for a fixed-address map; null when
// none.
void* FindFreeAddressSpace(size_t aSize);

// A mapped view; unmapped when reset or destroyed. Counts in the mapped tally while mapped.
class SharedMemoryMapping {
 public:
  SharedMemoryMapping() = default;
  SharedMemoryMapping(void* aAddress, uint64_t aSize) : mAddress(aAddress), mSize(aSize) {}
  SharedMemoryMapping(SharedMemoryMapping&& aOther)
      : mAddress(std::exchange(aOther.mAddress, nullptr)), mSize(std::exchange(aOther.mSize, 0)) {}
  SharedMemoryMapping& operator=(SharedMemoryMapping&& aOther);
  ~SharedMemoryMapping() { Unmap(); }

  explicit operator bool() const { return mAddress != nullptr; }
  void* Address() const { return mAddress; }
  uint8_t* Bytes() const { return static_cast<uint8_t*>(mAddress); }
  uint64_t Size() const { return mSize; }
  void Unmap();
  // Gives the view up untracked (it stays mapped).
  void* Release(uint64_t* aSize);

 private:
  void* mAddress = nullptr;
  uint64_t mSize = 0;
};

enum class MapAccess : uint8_t { ReadWrite, ReadOnly };

// Owns one section handle and its size (counted in the allocated tally while owned).
class SharedMemoryHandleBase {
 public:
  SharedMemoryHandleBase() = default;
  SharedMemoryHandleBase(UniqueFileHandle aHandle, uint64_t aSize);
  SharedMemoryHandleBase(SharedMemoryHandleBase&& aOther)
      : mHandle(std::move(aOther.mHandle)), mSize(std::exchange(aOther.mSize, 0)) {}
  SharedMemoryHandleBase& operator=(SharedMemoryHandleBase&& aOther);
  ~SharedMemoryHandleBase() { Reset(); }

  bool IsValid() const { return bool(mHandle); }
  explicit operator bool() const { return IsValid(); }
  HANDLE Platform() const { return mHandle.get(); }
  uint64_t Size() const { return mSize; }
  void Reset();
  // Moves the OS handle out; the size leaves the tally.
  UniqueFileHandle TakePlatformHandle();
  // Replaces handle and size (a null handle with a size is the received form of a sizeless
  // region).
  void Adopt(UniqueFileHandle aHandle, uint64_t aSize);

 protected:
  SharedMemoryMapping MapRegion(uint64_t aOffset, uint64_t aLength, void* aHint,
                                MapAccess aAccess) const;

  UniqueFileHandle mHandle;
  uint64_t mSize = 0;
};

class ReadOnlySharedMemoryHandle;
struct SharedMemoryMappingWithHandle;

class MutableSharedMemoryHandle : public SharedMemoryHandleBase {
 public:
  using SharedMemoryHandleBase::SharedMemoryHandleBase;
  // A page-file section of aSize bytes; empty on failure (after the commit-limit retries).
  static MutableSharedMemoryHandle Create(uint64_t aSize);
  MutableSharedMemoryHandle Clone() const;
  SharedMemoryMapping Map(void* aHint = nullptr) const;
  // A part of the region; logs and answers an empty mapping past the handle's size.
  SharedMemoryMapping MapSubregion(uint64_t aOffset, uint64_t aLength,
                                   void* aHint = nullptr) const {
    return MapRegion(aOffset, aLength, aHint, MapAccess::ReadWrite);
  }
  SharedMemoryMapping MapReadOnly(void* aHint = nullptr) const {
    return MapRegion(0, mSize, aHint, MapAccess::ReadOnly);
  }
  // Maps read-write and moves the handle in beside the view.
  SharedMemoryMappingWithHandle MapWithHandle() &&;
};

struct SharedMemoryMappingWithHandle {
  SharedMemoryMapping mMapping;
  MutableSharedMemoryHandle mHandle;
  explicit operator bool() const { return bool(mMapping); }
};

class ReadOnlySharedMemoryHandle : public SharedMemoryHandleBase {
 public:
  using SharedMemoryHandleBase::SharedMemoryHandleBase;
  ReadOnlySharedMemoryHandle Clone() const;
  SharedMemoryMapping Map(void* aHint = nullptr) const {
    return MapRegion(0, mSize, aHint, MapAccess::ReadOnly);
  }
  // Only to show in tests that a frozen handle refuses a writable view.
  SharedMemoryMapping MapWritableForTest() const {
    return MapRegion(0, mSize, nullptr, MapAccess::ReadWrite);
  }
};

class FreezableSharedMemoryMapping;

class FreezableSharedMemoryHandle : public SharedMemoryHandleBase {
 public:
  using SharedMemoryHandleBase::SharedMemoryHandleBase;
  static FreezableSharedMemoryHandle Create(uint64_t aSize);
  FreezableSharedMemoryMapping Map() &&;
};

class FreezableSharedMemoryMapping {
 public:
  FreezableSharedMemoryMapping() = default;
  FreezableSharedMemoryMapping(SharedMemoryMapping aMapping, FreezableSharedMemoryHandle aHandle)
      : mMapping(std::move(aMapping)), mHandle(std::move(aHandle)) {}
  explicit operator bool() const { return bool(mMapping); }
  uint8_t* Bytes() const { return mMapping.Bytes(); }
  uint64_t Size() const { return mMapping.Size(); }
  // Unmaps the writable view and answers a read-only handle; empty on failure.
  ReadOnlySharedMemoryHandle Freeze() &&;
  // Keeps the writable view for the caller beside the read-only handle.
  std::pair<SharedMemoryMapping, ReadOnlySharedMemoryHandle> FreezeWithMapping() &&;

 private:
  SharedMemoryMapping mMapping;
  FreezableSharedMemoryHandle mHandle;
};

// Whether a section handle from another process may be mapped: a page-file section whose size is
// sealed and at least aAnnouncedSize (never an image section, a file, or memory that can shrink).
bool IsSafeToMap(HANDLE aHandle, uint64_t aAnnouncedSize);

// Copies through windows of the region: a window is the chunk around the offset; a window that
// cannot be mapped is retried at half the size until it is no larger than the allocation
// granularity.
class SharedMemoryCursor {
 public:
  static constexpr uint64_t kDefaultChunkSize = uint64_t(1) << 30;
  explicit SharedMemoryCursor(MutableSharedMemoryHandle aHandle,
                              uint64_t aChunkSize = kDefaultChunkSize)
      : mHandle(std::move(aHandle)), mChunkSize(aChunkSize) {}

  [[nodiscard]] bool Read(void* aDestination, uint64_t aLength);
  [[nodiscard]] bool Write(const void* aSource, uint64_t aLength);
  MutableSharedMemoryHandle TakeHandle();
  uint64_t Offset() const { return mOffset; }
  uint64_t ChunkSize() const { return mChunkSize; }
  const MutableSharedMemoryHandle& Handle() const { return mHandle; }

 private:
  bool Consume(void* aData, uint64_t aLength, bool aWrite);
  bool EnsureMapped();

  MutableSharedMemoryHandle mHandle;
  SharedMemoryMapping mMapping;
  uint64_t mOffset = 0;
  uint64_t mChunkSize;
};

// The handle parameter: bool valid, the attached handle's index when valid, the 64-bit size.
// Writing consumes the handle.
void WriteSharedMemoryHandle(IPC::MessageWriter* aWriter, SharedMemoryHandleBase&& aHandle);
[[nodiscard]] bool ReadSharedMemoryHandle(IPC::MessageReader* aReader,
                                          SharedMemoryHandleBase* aHandle);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_SHAREDMEMORY_H_
