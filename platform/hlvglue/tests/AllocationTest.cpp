// Allocation services: infallible forms, size queries, arenas, statistics, sampling settings.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "platform/hlvglue/HlvMemory.h"
#include "platform/hlvglue/tests/StopReporter.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/kernel32.h"

// Impossible requests must come back as null from the sanitizer's allocator too, as they do
// from the C library's, so that the out-of-memory path is the one under test.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

constexpr size_t kImpossibleSize = size_t(1) << 62;

TEST(HlvAlloc, InfallibleAllocationStopsWithTheRequestedSize) {
  EXPECT_EXIT(
      {
        hlvtest::InstallStopReporter();
        void* p = hlv_xmalloc(kImpossibleSize);
        free(p);
      },
      testing::ExitedWithCode(hlvtest::kReportedExitCode),
      // The sanitizer's allocator may note the failed request on a line of its own first.
      "(^|\n)HLV_CRASH\\(OOM\\)\nreported reason: HLV_CRASH\\(OOM\\)\nreported OOM size: "
      "4611686018427387904\n$");
  EXPECT_EXIT(
      {
        hlvtest::InstallStopReporter();
        void* p = hlv_xrealloc(nullptr, kImpossibleSize + 16);
        free(p);
      },
      testing::ExitedWithCode(hlvtest::kReportedExitCode),
      "reported OOM size: 4611686018427387920\n$");
}

TEST(HlvAlloc, OutOfMemoryStopWithoutReporterTraps) {
  EXPECT_EXIT(hlvalloc_handle_oom(123), testing::KilledBySignal(SIGTRAP), "^HLV_CRASH\\(OOM\\)\n$");
  EXPECT_EXIT(hlvalloc_abort("arena corrupted"), testing::KilledBySignal(SIGTRAP),
              "^HLV_CRASH\\(arena corrupted\\)\n$");
}

TEST(HlvAlloc, InfallibleFormsReturnUsableBlocks) {
  char* p = static_cast<char*>(hlv_xmalloc(0));
  ASSERT_NE(p, nullptr);
  // Growing keeps the contents; shrinking to zero still gives a block, not a free.
  p = static_cast<char*>(hlv_xrealloc(p, 100));
  memset(p, 'a', 100);
  p = static_cast<char*>(hlv_xrealloc(p, 1000));
  EXPECT_EQ(p[99], 'a');
  p = static_cast<char*>(hlv_xrealloc(p, 0));
  ASSERT_NE(p, nullptr);
  free(p);

  char* copy = hlv_xstrdup("copied text");
  EXPECT_STREQ(copy, "copied text");
  free(copy);
}

TEST(HlvAlloc, UsableSizes) {
  void* block = malloc(16);
  ASSERT_NE(block, nullptr);
  memset(block, 0, 16);
  EXPECT_GE(hlv_malloc_usable_size(block), 16u);
  EXPECT_EQ(hlv_malloc_size_of(block), hlv_malloc_usable_size(block));
  free(block);
  EXPECT_EQ(hlv_malloc_usable_size(nullptr), 0u);
  EXPECT_EQ(hlv_malloc_size_of(nullptr), 0u);

  struct {
    size_t mRequest;
    size_t mGood;
  } const kCases[] = {{0, 24},     {1, 24},     {8, 24},     {24, 24},         {25, 40},
                      {100, 104},  {4096, 4104}, {4097, 4104}, {SIZE_MAX, SIZE_MAX}};
  for (const auto& c : kCases) {
    EXPECT_EQ(malloc_good_size(c.mRequest), c.mGood) << c.mRequest;
  }
}

// The good size is what the C library's heap really gives: a block asked for with that many bytes
// holds exactly that many usable bytes. The library's own functions are used, so that a checking
// allocator in front of it does not hide its rounding.
TEST(HlvAlloc, GoodSizeIsTheHeapsOwnSizeClass) {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  auto libcMalloc = reinterpret_cast<void* (*)(size_t)>(dlsym(libc, "malloc"));
  auto libcFree = reinterpret_cast<void (*)(void*)>(dlsym(libc, "free"));
  auto libcUsable = reinterpret_cast<size_t (*)(void*)>(dlsym(libc, "malloc_usable_size"));
  ASSERT_TRUE(libcMalloc && libcFree && libcUsable);
  for (size_t request = 0; request < 100000; request += (request < 600 ? 1 : 997)) {
    void* block = libcMalloc(request);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(libcUsable(block), malloc_good_size(request)) << request;
    libcFree(block);
  }
  dlclose(libc);
}

TEST(HlvAlloc, ArenasHandOutFreeableBlocks) {
  arena_params_t params;
  params.mLabel = "test arena";
  arena_id_t first = hlv_create_arena_with_params(&params);
  arena_id_t second = hlv_create_arena_with_params(&params);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  void* block = hlv_arena_malloc(first, 64);
  ASSERT_NE(block, nullptr);
  memset(block, 0, 64);
  free(block);
  EXPECT_EQ(hlv_arena_malloc(first, kImpossibleSize), nullptr);
  hlv_dispose_arena(second);
}

TEST(HlvAlloc, ArenaCallocZeroesAndReallocKeepsTheOldBlockOnFailure) {
  arena_params_t params;
  arena_id_t arena = hlv_create_arena_with_params(&params);
  auto* zeroed = static_cast<unsigned char*>(hlv_arena_calloc(arena, 16, 4));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(zeroed[i], 0) << i;
  }
  EXPECT_EQ(hlv_arena_calloc(arena, SIZE_MAX / 2, 4), nullptr);
  zeroed[0] = 42;
  EXPECT_EQ(hlv_arena_realloc(arena, zeroed, kImpossibleSize), nullptr);
  EXPECT_EQ(zeroed[0], 42);
  auto* grown = static_cast<unsigned char*>(hlv_arena_realloc(arena, zeroed, 4096));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown[0], 42);
  free(grown);
}

TEST(HlvAlloc, StatisticsAddUp) {
  void* block = malloc(1000);
  jemalloc_stats_t stats;
  memset(&stats, 0xff, sizeof(stats));
  jemalloc_stats_internal(&stats, nullptr);
  // Every mapped byte is either handed out or free and releasable; nothing is invented.
  EXPECT_EQ(stats.mapped, stats.allocated + stats.page_cache);
  EXPECT_EQ(stats.waste, 0u);
  EXPECT_EQ(stats.bookkeeping, 0u);
  EXPECT_EQ(stats.bin_unused, 0u);
  EXPECT_EQ(jemalloc_stats_num_bins(), 0u);
  free(block);

  jemalloc_free_dirty_pages();
  EXPECT_EQ(hlv_may_purge_now(true, 0, nullptr, nullptr), Done);
  EXPECT_EQ(hlv_may_purge_now(false, 100, nullptr, nullptr), Done);
  bool before = hlv_enable_deferred_purge(true);
  EXPECT_TRUE(hlv_enable_deferred_purge(before));
}

TEST(HlvAlloc, SamplingSettingsAreKeptAndFiguresAreZero) {
  using namespace halvane::phc;
  SetPHCState(Enabled);
  SetPHCProbabilities(1000, 2000, 3000);
  SetPHCSize(1 << 20);
  PHCSettings settings = GetPHCSettings();
  EXPECT_EQ(settings.mState, Enabled);
  EXPECT_EQ(settings.mAvgDelayFirst, 1000);
  EXPECT_EQ(settings.mAvgDelayNormal, 2000);
  EXPECT_EQ(settings.mAvgDelayPageReuse, 3000);
  EXPECT_EQ(settings.mSize, size_t(1) << 20);
  SetPHCState(OnlyFree);

  PHCStats stats;
  stats.mSlotsAllocated = 5;
  GetPHCStats(stats);
  EXPECT_EQ(stats.mSlotsAllocated, 0u);
  MemoryUsage usage;
  usage.mMetadataBytes = 5;
  PHCMemoryUsage(usage);
  EXPECT_EQ(usage.mMetadataBytes, 0u);
  EXPECT_EQ(usage.mFragmentationBytes, 0u);
}

}  // namespace

namespace {

// A commit that fails for want of memory is tried again; other failures are answered at once.
TEST(HlvAlloc, VirtualAllocStallsAndRetriesCommits) {
  const struct {
    const char* name;
    DWORD error;
    int faults;
    DWORD type;
    bool succeeds;
  } cases[] = {
      {"commit, two refusals", ERROR_NOT_ENOUGH_MEMORY, 2, MEM_RESERVE | MEM_COMMIT, true},
      {"commit, always refused", ERROR_NOT_ENOUGH_MEMORY, 10, MEM_RESERVE | MEM_COMMIT, false},
      {"commit, bad address", ERROR_INVALID_ADDRESS, 1, MEM_RESERVE | MEM_COMMIT, false},
      {"reserve only", ERROR_NOT_ENOUGH_MEMORY, 1, MEM_RESERVE, false},
  };
  for (const auto& c : cases) {
    winpal::InjectFault("VirtualAlloc", c.error, 0, c.faults);
    void* p = HlvVirtualAlloc(nullptr, 65536, c.type, PAGE_READWRITE);
    EXPECT_EQ(p != nullptr, c.succeeds) << c.name;
    if (p) {
      EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    } else {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    winpal::ClearInjectedFaults();
  }
}

}  // namespace
