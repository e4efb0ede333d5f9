/*
 * Maps, releases, discards and protects page ranges on top of the Win32 virtual memory calls, and
 * keeps a running count of the bytes mapped. InitMemoryMapping has to run first, because the size
 * and alignment checks divide by the values it stores. MapAlignedMemory tries random aligned
 * addresses when the address space is wide enough, then falls back to plain placement with several
 * ways of reaching alignment. Each success is counted, unpoisoned and registered with the leak
 * checker, and UnmapMemory undoes those steps. File views borrow the same search to find a free
 * aligned address.
 */
#include "js/src/gc/Memory.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/hlvglue/RandomNum.h"
#include "platform/win/kernel32.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#define JS_GC_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested inside the #elif because a compiler without __has_feature could not parse the call in the
// same condition.
#define JS_GC_LEAK_CHECKED 1
#endif
#endif
#if defined(JS_GC_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

namespace js::gc {

namespace {

// Written once by InitMemoryMapping, read without a lock afterwards.
size_t pageSize = 0;
size_t allocGranularity = 0;
bool decommitEnabled = false;
uintptr_t minValidAddress = 0;
uintptr_t maxValidAddress = 0;
size_t numAddressBits = 0;
size_t testAddressBits = 0;
// Random hints for regions below kHugeLength end at or under this address and those for larger
// ones start above it, so small regions do not break up the space that huge ones need.
uintptr_t hugeSplit = 0;

// Relaxed ordering is enough for both counters: they are statistics, and no other memory access
// depends on their order.
std::atomic<uint64_t> sMappedBytes{0};
std::atomic<uint64_t> sMapOperations{0};

constexpr size_t kHugeLength = size_t(1) << 30;
constexpr uintptr_t kInvalidRegionStart = uintptr_t(1) << 47;
constexpr int kMaxRandomAttempts = 1024;
constexpr int kPlainHintPeriod = 16;
constexpr int kMaxLastDitchAttempts = 32;

size_t OffsetFromAligned(void* aRegion, size_t aAlignment) {
  return reinterpret_cast<uintptr_t>(aRegion) % aAlignment;
}

// Tests the last byte, not the first: a region that starts below 1 << 47 but reaches it is refused
// too.
bool IsInvalidRegion(void* aRegion, size_t aLength) {
  return reinterpret_cast<uintptr_t>(aRegion) + aLength - 1 >= kInvalidRegionStart;
}

size_t AddressBits() { return testAddressBits ? testAddressBits : numAddressBits; }

void CountMapping(size_t aLength) {
  sMappedBytes.fetch_add(aLength, std::memory_order_relaxed);
  sMapOperations.fetch_add(1, std::memory_order_relaxed);
}

void CountUnmapping(size_t aLength) {
  sMappedBytes.fetch_sub(aLength, std::memory_order_relaxed);
  sMapOperations.fetch_add(1, std::memory_order_relaxed);
}

// The leak checker scans malloc's heap, stacks and globals, not mapped pages: chunks hold the only
// pointers to the buffers of their cells, so each chunk is scanned as a root while mapped.
void ScanForLeaks(void* aRegion, size_t aLength) {
#if defined(JS_GC_LEAK_CHECKED)
  __lsan_register_root_region(aRegion, aLength);
#else
  (void)aRegion;
  (void)aLength;
#endif
}

void StopScanningForLeaks(void* aRegion, size_t aLength) {
#if defined(JS_GC_LEAK_CHECKED)
  __lsan_unregister_root_region(aRegion, aLength);
#else
  (void)aRegion;
  (void)aLength;
#endif
}

void* MapMemoryAt(void* aAddress, size_t aLength) {
  return VirtualAlloc(aAddress, aLength, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}
void* MapMemory(size_t aLength) { return MapMemoryAt(nullptr, aLength); }
void* ReserveAt(void* aAddress, size_t aLength) {
  return VirtualAlloc(aAddress, aLength, MEM_RESERVE, PAGE_READWRITE);
}

// A size of 0 gives back the whole allocation, so the pointer must be the base address that
// VirtualAlloc returned. A failure is fatal, since continuing would leave the address space in an
// unknown state.
void ReleaseRegion(void* region) {
  HLV_RELEASE_ASSERT(VirtualFree(region, 0, 0x00008000) != 0);
}

void CheckPageRange(void* region, size_t length) {
  HLV_RELEASE_ASSERT(region);
  HLV_RELEASE_ASSERT(length > 0);
  HLV_RELEASE_ASSERT(OffsetFromAligned(region, pageSize) == 0);
  HLV_RELEASE_ASSERT(length % pageSize == 0);
}

// A uniformly drawn integer below aCount (rejection sampling).
uint64_t RandomBelow(uint64_t aCount) {
  // Equals 2^64 / aCount rounded down, computed without needing 2^64 itself. With aCount 3 the
  // buckets cover 2^64 - 1 values, so only the draw UINT64_MAX gives pick 3 and is drawn again;
  // without that rejection the results would be uneven.
  const uint64_t bucket = (UINT64_MAX - (aCount - 1)) / aCount + 1;
  for (;;) {
    std::optional<uint64_t> r = halvane::RandomUint64();
    if (!r) {
      continue;
    }
    uint64_t pick = *r / bucket;
    if (pick < aCount) {
      return pick;
    }
  }
}

// Moves a misaligned fresh mapping to an aligned address: the part in front of the next aligned
// address is reserved so that a fresh mapping cannot land on it again. On failure *aRegion is what
// is left to release (or null) and *aRetained a reservation the caller releases.
bool TryToAlignMapping(void** aRegion, void** aRetained, size_t aLength, size_t aAlignment) {
  *aRetained = nullptr;
  void* region = *aRegion;
  while (region && OffsetFromAligned(region, aAlignment) != 0) {
    size_t offset = OffsetFromAligned(region, aAlignment);
    // The gap starts at the region's own address, so the region must go before the gap can be
    // reserved. For alignment 0x100000 and a region at 0x12350000, the offset is 0x50000 and
    // 0xB0000 bytes are reserved, up to 0x12400000.
    ReleaseRegion(region);
    void* reserved = ReserveAt(region, aAlignment - offset);
    if (reserved == region) {
      void* fresh = MapMemory(aLength);
      if (fresh && OffsetFromAligned(fresh, aAlignment) == 0) {
        ReleaseRegion(reserved);
        *aRegion = fresh;
        return true;
      }
      *aRegion = fresh;
      *aRetained = reserved;
      return false;
    }
    if (reserved) {
      ReleaseRegion(reserved);
    }
    // The system hands the same place back when the gap cannot be reserved (something is mapped
    // right after it): that would loop for ever, so the caller's other strategies take over.
    void* fresh = MapMemory(aLength);
    if (fresh == region) {
      *aRegion = fresh;
      return false;
    }
    // The gap was refused but the system chose a new place, so the loop judges that one afresh; a
    // null result ends it.
    region = fresh;
  }
  *aRegion = region;
  return region != nullptr;
}

void* MapAlignedByOverReserving(size_t aLength, size_t aAlignment) {
  for (;;) {
    // Large enough to hold an aligned run of aLength wherever it starts. With length and alignment
    // 0x100000 and 4 KiB pages, 0x1FF000 bytes are reserved; a start of 0x7F0000 rounds up to
    // 0x800000, and the run ends at 0x900000, inside the reservation's end of 0x9EF000.
    void* reserved = ReserveAt(nullptr, aLength + aAlignment - pageSize);
    if (!reserved) {
      return nullptr;
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(reserved);
    void* aligned = reinterpret_cast<void*>((start + aAlignment - 1) & ~(aAlignment - 1));
    // VirtualFree cannot release just the ends of a reservation, so all of it goes and the aligned
    // part is mapped anew. Another thread may take the address in between, which is why the outer
    // loop starts over.
    ReleaseRegion(reserved);
    void* region = MapMemoryAt(aligned, aLength);
    if (region == aligned) {
      return region;
    }
    if (region) {
      ReleaseRegion(region);
    }
  }
}

void* MapAlignedLastDitch(size_t aLength, size_t aAlignment, StallAndRetry aStall) {
  void* region = aStall == StallAndRetry::Yes
                     ? HlvVirtualAlloc(nullptr, aLength, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)
                     : MapMemory(aLength);
  if (!region || OffsetFromAligned(region, aAlignment) == 0) {
    return region;
  }
  void* retained[kMaxLastDitchAttempts];
  int count = 0;
  bool aligned = false;
  while (count < kMaxLastDitchAttempts) {
    void* keep = nullptr;
    aligned = TryToAlignMapping(&region, &keep, aLength, aAlignment);
    // Without a retained gap the next try could get the same place again, so the search stops
    // there, as it does on success or when no mapping is left.
    if (aligned || !region || !keep) {
      if (keep) {
        retained[count++] = keep;
      }
      break;
    }
    retained[count++] = keep;
  }
  if (region && !aligned) {
    ReleaseRegion(region);
    region = nullptr;
  }
  // The gaps are held until the search is over, so that each new mapping is pushed to a place not
  // yet tried.
  for (int i = 0; i < count; ++i) {
    ReleaseRegion(retained[i]);
  }
  return region;
}

// Random placement; nothing when the range of candidates is empty or the system refused a mapping
// without a hint (the caller falls back to plain placement).
std::optional<void*> MapAlignedRandomly(size_t aLength, size_t aAlignment, bool* aFallBack) {
  *aFallBack = false;
  uintptr_t minAddress, maxAddress;
  if (aLength < kHugeLength) {
    minAddress = (minValidAddress + aAlignment - 1) & ~(aAlignment - 1);
    // Keeps the subtraction below from wrapping around to a huge upper bound.
    if (hugeSplit < aLength - 1) {
      *aFallBack = true;
      return std::nullopt;
    }
    maxAddress = (hugeSplit - (aLength - 1)) & ~(aAlignment - 1);
  } else {
    // Rounds to the first aligned address strictly above hugeSplit, even when hugeSplit is itself
    // aligned.
    minAddress = (hugeSplit + aAlignment) & ~(aAlignment - 1);
    if (maxValidAddress < aLength - 1) {
      *aFallBack = true;
      return std::nullopt;
    }
    maxAddress = (maxValidAddress - (aLength - 1)) & ~(aAlignment - 1);
  }
  if (maxAddress < minAddress) {
    *aFallBack = true;
    return std::nullopt;
  }
  // Both ends count as candidates: from 0x100000 to 0x400000 in steps of 0x100000 there are 4, and
  // RandomBelow picks an index from 0 to 3.
  uint64_t candidates = (maxAddress - minAddress) / aAlignment + 1;
  for (int attempt = 1; attempt <= kMaxRandomAttempts; ++attempt) {
    void* region;
    // Every 16th attempt lets the system choose, 64 times in 1024. A null there means it has no
    // room at all, while a null for a hint only means that this spot cannot be used, so another is
    // drawn.
    if (attempt % kPlainHintPeriod == 0) {
      region = MapMemory(aLength);
      if (!region) {
        *aFallBack = true;
        return std::nullopt;
      }
    } else {
      void* hint = reinterpret_cast<void*>(minAddress + RandomBelow(candidates) * aAlignment);
      region = MapMemoryAt(hint, aLength);
      if (!region) {
        continue;
      }
    }
    if (IsInvalidRegion(region, aLength)) {
      ReleaseRegion(region);
      continue;
    }
    if (OffsetFromAligned(region, aAlignment) == 0) {
      return region;
    }
    void* keep = nullptr;
    if (TryToAlignMapping(&region, &keep, aLength, aAlignment)) {
      if (!IsInvalidRegion(region, aLength)) {
        return region;
      }
      ReleaseRegion(region);
      continue;
    }
    // A failed alignment can leave a misaligned mapping, a reserved gap, or both; they are
    // released before the next draw so that attempts do not pile up address space.
    if (region) {
      ReleaseRegion(region);
    }
    if (keep) {
      ReleaseRegion(keep);
    }
  }
  // Addresses of up to 47 bits lie below kInvalidRegionStart, so this result is not screened here.
  if (AddressBits() <= 47) {
    if (void* region = MapAlignedByOverReserving(aLength, aAlignment)) {
      return region;
    }
  }
  // For a region under 1 GiB running out of attempts is fatal; a larger one still gets the
  // caller's plain placement.
  if (aLength < kHugeLength) {
    HLV_CRASH("Couldn't allocate even after 1000 tries!");
  }
  *aFallBack = true;
  return std::nullopt;
}

}  // namespace

void InitMemoryMapping() {
  if (pageSize) {
    return;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  allocGranularity = info.dwAllocationGranularity;
  decommitEnabled = info.dwPageSize == 4096;
  minValidAddress = reinterpret_cast<uintptr_t>(info.lpMinimumApplicationAddress);
  maxValidAddress = reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress);
  // The | 1 keeps the builtin defined for a zero argument. A highest address of 0x7FFFFFFEFFFF has
  // 17 leading zeros, which gives 47 bits.
  numAddressBits = 64 - size_t(__builtin_clzll(uint64_t(maxValidAddress) | 1));
  uintptr_t g = allocGranularity;
  // Holds the limit one granule below 1 << 47. With 64 KiB granularity, 0x7FFFFFFEFFFF equals that
  // limit and is kept, and the else branch then puts the split at 2^46 - 1 - 0x10000, the same
  // value as in the clamped case.
  if ((kInvalidRegionStart - 1) - g < maxValidAddress) {
    maxValidAddress = (kInvalidRegionStart - 1) - g;
    hugeSplit = ((uintptr_t(1) << 46) - 1) - g;
  } else {
    hugeSplit = ((uintptr_t(1) << (numAddressBits - 1)) - 1) - g;
  }
  // Published last: the page size doubles as the "initialised" flag.
  pageSize = info.dwPageSize;
}

size_t SystemPageSize() { return pageSize; }
size_t SystemAddressBits() { return AddressBits(); }
size_t SystemAllocGranularity() { return allocGranularity; }
bool PageDecommitEnabled() { return decommitEnabled; }

void* MapAlignedMemory(size_t length, size_t alignment, StallAndRetry aStall) {
  HLV_RELEASE_ASSERT(length > 0 && alignment > 0);
  HLV_RELEASE_ASSERT(length % pageSize == 0);
  // One of the two must divide the other, so that the larger, used as the working alignment,
  // satisfies both.
  HLV_RELEASE_ASSERT(std::max(alignment, allocGranularity) %
                         std::min(alignment, allocGranularity) ==
                     0);
  size_t aligned = std::max(alignment, allocGranularity);

  // Narrower address spaces, and lengths beyond the highest valid address, skip random placement.
  if (AddressBits() >= 43 && length - 1 <= maxValidAddress) {
    bool fallBack = false;
    std::optional<void*> region = MapAlignedRandomly(length, aligned, &fallBack);
    if (region) {
      HLV_RELEASE_ASSERT(!IsInvalidRegion(*region, length));
      CountMapping(length);
      UnpoisonRange(*region, length);
      ScanForLeaks(*region, length);
      return *region;
    }
  }

  void* region = MapMemory(length);
  if (!region) {
    return nullptr;
  }
  if (OffsetFromAligned(region, aligned) != 0) {
    void* keep = nullptr;
    if (!TryToAlignMapping(&region, &keep, length, aligned)) {
      if (region) {
        ReleaseRegion(region);
      }
      if (keep) {
        ReleaseRegion(keep);
      }
      // Reached with nothing held: the leftovers were released above, so they cannot block the
      // larger reservation.
      region = MapAlignedByOverReserving(length, aligned);
      if (!region) {
        region = MapAlignedLastDitch(length, aligned, aStall);
      }
      if (!region) {
        return nullptr;
      }
    }
  }
  CountMapping(length);
  UnpoisonRange(region, length);
  ScanForLeaks(region, length);
  return region;
}

// Takes the base address of a whole mapping. The length does not limit what is released; it feeds
// the counters and the leak checker, so it must be the length that was mapped.
void UnmapMemory(void* region, size_t length) {
  HLV_RELEASE_ASSERT(region && OffsetFromAligned(region, allocGranularity) == 0);
  HLV_RELEASE_ASSERT(length > 0 && length % pageSize == 0);
  // The next mapping at this address must not inherit poison.
  UnpoisonRange(region, length);
  // Comes before the release, or the leak checker could scan pages that are no longer there.
  StopScanningForLeaks(region, length);
  HLV_RELEASE_ASSERT(VirtualFree(region, 0, 0x00008000) != 0);
  CountUnmapping(length);
}

// MEM_RESET lets the system drop the contents but keeps the pages committed, so ReusePages only
// has to lift the poison. The old contents must not be relied on afterwards. The range is poisoned
// even when the result is false.
bool DiscardPages(void* aRegion, size_t aLength) {
  CheckPageRange(aRegion, aLength);
  bool ok = VirtualAlloc(aRegion, aLength, MEM_RESET, PAGE_READWRITE) == aRegion;
  PoisonUnusedRange(aRegion, aLength);
  return ok;
}

void ReusePages(void* aRegion, size_t aLength) {
  CheckPageRange(aRegion, aLength);
  UnpoisonRange(aRegion, aLength);
}

// The addresses stay reserved, so the mapped-byte count does not change, and CommitPages must
// succeed before the range is touched again. Where decommit is disabled both calls report success
// and leave the pages and their poison as they are.
bool DecommitPages(void* aRegion, size_t aLength) {
  CheckPageRange(aRegion, aLength);
  if (!decommitEnabled) {
    return true;
  }
  PoisonUnusedRange(aRegion, aLength);
  return VirtualFree(aRegion, aLength, MEM_DECOMMIT) != 0;
}

bool CommitPages(void* aRegion, size_t aLength) {
  CheckPageRange(aRegion, aLength);
  if (!decommitEnabled) {
    return true;
  }
  if (VirtualAlloc(aRegion, aLength, MEM_COMMIT, PAGE_READWRITE) != aRegion) {
    // The range is still poisoned and uncommitted here, so the caller must not use it.
    return false;
  }
  UnpoisonRange(aRegion, aLength);
  return true;
}

void ProtectPagesNoAccess(void* region, size_t length) {
  HLV_RELEASE_ASSERT(region && OffsetFromAligned(region, pageSize) == 0);
  HLV_RELEASE_ASSERT(length > 0 && length % pageSize == 0);
  DWORD oldProtect;
  DWORD prot = PAGE_NOACCESS;
  HLV_RELEASE_ASSERT(VirtualProtect(region, length, DWORD(prot), &oldProtect) != 0);
}

void* MapFileView(intptr_t aFileHandle, size_t aOffset, size_t aLength, size_t aAlignment) {
  if (!aLength || !aAlignment || aOffset % aAlignment != 0 ||
      std::max(aAlignment, allocGranularity) % std::min(aAlignment, allocGranularity) != 0) {
    return nullptr;
  }
  // A view must start at a multiple of the granularity. With 64 KiB granularity, offset 0x11000
  // and length 0x2000, delta is 0x1000 and the view covers 0x3000 bytes from 0x10000; the caller
  // gets view + delta, which keeps aAlignment.
  size_t delta = aOffset % allocGranularity;
  size_t viewOffset = aOffset - delta;
  size_t viewLength = aLength + delta;
  size_t reserveLength = (viewLength + pageSize - 1) & ~(pageSize - 1);
  // A maximum size of 0, 0 means the file's current size, so an empty file fails here and yields
  // null.
  HANDLE mapping = CreateFileMappingW(reinterpret_cast<HANDLE>(aFileHandle), nullptr,
                                      PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) {
    return nullptr;
  }
  void* view = nullptr;
  for (;;) {
    void* region = MapAlignedMemory(reserveLength, aAlignment, StallAndRetry::No);
    if (!region) {
      break;
    }
    StopScanningForLeaks(region, reserveLength);  // a read-only file view holds no pointers
    // The mapping only served to find a free aligned address, which the view takes over. Its bytes
    // stay counted for the view; only a failed view takes them off again.
    ReleaseRegion(region);
    view = MapViewOfFileEx(mapping, FILE_MAP_COPY, DWORD(uint64_t(viewOffset) >> 32),
                           DWORD(viewOffset), viewLength, region);
    if (view) {
      break;
    }
    CountUnmapping(reserveLength);
    // Another thread took the address meanwhile: try another one. Any other refusal is final.
    if (GetLastError() != ERROR_INVALID_ADDRESS) {
      break;
    }
  }
  (void)CloseHandle(mapping);  // The view keeps the file mapped; a failed close changes nothing.
  return view ? static_cast<char*>(view) + delta : nullptr;
}

void UnmapFileView(void* aPointer, size_t aLength) {
  if (!aPointer) {
    return;
  }
  // The view's base is a multiple of the granularity, so the remainder is the delta that
  // MapFileView added. aLength must be the length given there, or the byte count drifts.
  size_t delta = reinterpret_cast<uintptr_t>(aPointer) % allocGranularity;
  void* map = static_cast<char*>(aPointer) - delta;
  HLV_RELEASE_ASSERT(UnmapViewOfFile(reinterpret_cast<void*>(map)) != 0);
  CountUnmapping((aLength + delta + pageSize - 1) & ~(pageSize - 1));
}

void RecordMappedMemory(size_t aBytes) { CountMapping(aBytes); }
void RecordUnmappedMemory(size_t aBytes) { CountUnmapping(aBytes); }
uint64_t MappedMemoryBytes() { return sMappedBytes.load(std::memory_order_relaxed); }
uint64_t MapOperationCount() { return sMapOperations.load(std::memory_order_relaxed); }

// Covers the whole process; 0 also stands for a failed query.
size_t ProcessPageFaultCount() {
  PROCESS_MEMORY_COUNTERS counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
    return 0;
  }
  return counters.PageFaultCount;
}

void PoisonUnusedRange(void* aRegion, size_t aLength) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(aRegion, aLength);
#else
  (void)aRegion;
  (void)aLength;
#endif
}

void UnpoisonRange(void* aRegion, size_t aLength) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(aRegion, aLength);
#else
  (void)aRegion;
  (void)aLength;
#endif
}

namespace detail {
// 0 restores the measured width, and a value below 43 turns random placement off. The address
// limits and hugeSplit are not recomputed.
void SetSystemAddressBitsForTesting(size_t aBits) { testAddressBits = aBits; }
}  // namespace detail

}  // namespace js::gc
