/*
 * Checks the reports of the built-in memory reporters by path, amount, kind and unit. Most tests
 * run a fresh set of reporters straight into a collector, so the results are there when the call
 * returns and no events are needed. The address-space classifier is also fed a hand-made region
 * list, whose paths can be compared exactly. The last test goes through two managers and must run
 * main-thread events before it reads the collectors.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelcom/memory/BuiltInReporters.h"
#include "kelcom/memory/bqMemoryReporterManager.h"
#include "kelcom/memory/tests/ReportCollector.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/HlvMemory.h"

namespace halvane {
namespace {

using testing::ReportCollector;

class BuiltInReportersTest : public testing::TasksTest {
 protected:
  // Runs every built-in reporter once, directly.
  RefPtr<ReportCollector> RunAll() {
    bqTArray<bqCOMPtr<bqIMemoryReporter>> reporters;
    AppendBuiltInReporters(&reporters);
    RefPtr<ReportCollector> collector = new ReportCollector();
    for (const auto& reporter : reporters) {
      // A failing reporter is noted without ending the loop, so the tests still see what the
      // others reported.
      EXPECT_EQ(reporter->CollectReports(collector, nullptr, false), BQ_OK);
    }
    return collector;
  }
};

TEST_F(BuiltInReportersTest, HeapReportsFollowTheAllocatorStatistics) {
  RefPtr<ReportCollector> c = RunAll();
  ASSERT_TRUE(c->Has("heap-allocated"));
  // One heap figure appears under two paths; comparing them avoids an absolute value, which would
  // change with the heap's state.
  EXPECT_EQ(c->Amount("heap-allocated"), c->Amount("heap/committed/allocated"));
  jemalloc_stats_t stats;
  jemalloc_stats_internal(&stats, nullptr);
  // The C library cannot tell its waste: a zero-waste allocator reports none.
  EXPECT_EQ(c->Has("heap/committed/waste"), stats.waste != 0);
  for (const char* pair : {"unused-pages/fresh", "unused-pages/madvised"}) {
    EXPECT_EQ(c->Amount(std::string("heap/decommitted/") + pair),
              c->Amount(std::string("decommitted/heap/") + pair));
  }
  // Kept out of the loop above because the last part of the path differs between the two trees.
  EXPECT_EQ(c->Amount("heap/decommitted/unmapped"), c->Amount("decommitted/heap/decommitted"));
  size_t bins = 0;
  for (const auto& report : c->mReports) {
    if (report.mPath.rfind("heap/committed/bin-unused/bin-", 0) == 0) {
      ++bins;
      EXPECT_EQ(report.mKind, bqIMemoryReporter::KIND_NONHEAP);
    }
  }
  EXPECT_EQ(bins, jemalloc_stats_num_bins()) << "every bin, also those with nothing unused";
  EXPECT_TRUE(c->Has("explicit/phc/metadata"));
  // Holds for the whole set: a built-in reporter that counts things other than bytes, or names a
  // process, fails here.
  for (const auto& report : c->mReports) {
    EXPECT_EQ(report.mProcess, "");
    EXPECT_EQ(report.mUnits, bqIMemoryReporter::UNITS_BYTES);
  }
}

TEST_F(BuiltInReportersTest, ProcessFiguresAndAtoms) {
  RefPtr<ReportCollector> c = RunAll();
  for (const char* path :
       {"vsize", "resident", "vsize-max-contiguous", "resident-unique", "private"}) {
    EXPECT_TRUE(c->Has(path)) << path;
    EXPECT_GT(c->Amount(path), 0) << path;
  }
  // The C library heap cannot be walked, which the walk's end shows; nothing is busy in it.
  EXPECT_EQ(c->Amount("system-heap-allocated"), 0);
  // Fatal if absent, because the first entry for this path is indexed below.
  ASSERT_TRUE(c->Has("explicit/atoms/table"));
  EXPECT_TRUE(c->Has("explicit/atoms/dynamic-objects-and-chars"));
  EXPECT_EQ(c->WithPath("explicit/atoms/table")[0].mKind, bqIMemoryReporter::KIND_HEAP);
}

TEST_F(BuiltInReportersTest, EveryThreadAddsItsKernelOverhead) {
  const int64_t before = RunAll()->Amount("explicit/threads/overhead/kernel");
  EXPECT_GE(before, 24576) << "at least the main thread";
  // Each thread counts for 24576 bytes, so three threads would give 73728.
  EXPECT_EQ(before % 24576, 0);
  bqCOMPtr<bqIThread> one, two;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Reported A"), getter_AddRefs(one)), BQ_OK);
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Reported B"), getter_AddRefs(two)), BQ_OK);
  RefPtr<ReportCollector> c = RunAll();
  // Two more threads add exactly 49152 bytes. The equality needs every other thread to stay as it
  // was between the two runs.
  EXPECT_EQ(c->Amount("explicit/threads/overhead/kernel"), before + 2 * 24576);
  EXPECT_GT(c->Amount("explicit/threads/overhead/wrappers"), 0);
  bool sawStack = false;
  for (const auto& report : c->mReports) {
    if (report.mPath.rfind("explicit/threads/stacks/Reported A (tid=", 0) == 0) {
      sawStack = true;
      EXPECT_GT(report.mAmount, 0);
    }
  }
  EXPECT_TRUE(sawStack);
  // Shut down only now, as both threads must be alive while the reporters count them.
  EXPECT_EQ(one->Shutdown(), BQ_OK);
  EXPECT_EQ(two->Shutdown(), BQ_OK);
}

TEST_F(BuiltInReportersTest, AddressSpacePaths) {
  auto region = [](uintptr_t aBase, size_t aSize, DWORD aState, DWORD aType, DWORD aProtect) {
    MEMORY_BASIC_INFORMATION info = {};
    info.BaseAddress = reinterpret_cast<PVOID>(aBase);
    info.RegionSize = aSize;
    info.State = aState;
    info.Type = aType;
    info.Protect = aProtect;
    return info;
  };
  // The regions leave no gaps, each base being the previous base plus its size, such as 0x11000 +
  // 0x7000 = 0x18000. Two read-write neighbours follow the guard page, to show that only the first
  // of them is named a stack.
  const MEMORY_BASIC_INFORMATION regions[] = {
      region(0, 0x10000, MEM_FREE, 0, 0),
      // A guard page followed by a committed read-write region: a thread stack.
      region(0x10000, 0x1000, MEM_COMMIT, MEM_PRIVATE, PAGE_READWRITE | PAGE_GUARD),
      region(0x11000, 0x7000, MEM_COMMIT, MEM_PRIVATE, PAGE_READWRITE),
      region(0x18000, 0x8000, MEM_COMMIT, MEM_PRIVATE, PAGE_READWRITE),
      region(0x20000, 0x4000, MEM_RESERVE, MEM_MAPPED, PAGE_NOACCESS),
      region(0x24000, 0x2000, MEM_COMMIT, MEM_IMAGE, PAGE_EXECUTE_READ),
      region(0x26000, 0x1000, MEM_FREE, 0, 0),
  };
  bqTArray<detail::AddressSpaceSegment> segments;
  detail::ClassifyAddressSpace(regions, std::size(regions), &segments);
  std::map<std::string, uint64_t> found;
  for (const auto& segment : segments) {
    found[std::string(segment.mPath.get(), segment.mPath.Length())] = segment.mSize;
  }
  // Regions with the same path are added up and counted: the free ones give 0x10000 + 0x1000 =
  // 0x11000 in 2 segments. Reserved memory has no protection in its path.
  const std::map<std::string, uint64_t> expected = {
      {"address-space/free(segments=2)", 0x11000},
      {"address-space/commit/private/readwrite+guard(segments=1)", 0x1000},
      {"address-space/commit/private/readwrite+stack(segments=1)", 0x7000},
      {"address-space/commit/private/readwrite(segments=1)", 0x8000},
      {"address-space/reserved/mapped(segments=1)", 0x4000},
      {"address-space/commit/image/execute-read(segments=1)", 0x2000},
  };
  EXPECT_EQ(found, expected);
}

TEST_F(BuiltInReportersTest, TheLiveAddressSpaceAddsUpToItsWalk) {
  RefPtr<ReportCollector> c = RunAll();
  int64_t total = 0;
  size_t paths = 0;
  for (const auto& report : c->mReports) {
    if (report.mPath.rfind("address-space/", 0) == 0) {
      ++paths;
      // Free regions have paths too, so the sum is the size of the walked range and not the memory
      // in use.
      total += report.mAmount;
      EXPECT_EQ(report.mDescription, "From MEMORY_BASIC_INFORMATION.");
    }
  }
  EXPECT_GT(paths, 2u);
  // The walk covers the user address space from 0 (47 bits, less its last page).
  EXPECT_LE(uint64_t(total), uint64_t(1) << 47);
  // Allows up to 1 MiB less than 2^47, which leaves room for the last page.
  EXPECT_GE(uint64_t(total), (uint64_t(1) << 47) - (uint64_t(1) << 20));
}

TEST_F(BuiltInReportersTest, TheManagerRegistersThemOncePerProcess) {
  // The flag is process-wide and an earlier manager may have set it; once cleared, the first
  // manager here gets the built-in reporters.
  bqMemoryReporterManager::ResetBuiltInReportersFlagForTesting();
  RefPtr<bqMemoryReporterManager> manager = new bqMemoryReporterManager();
  ASSERT_EQ(manager->Init(), BQ_OK);
  RefPtr<bqMemoryReporterManager> second = new bqMemoryReporterManager();
  ASSERT_EQ(second->Init(), BQ_OK);
  RefPtr<ReportCollector> c = new ReportCollector();
  // The collector is both the report and the finish callback. The call only starts the request, so
  // nothing can be checked until events have run.
  ASSERT_EQ(manager->GetReports(c, nullptr, c, nullptr, false), BQ_OK);
  RefPtr<ReportCollector> none = new ReportCollector();
  ASSERT_EQ(second->GetReports(none, nullptr, none, nullptr, false), BQ_OK);
  // The address-space walk is slow under the sanitizers' large shadow mappings.
  ASSERT_TRUE(
      testing::RunEventsUntil([&] { return c->mFinished == 1 && none->mFinished == 1; }, 120000));
  EXPECT_TRUE(c->Has("heap-allocated"));
  EXPECT_TRUE(c->Has("explicit/threads/overhead/kernel"));
  EXPECT_FALSE(none->Has("heap-allocated"));
  // Lets a manager made later in this process get the built-in reporters again.
  bqMemoryReporterManager::ResetBuiltInReportersFlagForTesting();
}

}  // namespace
}  // namespace halvane
