// The statistics' texts over collections timed by a fake clock: the compact lines, the detailed
// timer report, the JSON of a slice and of a collection, and reports that cannot allocate.
#include "js/src/gc/GCReports.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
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

// The texts as the embedding reads them: in the slice callback at the end of the cycle, before
// the collection's phase totals are cleared.
std::string sCaptured;
void CaptureTexts(JSContext* aCx, JS::GCProgress aProgress, const JS::GCDescription&) {
  if (aProgress != JS::GCProgress::GC_CYCLE_END) return;
  GCRuntime* gc = aCx->runtime()->gc;
  const GCStatistics& stats = gc->stats;
  sCaptured.clear();
  for (size_t i = 0; i < stats.slices.Length(); ++i) {
    sCaptured += Take(RenderJsonSlice(stats, i)) + "\n";
  }
  sCaptured += Take(FormatCompactSliceLine(stats)) + "\n";
  sCaptured += Take(FormatCompactSummaryLine(stats)) + "\n";
  sCaptured += Take(RenderJsonMessage(stats, gc)) + "\n";
  sCaptured += Take(FormatDetailedReport(stats));
}

// An empty file of the test's own, removed by the caller.
std::string MakeTempFile(const char* aPrefix) {
  std::string path = std::string("/tmp/") + aPrefix + "XXXXXX";
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  return path;
}

TEST_F(GCReports, NonIncrementalCollectionMatchesTheGoldenTexts) {
  std::string path = MakeTempFile("gctimer");
  setenv("HLV_GCTIMER", path.c_str(), 1);
  detail::ResetTimerFileForTesting();
  JS::SetGCSliceCallback(heap.cx(), CaptureTexts);
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Normal, JS::GCReason::API);
  JS::SetGCSliceCallback(heap.cx(), nullptr);
  detail::ResetTimerFileForTesting();
  unsetenv("HLV_GCTIMER");
  std::string timer = test::ReadWholeFile(path);
  unlink(path.c_str());
  EXPECT_EQ(sCaptured,
            test::ReadWholeFile(VORNIX_TEST_DATA_DIR "/gc-report-nonincremental.txt"));
  // The timer file holds the same detailed report, stamped with the time since start-up.
  size_t report = sCaptured.find("=====");
  ASSERT_NE(report, std::string::npos);
  EXPECT_EQ(timer, "GC(T+0.001s) " + sCaptured.substr(report) + "\n");

  // Read after the cycle ended, the totals are gone but the slices stay.
  const GCStatistics& stats = heap.gc()->stats;
  std::string json = Take(RenderJsonMessage(stats, heap.gc()));
  EXPECT_NE(json.find(",\"totals\":{}}"), std::string::npos) << json;
  EXPECT_NE(Take(RenderJsonSlice(stats, 0)).find("\"mark.mark_roots\":"), std::string::npos);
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
  std::string path = MakeTempFile("gctimer");
  setenv("HLV_GCTIMER", path.c_str(), 1);
  detail::ResetTimerFileForTesting();
  detail::FailReportAllocationsForTesting(1000);
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Shrink, JS::GCReason::API);
  detail::FailReportAllocationsForTesting(0);
  EXPECT_EQ(heap.gc()->majorGCNumber, majors + 2);
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Shrink, JS::GCReason::API);
  detail::ResetTimerFileForTesting();
  unsetenv("HLV_GCTIMER");
  std::string contents = test::ReadWholeFile(path);
  unlink(path.c_str());
  EXPECT_EQ(contents.rfind("GC(T+", 0), 0u) << contents;
  EXPECT_NE(contents.find("  Invocation Kind: Shrink\n"), std::string::npos);
  EXPECT_EQ(contents.find("GC(T+", 1), std::string::npos) << "one report: the failed one wrote nothing";
}

TEST_F(GCReports, ProfileLinesForSlicesOverTheThreshold) {
  std::string path = MakeTempFile("gcprofile");
  setenv("JS_GC_PROFILE", "0", 1);
  setenv("JS_GC_PROFILE_FILE", path.c_str(), 1);
  detail::ResetProfileForTesting();
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Shrink, JS::GCReason::API);
  setenv("JS_GC_PROFILE", "1000", 1);
  detail::ResetProfileForTesting();
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Normal, JS::GCReason::API);  // below 1 s
  detail::ResetProfileForTesting();
  unsetenv("JS_GC_PROFILE");
  unsetenv("JS_GC_PROFILE_FILE");
  std::vector<std::string> lines;
  std::string contents = test::ReadWholeFile(path);
  unlink(path.c_str());
  for (size_t at = 0; at < contents.size();) {
    size_t end = contents.find('\n', at);
    end = end == std::string::npos ? contents.size() : end + 1;
    lines.push_back(contents.substr(at, end - at));
    at = end;
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "MajorGC: PID     Runtime        Timestamp  Reason               States FSNR SizeKB  "
            " MllcKB   Zs  Cs  Rs  Budget total  bgwrk  evct4m waitBG prep   mark   sweep  cmpct "
            " dcmmt \n");
  std::string line = lines[1];
  EXPECT_EQ(line.rfind("MajorGC: ", 0), 0u);
  EXPECT_NE(line.find(" API                  0 -> 0 FSN "), std::string::npos) << line;
  // total, background work, nursery eviction, waits, prepare, mark, sweep, compact, decommit
  EXPECT_NE(line.find("           44      0      0      3      5      8     18      1      1\n"),
            std::string::npos)
      << line;
}

TEST_F(GCReports, CountersOfChunksRelocationAndMinorCollectionsReachTheTexts) {
  // Enough cells for several chunks, nearly all dead before a shrinking collection: the chunks
  // mapped for them come back, the survivors are moved.
  constexpr int kObjects = 3 * 1024 * 1024 / 56;
  std::vector<TestObject*> kept;
  for (int i = 0; i < kObjects; ++i) {
    TestObject* object = heap.newObject();
    if (i % 4096 == 0) kept.push_back(object);
  }
  TestObject* head = kept[0];
  for (size_t i = 1; i < kept.size(); ++i) {
    TestHeap::Link(kept[i], 0, head);
    head = kept[i];
  }
  Rooted<Cell*> root(heap.rt(), RootKind::Object, reinterpret_cast<Cell*>(head));
  JS::SetGCSliceCallback(heap.cx(), CaptureTexts);
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Shrink, JS::GCReason::API);
  JS::SetGCSliceCallback(heap.cx(), nullptr);
  // The captured texts were made before the counters were cleared.
  auto field = [&](const char* aKey) {
    size_t at = sCaptured.find(std::string("\"") + aKey + "\":");
    return at == std::string::npos ? -1 : atoi(sCaptured.c_str() + at + strlen(aKey) + 3);
  };
  // The chunks mapped since the last collection and those the shrinking collection unmapped.
  int added = field("added_chunks");
  int removed = field("removed_chunks");
  EXPECT_GE(added, 3) << sCaptured;
  EXPECT_GT(removed, 0) << sCaptured;
  char change[64];
  snprintf(change, sizeof(change), "HeapChange (abs): %+d (%d); ", added - removed,
           added + removed);
  EXPECT_NE(sCaptured.find(change), std::string::npos) << sCaptured;
  snprintf(change, sizeof(change), "  Chunk Delta (magnitude): %+d  (%d)\n", added - removed,
           added + removed);
  EXPECT_NE(sCaptured.find(change), std::string::npos) << sCaptured;
  EXPECT_EQ(sCaptured.find("Relocated: 0.000 MiB"), std::string::npos) << sCaptured;
  EXPECT_NE(sCaptured.find("Kind: Shrink; Relocated: "), std::string::npos) << sCaptured;
  // Nothing is left to count afterwards: a collection that maps and unmaps nothing has no chunk
  // keys.
  for (uint32_t count : heap.gc()->stats.counts) EXPECT_EQ(count, 0u);
  JS::SetGCSliceCallback(heap.cx(), CaptureTexts);
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Normal, JS::GCReason::API);
  JS::SetGCSliceCallback(heap.cx(), nullptr);
  EXPECT_EQ(field("added_chunks"), -1) << sCaptured;
  EXPECT_EQ(field("removed_chunks"), -1) << sCaptured;
}

TEST_F(GCReports, TheProfileTotalsSumTheProfiledSlices) {
  std::string path = MakeTempFile("gcprofile");
  setenv("JS_GC_PROFILE", "0", 1);
  setenv("JS_GC_PROFILE_FILE", path.c_str(), 1);
  detail::ResetProfileForTesting();
  heap.gc()->stats.profiledSliceCount = 0;
  for (int64_t& total : heap.gc()->stats.totalProfileTimes) total = 0;
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Normal, JS::GCReason::API);
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Normal, JS::GCReason::API);
  PrintProfileTotals(heap.gc());
  detail::ResetProfileForTesting();
  unsetenv("JS_GC_PROFILE");
  unsetenv("JS_GC_PROFILE_FILE");
  std::string contents = test::ReadWholeFile(path);
  unlink(path.c_str());
  size_t last = contents.rfind("MajorGC: ", contents.size() - 2);
  ASSERT_NE(last, std::string::npos);
  std::string totals = contents.substr(last);
  std::string slices = "TOTALS:       2 slices:";
  ASSERT_NE(totals.find(" " + slices + std::string(80 - slices.size(), ' ') + " "),
            std::string::npos)
      << totals;
  // Each profiled slice's columns, twice.
  const int64_t* sums = heap.gc()->stats.totalProfileTimes;
  EXPECT_EQ(sums[0], 2 * heap.gc()->stats.slices[0].durationTicks());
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
