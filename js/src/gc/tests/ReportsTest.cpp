// The statistics' texts over collections timed by a fake clock: the compact lines, the detailed
// timer report, the JSON of a slice and of a collection, and reports that cannot allocate.
#include "js/src/gc/GCReports.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "js/src/gc/Heap.h"
#include "js/src/gc/tests/TestCells.h"

namespace js::gc {
namespace {

using halvane::TimeStamp;
using test::TestHeap;
using test::TestObject;

// Every read of the fake clock is 1 ms after the one before; a non-incremental slice reads it
// twice (the end of the cycle and the end of the slice), so it lasts 2 ms.
uint64_t sNow = 0;
TimeStamp FakeNow() {
  sNow += uint64_t(halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(1));
  return TimeStamp::FromRawTicks(sNow);
}

std::string Take(char* aText) {
  EXPECT_NE(aText, nullptr);
  std::string text = aText ? aText : "";
  free(aText);
  return text;
}

class GCReports : public testing::Test {
 protected:
  void SetUp() override {
    sNow = TimeStamp::Startup().RawTicks();
    SetGCClockForTesting(FakeNow);
  }
  void TearDown() override { SetGCClockForTesting(nullptr); }
  TestHeap heap;
};

TEST_F(GCReports, NonIncrementalCollectionTexts) {
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Normal, JS::GCReason::API);
  const GCStatistics& stats = heap.gc()->stats;
  ASSERT_EQ(stats.slices.Length(), 1u);
  EXPECT_EQ(Take(FormatCompactSliceLine(stats)),
            "GC Slice 0 - Pause: 2.000ms of unlimited budget (@ 0.000ms); Reason: API; "
            "Reset: no; Times: ");
  EXPECT_EQ(Take(FormatCompactSummaryLine(stats)),
            "Summary - Non-Incremental: 2.000ms (NonIncrementalRequested); Zones: 2 of 2 (-0); "
            "Compartments: 0 of 0 (-0); HeapSize: 0.000 MiB; HeapChange (abs): +0 (0); ");
  EXPECT_EQ(Take(FormatDetailedReport(stats)),
            "=================================================================\n"
            "  Invocation Kind: Normal\n  Reason: API\n"
            "  Incremental: no - NonIncrementalRequested\n"
            "  Zones Collected: 2 of 2 (-0)\n  Compartments Collected: 0 of 0 (-0)\n"
            "  MinorGCs since last GC: 0\n  Store Buffer Overflows: 0\n"
            "  MMU 20ms:90.0%; 50ms:96.0%\n  SCC Sweep Total (MaxPause): 0.000ms (0.000ms)\n"
            "  HeapSize: 0.000 MiB\n  Chunk Delta (magnitude): +0  (0)\n"
            "  Arenas Relocated: 0.000 MiB\n"
            "  ---- Slice 0 ----\n    Reason: API\n    Trigger: n/a\n    Reset: no\n"
            "    State: NotActive -> NotActive\n    Page Faults: 0\n"
            "    Pause: 2.000ms of unlimited budget (@ 0.000ms)\n"
            "  ---- Totals ----\n    Total Time: 2.000ms\n    Max Pause: 2.000ms\n");
  std::string json = Take(RenderJsonMessage(stats, heap.gc()));
  EXPECT_EQ(json.rfind("{\"status\":\"completed\",\"max_pause\":2.000,\"total_time\":2.000,"
                       "\"reason\":\"API\",\"options\":\"Normal\",\"zones_collected\":2,",
                       0),
            0u)
      << json;
  for (const char* key : {"\"slices\":1", "\"mmu_20ms\":90", "\"mmu_50ms\":96",
                          "\"nonincremental_reason\":\"NonIncrementalRequested\"",
                          "\"allocated_bytes\":", "\"slice_number\":", "\"totals\":{}"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  }
  EXPECT_EQ(Take(RenderJsonSlice(stats, 0)),
            "{\"slice\":0,\"pause\":2.000,\"reason\":\"API\",\"initial_state\":\"NotActive\","
            "\"final_state\":\"NotActive\",\"budget\":\"unlimited\",\"major_gc_number\":0,"
            "\"start_timestamp\":0.001,\"times\":{}}");
}

TEST_F(GCReports, IncrementalCollectionSummaryAndResetPair) {
  heap.gc()->incrementalGCEnabled = true;
  TestObject* head = heap.newObject();
  for (int i = 0; i < 5000; ++i) {
    TestObject* next = heap.newObject();
    TestHeap::Link(next, 0, head);
    head = next;
  }
  Rooted<Cell*> root(heap.rt(), RootKind::Object, reinterpret_cast<Cell*>(head));
  JS::StartIncrementalGC(heap.cx(), JS::GCOptions::Normal, JS::GCReason::API,
                         SliceBudget(WorkBudget(1000)));
  JS::AbortIncrementalGC(heap.cx());
  const GCStatistics& stats = heap.gc()->stats;
  std::string line = Take(FormatCompactSliceLine(stats));
  EXPECT_NE(line.find("Reset: yes - AbortRequested; "), std::string::npos) << line;
  EXPECT_DEATH((void)RenderJsonSlice(stats, stats.slices.Length()), "");
}

TEST_F(GCReports, ReportsThatCannotAllocateYieldNothingAndTheCollectionSucceeds) {
  uint64_t majors = heap.gc()->majorGCNumber;
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Shrink, JS::GCReason::API);
  for (int fail = 1; fail <= 2; ++fail) {
    detail::FailReportAllocationsForTesting(fail);
    EXPECT_EQ(FormatDetailedReport(heap.gc()->stats), nullptr);
    detail::FailReportAllocationsForTesting(0);
  }
  // The timer report of a collection whose text cannot be made writes nothing.
  char path[] = "/tmp/gctimerXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("HLV_GCTIMER", path, 1);
  detail::ResetTimerFileForTesting();
  detail::FailReportAllocationsForTesting(1000);
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Shrink, JS::GCReason::API);
  detail::FailReportAllocationsForTesting(0);
  EXPECT_EQ(heap.gc()->majorGCNumber, majors + 2);
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Shrink, JS::GCReason::API);
  detail::ResetTimerFileForTesting();
  unsetenv("HLV_GCTIMER");
  FILE* file = fopen(path, "r");
  ASSERT_NE(file, nullptr);
  std::string contents;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), file)) contents += buffer;
  fclose(file);
  unlink(path);
  EXPECT_EQ(contents.rfind("GC(T+", 0), 0u) << contents;
  EXPECT_NE(contents.find("  Invocation Kind: Shrink\n"), std::string::npos);
  EXPECT_EQ(contents.find("GC(T+", 1), std::string::npos) << "one report: the failed one wrote nothing";
}

TEST_F(GCReports, ProfileLinesForSlicesOverTheThreshold) {
  char path[] = "/tmp/gcprofileXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("JS_GC_PROFILE", "0", 1);
  setenv("JS_GC_PROFILE_FILE", path, 1);
  detail::ResetProfileForTesting();
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Shrink, JS::GCReason::API);
  setenv("JS_GC_PROFILE", "5", 1);
  detail::ResetProfileForTesting();
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Normal, JS::GCReason::API);  // 2 ms: below 5
  detail::ResetProfileForTesting();
  unsetenv("JS_GC_PROFILE");
  unsetenv("JS_GC_PROFILE_FILE");
  FILE* file = fopen(path, "r");
  ASSERT_NE(file, nullptr);
  std::vector<std::string> lines;
  char buffer[1024];
  while (fgets(buffer, sizeof(buffer), file)) lines.push_back(buffer);
  fclose(file);
  unlink(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "MajorGC: PID     Runtime        Timestamp  Reason               States FSNR SizeKB  "
            " MllcKB   Zs  Cs  Rs  Budget total  bgwrk  evct4m waitBG prep   mark   sweep  cmpct "
            " dcmmt \n");
  std::string line = lines[1];
  EXPECT_EQ(line.rfind("MajorGC: ", 0), 0u);
  EXPECT_NE(line.find(" API                  0 -> 0 FSN "), std::string::npos) << line;
  EXPECT_NE(line.find("        2      0      0      0      0      0      0      0      0\n"),
            std::string::npos)
      << line;
}

TEST(GCReportsDeathTest, MalformedProfileSettingPrintsTheUsage) {
  EXPECT_EXIT(
      {
        setenv("JS_GC_PROFILE", "help", 1);
        detail::ResetProfileForTesting();
        TestHeap heap;
        JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Normal, JS::GCReason::API);
      },
      testing::ExitedWithCode(0), "JS_GC_PROFILE=N\\[,\\(main\\|all\\)\\]");
}

}  // namespace
}  // namespace js::gc
