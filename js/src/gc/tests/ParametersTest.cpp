// The collector's parameters: set, read back and reset over the whole table, ranges and units,
// read-only and unknown keys, names, and the heap thresholds that follow from the tunables.
#include "js/src/gc/GCParameters.h"

#include <gtest/gtest.h>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Memory.h"
#include "js/src/gc/tests/TestCells.h"

namespace js::gc {
namespace {

using test::TestHeap;

// Exercises the collector's parameters through set, get and reset by key and through lookup by
// name. Writable keys come from the rows of kCases, one TestHeap per row; read-only keys come from
// a local list of raw numbers and names. The other tests pin the name table, the pairs of tunables
// where setting one moves the other, and the start thresholds that result. Calls that stop the
// process run as death tests, in a child process, so the parent's heap stays usable between them.
constexpr uint32_t kMiB = 1024 * 1024;

// One row is a round trip for one key. `good` and `readBack` differ where the setter adjusts a
// value it accepts: a nursery maximum of 1536 KiB reads back as 2 MiB, a flag set to 7 reads back
// as 1, and 20 marking threads read back as 8.
struct Case {
  uint32_t key;
  uint32_t good;      // accepted, read back as `readBack`
  uint32_t readBack;
  // Wider than a parameter, so that −1 lies outside the range of uint32_t and can't clash with a
  // real refused value.
  int64_t bad;        // refused (−1: every value is accepted)
  uint32_t defaultValue;
};

// Every writable key of the table.
const Case kCases[] = {
    {JSGC_MAX_BYTES, 123456, 123456, -1, 0xFFFFFFFF},
    {JSGC_MAX_NURSERY_BYTES, 1536 * 1024, 2 * kMiB, 130 * kMiB, 64 * kMiB},
    {JSGC_INCREMENTAL_GC_ENABLED, 7, 1, -1, 0},
    {JSGC_PER_ZONE_GC_ENABLED, 1, 1, -1, 0},
    {JSGC_SLICE_TIME_BUDGET_MS, 5, 5, -1, 0},
    {JSGC_HIGH_FREQUENCY_TIME_LIMIT, 300, 300, -1, 1000},
    {JSGC_SMALL_HEAP_SIZE_MAX, 4095, 4095, 4096, 100},
    {JSGC_LARGE_HEAP_SIZE_MIN, 600, 600, 0, 500},
    {JSGC_HIGH_FREQUENCY_SMALL_HEAP_GROWTH, 118, 118, 117, 300},
    {JSGC_HIGH_FREQUENCY_LARGE_HEAP_GROWTH, 200, 200, 10001, 150},
    {JSGC_LOW_FREQUENCY_HEAP_GROWTH, 200, 200, 117, 150},
    {JSGC_BALANCED_HEAP_LIMITS_ENABLED, 1, 1, -1, 0},
    {JSGC_HEAP_GROWTH_FACTOR, 40, 40, -1, 50},
    {JSGC_ALLOCATION_THRESHOLD, 30, 30, 4096, 27},
    {JSGC_MIN_EMPTY_CHUNK_COUNT, 4, 4, -1, 1},
    {JSGC_COMPACTING_ENABLED, 0, 0, -1, 1},
    {JSGC_SMALL_HEAP_INCREMENTAL_LIMIT, 150, 150, 99, 170},
    {JSGC_LARGE_HEAP_INCREMENTAL_LIMIT, 105, 105, 10001, 110},
    {JSGC_NURSERY_EAGER_COLLECTION_THRESHOLD_KB, 512, 512, 0x400000, 256},
    {JSGC_NURSERY_EAGER_COLLECTION_THRESHOLD_PERCENT, 50, 50, 0, 25},
    {JSGC_MIN_NURSERY_BYTES, 512 * 1024, 512 * 1024, 130 * kMiB, 256 * 1024},
    {JSGC_MIN_LAST_DITCH_GC_PERIOD, 5, 5, -1, 60},
    {JSGC_ZONE_ALLOC_DELAY_KB, 2048, 2048, 0, 1024},
    {JSGC_MALLOC_THRESHOLD_BASE, 50, 50, 4096, 38},
    {JSGC_INCREMENTAL_WEAKMAP_ENABLED, 0, 0, -1, 1},
    {JSGC_HELPER_THREAD_RATIO, 25, 25, 0, 50},
    {JSGC_MAX_HELPER_THREADS, 4, 4, 0, 8},
    {JSGC_NURSERY_EAGER_COLLECTION_TIMEOUT_MS, 100, 100, -1, 5000},
    {JSGC_URGENT_THRESHOLD_MB, 8, 8, 4096, 16},
    {JSGC_PARALLEL_MARKING_THRESHOLD_MB, 8, 8, 4096, 4},
    {JSGC_SEMISPACE_NURSERY_ENABLED, 1, 1, -1, 0},
    {JSGC_MAX_MARKING_THREADS, 20, 8, -1, 2},
    {JSGC_GENERATE_MISSING_ALLOC_SITES, 1, 1, -1, 0},
    {JSGC_NURSERY_ENABLED, 1, 1, -1, kNurseryEnabledByDefault},
    {JSGC_NURSERY_MAX_TIME_GOAL_MS, 8, 8, -1, 4},
    {JSGC_STORE_BUFFER_ENTRIES, 100, 100, 0, 16384},
    {JSGC_STORE_BUFFER_SCALING, 100, 100, 101, 25},
    {JSGC_CONCURRENT_MARKING_ENABLED, 0, 0, 1, 0},
    {JSGC_PARALLEL_MARKING_ENABLED, 0, 0, -1, 0},
};

TEST(GCParameters, EverySettableKeySetsReadsBackRefusesAndResets) {
  for (const Case& c : kCases) {
    // A fresh runtime each: paired tunables move each other and a reset moves only its own.
    TestHeap heap;
    JSContext* cx = heap.cx();
    const char* name = GCParameterName(c.key);
    ASSERT_NE(name, nullptr) << c.key;
    uint32_t key = 0;
    bool writable = false;
    ASSERT_TRUE(js::LookupGCParameterName(name, &key, &writable)) << name;
    EXPECT_EQ(key, c.key) << name;
    EXPECT_TRUE(writable) << name;
    EXPECT_EQ(JS_GetGCParameter(cx, JSGCParamKey(c.key)), c.defaultValue) << name;
    EXPECT_TRUE(JS_SetGCParameter(cx, JSGCParamKey(c.key), c.good)) << name;
    EXPECT_EQ(JS_GetGCParameter(cx, JSGCParamKey(c.key)), c.readBack) << name;
    // Without this guard the cast would turn −1 into 0xFFFFFFFF and expect a refusal from keys
    // that accept everything.
    if (c.bad >= 0) {
      EXPECT_FALSE(JS_SetGCParameter(cx, JSGCParamKey(c.key), uint32_t(c.bad))) << name;
      // The value set earlier must survive, not the default: JSGC_SMALL_HEAP_SIZE_MAX takes 4095,
      // refuses 4096 and still reads 4095.
      EXPECT_EQ(JS_GetGCParameter(cx, JSGCParamKey(c.key)), c.readBack)
          << name << ": a refused value changes nothing";
    }
    JS_ResetGCParameter(cx, JSGCParamKey(c.key));
    EXPECT_EQ(JS_GetGCParameter(cx, JSGCParamKey(c.key)), c.defaultValue) << name;
  }
}

TEST(GCParameters, ReadOnlyKeysReportTheLiveState) {
  TestHeap heap;
  JSContext* cx = heap.cx();
  (void)heap.newObject();
  // Raw numbers tie each name to its key, so renumbering a key fails here even if enum and name
  // table change together.
  struct ReadOnly {
    uint32_t key;
    const char* name;
  } keys[] = {{3, "gcBytes"},      {4, "gcNumber"},          {7, "unusedChunks"},
              {8, "totalChunks"},  {34, "nurseryBytes"},     {38, "chunkBytes"},
              {41, "helperThreadCount"}, {44, "majorGCNumber"}, {45, "minorGCNumber"},
              {47, "systemPageSizeKB"},  {49, "markingThreadCount"}, {54, "sliceNumber"},
              {56, "highFrequencyMode"}};
  for (const ReadOnly& r : keys) {
    uint32_t key;
    // Starts as the opposite of the expected result, so a lookup that doesn't write it fails.
    bool writable = true;
    ASSERT_TRUE(js::LookupGCParameterName(r.name, &key, &writable)) << r.name;
    EXPECT_EQ(key, r.key);
    EXPECT_FALSE(writable) << r.name;
  }
  EXPECT_EQ(JS_GetGCParameter(cx, JSGC_BYTES), heap.gc()->heapSize.load());
  EXPECT_EQ(JS_GetGCParameter(cx, JSGC_CHUNK_BYTES), 1u << 20);
  EXPECT_EQ(JS_GetGCParameter(cx, JSGC_SYSTEM_PAGE_SIZE_KB), SystemPageSize() / 1024);
  uint32_t majors = JS_GetGCParameter(cx, JSGC_MAJOR_GC_NUMBER);
  JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
  EXPECT_EQ(JS_GetGCParameter(cx, JSGC_MAJOR_GC_NUMBER), majors + 1);
  EXPECT_GE(JS_GetGCParameter(cx, JSGC_SLICE_NUMBER), 1u);
  uint32_t unused;
  bool writable;
  EXPECT_FALSE(js::LookupGCParameterName("noSuchParameter", &unused, &writable));
}

TEST(GCParameters, NameTableInHelpOrderWithGapsInTheKeys) {
  // The 39 rows of kCases and the 13 read-only keys above add up to 52, so a new parameter changes
  // this count and needs an entry in one of those lists.
  ASSERT_EQ(GCParameterNameCount(), 52u);
  EXPECT_STREQ(GCParameterNameAt(0), "maxBytes");
  EXPECT_STREQ(GCParameterNameAt(1), "minNurseryBytes");
  EXPECT_STREQ(GCParameterNameAt(51), "incrementalWeakMapMarkingEnabled");
  EXPECT_EQ(GCParameterNameAt(52), nullptr);
  for (size_t i = 0; i < GCParameterNameCount(); ++i) {
    uint32_t key = 99;
    bool writable;
    ASSERT_TRUE(js::LookupGCParameterName(GCParameterNameAt(i), &key, &writable));
    // Goes from index to name to key and back. If two names shared a key, the reverse lookup could
    // return only one of them and the other would fail.
    EXPECT_STREQ(GCParameterName(key), GCParameterNameAt(i)) << "one name per key";
  }
  for (uint32_t gap : {1u, 10u, 20u, 22u, 28u, 29u, 36u, 42u, 43u, 61u}) {
    EXPECT_EQ(GCParameterName(gap), nullptr) << gap;
  }
  // Exact, case-sensitive names; a miss leaves the outputs alone.
  uint32_t key = 1234;
  bool writable = true;
  EXPECT_FALSE(js::LookupGCParameterName("MaxBytes", &key, &writable));
  EXPECT_FALSE(js::LookupGCParameterName("maxBytes ", &key, &writable));
  EXPECT_EQ(key, 1234u);
  EXPECT_TRUE(writable);
}

TEST(GCParameters, InvariantsBetweenPairedTunables) {
  TestHeap heap;
  JSContext* cx = heap.cx();
  // The default maximum is 64 MiB, so a minimum of 100 MiB would exceed it unless the setter moves
  // the maximum too.
  EXPECT_TRUE(JS_SetGCParameter(cx, JSGC_MIN_NURSERY_BYTES, 100 * kMiB));
  EXPECT_EQ(JS_GetGCParameter(cx, JSGC_MAX_NURSERY_BYTES), 100 * kMiB) << "max raised to min";
  EXPECT_TRUE(JS_SetGCParameter(cx, JSGC_MAX_NURSERY_BYTES, 1 * kMiB));
  EXPECT_EQ(JS_GetGCParameter(cx, JSGC_MIN_NURSERY_BYTES), 1 * kMiB) << "min lowered to max";
  uint32_t page = uint32_t(SystemPageSize());
  // Half a page is the least accepted and becomes a whole one: with 4096-byte pages, 2047 is
  // refused and 2048 reads back as 4096.
  EXPECT_FALSE(JS_SetGCParameter(cx, JSGC_MAX_NURSERY_BYTES, page / 2 - 1));
  EXPECT_TRUE(JS_SetGCParameter(cx, JSGC_MAX_NURSERY_BYTES, page / 2));
  EXPECT_EQ(JS_GetGCParameter(cx, JSGC_MAX_NURSERY_BYTES), page);
  EXPECT_TRUE(JS_SetGCParameter(cx, JSGC_HIGH_FREQUENCY_SMALL_HEAP_GROWTH, 120));
  // Large-heap growth starts at 150 and is pulled down, as it may not stay above the small-heap
  // growth.
  EXPECT_EQ(JS_GetGCParameter(cx, JSGC_HIGH_FREQUENCY_LARGE_HEAP_GROWTH), 120u);
  EXPECT_TRUE(JS_SetGCParameter(cx, JSGC_SMALL_HEAP_SIZE_MAX, 700));
  // Read from the tunables in bytes, because the parameter is in MiB and would hide the single
  // byte that keeps the large size above the small one.
  EXPECT_EQ(heap.gc()->tunables.largeHeapSizeMin, 700ull * kMiB + 1);
}

TEST(GCParameters, DefaultThresholdsOfATenMegabyteHeap) {
  GcTunables defaults;
  HeapThreshold t = ComputeStartThreshold(10ull * kMiB, false, defaults, 0, 0);
  // The default allocation threshold of 27 MiB outweighs the 10 MiB heap and grows by the
  // low-frequency 150%: 27 × 1.5 = 40.5.
  EXPECT_EQ(t.start, uint64_t(40.5 * kMiB));
  // 64 MiB above the start, the same amount as the default nursery maximum.
  EXPECT_EQ(t.incrementalLimit, uint64_t(104.5 * kMiB));
  // Parameters reach the zones' thresholds.
  TestHeap heap;
  ASSERT_TRUE(JS_SetGCParameter(heap.cx(), JSGC_ALLOCATION_THRESHOLD, 100));
  // 100 MiB × 1.5, read with no collection requested since the set.
  EXPECT_EQ(heap.zone()->gcStartThreshold, uint64_t(150.0 * kMiB));
}

TEST(GCParametersDeathTest, UnknownAndReadOnlyKeysStop) {
  TestHeap heap;
  // Key 3 is gcBytes, readable but not settable; it stops with the same message as 1, 10 and 61,
  // which name no parameter.
  for (uint32_t key : {1u, 10u, 3u, 61u}) {
    EXPECT_DEATH((void)JS_SetGCParameter(heap.cx(), JSGCParamKey(key), 1), "Unknown GC parameter\\.");
  }
  EXPECT_DEATH(JS_ResetGCParameter(heap.cx(), JSGCParamKey(22)), "Unknown GC parameter\\.");
  EXPECT_DEATH((void)JS_GetGCParameter(heap.cx(), JSGCParamKey(1)), "Unknown parameter key");
}

}  // namespace
}  // namespace js::gc
