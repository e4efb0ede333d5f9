// The statistics' derived figures and telemetry: minimum mutator utilisation, the slice-end and
// collection-end metrics with their fixed numbers, and the kind with the longest self time.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/GCReports.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/tests/TestCells.h"

namespace js::gc {
namespace {

using gcstats::Phase;
using gcstats::PhaseKind;
using halvane::TimeStamp;
using test::TestHeap;

// Checks the figures computed from slice timings and the samples passed to the runtime's telemetry
// callback. The first tests build slices by hand from millisecond offsets, converted to clock
// ticks, so expected values are exact and no real time passes. The metrics tests install a
// callback that appends to one shared list, then look samples up by number or compare the whole
// sequence of numbers. That list must be emptied before each step whose samples are examined,
// since earlier ones would otherwise be found first.
int64_t Ms(double aMs) { return halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(aMs); }
// Added to both ends of a slice, so it cancels out of durations, while a slice at 0 ms still
// starts at a non-zero tick.
const uint64_t kOrigin = 1000000000;

SliceRecord Slice(double aStartMs, double aDurationMs, double aBudgetMs = -1) {
  SliceRecord slice;
  slice.start = TimeStamp::FromRawTicks(kOrigin + uint64_t(Ms(aStartMs)));
  slice.end = TimeStamp::FromRawTicks(kOrigin + uint64_t(Ms(aStartMs + aDurationMs)));
  // Any negative budget becomes exactly -1 ticks, unscaled, which stands for a slice without a
  // time budget.
  slice.budgetTicks = aBudgetMs < 0 ? -1 : Ms(aBudgetMs);
  return slice;
}

// The callback has no user-data argument, so its samples have to land in a variable at file level.
std::vector<std::pair<uint32_t, MetricSample>> sMetrics;
void RecordMetric(uint32_t aMetric, const MetricSample& aSample) {
  sMetrics.emplace_back(aMetric, aSample);
}
std::vector<uint32_t> MetricIds() {
  std::vector<uint32_t> ids;
  for (const auto& [id, sample] : sMetrics) ids.push_back(id);
  return ids;
}
// Returns the first match, or null if the metric was not sent. The pointer goes into sMetrics, so
// it dangles once the list is cleared or grows.
const MetricSample* Find(uint32_t aMetric) {
  for (const auto& [id, sample] : sMetrics) {
    if (id == aMetric) return &sample;
  }
  return nullptr;
}

TEST(GCStatistics, MinimumMutatorUtilisationOverSlidingWindows) {
  struct {
    std::vector<std::pair<double, double>> slices;  // start, duration in ms
    double mmu20;
    double mmu50;
  } const cases[] = {
      {{{0, 25}}, 0.0, 0.5},
      {{{0, 10}, {30, 10}}, 0.5, 0.6},
      {{{0, 2}, {10, 2}, {20, 2}, {100, 2}}, 0.8, 0.88},
  };
  // A window's utilisation is the share left outside slices, and the worst window counts. In the
  // second case a 20 ms window can hold one whole slice, 1 - 10/20 = 0.5, and a 50 ms window both,
  // 1 - 20/50 = 0.6.
  for (const auto& c : cases) {
    GCStatistics stats;
    for (const auto& [start, duration] : c.slices) ASSERT_TRUE(stats.slices.Append(Slice(start, duration)));
    EXPECT_DOUBLE_EQ(ComputeMMU(stats, Ms(20)), c.mmu20) << c.slices.size() << " slices";
    EXPECT_DOUBLE_EQ(ComputeMMU(stats, Ms(50)), c.mmu50) << c.slices.size() << " slices";
  }
}

class GCStatisticsMetrics : public testing::Test {
 protected:
  void SetUp() override {
    sMetrics.clear();
    heap.rt()->telemetryCallback = RecordMetric;
  }
  // Runs before the heap member is destroyed, so its teardown records nothing.
  void TearDown() override { heap.rt()->telemetryCallback = nullptr; }
  TestHeap heap;
};

TEST_F(GCStatisticsMetrics, SliceEndSendsTheOverrunAndWhetherTheSliceWasLong) {
  struct {
    double duration;
    double budget;
    bool overrun;
    double overrunMs;
    bool longSlice;
  } const cases[] = {
      {30, 10, true, 20, true},
      {12, 10, true, 2, false},
      {8, 10, false, 0, false},
      {16, 10, true, 6, true},    // over half the budget
      {106, 100, true, 6, true},  // over 5 ms, under half the budget
      {104, 100, true, 4, false},
  };
  for (const auto& c : cases) {
    sMetrics.clear();
    SendSliceEndMetrics(heap.gc(), Slice(0, c.duration, c.budget));
    ASSERT_NE(Find(18), nullptr);
    EXPECT_EQ(Find(18)->value, Ms(c.duration));
    ASSERT_NE(Find(5), nullptr);
    EXPECT_EQ(Find(5)->value, Ms(c.budget));
    // Metric 8 is left out when the slice keeps to its budget, whereas metric 7 is still sent,
    // with the value 0.
    EXPECT_EQ(Find(8) != nullptr, c.overrun) << c.duration;
    if (c.overrun && Find(8)) {
      EXPECT_EQ(Find(8)->value, Ms(c.overrunMs));
    }
    ASSERT_NE(Find(7), nullptr);
    EXPECT_EQ(Find(7)->value, c.longSlice ? 1 : 0) << c.duration;
  }
  // Work and unlimited budgets send the duration only.
  sMetrics.clear();
  SendSliceEndMetrics(heap.gc(), Slice(0, 30));
  EXPECT_EQ(MetricIds(), std::vector<uint32_t>{18});
}

TEST_F(GCStatisticsMetrics, LongSlicesNameTheKindWithTheLongestSelfTime) {
  SliceRecord slice = Slice(0, 40, 10);
  slice.phaseTimes[uint32_t(Phase::MARK)] = Ms(20);
  slice.phaseTimes[25] = Ms(15);  // mark.mark_roots
  slice.phaseTimes[uint32_t(Phase::SWEEP)] = Ms(12);
  // Mark has the largest total, but its self time is 20 - 15 = 5 ms, so Mark Roots with 15 ms
  // beats Sweep with 12 ms.
  EXPECT_EQ(LongestSelfTimeKind(slice), PhaseKind::MARK_ROOTS);
  SendSliceEndMetrics(heap.gc(), slice);
  EXPECT_EQ(MetricIds(), (std::vector<uint32_t>{18, 5, 8, 19, 7}));
  EXPECT_EQ(Find(19)->value, int64_t(PhaseKind::MARK_ROOTS));

  // A child longer than its parent makes the figure meaningless: no kind is sent.
  slice.phaseTimes[25] = Ms(25);
  testing::internal::CaptureStderr();
  EXPECT_EQ(LongestSelfTimeKind(slice), PhaseKind::NONE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Parent Mark time = 20.000ms with 20.000ms remaining, child Mark Roots time "
            "25.000ms\n");
}

TEST_F(GCStatisticsMetrics, ACollectionSendsItsMetricsInTheFixedOrder) {
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Normal, JS::GCReason::API);
  // Slice start, slice end, collection end (no time since a previous collection: the first).
  EXPECT_EQ(MetricIds(), (std::vector<uint32_t>{0, 6, 18, 1, 2, 3, 11, 12, 33, 13, 15, 16, 17,
                                                24, 25, 22, 4, 10, 21, 38}));
  EXPECT_EQ(Find(0)->value, int64_t(JS::GCReason::API));
  EXPECT_EQ(Find(25)->value, int64_t(JS::GCAbortReason::NonIncrementalRequested));
  EXPECT_EQ(Find(2)->kind, MetricSample::Kind::U32);
  EXPECT_EQ(Find(4)->kind, MetricSample::Kind::Duration);

  // The second collection knows the time since the first.
  sMetrics.clear();
  heap.newObject();
  JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Normal, JS::GCReason::API);
  // Neither 34 nor 32 is in the first collection's list above.
  EXPECT_NE(Find(34), nullptr);
  EXPECT_EQ(Find(36), nullptr) << "a non-incremental collection sends no slice count";
  ASSERT_NE(Find(32), nullptr);
  EXPECT_LE(Find(32)->value, 100);
}

}  // namespace
}  // namespace js::gc
