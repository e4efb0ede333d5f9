/*
 * Creates the ArrayBuffers that stand over WebAssembly memory and moves the raw allocation between
 * them as memory grows or changes hands. A new memory gets its raw buffer from
 * WasmRawBuffer::Allocate, and CreateOverWasmRawBuffer wraps it. Growth either commits more of the
 * same reservation or copies into a new one; except for a resizable buffer grown in place, the
 * result is a new object and the old one is detached. When growth is refused, the old buffer keeps
 * its data and length. Memory charged to a cell has to be adjusted along with the data it owns.
 */
#include "js/src/vm/WasmBufferMemory.h"

#include <stdio.h>
#include <string.h>

#include "js/src/gc/Memory.h"
#include "js/src/vm/ArrayBufferObject.h"
#include "js/src/vm/JSContext.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32_files.h"

namespace js {

namespace {

// 65536 pages of 64 KiB for 32-bit indices; the 64-bit limit of the WebAssembly engine is
// 2^37 bytes of pages.
uint64_t MaxMemoryPages(uint8_t aAddressType, uint32_t aPageSizeLog2) {
  // Address type 0 means 32-bit indices. The shift turns bytes into pages: with 64 KiB pages the
  // larger limit is 2^37 >> 16 = 2097152 pages.
  uint64_t maxBytes = aAddressType == 0 ? (uint64_t(1) << 32) : (uint64_t(1) << 37);
  return maxBytes >> aPageSizeLog2;
}

}  // namespace

void UnmapBufferMemory(void* aData, size_t aLength) {
  (void)aLength;  // a view is unmapped whole
  uintptr_t page = gc::SystemPageSize();
  // UnmapViewOfFile wants the base of the view, while the data may begin inside its first page, so
  // the address is rounded down. The mask needs a power-of-two page size: with 4096-byte pages
  // 0x12345 becomes 0x12000.
  uintptr_t base = reinterpret_cast<uintptr_t>(aData) & ~(page - 1);
  (void)UnmapViewOfFile(reinterpret_cast<void*>(base));  // nothing to do if it was gone
}

ArrayBufferObject* CreateOverWasmRawBuffer(JSContext* aCx, WasmRawBuffer* aRaw,
                                           uint64_t aByteLength) {
  ArrayBufferObject* buffer = ArrayBufferObject::NewEmptyFixedLength(aCx, nullptr, 4);
  if (!buffer) {
    // This function takes over aRaw even when it fails, so callers must not release it again after
    // a null result.
    WasmRawBuffer::Release(aRaw->dataPointer());
    return nullptr;
  }
  buffer->initFixedLength(aByteLength, {aRaw->dataPointer(), ArrayBufferObject::WASM});
  AddCellMemory(buffer, size_t(aByteLength));
  return buffer;
}

ArrayBufferObject* NewWasmMemoryBuffer(JSContext* aCx, const WasmMemoryDesc& aDesc,
                                       void (*aLogLine)(const char* aLine)) {
  uint64_t maxPages = MaxMemoryPages(aDesc.addressType, aDesc.pageSizeLog2);
  // The caller has to reject an oversized initial size beforehand; here it ends the process.
  HLV_RELEASE_ASSERT(aDesc.initialPages <= maxPages);
  uint32_t pageBytes = uint32_t(1) << aDesc.pageSizeLog2;
  char line[200];
  PageCount initial{aDesc.initialPages, aDesc.pageSizeLog2};
  std::optional<PageCount> sourceMax;
  uint64_t clamped = maxPages;
  if (aDesc.maximumPages) {
    sourceMax = PageCount{*aDesc.maximumPages, aDesc.pageSizeLog2};
    // The declared maximum stays in sourceMax unchanged, while the reservation uses the smaller
    // value. A 32-bit memory declaring 100000 pages of 64 KiB keeps 100000 there and tries to
    // reserve 65536.
    clamped = *aDesc.maximumPages < maxPages ? *aDesc.maximumPages : maxPages;
  }
  WasmRawBuffer* raw = nullptr;
  for (;;) {
    raw = WasmRawBuffer::Allocate(aDesc.addressType, aDesc.pageSizeLog2, initial,
                                  PageCount{clamped, aDesc.pageSizeLog2}, sourceMax, std::nullopt);
    if (raw) break;
    // With initial 10 and maximum 100, the attempts use 100, 50, 25 and 12 pages; the next half,
    // 6, is not above 10, so the loop gives up. Without a declared maximum the first failure is
    // final.
    uint64_t halved = clamped >> 1;
    if (!aDesc.maximumPages || halved <= aDesc.initialPages) {
      snprintf(line, sizeof line, "new Memory({initial=%llu pages, pageSize=%u bytes}) failed",
               static_cast<unsigned long long>(aDesc.initialPages), pageBytes);
      if (aLogLine) aLogLine(line);
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    clamped = halved;
  }
  ArrayBufferObject* buffer = CreateOverWasmRawBuffer(aCx, raw, initial.byteLength());
  if (!buffer) return nullptr;

  // Collector pressure: the collector is asked to run through its reasons once the engine's
  // collection driver takes WebAssembly memory requests; the counter keeps the schedule.
  uint64_t reserved = reservedWasmBytes.load();
  if (reserved > MaxReservedWasmBytes / 10 * 9) {
    reservedSinceTrigger.store(0);
  } else if (reserved > MaxReservedWasmBytes / 10) {
    // fetch_add returns the total from before the addition, so the mapped size is added once more
    // to compare the new total.
    if (reservedSinceTrigger.fetch_add(raw->mappedSize) + raw->mappedSize >
        MaxReservedWasmBytes / 10) {
      reservedSinceTrigger.store(0);
    }
  } else {
    reservedSinceTrigger.store(0);
  }

  if (!aDesc.maximumPages) {
    snprintf(line, sizeof line, "new Memory({initial:%llu pages, pageSize:%u bytes}) succeeded",
             static_cast<unsigned long long>(aDesc.initialPages), pageBytes);
  } else {
    // The internal maximum can be lower than the declared one, through the engine limit or the
    // halving above.
    snprintf(line, sizeof line,
             "new Memory({initial:%llu pages, maximum:%llu pages, pageSize:%u bytes}) succeeded "
             "with internal maximum of %llu pages",
             static_cast<unsigned long long>(aDesc.initialPages),
             static_cast<unsigned long long>(*aDesc.maximumPages), pageBytes,
             static_cast<unsigned long long>(raw->clampedMaxPages.pages));
  }
  if (aLogLine) aLogLine(line);
  return buffer;
}

PageCount WasmPageCount(const ArrayBufferObject* aBuffer) {
  if (aBuffer->isWasm()) {
    WasmRawBuffer* raw = WasmRawBuffer::FromDataPointer(aBuffer->dataPointer());
    return PageCount{raw->length >> raw->pageSizeLog2, raw->pageSizeLog2};
  }
  // Other buffers are counted in 64 KiB pages, and a partial last page is dropped: 131072 bytes
  // are 2 pages.
  return PageCount{aBuffer->byteLength() >> 16, 16};
}

namespace {

// A buffer that is not WASM has no reservation to grow into, so its capacity is its present length
// and the growing functions refuse a larger count.
uint64_t CapacityPages(const ArrayBufferObject* aBuffer) {
  if (aBuffer->isWasm()) {
    return WasmRawBuffer::FromDataPointer(aBuffer->dataPointer())->clampedMaxPages.pages;
  }
  return aBuffer->byteLength() >> 16;
}

// A fresh fixed-length buffer with no contents; null with the exception cleared.
ArrayBufferObject* NewEmptyFixedTarget(JSContext* aCx) {
  ArrayBufferObject* target = ArrayBufferObject::NewEmptyFixedLength(aCx, nullptr, 4);
  if (!target) {
    aCx->ClearExceptionIfThrowing();
    return nullptr;
  }
  // The target is a valid empty buffer from here on, so a caller can simply drop it if a later
  // step of the growth fails.
  target->initFixedLength(0, {nullptr, ArrayBufferObject::NO_DATA});
  return target;
}

}  // namespace

ArrayBufferObject* GrowWasmInPlace(JSContext* aCx, PageCount aNewPages,
                                   ArrayBufferObject* aBuffer) {
  if (aBuffer->isLengthPinned()) return nullptr;
  // Bare page counts are compared, so aNewPages must be expressed in the buffer's own page size.
  if (CapacityPages(aBuffer) < aNewPages.pages) return nullptr;
  uint64_t newBytes = aNewPages.byteLength();
  if (aBuffer->getClass() == &ResizableArrayBufferObjectClass) {
    WasmRawBuffer* raw = WasmRawBuffer::FromDataPointer(aBuffer->dataPointer());
    // The charge is taken off at the old length and put back at the new one. If growTo fails the
    // length has not changed, so the same amount is restored.
    RemoveCellMemory(aBuffer, size_t(aBuffer->byteLength()), false);
    if (!raw->growTo(aNewPages)) {
      AddCellMemory(aBuffer, size_t(aBuffer->byteLength()));
      return nullptr;
    }
    aBuffer->setByteLength(newBytes);
    ArrayBufferObject::UpdateViewsAfterResize(aCx, aBuffer);
    AddCellMemory(aBuffer, size_t(newBytes));
    return aBuffer;
  }
  // The target is allocated before growTo, so running out of memory here leaves the raw buffer at
  // its old size.
  ArrayBufferObject* target = NewEmptyFixedTarget(aCx);
  if (!target) return nullptr;
  HLV_RELEASE_ASSERT(aBuffer->isWasm());
  WasmRawBuffer* raw = WasmRawBuffer::FromDataPointer(aBuffer->dataPointer());
  if (!raw->growTo(aNewPages)) return nullptr;
  uint8_t* data = aBuffer->dataPointer();
  // The pointer is cleared before Detach so that detaching finds no data to release; the target
  // takes over the saved pointer below. The charge is removed while the old byte length can still
  // be read.
  aBuffer->setDataPointer({nullptr, ArrayBufferObject::NO_DATA});
  RemoveCellMemory(aBuffer, size_t(aBuffer->byteLength()), false);
  ArrayBufferObject::Detach(aCx, aBuffer);
  target->initFixedLength(newBytes, {data, ArrayBufferObject::WASM});
  AddCellMemory(target, size_t(newBytes));
  return target;
}

ArrayBufferObject* GrowWasmMoving(JSContext* aCx, PageCount aNewPages, ArrayBufferObject* aBuffer) {
  if (aBuffer->isLengthPinned()) return nullptr;
  if (CapacityPages(aBuffer) < aNewPages.pages) return nullptr;
  ArrayBufferObject* target = NewEmptyFixedTarget(aCx);
  if (!target) return nullptr;
  // These defaults, 32-bit indices and 64 KiB pages, serve a buffer that has no raw buffer header
  // to read them from.
  uint8_t addressType = 0;
  uint32_t pageSizeLog2 = 16;
  if (aBuffer->isWasm()) {
    WasmRawBuffer* old = WasmRawBuffer::FromDataPointer(aBuffer->dataPointer());
    addressType = old->addressType;
    pageSizeLog2 = old->pageSizeLog2;
  }
  PageCount pages{aNewPages.pages, pageSizeLog2};
  // The new count is both the initial size and the maximum, so nothing is reserved for further
  // growth and a later request for more pages fails the capacity check.
  WasmRawBuffer* raw =
      WasmRawBuffer::Allocate(addressType, pageSizeLog2, pages, pages, std::nullopt, std::nullopt);
  if (!raw) return nullptr;
  uint64_t newBytes = pages.byteLength();
  AddCellMemory(target, size_t(newBytes));
  target->setByteLength(newBytes);
  target->setDataPointer({raw->dataPointer(), ArrayBufferObject::WASM});
  // Only the old length is copied, and it must happen before Detach gives up the source. Nothing
  // here writes the bytes beyond it, so the grown part relies on newly committed pages reading as
  // zero.
  if (aBuffer->byteLength()) {
    memcpy(raw->dataPointer(), aBuffer->dataPointer(), size_t(aBuffer->byteLength()));
  }
  ArrayBufferObject::Detach(aCx, aBuffer);
  return target;
}

ArrayBufferObject* FromWasmDonor(JSContext* aCx, ArrayBufferObject* aDonor, bool aResizable) {
  ArrayBufferObject* target = aResizable ? ArrayBufferObject::NewEmptyResizable(aCx, nullptr, 6)
                                         : ArrayBufferObject::NewEmptyFixedLength(aCx, nullptr, 4);
  if (!target) return nullptr;
  HLV_RELEASE_ASSERT(aDonor->isWasm());
  // Besides its kind, the donor may carry only the resizable flag; any other flag ends the
  // process.
  HLV_RELEASE_ASSERT(
      (aDonor->flags() & ~ArrayBufferObject::KIND_MASK & ~ArrayBufferObject::RESIZABLE) == 0);
  uint64_t byteLength = aDonor->byteLength();
  RemoveCellMemory(aDonor, size_t(byteLength), false);
  uint8_t* data = aDonor->dataPointer();
  // The maximum comes from the header in front of the data, which travels with the pointer. A
  // clamped maximum of 10 pages of 64 KiB gives 655360 bytes.
  uint64_t maxBytes = WasmRawBuffer::FromDataPointer(data)->clampedMaxPages.byteLength();
  // As in GrowWasmInPlace, the donor lets go of the data before it is detached, so the allocation
  // survives for the target.
  aDonor->setDataPointer({nullptr, ArrayBufferObject::NO_DATA});
  ArrayBufferObject::Detach(aCx, aDonor);
  if (aResizable) {
    target->initResizable(byteLength, maxBytes, {data, ArrayBufferObject::WASM});
  } else {
    // A fixed-length target is not given maxBytes, but the raw buffer header still holds the
    // maximum for later growth.
    target->initFixedLength(byteLength, {data, ArrayBufferObject::WASM});
  }
  AddCellMemory(target, size_t(byteLength));
  return target;
}

}  // namespace js
