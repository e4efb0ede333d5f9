/*
 * Backs wasm memory buffers with Windows virtual memory: an address range is reserved without
 * access, and just its front is committed. The first system page of that range holds the
 * WasmRawBuffer header, whose stored sizes later drive growing and releasing. Atomic counters
 * shared by all buffers track the totals; a reservation is charged before the system is asked and
 * handed back on failure or release.
 */
#include <stdio.h>
#include <string.h>

#include "js/src/vm/WasmBufferMemory.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32_memory.h"

namespace js {

std::atomic<uint64_t> reservedWasmBytes{0};
std::atomic<uint64_t> reservedSinceTrigger{0};
std::atomic<uint64_t> committedBufferBytes{0};
std::atomic<uint64_t> bufferCommitOperations{0};

namespace {

std::atomic<LargeAllocationFailureCallback> sLargeAllocationFailure{nullptr};

// Counts a reservation against the budget; false (counter restored) when it would reach it.
bool TakeFromBudget(uint64_t aBytes) {
  // Adding before testing makes racing threads see each other's requests, so two of them cannot
  // both slip under the limit.
  uint64_t total = reservedWasmBytes.fetch_add(aBytes) + aBytes;
  if (total >= MaxReservedWasmBytes) {
    if (LargeAllocationFailureCallback callback = sLargeAllocationFailure.load()) {
      callback();
      // The callback may have released buffers, so the total is read again; it still includes this
      // request.
      total = reservedWasmBytes.load();
    }
    if (total >= MaxReservedWasmBytes) {
      reservedWasmBytes.fetch_sub(aBytes);
      return false;
    }
  }
  return true;
}

uint64_t SystemPageBytes() {
  static const uint64_t sPage = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return uint64_t(info.dwPageSize);
  }();
  return sPage;
}

void RecordCommit(uint64_t aBytes) {
  committedBufferBytes.fetch_add(aBytes);
  bufferCommitOperations.fetch_add(1);
}

void RecordDecommit(uint64_t aBytes) {
  committedBufferBytes.fetch_sub(aBytes);
  bufferCommitOperations.fetch_add(1);
}

}  // namespace

void SetLargeAllocationFailureCallback(LargeAllocationFailureCallback aCallback) {
  sLargeAllocationFailure.store(aCallback);
}

void* ReserveBufferMemory(size_t aMappedSize, size_t aInitialCommittedSize) {
  if (!TakeFromBudget(aMappedSize)) return nullptr;
  void* base = VirtualAlloc(nullptr, aMappedSize, MEM_RESERVE, PAGE_NOACCESS);
  if (!base) {
    reservedWasmBytes.fetch_sub(aMappedSize);
    return nullptr;
  }
  // MEM_RESERVE hands out address space alone; touching a page faults until it is committed.
  if (aInitialCommittedSize &&
      !VirtualAlloc(base, aInitialCommittedSize, MEM_COMMIT, PAGE_READWRITE)) {
    (void)VirtualFree(base, 0, MEM_RELEASE);  // the reservation is given up either way
    reservedWasmBytes.fetch_sub(aMappedSize);
    return nullptr;
  }
  RecordCommit(aInitialCommittedSize);
  return base;
}

bool CommitReservedBufferMemory(void* aAddress, size_t aSize) {
  if (!VirtualAlloc(aAddress, aSize, MEM_COMMIT, PAGE_READWRITE)) return false;
  RecordCommit(aSize);
  return true;
}

bool ReleaseBufferMemory(void* aBase, size_t aMappedSize, size_t aCommittedSize) {
  // MEM_RELEASE demands size 0 and the exact base of the reservation, and drops the committed
  // pages with it.
  bool released = VirtualFree(aBase, 0, MEM_RELEASE);
  RecordDecommit(aCommittedSize);
  reservedWasmBytes.fetch_sub(aMappedSize);
  return released;
}

PageCount PageCount::FromByteLength(uint64_t aBytes, uint32_t aPageSizeLog2) {
  // With a log2 of 16 the mask is 65535: 131072 bytes pass and give 2 pages, while 131073 stops
  // the process.
  HLV_RELEASE_ASSERT((aBytes & ((uint64_t(1) << aPageSizeLog2) - 1)) == 0);
  return PageCount{aBytes >> aPageSizeLog2, aPageSizeLog2};
}

size_t WasmRawBuffer::HeaderBytes() { return SystemPageBytes(); }

WasmRawBuffer* WasmRawBuffer::Allocate(uint8_t aAddressType, uint32_t aPageSizeLog2,
                                       PageCount aInitialPages, PageCount aClampedMaxPages,
                                       std::optional<PageCount> aSourceMaxPages,
                                       std::optional<uint64_t> aMappedSize) {
  HLV_RELEASE_ASSERT(aInitialPages.pageSizeLog2 == aPageSizeLog2);
  HLV_RELEASE_ASSERT(aClampedMaxPages.pageSizeLog2 == aPageSizeLog2);
  HLV_RELEASE_ASSERT(!aSourceMaxPages || aSourceMaxPages->pageSizeLog2 == aPageSizeLog2);
  uint64_t page = SystemPageBytes();
  uint64_t numBytes = aInitialPages.byteLength();
  // An explicit size wins. Otherwise a declared maximum reserves room up to the clamped maximum,
  // so growTo can commit in place without moving the data. For 1 initial and 4 maximum pages of 64
  // KiB, 262144 bytes plus the guard are reserved and 65536 committed, each with the header page
  // on top.
  uint64_t mappedSize =
      aMappedSize
          ? *aMappedSize
          : (aSourceMaxPages ? aClampedMaxPages : aInitialPages).byteLength() + kWasmGuardBytes;
  // Without these checks, adding the header page could wrap to a tiny reservation.
  HLV_RELEASE_ASSERT(mappedSize <= UINT64_MAX - page);
  HLV_RELEASE_ASSERT(numBytes <= UINT64_MAX - page);
  HLV_RELEASE_ASSERT(aInitialPages <= aClampedMaxPages);
  void* base = ReserveBufferMemory(size_t(mappedSize + page), size_t(numBytes + page));
  if (!base) return nullptr;
  auto* header = new (base) WasmRawBuffer();
  header->addressType = aAddressType;
  header->pageSizeLog2 = aPageSizeLog2;
  header->clampedMaxPages = aClampedMaxPages;
  header->sourceMaxPages = aSourceMaxPages;
  header->mappedSize = mappedSize;
  header->length = numBytes;
  return header;
}

void WasmRawBuffer::Release(void* aData) {
  WasmRawBuffer* header = FromDataPointer(aData);
  uint64_t page = SystemPageBytes();
  HLV_RELEASE_ASSERT(header->mappedSize <= UINT64_MAX - page);
  // Both sizes are read out first, because the header lies inside the memory being released.
  uint64_t mapped = header->mappedSize + page;
  uint64_t committed = header->length + page;
  (void)ReleaseBufferMemory(header, size_t(mapped),
                            size_t(committed));  // unmapping cannot be retried
}

void WasmRawBuffer::ZeroPages(WasmRawBuffer* aBuffer, uint64_t aByteOffset, uint64_t aByteLength) {
  // To VirtualFree a size of 0 means a whole region, not an empty range.
  if (!aByteLength) return;
  uint8_t* address = aBuffer->dataPointer() + aByteOffset;
  if (!VirtualFree(address, size_t(aByteLength), MEM_DECOMMIT)) {
    HLV_CRASH("wasm discard: failed to decommit memory");
  }
  // Freshly committed pages read as zero, which does the clearing. The same bytes end up
  // committed, so the counters stay untouched.
  if (!VirtualAlloc(address, size_t(aByteLength), MEM_COMMIT, PAGE_READWRITE)) {
    HLV_CRASH("wasm discard: decommitted memory but failed to recommit");
  }
}

bool WasmRawBuffer::growTo(PageCount aNewPages) {
  uint64_t newBytes = aNewPages.byteLength();
  if (newBytes > length) {
    // Commits just the missing tail: from 65536 to 196608 bytes, that is 131072 bytes at offset
    // 65536. The tail must lie within the reservation. On failure the length keeps its old value.
    if (!CommitReservedBufferMemory(dataPointer() + length, size_t(newBytes - length))) {
      return false;
    }
  }
  length = newBytes;
  return true;
}

}  // namespace js
