// Allocation services of the support library.
//
// The library does not define malloc, calloc, realloc, strdup or free itself: on this platform the
// engine's calls to them go straight to the C library's allocator, which is this library's
// allocator too. What the library adds are the infallible forms (which stop the process instead of
// returning null), size queries, arenas and the allocator's statistics, all answered by the C
// library where it can tell and with the documented "cannot tell" value where it cannot.
#ifndef HLVGLUE_HLVMEMORY_H_
#define HLVGLUE_HLVMEMORY_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/hlvglue/HlvglueExport.h"

extern "C" {

// VirtualAlloc that waits and tries again, up to ten times 50 ms apart, when a request that
// commits memory fails (the system may free commit space meanwhile); other failures and plain
// reservations are answered at once. Null with the last error of the final attempt.
HLVGLUE_API void* HlvVirtualAlloc(void* aAddress, size_t aSize, uint32_t aAllocationType,
                                  uint32_t aProtect);

// Infallible allocation: never null; exhaustion stops the process through hlvalloc_handle_oom.
HLVGLUE_API void* hlv_xmalloc(size_t aSize);
HLVGLUE_API void* hlv_xrealloc(void* aPtr, size_t aSize);
HLVGLUE_API char* hlv_xstrdup(const char* aString);

// Usable size of a live heap block; 0 for null.
HLVGLUE_API size_t hlv_malloc_usable_size(const void* aPtr);
HLVGLUE_API size_t hlv_malloc_size_of(const void* aPtr);
// The size a request of aSize bytes really gets (the C library's 16-byte size classes).
HLVGLUE_API size_t malloc_good_size(size_t aSize);

// Stops the process with "HLV_CRASH(<message>)".
[[noreturn]] HLVGLUE_API void hlvalloc_abort(const char* aMessage);
// Records aSize in gOOMAllocationSize, then stops with "HLV_CRASH(OOM)".
[[noreturn]] HLVGLUE_API void hlvalloc_handle_oom(size_t aSize);

// Named arenas. The C library has no separate arenas to offer, so an arena is a label: its
// blocks come from the common heap and are released with free().
typedef uint64_t arena_id_t;
struct arena_params_t {
  size_t mMaxDirty = 0;
  size_t mMaxDirtyIncreaseOverride = 0;
  size_t mMaxDirtyDecreaseOverride = 0;
  uint32_t mFlags = 0;
  const char* mLabel = nullptr;
};
HLVGLUE_API arena_id_t hlv_create_arena_with_params(arena_params_t* aParams);
HLVGLUE_API void hlv_dispose_arena(arena_id_t aArena);
// Null on failure.
HLVGLUE_API void* hlv_arena_malloc(arena_id_t aArena, size_t aSize);
// Zeroed aCount * aSize bytes; null on failure or when the product overflows.
HLVGLUE_API void* hlv_arena_calloc(arena_id_t aArena, size_t aCount, size_t aSize);
// Resizes a block of the arena; null on failure, and the old block then stays valid.
HLVGLUE_API void* hlv_arena_realloc(arena_id_t aArena, void* aPtr, size_t aSize);

// Allocator statistics. Figures the C library cannot give are 0.
struct jemalloc_stats_t {
  size_t mapped;          // bytes obtained from the system
  size_t allocated;       // bytes handed out to callers
  size_t waste;           // bytes neither handed out nor reusable
  size_t page_cache;      // dirty bytes: freed, kept, releasable
  size_t pages_fresh;     // never-touched bytes
  size_t pages_madvised;  // bytes given back but still mapped
  size_t bookkeeping;     // the allocator's own metadata
  size_t bin_unused;      // unused bytes in partly used size-class runs
  size_t chunksize;       // allocation unit of the system mappings; 0 when there is none
};
struct jemalloc_bin_stats_t {
  size_t size;
  size_t num_non_full_runs;
  size_t num_runs;
  size_t bytes_unused;
  size_t bytes_total;
  size_t bytes_per_run;
};
// Fills aStats; when aBinStats is not null it receives jemalloc_stats_num_bins() records.
HLVGLUE_API void jemalloc_stats_internal(jemalloc_stats_t* aStats, jemalloc_bin_stats_t* aBinStats);
HLVGLUE_API size_t jemalloc_stats_num_bins();
// Gives freed memory back to the system.
HLVGLUE_API void jemalloc_free_dirty_pages();

enum may_purge_now_result_t : uint32_t {
  Done = 0,
  NeedsMore = 1,
  WantsLater = 2,
};
typedef bool (*hlv_purge_keep_going_t)(void* aClosure);
// Runs the deferred purge. The C library releases freed memory by itself, so one trim finishes
// it: the answer is always Done. A peek (aPeekOnly) does no work.
HLVGLUE_API may_purge_now_result_t hlv_may_purge_now(bool aPeekOnly, uint32_t aReuseGraceMS,
                                                     hlv_purge_keep_going_t aKeepGoing,
                                                     void* aClosure);
// Switches deferred purge on or off; returns the previous setting.
HLVGLUE_API bool hlv_enable_deferred_purge(bool aEnable);
HLVGLUE_API void jemalloc_set_main_thread();
HLVGLUE_API void jemalloc_thread_local_arena(bool aEnabled);

}  // extern "C"

// Settings of the sampling heap checker. They are kept so that they can be read back, but no
// sampling happens with the C library's allocator, so its figures are all zero.
namespace halvane::phc {

enum PHCState : uint32_t {
  OnlyFree = 0,
  Enabled = 1,
};

struct PHCStats {
  size_t mSlotsAllocated = 0;
  size_t mSlotsFreed = 0;
  size_t mSlotsUnused = 0;
};

struct MemoryUsage {
  size_t mMetadataBytes = 0;
  size_t mFragmentationBytes = 0;
};

struct PHCSettings {
  PHCState mState = OnlyFree;
  int64_t mAvgDelayFirst = 0;
  int64_t mAvgDelayNormal = 0;
  int64_t mAvgDelayPageReuse = 0;
  size_t mSize = 0;
};

HLVGLUE_API void SetPHCState(PHCState aState);
HLVGLUE_API void SetPHCProbabilities(int64_t aAvgDelayFirst, int64_t aAvgDelayNormal,
                                     int64_t aAvgDelayPageReuse);
HLVGLUE_API void SetPHCSize(size_t aSizeBytes);
HLVGLUE_API PHCSettings GetPHCSettings();
HLVGLUE_API void GetPHCStats(PHCStats& aStats);
HLVGLUE_API void PHCMemoryUsage(MemoryUsage& aMemoryUsage);

}  // namespace halvane::phc

#endif  // HLVGLUE_HLVMEMORY_H_
