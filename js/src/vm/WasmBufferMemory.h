// The memory behind WebAssembly memories' buffers: reserving address space within the process
// budget, committing and releasing it, and the raw buffer (a header page followed by the data,
// its committed length and an inaccessible tail up to the mapped size) that an ArrayBuffer of
// kind WASM owns. Growth either commits more of the reservation or moves to a larger one.
#ifndef JS_SRC_VM_WASMBUFFERMEMORY_H_
#define JS_SRC_VM_WASMBUFFERMEMORY_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <optional>

struct JSContext;

namespace js {

class ArrayBufferObject;

// 1000 reservations of the huge-memory mapped size (4 GiB + 32 MiB + 64 KiB).
constexpr uint64_t MaxReservedWasmBytes = uint64_t(4328587264000);
constexpr uint64_t kHugeMappedSize = uint64_t(0x102010000);
constexpr uint64_t kWasmGuardBytes = 65536;

// Bytes reserved by every raw buffer of the process (mapped size plus the header page each).
extern std::atomic<uint64_t> reservedWasmBytes;
// Mapped bytes created since the collector was last asked to run for WebAssembly memory.
extern std::atomic<uint64_t> reservedSinceTrigger;
// The committed-memory statistics: bytes committed now and the number of commit and decommit
// operations.
extern std::atomic<uint64_t> committedBufferBytes;
extern std::atomic<uint64_t> bufferCommitOperations;

// The embedding's large-allocation-failure callback; it may free memory before a retry.
using LargeAllocationFailureCallback = void (*)();
void SetLargeAllocationFailureCallback(LargeAllocationFailureCallback aCallback);

// Reserves aMappedSize bytes without access and commits the first aInitialCommittedSize
// read-write; null (nothing reported) when the budget or the system refuses.
void* ReserveBufferMemory(size_t aMappedSize, size_t aInitialCommittedSize);
bool CommitReservedBufferMemory(void* aAddress, size_t aSize);
bool ReleaseBufferMemory(void* aBase, size_t aMappedSize, size_t aCommittedSize);
// Unmaps contents of kind MAPPED.
void UnmapBufferMemory(void* aData, size_t aLength);

// A page count of a given page size (log2 of the bytes of one page: 16 for 64 KiB pages).
struct PageCount {
  uint64_t pages = 0;
  uint32_t pageSizeLog2 = 16;
  uint64_t byteLength() const { return pages << pageSizeLog2; }
  static PageCount FromByteLength(uint64_t aBytes, uint32_t aPageSizeLog2);
  bool operator<=(const PageCount& aOther) const { return pages <= aOther.pages; }
};

// The header page before a raw buffer's data.
struct WasmRawBuffer {
  uint8_t addressType = 0;
  uint32_t pageSizeLog2 = 16;
  PageCount clampedMaxPages;
  std::optional<PageCount> sourceMaxPages;
  uint64_t mappedSize = 0;
  uint64_t length = 0;

  uint8_t* dataPointer() { return reinterpret_cast<uint8_t*>(this) + HeaderBytes(); }
  static size_t HeaderBytes();
  static WasmRawBuffer* FromDataPointer(void* aData) {
    return reinterpret_cast<WasmRawBuffer*>(static_cast<uint8_t*>(aData) - HeaderBytes());
  }
  // Null (nothing reported) when the reservation or the commit fails.
  static WasmRawBuffer* Allocate(uint8_t aAddressType, uint32_t aPageSizeLog2,
                                 PageCount aInitialPages, PageCount aClampedMaxPages,
                                 std::optional<PageCount> aSourceMaxPages,
                                 std::optional<uint64_t> aMappedSize);
  static void Release(void* aData);
  // Zeroes whole pages by decommitting and recommitting them.
  static void ZeroPages(WasmRawBuffer* aBuffer, uint64_t aByteOffset, uint64_t aByteLength);
  // Commits up to aNewPages; false when the system refuses.
  [[nodiscard]] bool growTo(PageCount aNewPages);
};

// What WebAssembly memory descriptors and the mapped-size rules give this code.
struct WasmMemoryDesc {
  uint8_t addressType = 0;
  uint64_t initialPages = 0;
  std::optional<uint64_t> maximumPages;
  uint32_t pageSizeLog2 = 16;
};
// Reserves and commits the buffer of a new memory (non-shared; huge mode off until the
// WebAssembly engine provides its switch), halving the clamped maximum while reservation fails;
// null with out-of-memory reported after logging the failure line. aLogLine receives the success
// or failure line when given.
ArrayBufferObject* NewWasmMemoryBuffer(JSContext* aCx, const WasmMemoryDesc& aDesc,
                                       void (*aLogLine)(const char* aLine) = nullptr);
ArrayBufferObject* CreateOverWasmRawBuffer(JSContext* aCx, WasmRawBuffer* aRaw,
                                           uint64_t aByteLength);
// The buffer holding the grown memory: the same resizable buffer, or a new fixed-length one
// with the old detached; null (nothing reported) when growth is refused.
ArrayBufferObject* GrowWasmInPlace(JSContext* aCx, PageCount aNewPages, ArrayBufferObject* aBuffer);
ArrayBufferObject* GrowWasmMoving(JSContext* aCx, PageCount aNewPages, ArrayBufferObject* aBuffer);
// A new fixed-length or resizable buffer taking over a memory buffer's raw buffer; the donor is
// detached.
ArrayBufferObject* FromWasmDonor(JSContext* aCx, ArrayBufferObject* aDonor, bool aResizable);
PageCount WasmPageCount(const ArrayBufferObject* aBuffer);

}  // namespace js

#endif  // JS_SRC_VM_WASMBUFFERMEMORY_H_
