// Allocation services over the C library's allocator.
#include "platform/hlvglue/HlvMemory.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32.h"

namespace {

std::atomic<arena_id_t> sLastArenaId{0};
std::atomic<bool> sDeferredPurge{false};

std::atomic<uint32_t> sPHCState{halvane::phc::OnlyFree};
std::atomic<int64_t> sPHCAvgDelayFirst{0};
std::atomic<int64_t> sPHCAvgDelayNormal{0};
std::atomic<int64_t> sPHCAvgDelayPageReuse{0};
std::atomic<size_t> sPHCSize{0};

}  // namespace

extern "C" {

HLVGLUE_API void hlvalloc_handle_oom(size_t aSize) {
  gOOMAllocationSize = aSize;
  halvane::detail::StopWithReason("HLV_CRASH(OOM)", __LINE__);
}

HLVGLUE_API void hlvalloc_abort(const char* aMessage) {
  halvane::detail::StopWithReason(
      aMessage ? HLV_CrashPrintf("HLV_CRASH(%s)", aMessage) : "HLV_CRASH()", __LINE__);
}

HLVGLUE_API void* hlv_xmalloc(size_t aSize) {
  // The C library answers a zero-byte request with a unique block; asking for one byte keeps
  // "never null" independent of that choice.
  void* p = malloc(aSize ? aSize : 1);
  if (!p) {
    hlvalloc_handle_oom(aSize);
  }
  return p;
}

HLVGLUE_API void* hlv_xrealloc(void* aPtr, size_t aSize) {
  // realloc(p, 0) frees p and returns null, which must not read as exhaustion.
  void* p = realloc(aPtr, aSize ? aSize : 1);
  if (!p) {
    hlvalloc_handle_oom(aSize);
  }
  return p;
}

HLVGLUE_API char* hlv_xstrdup(const char* aString) {
  size_t length = strlen(aString);
  char* copy = static_cast<char*>(hlv_xmalloc(length + 1));
  memcpy(copy, aString, length + 1);
  return copy;
}

HLVGLUE_API size_t hlv_malloc_usable_size(const void* aPtr) {
  return aPtr ? malloc_usable_size(const_cast<void*>(aPtr)) : 0;
}

HLVGLUE_API size_t hlv_malloc_size_of(const void* aPtr) { return hlv_malloc_usable_size(aPtr); }

// The C library's heap hands out chunks of a multiple of 16 bytes with an 8-byte size header,
// at least 32 bytes: a request gets the next such chunk less its header (24, 40, 56, ...).
// Requests past the mapping threshold may get a whole mapping, which is never smaller.
HLVGLUE_API size_t malloc_good_size(size_t aSize) {
  constexpr size_t kHeader = sizeof(size_t);
  constexpr size_t kAlignMask = 2 * sizeof(size_t) - 1;
  constexpr size_t kMinChunk = 4 * sizeof(size_t);
  if (aSize > SIZE_MAX - kHeader - kAlignMask) {
    return aSize;
  }
  size_t chunk = (aSize + kHeader + kAlignMask) & ~kAlignMask;
  if (chunk < kMinChunk) {
    chunk = kMinChunk;
  }
  return chunk - kHeader;
}

HLVGLUE_API arena_id_t hlv_create_arena_with_params(arena_params_t*) {
  return sLastArenaId.fetch_add(1) + 1;
}

HLVGLUE_API void hlv_dispose_arena(arena_id_t) {}

HLVGLUE_API void* hlv_arena_malloc(arena_id_t, size_t aSize) { return malloc(aSize); }

HLVGLUE_API void* hlv_arena_calloc(arena_id_t, size_t aCount, size_t aSize) {
  return calloc(aCount, aSize);
}

HLVGLUE_API void* hlv_arena_realloc(arena_id_t, void* aPtr, size_t aSize) {
  return realloc(aPtr, aSize);
}

HLVGLUE_API void jemalloc_stats_internal(jemalloc_stats_t* aStats, jemalloc_bin_stats_t*) {
  if (!aStats) {
    return;
  }
  struct mallinfo2 info = mallinfo2();
  *aStats = jemalloc_stats_t{};
  // arena: bytes of the break heaps; hblkhd: bytes of blocks mapped one by one.
  aStats->mapped = info.arena + info.hblkhd;
  aStats->allocated = info.uordblks + info.hblkhd;
  // Free bytes inside the heaps are what a trim can give back.
  aStats->page_cache = info.fordblks;
  // No bins are reported (jemalloc_stats_num_bins() is 0), so aBinStats is left alone.
}

HLVGLUE_API size_t jemalloc_stats_num_bins() { return 0; }

HLVGLUE_API void jemalloc_free_dirty_pages() { malloc_trim(0); }

HLVGLUE_API may_purge_now_result_t hlv_may_purge_now(bool aPeekOnly, uint32_t,
                                                     hlv_purge_keep_going_t, void*) {
  if (!aPeekOnly) {
    malloc_trim(0);
  }
  return Done;
}

HLVGLUE_API bool hlv_enable_deferred_purge(bool aEnable) {
  return sDeferredPurge.exchange(aEnable);
}

HLVGLUE_API void jemalloc_set_main_thread() {}

HLVGLUE_API void jemalloc_thread_local_arena(bool) {}

}  // extern "C"

namespace halvane::phc {

HLVGLUE_API void SetPHCState(PHCState aState) { sPHCState = aState; }

HLVGLUE_API void SetPHCProbabilities(int64_t aAvgDelayFirst, int64_t aAvgDelayNormal,
                                     int64_t aAvgDelayPageReuse) {
  sPHCAvgDelayFirst = aAvgDelayFirst;
  sPHCAvgDelayNormal = aAvgDelayNormal;
  sPHCAvgDelayPageReuse = aAvgDelayPageReuse;
}

HLVGLUE_API void SetPHCSize(size_t aSizeBytes) { sPHCSize = aSizeBytes; }

HLVGLUE_API PHCSettings GetPHCSettings() {
  PHCSettings settings;
  settings.mState = static_cast<PHCState>(sPHCState.load());
  settings.mAvgDelayFirst = sPHCAvgDelayFirst;
  settings.mAvgDelayNormal = sPHCAvgDelayNormal;
  settings.mAvgDelayPageReuse = sPHCAvgDelayPageReuse;
  settings.mSize = sPHCSize;
  return settings;
}

HLVGLUE_API void GetPHCStats(PHCStats& aStats) { aStats = PHCStats{}; }

HLVGLUE_API void PHCMemoryUsage(MemoryUsage& aMemoryUsage) { aMemoryUsage = MemoryUsage{}; }

}  // namespace halvane::phc

extern "C" HLVGLUE_API void* HlvVirtualAlloc(void* aAddress, size_t aSize, uint32_t aAllocationType,
                                             uint32_t aProtect) {
  constexpr int kAttempts = 10;
  for (int attempt = 1;; ++attempt) {
    void* result = VirtualAlloc(aAddress, aSize, aAllocationType, aProtect);
    if (result || !(aAllocationType & MEM_COMMIT) || attempt == kAttempts) {
      return result;
    }
    if (GetLastError() != ERROR_NOT_ENOUGH_MEMORY) {
      return nullptr;
    }
    Sleep(50);
  }
}
