// The collection driver: slice budgets, reasons, the incremental state machine, resets, aborts,
// non-incremental fallbacks, triggers, callbacks and the embedding's entry points.
#include "js/src/gc/GCDriver.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Compacting.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/gc/tests/TestCells.h"

namespace js::gc {
namespace {

using halvane::BaseTimeDurationPlatformUtils;
using halvane::TimeStamp;
using JS::GCAbortReason;
using JS::GCOptions;
using JS::GCReason;
using test::TestHeap;
using test::TestObject;

// A fake clock: every read advances it by sStep ticks.
uint64_t sNow = 1000000;
// Ticks added by each read. With 0 the time stands still, and tests move sNow themselves.
int64_t sStep = 0;
uint64_t sReads = 0;
// The step is added before the value is returned, so even the first read lies one step after the
// current sNow.
TimeStamp FakeNow() {
  ++sReads;
  sNow += uint64_t(sStep);
  return TimeStamp::FromRawTicks(sNow);
}
int64_t Ms(double aMs) { return BaseTimeDurationPlatformUtils::TicksFromMilliseconds(aMs); }

// Installs the fake clock for one scope and removes it on exit. The step and the read count start
// afresh, but sNow carries on from wherever earlier tests left it, so tests must work with
// differences and not absolute times.
class FakeClock {
 public:
  explicit FakeClock(int64_t aStep) {
    sStep = aStep;
    sReads = 0;
    SetGCClockForTesting(FakeNow);
  }
  ~FakeClock() { SetGCClockForTesting(nullptr); }
};

std::string Describe(const SliceBudget& aBudget) {
  char text[128];
  int n = aBudget.describe(text, sizeof(text));
  EXPECT_GE(n, 0);
  return text;
}

// ---- Slice budgets ------------------------------------------------------------------------------

TEST(GCSliceBudget, KindsAndTextForms) {
  FakeClock clock(0);
  std::atomic<int32_t> flag{0};
  struct Case {
    const char* name;
    SliceBudget budget;
    const char* text;
  };
  // The idle and nonstop marks are plain fields, not constructor arguments, so these two budgets
  // are prepared before the table copies them.
  SliceBudget idle(TimeBudget(7));
  idle.idle = true;
  SliceBudget nonstop(WorkBudget(3));
  nonstop.nonstop = true;
  Case cases[] = {
      {"unlimited", SliceBudget::Unlimited(), "unlimited"},
      {"work", SliceBudget(WorkBudget(100)), "work(100)"},
      {"work 0", SliceBudget(WorkBudget(0)), "work(0)"},
      {"nonstop work", nonstop, "nonstop work(3)"},
      {"time", SliceBudget(TimeBudget(5)), "5ms"},
      {"interruptible", SliceBudget(TimeBudget(10), &flag), "interruptible 10ms"},
      {"idle", idle, "7ms (idle)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(c.budget), c.text) << c.name;
  }
  EXPECT_TRUE(SliceBudget::Unlimited().isUnlimited());
  EXPECT_TRUE(SliceBudget(TimeBudget(1)).isTimeBudget());
  EXPECT_EQ(SliceBudget(WorkBudget(9)).workBudget(), 9);
  // A negative raw value means no limit, not an exhausted budget.
  EXPECT_EQ(SliceBudget(-1).isUnlimited(), true);
}

TEST(GCSliceBudget, WorkBudgetRunsOutAfterItsUnits) {
  // A budget of zero units is over before any step is taken.
  SliceBudget zero(WorkBudget(0));
  EXPECT_TRUE(zero.isOverBudget());
  SliceBudget work(WorkBudget(3));
  int steps = 0;
  while (!work.isOverBudget()) {
    work.step();
    ++steps;
  }
  EXPECT_EQ(steps, 3);
  SliceBudget unlimited = SliceBudget::Unlimited();
  // 5000 steps cross the expensive-check interval several times, so the unlimited budget is tested
  // at those points as well as between them.
  for (int i = 0; i < 5000; ++i) {
    unlimited.step();
    ASSERT_FALSE(unlimited.isOverBudget());
  }
}

TEST(GCSliceBudget, TimeBudgetReadsTheClockEveryThousandSteps) {
  FakeClock clock(Ms(1));
  SliceBudget budget(TimeBudget(5));  // one read at creation
  // Sampled after the budget exists, so the read that fixed the deadline is not counted.
  uint64_t readsAtStart = sReads;
  int64_t steps = 0;
  while (!budget.isOverBudget()) {
    budget.step();
    ++steps;
  }
  // Each read advances 1 ms: deadline reached on the fifth expensive check.
  EXPECT_EQ(sReads - readsAtStart, 5u);
  // If creation read the time T, the deadline is T + 5 ms. The later reads return T + 1 ms up to T
  // + 5 ms, and reaching the deadline exactly already counts as over. That makes five checks, each
  // paid for by one full interval of steps.
  EXPECT_EQ(steps, 5 * SliceBudget::kStepsPerExpensiveCheck);
}

TEST(GCSliceBudget, InterruptFlagEndsTheSliceAtTheNextCheck) {
  FakeClock clock(0);
  std::atomic<int32_t> flag{0};
  SliceBudget budget(TimeBudget(10), &flag);
  // A whole interval in one call makes the next isOverBudget do its expensive check. It finds the
  // flag clear and starts a new interval, which the 999 steps below leave one short.
  budget.step(SliceBudget::kStepsPerExpensiveCheck);
  EXPECT_FALSE(budget.isOverBudget());
  flag.store(1);
  budget.step(999);
  EXPECT_FALSE(budget.isOverBudget()) << "the flag is read only by the expensive check";
  budget.step(1);
  EXPECT_TRUE(budget.isOverBudget());
  EXPECT_TRUE(budget.interrupted);
  EXPECT_EQ(Describe(budget), "INTERRUPTED 10ms");
  flag.store(0);
  // Forces the expensive check again with the flag already cleared. The clock is frozen, so only
  // the remembered interruption can keep the budget over.
  budget.forceCheck();
  EXPECT_TRUE(budget.isOverBudget()) << "interrupted never clears";
}

TEST(GCSliceBudget, ExtensionRoundsHalfAwayFromZero) {
  FakeClock clock(0);
  SliceBudget budget(TimeBudget(40));
  budget.idle = true;
  // 40.4 rounds to 40, which is no longer than the present budget, so nothing changes and the call
  // returns false. 40.5 rounds to 41 and does extend it.
  EXPECT_FALSE(budget.extendTo(40.4));
  EXPECT_EQ(budget.timeBudgetMs(), 40);
  EXPECT_TRUE(budget.extendTo(40.5));
  EXPECT_EQ(budget.timeBudgetMs(), 41);
  EXPECT_TRUE(budget.extended);
  EXPECT_EQ(Describe(budget), "41ms (started idle but extended)");
  SliceBudget work(WorkBudget(5));
  // Only time budgets can be extended; a work budget refuses whatever the length.
  EXPECT_FALSE(work.extendTo(100));
}

TEST(GCSliceBudget, TimeArithmeticSaturatesAtTheExtremes) {
  TimeStamp max = TimeStamp::FromRawTicks(UINT64_MAX);
  TimeStamp zero = TimeStamp::FromRawTicks(0);
  // Sums are clamped to the unsigned tick range: past the top gives UINT64_MAX, and 5 plus
  // INT64_MIN gives 0 instead of wrapping round. Differences are clamped to the signed range,
  // because the distance between the two extremes does not fit in int64_t.
  EXPECT_EQ(SaturatingAdd(max, INT64_MAX).RawTicks(), UINT64_MAX);
  EXPECT_EQ(SaturatingAdd(TimeStamp::FromRawTicks(5), INT64_MIN).RawTicks(), 0u);
  EXPECT_EQ(SaturatingAdd(TimeStamp::FromRawTicks(5), -3).RawTicks(), 2u);
  EXPECT_EQ(SaturatingSubtract(max, zero), INT64_MAX);
  EXPECT_EQ(SaturatingSubtract(zero, max), INT64_MIN);
  EXPECT_EQ(SaturatingSubtract(TimeStamp::FromRawTicks(10), TimeStamp::FromRawTicks(4)), 6);

  // A budget of the largest duration has a deadline at the end of time and is never over.
  sNow = UINT64_MAX - 10;
  {
    FakeClock clock(0);
    // Only 10 ticks are left before the end of the range, so adding this duration has to saturate.
    // A wrapped sum would put the deadline in the past and the budget would be over at once.
    SliceBudget budget(TimeBudget(INT64_MAX));
    EXPECT_EQ(budget.deadline().RawTicks(), UINT64_MAX);
    budget.forceCheck();
    EXPECT_FALSE(budget.isOverBudget());
  }
  // sNow is shared by the whole file, and later tests add to it. Left near the maximum, it would
  // wrap.
  sNow = 1000000;
}

// Reading a field that belongs to another kind of budget is a fatal assertion in place of a
// default value, so callers must check the kind first.
TEST(GCSliceBudgetDeathTest, TimeFieldsOfOtherBudgetsStop) {
  EXPECT_DEATH((void)SliceBudget::Unlimited().deadline(), "HLV_RELEASE_ASSERT\\(is<T>\\(\\)\\)");
  EXPECT_DEATH((void)SliceBudget(WorkBudget(1)).timeBudgetMs(), "is<T>");
}

// ---- Reasons ------------------------------------------------------------------------------------

TEST(GCReasons, NamesOfEveryNumberedReason) {
  // Named reasons occupy two ranges, 0 to 57 and 90 to 99. The table samples both, including the
  // edges 57, 90 and 99.
  struct Case {
    uint32_t value;
    const char* name;
  } cases[] = {{0, "API"},           {4, "LAST_DITCH"},          {6, "ALLOC_TRIGGER"},
               {32, "NURSERY_MALLOC_BUFFERS"}, {33, "DOM_WINDOW_UTILS"},
               {57, "PREPARE_FOR_PAGELOAD"},   {90, "RESERVED1"},
               {98, "RESERVED9"},              {99, "NO_REASON"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(JS::GCReasonName(GCReason(c.value)), c.name);
  }
  std::vector<std::string> seen;
  for (uint32_t r = 0; r <= 57; ++r) seen.push_back(JS::GCReasonName(GCReason(r)));
  for (uint32_t r = 90; r <= 99; ++r) seen.push_back(JS::GCReasonName(GCReason(r)));
  std::sort(seen.begin(), seen.end());
  // std::unique drops only adjacent repeats, which is why the names are sorted first. It returns
  // the end iterator exactly when no two names are equal.
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "names are distinct";
  // Reasons 32 and 33 sit on either side of the boundary between internal reasons and those of the
  // embedding.
  EXPECT_TRUE(JS::IsInternalGCReason(GCReason(32)));
  EXPECT_FALSE(JS::IsInternalGCReason(GCReason(33)));
  EXPECT_STREQ(JS::GCAbortReasonName(GCAbortReason(0)), "None");
  EXPECT_STREQ(JS::GCAbortReasonName(GCAbortReason(8)), "ZoneChange");
  EXPECT_STREQ(JS::GCAbortReasonName(GCAbortReason(11)), "JitCodeBytesTrigger");
  EXPECT_STREQ(StateName(State::Decommit), "Decommit");
}

TEST(GCReasonsDeathTest, NumbersWithoutANameStop) {
  // 58 and 89 are the first and last numbers of the gap between the named ranges, and 100 is one
  // past the end.
  for (uint32_t value : {58u, 89u, 100u}) {
    EXPECT_DEATH((void)JS::GCReasonName(GCReason(value)), "HLV_CRASH\\(bad GC reason\\)");
  }
  EXPECT_DEATH((void)JS::GCAbortReasonName(GCAbortReason(12)),
               "HLV_CRASH\\(bad GC abort reason\\)");
  EXPECT_DEATH((void)StateName(State(9)), "HLV_CRASH\\(Invalid gc::State enum value\\)");
}

// ---- The driver ---------------------------------------------------------------------------------

// Records the states the sweeping and compacting steps see, and can make them yield.
struct SweepRecorder {
  // The number of calls that report unfinished work before one reports completion. With 2, the
  // calls return false, false and then true. The counter goes on below zero, so later calls also
  // finish at once until a test sets it again.
  static inline int sweepYields = 0;
  static inline int compactYields = 0;
  static inline std::vector<State> seen;
  // Logs the driver's state at the moment of the call. The return value tells the driver whether
  // the step is complete; false makes it yield and call again in a later slice.
  static bool Sweep(GCRuntime* aGC, SliceBudget&) {
    seen.push_back(aGC->collectionState);
    return sweepYields-- <= 0;
  }
  static bool Compact(GCRuntime* aGC, SliceBudget&) {
    seen.push_back(aGC->collectionState);
    return compactYields-- <= 0;
  }
};

// The fixture runs the real driver on a test heap but puts the recorder in place of sweeping and
// compacting. Cells found unmarked are therefore not freed, and tests can still inspect them after
// a collection. A test that needs the real steps installs its own override on top.
class GCDriver : public testing::Test {
 protected:
  TestHeap heap;
  halvane::AutoSeamOverride<SweepingHooks> sweeping{
      SweepingSeam(), {.sweepZones = SweepRecorder::Sweep, .compactZones = SweepRecorder::Compact}};
  GCRuntime* gc() { return heap.gc(); }
  JSContext* cx() { return heap.cx(); }

  void SetUp() override {
    // The recorder's members are static and outlive a test, so leftovers from the previous one are
    // cleared here.
    SweepRecorder::seen.clear();
    SweepRecorder::sweepYields = 0;
    SweepRecorder::compactYields = 0;
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the heap goes away with no callback
    // still installed.
    JS::SetGCCallback(cx(), nullptr, nullptr);
    (void)JS::SetGCSliceCallback(cx(), nullptr);
  }
  // A chain of aCount objects from a rooted head.
  TestObject* chain(size_t aCount) {
    // The returned pointer is bare. A caller that wants the chain to survive marking has to put it
    // in a Rooted before starting a collection.
    TestObject* head = heap.newObject();
    TestObject* last = head;
    for (size_t i = 1; i < aCount; ++i) {
      TestObject* next = heap.newObject();
      TestHeap::Link(last, 0, next);
      last = next;
    }
    return head;
  }
  // Slices of aWork units until the collection ends; the states after each slice.
  std::vector<State> sliceUntilDone(int64_t aWork) {
    std::vector<State> states;
    while (JS::IsIncrementalGCInProgress(cx())) {
      JS::IncrementalGCSlice(cx(), GCReason::API, SliceBudget(WorkBudget(aWork)));
      states.push_back(gc()->collectionState);
      // Bounds the loop, so that a collection that never ends shows up as a failed expectation and
      // not as a hang.
      if (states.size() > 100000) break;
    }
    return states;
  }
};

// One unlimited request must run a whole cycle before returning: the state is back at NotActive,
// the cycle count has risen by one, the options are released, and no zone is left scheduled or in
// a collecting state. The recorder shows one sweep per cycle, followed by a compaction for Shrink
// and Shutdown but not for Normal.
TEST_F(GCDriver, NonIncrementalCollectionOfEachOptionRunsEveryState) {
  struct Case {
    GCOptions options;
    bool compacts;
  } cases[] = {{GCOptions::Normal, false}, {GCOptions::Shrink, true},
               {GCOptions::Shutdown, true}};
  for (const Case& c : cases) {
    SweepRecorder::seen.clear();
    uint64_t majors = gc()->majorGCNumber;
    JS::NonIncrementalGC(cx(), c.options, GCReason::API);
    EXPECT_EQ(gc()->collectionState, State::NotActive);
    EXPECT_EQ(gc()->majorGCNumber, majors + 1);
    std::vector<State> expected = {State::Sweep};
    if (c.compacts) expected.push_back(State::Compact);
    EXPECT_EQ(SweepRecorder::seen, expected) << int(c.options);
    EXPECT_EQ(gc()->stats.nonincrementalReason, GCAbortReason::NonIncrementalRequested);
    EXPECT_FALSE(gc()->hasCurrentOptions);
    for (ZoneHeap* zone : gc()->zones) {
      EXPECT_EQ(zone->state, GCState::NoGC);
      EXPECT_FALSE(zone->scheduled);
    }
  }
}

TEST_F(GCDriver, IncrementalCycleVisitsTheStatesInOrderAndMarksTheLiveGraph) {
  gc()->incrementalGCEnabled = true;
  TestObject* head = chain(5000);
  Rooted<Cell*> root(heap.rt(), RootKind::Object, reinterpret_cast<Cell*>(head));
  TestObject* garbage = heap.newObject();
  SweepRecorder::sweepYields = 2;
  SweepRecorder::compactYields = 1;
  // 500 units cannot cover a chain of 5000 objects, so the first slice is certain to stop while
  // still marking.
  JS::StartIncrementalGC(cx(), GCOptions::Shrink, GCReason::API, SliceBudget(WorkBudget(500)));
  EXPECT_TRUE(JS::IsIncrementalGCInProgress(cx()));
  EXPECT_EQ(gc()->collectionState, State::Mark);
  std::vector<State> states = sliceUntilDone(500);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), State::NotActive);
  // Non-decreasing: the states are visited in the table's order.
  for (size_t i = 1; i < states.size(); ++i) {
    // The closing NotActive is left out of the comparison, since it ends the cycle and is not a
    // step within the order being checked.
    if (states[i] != State::NotActive) {
      EXPECT_GE(uint32_t(states[i]), uint32_t(states[i - 1]));
    }
  }
  // Marking needed several slices and yielded once before sweeping; the sweep yields twice, the
  // slice ends before compacting, which yields once.
  EXPECT_NE(std::find(states.begin(), states.end(), State::Sweep), states.end());
  EXPECT_NE(std::find(states.begin(), states.end(), State::Compact), states.end());
  EXPECT_GT(gc()->stats.slices.Length(), 4u);
  EXPECT_EQ(gc()->stats.nonincrementalReason, GCAbortReason::None);
  EXPECT_TRUE(IsMarkedBlack(reinterpret_cast<Cell*>(head)));
  // The object can still be examined because the recorder stands in for the sweep, so its cell has
  // not been freed.
  EXPECT_FALSE(IsMarkedAny(reinterpret_cast<Cell*>(garbage)));
}

TEST_F(GCDriver, SlicesOfAMillionCellHeapStayWithinTheirTimeBudget) {
  gc()->incrementalGCEnabled = true;
  gc()->defaultTimeBudgetMS_ = 5;
  heap.zone()->gcStartThreshold = SIZE_MAX;  // no collection while the graph is built
  TestObject* head = chain(1000000);
  Rooted<Cell*> root(heap.rt(), RootKind::Object, reinterpret_cast<Cell*>(head));
  // Each clock read is 0.1 ms later: a slice sees its deadline after 50 expensive checks.
  FakeClock clock(Ms(0.1));
  // The clock is installed only after the graph is built, so the slices alone consume fake time.
  // The budget comes from the runtime's own 5 ms default, and the recorded text "5ms" confirms
  // that no slice was extended or made unlimited.
  JS::StartIncrementalGC(cx(), GCOptions::Normal, GCReason::API,
                         gc()->defaultBudget(GCReason::API, 0));
  while (JS::IsIncrementalGCInProgress(cx())) {
    JS::IncrementalGCSlice(cx(), GCReason::API, gc()->defaultBudget(GCReason::API, 0));
  }
  const GCStatistics& stats = gc()->stats;
  EXPECT_GT(stats.slices.Length(), 3u);
  for (const SliceRecord& slice : stats.slices) {
    EXPECT_STREQ(slice.budget, "5ms");
    // The budget plus the tolerance of one clock read at the end of the slice.
    EXPECT_LE(slice.durationTicks(), Ms(5) + Ms(0.2));
  }
  EXPECT_EQ(stats.nonincrementalReason, GCAbortReason::None);
  EXPECT_TRUE(IsMarkedBlack(reinterpret_cast<Cell*>(head)));
}

TEST_F(GCDriver, ResetsAbortsAndNonIncrementalFallbacksRecordTheirReasons) {
  gc()->incrementalGCEnabled = true;
  TestObject* head = chain(20000);
  Rooted<Cell*> root(heap.rt(), RootKind::Object, reinterpret_cast<Cell*>(head));
  ZoneHeap* atoms = heap.rt()->atomsZone->gcHeap;

  // A zone joining a running collection resets it (ZoneChange) and a new one starts.
  gc()->perZoneGCEnabled = true;
  // With per-zone collection on, only the zones marked here take part, which is why the atoms zone
  // is still at NoGC after the first slice.
  heap.zone()->scheduled = true;
  JS::StartIncrementalGC(cx(), GCOptions::Normal, GCReason::API, SliceBudget(WorkBudget(100)));
  ASSERT_EQ(gc()->collectionState, State::Mark);
  EXPECT_EQ(atoms->state, GCState::NoGC);
  atoms->scheduled = true;
  // The slice finds a scheduled zone that the running collection does not hold. It resets that
  // collection, records the reason, and starts a new one with both zones in the same call, so the
  // atoms zone has left NoGC when it returns.
  JS::IncrementalGCSlice(cx(), GCReason::API, SliceBudget(WorkBudget(100)));
  bool sawZoneChange = false;
  for (const SliceRecord& slice : gc()->stats.slices) {
    sawZoneChange |= slice.resetReason == GCAbortReason::ZoneChange;
  }
  EXPECT_TRUE(sawZoneChange);
  EXPECT_NE(atoms->state, GCState::NoGC) << "the new collection holds the joining zone";

  // An abort ends the collection at once.
  JS::AbortIncrementalGC(cx());
  EXPECT_FALSE(JS::IsIncrementalGCInProgress(cx()));
  EXPECT_EQ(gc()->stats.slices[gc()->stats.slices.Length() - 1].resetReason,
            GCAbortReason::AbortRequested);
  EXPECT_EQ(gc()->stats.nonincrementalReason, GCAbortReason::AbortRequested);
  // The following parts start collections without scheduling zones, so they need per-zone
  // selection switched off.
  gc()->perZoneGCEnabled = false;

  // Incremental collection switched off mid-cycle: the slice finishes it (ModeChange).
  JS::StartIncrementalGC(cx(), GCOptions::Normal, GCReason::API, SliceBudget(WorkBudget(100)));
  ASSERT_TRUE(JS::IsIncrementalGCInProgress(cx()));
  gc()->incrementalGCEnabled = false;
  // The chain has 20000 objects and the request allows 100 units, so the collection can only be
  // finished here if the driver discards the budget it was given.
  JS::IncrementalGCSlice(cx(), GCReason::API, SliceBudget(WorkBudget(100)));
  EXPECT_FALSE(JS::IsIncrementalGCInProgress(cx()));
  EXPECT_EQ(gc()->stats.nonincrementalReason, GCAbortReason::ModeChange);
  gc()->incrementalGCEnabled = true;

  // A zone at its incremental limit makes the slice unlimited (GCBytesTrigger).
  JS::StartIncrementalGC(cx(), GCOptions::Normal, GCReason::API, SliceBudget(WorkBudget(100)));
  ASSERT_TRUE(JS::IsIncrementalGCInProgress(cx()));
  // Setting the limit to the present size puts the zone exactly at its limit, which already counts
  // as reached. The limit is lifted again afterwards, or the next collection would be forced to
  // completion as well.
  heap.zone()->gcIncrementalLimit = heap.zone()->heapSize.load();
  JS::IncrementalGCSlice(cx(), GCReason::API, SliceBudget(WorkBudget(100)));
  EXPECT_FALSE(JS::IsIncrementalGCInProgress(cx()));
  EXPECT_EQ(gc()->stats.nonincrementalReason, GCAbortReason::GCBytesTrigger);
  heap.zone()->gcIncrementalLimit = SIZE_MAX;

  // A non-incremental ALLOC_TRIGGER request finishes the running collection without a reset.
  JS::StartIncrementalGC(cx(), GCOptions::Normal, GCReason::API, SliceBudget(WorkBudget(100)));
  // Read after the start, and expected unchanged afterwards. The counter has already risen for
  // this cycle, so a further increase would mean that the request had begun a second collection.
  uint64_t majors = gc()->majorGCNumber;
  gc()->collect(true, SliceBudget::Unlimited(), GCReason::ALLOC_TRIGGER);
  EXPECT_FALSE(JS::IsIncrementalGCInProgress(cx()));
  EXPECT_EQ(gc()->majorGCNumber, majors);
  for (const SliceRecord& slice : gc()->stats.slices) {
    EXPECT_EQ(slice.resetReason, GCAbortReason::None);
  }
}

TEST_F(GCDriver, FinishIncrementalCompletesTheCycleInOneSlice) {
  gc()->incrementalGCEnabled = true;
  TestObject* head = chain(20000);
  Rooted<Cell*> root(heap.rt(), RootKind::Object, reinterpret_cast<Cell*>(head));
  // 10 units against 20000 objects leave nearly all the marking to the finishing call, so the
  // black mark checked at the end comes from that one slice.
  JS::StartIncrementalGC(cx(), GCOptions::Shrink, GCReason::API, SliceBudget(WorkBudget(10)));
  ASSERT_TRUE(JS::IsIncrementalGCInProgress(cx()));
  JS::FinishIncrementalGC(cx(), GCReason::API);
  EXPECT_FALSE(JS::IsIncrementalGCInProgress(cx()));
  EXPECT_EQ(SweepRecorder::seen, std::vector<State>{State::Sweep}) << "finishing does not compact";
  EXPECT_TRUE(IsMarkedBlack(reinterpret_cast<Cell*>(head)));
}

// The callbacks are plain functions, so their events go to a static list that tests clear before
// use. All hooks append to the same list, which is what lets a test check the order between
// different kinds of callback.
struct CallbackLog {
  static inline std::vector<std::string> events;
  static void Begin(JSContext*, JS::JSGCStatus aStatus, GCReason aReason, void*) {
    events.push_back(std::string(aStatus == JS::JSGC_BEGIN ? "begin " : "end ") +
                     JS::GCReasonName(aReason));
  }
  static void Slice(JSContext*, JS::GCProgress aProgress, const JS::GCDescription& aDesc) {
    // Indexed by the progress value itself, so the names must stay in the order of the
    // enumerators, starting at 0.
    static const char* const kNames[] = {"cycle-begin", "slice-begin", "slice-end", "cycle-end"};
    events.push_back(std::string(kNames[uint32_t(aProgress)]) + " " +
                     JS::GCReasonName(aDesc.reason));
  }
};

TEST_F(GCDriver, BeginEndAndSliceCallbacksComeInOrder) {
  CallbackLog::events.clear();
  gc()->incrementalGCEnabled = true;
  TestObject* head = chain(3000);
  Rooted<Cell*> root(heap.rt(), RootKind::Object, reinterpret_cast<Cell*>(head));
  JS::SetGCCallback(cx(), CallbackLog::Begin, nullptr);
  (void)JS::SetGCSliceCallback(cx(), CallbackLog::Slice);
  // The start and the finish pass different reasons, so each event shows which of the two calls
  // caused it. The cycle begins under DOM_UTILS and ends under CC_FORCED, since every slice
  // reports its own reason. The chain of 3000 keeps the first slice from completing the cycle.
  JS::StartIncrementalGC(cx(), GCOptions::Normal, GCReason::DOM_UTILS, SliceBudget(WorkBudget(100)));
  JS::FinishIncrementalGC(cx(), GCReason::CC_FORCED);
  // The begin/end callback runs only outside a collection: at the first slice's start and the
  // last slice's end.
  EXPECT_EQ(CallbackLog::events,
            (std::vector<std::string>{"begin DOM_UTILS", "cycle-begin DOM_UTILS",
                                      "slice-begin DOM_UTILS", "slice-end DOM_UTILS",
                                      "slice-begin CC_FORCED", "slice-end CC_FORCED",
                                      "cycle-end CC_FORCED", "end CC_FORCED"}));
}

// The data pointer serves only as a mark: the second registration passes a non-null one, and its
// calls are logged with " again", so two registrations of one function can be told apart.
void LogFinalize(JSContext*, uint32_t aStatus, void* aData) {
  CallbackLog::events.push_back(std::string("finalize ") + std::to_string(aStatus) +
                                (aData ? " again" : ""));
}
void LogWeakPointers(Tracer*, void*) { CallbackLog::events.push_back("weak pointers"); }
void NeverAdded(JSContext*, uint32_t, void*) {}

TEST_F(GCDriver, EmbeddingHooksOfOneCollectionComeInOrder) {
  // Real sweeping, which runs the hooks.
  halvane::AutoSeamOverride<SweepingHooks> real{
      SweepingSeam(), {.sweepZones = SweepCollectedZones, .compactZones = CompactCollectedZones}};
  CallbackLog::events.clear();
  // Only the address is used, as a non-null data pointer.
  static int again;
  JS::SetGCCallback(cx(), CallbackLog::Begin, nullptr);
  (void)JS::SetGCSliceCallback(cx(), CallbackLog::Slice);
  ASSERT_TRUE(gc()->addFinalizeHook(LogFinalize, nullptr));
  ASSERT_TRUE(gc()->addFinalizeHook(LogFinalize, &again));  // twice: called twice
  ASSERT_TRUE(gc()->addZoneWeakPointerHook(LogWeakPointers, nullptr));
  gc()->removeFinalizeHook(NeverAdded);  // changes nothing
  // One sweep group: both zones are collected together.
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  // The hook was added twice, so it is removed twice. The second collection below then expects no
  // call from either registration.
  gc()->removeFinalizeHook(LogFinalize);
  gc()->removeFinalizeHook(LogFinalize);
  gc()->removeZoneWeakPointerHook(LogWeakPointers);
  std::vector<std::string> expected{"begin API", "cycle-begin API", "slice-begin API"};
  size_t groups = 0;
  // The number of sweep groups is read from the log and not fixed by the test. The exact text
  // "finalize 0" appears once per group, since the second registration logs a different string.
  // The expected list then repeats the full sequence that many times, so the order is checked
  // strictly whatever the number of groups.
  for (const std::string& e : CallbackLog::events) groups += e == "finalize 0";
  ASSERT_GE(groups, 1u);
  for (size_t i = 0; i < groups; ++i) {
    for (const char* e : {"finalize 0", "finalize 0 again", "weak pointers", "finalize 1",
                          "finalize 1 again", "finalize 2", "finalize 2 again"}) {
      expected.push_back(e);
    }
  }
  for (const char* e : {"slice-end API", "cycle-end API", "end API"}) expected.push_back(e);
  EXPECT_EQ(CallbackLog::events, expected);
  CallbackLog::events.clear();
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  // The collection and slice callbacks are still installed and still log, so the test looks for
  // finalize events instead of an empty list.
  for (const std::string& e : CallbackLog::events) {
    EXPECT_EQ(e.find("finalize"), std::string::npos) << "removed hooks are not called";
  }
}

TEST_F(GCDriver, ZoneWalksHoldTheIterationCounter) {
  size_t visited = 0;
  gc()->forEachZone([&](ZoneHeap*) {
    EXPECT_EQ(gc()->activeZoneIterations.load(), 1u);
    // The inner walk runs once for each zone of the outer one and raises the counter from 1 to 2.
    // It must drop back to 1 before the next outer step, which the check at the top of the outer
    // callback confirms.
    gc()->forEachZone([&](ZoneHeap*) { EXPECT_EQ(gc()->activeZoneIterations.load(), 2u); });
    ++visited;
  });
  EXPECT_EQ(visited, gc()->zones.Length());
  EXPECT_EQ(gc()->activeZoneIterations.load(), 0u);
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  EXPECT_EQ(gc()->activeZoneIterations.load(), 0u) << "every walk of a collection lowered it again";
}

TEST_F(GCDriver, SuppressedCollectionsAreRefused) {
  cx()->EnterGCSuppression();
  uint64_t majors = gc()->majorGCNumber;
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  EXPECT_EQ(gc()->majorGCNumber, majors);
  // The request carried options, and a refused collection must not keep them, or they would still
  // be set when the next collection is asked for.
  EXPECT_FALSE(gc()->hasCurrentOptions);
  cx()->LeaveGCSuppression();
}

TEST_F(GCDriver, AllocationPastTheStartThresholdRequestsACollectionAtTheNextSafePoint) {
  ZoneHeap* zone = heap.zone();
  (void)heap.newObject();
  // The heap size grows by whole arenas, so one byte above the present size is enough for the next
  // fresh arena to cross the threshold, while objects that fit in existing arenas do not.
  zone->gcStartThreshold = zone->heapSize.load() + 1;
  uint64_t majors = gc()->majorGCNumber;
  // Allocate until a fresh arena takes the zone past its threshold.
  size_t guard = 0;
  while (gc()->requestedMajorReason.load() == uint32_t(GCReason::NO_REASON) && guard++ < 1000) {
    (void)heap.newObject();
  }
  EXPECT_EQ(gc()->requestedMajorReason.load(), uint32_t(GCReason::ALLOC_TRIGGER));
  // The allocation only records the reason and raises the interrupt bit. The collection itself
  // runs when the interrupt is serviced below, and that also puts the requested reason back to
  // NO_REASON.
  EXPECT_TRUE(cx()->InterruptBits() & uint32_t(InterruptReason::MajorGC));
  EXPECT_EQ(gc()->majorGCNumber, majors) << "the request waits for a safe point";
  zone->gcStartThreshold = SIZE_MAX;
  // The interrupt is a safe point.
  EXPECT_TRUE(cx()->ServiceInterrupt());
  EXPECT_EQ(gc()->majorGCNumber, majors + 1);
  EXPECT_EQ(gc()->cycleReason, GCReason::ALLOC_TRIGGER);
  EXPECT_EQ(gc()->requestedMajorReason.load(), uint32_t(GCReason::NO_REASON));
}

// Allocates until a fresh arena is charged to the zone.
void AllocateAnArena(TestHeap& aHeap) {
  // The size changes only when an arena is charged, so one allocation may not be enough. The loop
  // continues until the figure moves, with a cap in case it never does.
  size_t before = aHeap.zone()->heapSize.load();
  size_t guard = 0;
  while (aHeap.zone()->heapSize.load() == before && guard++ < 10000) (void)aHeap.newObject();
}

TEST_F(GCDriver, ASetSliceThresholdTriggersInsteadOfTheStartThreshold) {
  ZoneHeap* zone = heap.zone();
  (void)heap.newObject();
  // Measured once for all cases. The heap only grows from here, so heapSize + 1 is crossed in the
  // first case and stays exceeded in the later ones.
  size_t heapSize = zone->heapSize.load();
  // SIZE_MAX as the slice threshold means that none is set. SIZE_MAX - 1 does count as set but
  // cannot be reached, so the third case shows that a slice threshold replaces the start threshold
  // even when it is the higher of the two.
  struct {
    size_t start;
    size_t slice;
    bool fires;
  } const cases[] = {
      {heapSize + 1, SIZE_MAX, true},       // no slice threshold: the start threshold counts
      {SIZE_MAX, heapSize + 1, true},       // slice threshold below a start threshold far away
      {heapSize + 1, SIZE_MAX - 1, false},  // slice threshold above a start threshold reached
  };
  for (const auto& c : cases) {
    // A request left over from the previous case would make this one appear to fire.
    gc()->requestedMajorReason.store(uint32_t(GCReason::NO_REASON));
    zone->gcStartThreshold = c.start;
    zone->gcSliceThreshold = c.slice;
    AllocateAnArena(heap);
    EXPECT_EQ(gc()->requestedMajorReason.load() == uint32_t(GCReason::ALLOC_TRIGGER), c.fires)
        << c.start << " " << c.slice;
    if (c.fires) {
      EXPECT_TRUE(gc()->stats.hasRecordedTrigger);
      // In both firing cases the other threshold is SIZE_MAX, so the minimum picks the one that
      // was actually applied.
      EXPECT_EQ(gc()->stats.recordedTriggerThreshold, std::min(c.start, c.slice));
    }
  }
  zone->gcStartThreshold = SIZE_MAX;
  zone->clearGCSliceThresholds();
  gc()->requestedMajorReason.store(uint32_t(GCReason::NO_REASON));
  gc()->stats.hasRecordedTrigger = false;
}

TEST_F(GCDriver, TheFirstTriggerNamesTheCollectionAndItsSliceRecordsTheThreshold) {
  ZoneHeap* zone = heap.zone();
  zone->mallocStartThreshold = 1000;
  // The counter reaches its threshold exactly, and that is enough to trigger. It requests a
  // collection for TOO_MUCH_MALLOC and records threshold 1000.
  zone->addMallocBytes(1000);
  // While the malloc counter is past its threshold the JIT-code test is not reached.
  zone->jitStartThreshold = 10;
  zone->addJitCodeBytes(10);
  EXPECT_EQ(gc()->stats.recordedTriggerThreshold, 1000u);
  // Lifting the malloc threshold lets the next test get as far as the JIT counter. One more byte
  // makes it 11 against a threshold of 10, and those two numbers replace the recorded trigger. The
  // requested reason keeps the name of the first trigger.
  zone->mallocStartThreshold = SIZE_MAX;
  zone->addJitCodeBytes(1);
  EXPECT_EQ(gc()->requestedMajorReason.load(), uint32_t(GCReason::TOO_MUCH_MALLOC));
  EXPECT_TRUE(zone->scheduled);
  EXPECT_FALSE(gc()->fullCollectionRequested) << "an ordinary zone asks for a zone collection";
  EXPECT_EQ(gc()->stats.recordedTriggerAmount, 11u) << "every trigger records itself";
  zone->mallocStartThreshold = SIZE_MAX;
  zone->jitStartThreshold = SIZE_MAX;
  EXPECT_TRUE(gc()->gcIfRequested());
  EXPECT_EQ(gc()->cycleReason, GCReason::TOO_MUCH_MALLOC);
  ASSERT_EQ(gc()->stats.slices.Length(), 1u);
  EXPECT_TRUE(gc()->stats.slices[0].hasTrigger);
  EXPECT_EQ(gc()->stats.slices[0].triggerThreshold, 10u) << "the last trigger's record";
  EXPECT_FALSE(gc()->stats.hasRecordedTrigger) << "the slice took the record";
  // The bytes were only counted, with no real allocation behind them, so both counters are set
  // back by hand.
  zone->mallocHeapSize.store(0);
  zone->jitHeapSize.store(0);
}

TEST_F(GCDriver, AMallocTriggerInTheAtomsZoneRequestsAFullCollection) {
  ZoneHeap* atoms = heap.rt()->atomsZone->gcHeap;
  atoms->mallocStartThreshold = 100;
  atoms->addMallocBytes(100);
  EXPECT_TRUE(gc()->fullCollectionRequested);
  // The trigger came from the atoms zone alone, yet it schedules every zone, in contrast to an
  // ordinary zone, which schedules itself and leaves fullCollectionRequested false.
  for (ZoneHeap* zone : gc()->zones) EXPECT_TRUE(zone->scheduled);
  EXPECT_EQ(gc()->requestedMajorReason.load(), uint32_t(GCReason::TOO_MUCH_MALLOC));
  atoms->mallocStartThreshold = SIZE_MAX;
  EXPECT_TRUE(gc()->gcIfRequested());
  EXPECT_EQ(gc()->stats.collectedZoneCount, gc()->zones.Length());
  atoms->mallocHeapSize.store(0);
}

TEST_F(GCDriver, TheEagerTriggerFiresOnlyWhenAllowedAndAboveOneMegabyte) {
  ZoneHeap* zone = heap.zone();
  // The test writes made-up sizes into the zone's counter, so the true size is kept and put back
  // before the fixture tears the heap down.
  size_t saved = zone->heapSize.load();
  // The share of the threshold that fires depends on this mode, so it is fixed before the sizes
  // below are chosen.
  gc()->highFrequencyGC = false;
  // 90 % of the start threshold outside high-frequency mode.
  zone->gcStartThreshold = 2 * 1024 * 1024;
  // 2 MiB is 2097152 bytes, and 90 % of that is 1887436.8, which truncates to 1887436. That size
  // fires and one byte less does not.
  zone->heapSize.store(1887436);  // 90 %, truncated
  // The size is already high enough, but gcIfRequested acts only on a request that has been made.
  // Only maybeCollect makes the eager test.
  EXPECT_FALSE(gc()->gcIfRequested()) << "a safe point without eager triggering";
  zone->heapSize.store(1887435);
  EXPECT_FALSE(gc()->maybeCollect()) << "just below 90 %";
  zone->heapSize.store(1887436);
  EXPECT_TRUE(gc()->maybeCollect());
  EXPECT_EQ(gc()->cycleReason, GCReason::EAGER_ALLOC_TRIGGER);
  EXPECT_EQ(gc()->stats.slices[0].triggerAmount, 1887436u);
  // A zone of exactly 1 MiB never fires, whatever its threshold.
  zone->gcStartThreshold = 1;
  // The one-megabyte floor is a strict comparison. Even with a start threshold of 1 byte, a zone
  // has to be larger than 1 MiB.
  zone->heapSize.store(1024 * 1024);
  EXPECT_FALSE(gc()->maybeCollect());
  zone->heapSize.store(saved);
  zone->gcStartThreshold = SIZE_MAX;
}

TEST_F(GCDriver, CollectionsInQuickSuccessionSwitchToHighFrequencyMode) {
  FakeClock clock(0);
  // Clears the start time of any earlier cycle, so the first collection has no interval to
  // measure. The clock is frozen, and the additions to sNow below are the exact gaps between
  // collections.
  gc()->lastCycleStartTime = TimeStamp();
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  EXPECT_FALSE(gc()->highFrequencyGC) << "the first collection has nothing to compare with";
  // The gaps are 500 ms, which is within the limit and turns the mode on, then 1500 ms, which
  // turns it off. A gap of 100 ms leaves it off because the collection is a shrinking one. After
  // 5000 ms the interval could not turn it on, so the last result comes from the reason alone.
  sNow += uint64_t(Ms(500));
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  EXPECT_TRUE(gc()->highFrequencyGC) << "within the 1000 ms limit";
  sNow += uint64_t(Ms(1500));
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  EXPECT_FALSE(gc()->highFrequencyGC);
  sNow += uint64_t(Ms(100));
  JS::NonIncrementalGC(cx(), GCOptions::Shrink, GCReason::API);
  EXPECT_FALSE(gc()->highFrequencyGC) << "only normal collections count";
  sNow += uint64_t(Ms(5000));
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::ALLOC_TRIGGER);
  EXPECT_TRUE(gc()->highFrequencyGC) << "an allocation trigger switches it on";
}

TEST_F(GCDriver, SlicesLeaveSliceThresholdsThatTheCycleEndClears) {
  gc()->incrementalGCEnabled = true;
  TestObject* head = chain(5000);
  Rooted<Cell*> root(heap.rt(), RootKind::Object, reinterpret_cast<Cell*>(head));
  ZoneHeap* zone = heap.zone();
  JS::StartIncrementalGC(cx(), GCOptions::Normal, GCReason::API, SliceBudget(WorkBudget(100)));
  ASSERT_TRUE(gc()->isIncrementalGCInProgress());
  size_t heapSize = zone->heapSize.load();
  // While a cycle is under way, the next slice should be triggered by growth from the present
  // size, so the threshold lies above that size but no higher than the incremental limit. The
  // false passed below means that no background task is being waited for.
  EXPECT_GT(zone->gcSliceThreshold, heapSize);
  EXPECT_LE(zone->gcSliceThreshold, zone->gcIncrementalLimit);
  EXPECT_EQ(zone->gcSliceThreshold,
            ComputeSliceThreshold(heapSize, zone->gcIncrementalLimit, gc()->tunables, false));
  JS::FinishIncrementalGC(cx(), GCReason::API);
  // SIZE_MAX is the unset value. Once the cycle is over, the start thresholds decide again.
  EXPECT_EQ(zone->gcSliceThreshold, SIZE_MAX);
  EXPECT_EQ(zone->mallocSliceThreshold, SIZE_MAX);
}

TEST_F(GCDriver, BalancedHeapLimitsMeasureAllocationAndCollectionRates) {
  FakeClock clock(0);
  gc()->tunables.balancedHeapLimitsEnabled = true;
  ZoneHeap* zone = heap.zone();
  // With no previous update time, the first collection has no interval to divide by. It leaves the
  // rate negative, which marks it as not yet measured.
  gc()->lastRateUpdateTime = TimeStamp();
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  EXPECT_LT(zone->allocationRate, 0) << "the first collection only starts the clock";
  // 1 s of mutator time in which the zone grows by 16 arenas (64 KiB).
  sNow += uint64_t(Ms(1000));
  size_t before = zone->heapSize.load();
  while (zone->heapSize.load() < before + 16 * kArenaSize) (void)heap.newObject();
  // Set only now, so that the allocations above happen in no fake time and the mutator interval
  // stays at one second plus the first read.
  sStep = Ms(1);  // the collection itself takes time
  JS::NonIncrementalGC(cx(), GCOptions::Normal, GCReason::API);
  // The rate is taken as the collection starts, one clock step (1 ms) after the second.
  EXPECT_DOUBLE_EQ(zone->allocationRate, 16.0 * kArenaSize / (1 << 20) / 1.001);
  EXPECT_GT(zone->collectionRate, 0) << "the zone was collected with a non-zero size";
  gc()->tunables.balancedHeapLimitsEnabled = false;
}

TEST(GCSliceThresholds, DelayShrinksNearTheIncrementalLimit) {
  GcTunables t;  // urgent threshold 16 MiB, allocation delay 1 MiB
  const uint64_t MiB = 1024 * 1024;
  // At 10 MiB the limit is far off, so the full delay of 1 MiB applies and gives 11. While
  // waiting, the threshold is 100 - 16 = 84. At 92 MiB only 8 of the 16 urgent MiB remain, so the
  // delay is halved and gives 92.5. At the limit there is no delay left, and a heap of 120 MiB is
  // held down to 100.
  struct {
    uint64_t heap;
    uint64_t limit;
    bool waiting;
    uint64_t expected;
  } const cases[] = {
      {10 * MiB, 100 * MiB, false, 11 * MiB},
      {10 * MiB, 100 * MiB, true, 84 * MiB},  // all but the urgent part while a task runs
      {92 * MiB, 100 * MiB, false, 92 * MiB + MiB / 2},
      {100 * MiB, 100 * MiB, false, 100 * MiB},
      {120 * MiB, 100 * MiB, false, 100 * MiB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeSliceThreshold(c.heap, c.limit, t, c.waiting), c.expected) << c.heap;
  }
}

TEST_F(GCDriver, AllocationFailureRunsALastDitchCollection) {
  (void)heap.newObject();
  // Capping the heap at its present size rules out new arenas. The loop below then uses up the
  // free cells in the arenas that exist, until an attempt fails.
  gc()->maxBytes = gc()->heapSize.load();
  uint64_t majors = gc()->majorGCNumber;
  size_t guard = 0;
  while (TryAllocateTenuredCell(cx(), TestObject::kKind) && guard++ < 100000) {
  }
  // Unlike the attempts in the loop, this call answers failure with a LAST_DITCH collection and
  // tries again. The recorder frees nothing, so the retry fails too and the result is null.
  Cell* cell = AllocateTenuredCell(cx(), TestObject::kKind);
  EXPECT_EQ(cell, nullptr) << "nothing is freed until sweeping exists";
  EXPECT_EQ(gc()->majorGCNumber, majors + 1);
  EXPECT_EQ(gc()->cycleReason, GCReason::LAST_DITCH);
  gc()->maxBytes = SIZE_MAX;
  // The failed allocation may leave an exception pending on the context, which must not survive
  // into teardown.
  cx()->ResetPendingException();
}

TEST_F(GCDriver, BudgetExtensionForLongAndUrgentCollections) {
  FakeClock clock(0);
  gc()->incrementalGCEnabled = true;
  TestObject* head = chain(20000);
  Rooted<Cell*> root(heap.rt(), RootKind::Object, reinterpret_cast<Cell*>(head));
  JS::StartIncrementalGC(cx(), GCOptions::Normal, GCReason::API, SliceBudget(WorkBudget(10)));
  ASSERT_TRUE(JS::IsIncrementalGCInProgress(cx()));
  TimeStamp start = TimeStamp::FromRawTicks(sNow);
  // Two seconds in: at least 50 ms.
  SliceBudget budget(TimeBudget(5));
  // The second and third arguments are the present time and the start of the cycle. Two seconds
  // apart, they raise a 5 ms budget to 50 ms.
  EXPECT_TRUE(gc()->maybeIncreaseSliceBudget(budget, SaturatingAdd(start, Ms(2000)), start));
  EXPECT_EQ(budget.timeBudgetMs(), 50);
  // 4 MiB below the incremental limit with a 16 MiB urgent threshold: 5 ms becomes 20 ms.
  gc()->defaultTimeBudgetMS_ = 5;
  heap.zone()->gcIncrementalLimit = heap.zone()->heapSize.load() + 4 * 1024 * 1024;
  SliceBudget urgent(TimeBudget(5));
  // Passing the same time twice makes the elapsed time zero, so only closeness to the limit can
  // lengthen this budget. A quarter of the urgent threshold remains, and 5 ms × 16 / 4 gives 20
  // ms.
  EXPECT_TRUE(gc()->maybeIncreaseSliceBudget(urgent, start, start));
  EXPECT_EQ(urgent.timeBudgetMs(), 20);
  heap.zone()->gcIncrementalLimit = SIZE_MAX;
  JS::FinishIncrementalGC(cx(), GCReason::API);
}

// The heap is built on the test's thread and belongs to it. The assertion ends the child process
// from inside the second thread, so the join never completes.
TEST(GCDriverDeathTest, CollectingFromAnotherThreadStops) {
  EXPECT_DEATH(
      {
        TestHeap heap;
        std::thread other([&] { JS::NonIncrementalGC(heap.cx(), GCOptions::Normal, GCReason::API); });
        other.join();
      },
      "HLV_RELEASE_ASSERT\\(CurrentThreadCanAccessRuntime\\(rt\\)\\)");
}

// ---- Animation ----------------------------------------------------------------------------------

TimeStamp MsBefore(TimeStamp aNow, double aMs) {
  // The subtraction is unsigned, so the span must be shorter than the time already on the clock.
  return TimeStamp::FromRawTicks(aNow.RawTicks() - uint64_t(Ms(aMs)));
}

TEST(GCAnimation, AnimatingRuntimesCompactOnlyWhenTheyMust) {
  // Recent animation, 10 ms ago, holds compaction back only for an incremental collection with an
  // ordinary reason. It goes ahead when the animation was 2000 ms ago or never happened, when the
  // collection is non-incremental, and for USER_INACTIVE and MEM_PRESSURE.
  struct Case {
    GCReason reason;
    bool incremental;
    double animatedMsAgo;  // < 0: never
    bool compacts;
  };
  const Case cases[] = {
      {GCReason::API, true, -1, true},           {GCReason::API, true, 10, false},
      {GCReason::API, true, 2000, true},         {GCReason::API, false, 10, true},
      {GCReason::USER_INACTIVE, true, 10, true}, {GCReason::MEM_PRESSURE, true, 10, true},
  };
  for (const Case& c : cases) {
    TestHeap heap;
    heap.gc()->incrementalGCEnabled = true;
    TestObject* head = heap.newObject();
    // Each new object links to the previous head, so rooting the last one keeps all 3001 alive.
    // With a budget of 10 units the first slice then stops early, and compactThisCycle can be read
    // while the cycle is still running.
    for (int i = 0; i < 3000; ++i) {
      TestObject* next = heap.newObject();
      TestHeap::Link(next, 0, head);
      head = next;
    }
    Rooted<Cell*> root(heap.rt(), RootKind::Object, reinterpret_cast<Cell*>(head));
    TimeStamp now = TimeStamp::Now();
    heap.gc()->lastAnimationTime =
        c.animatedMsAgo < 0 ? TimeStamp() : MsBefore(now, c.animatedMsAgo);
    JS::PrepareForFullGC(heap.cx());
    if (c.incremental) {
      JS::StartIncrementalGC(heap.cx(), GCOptions::Shrink, c.reason, SliceBudget(WorkBudget(10)));
      EXPECT_EQ(heap.gc()->compactThisCycle, c.compacts) << JS::GCReasonName(c.reason);
      JS::FinishIncrementalGC(heap.cx(), c.reason);
    } else {
      // collect takes no options argument, so the shrinking request is placed in the runtime's
      // fields directly. Both are needed: the flag says that the options are valid.
      heap.gc()->hasCurrentOptions = true;
      heap.gc()->currentOptions = GCOptions::Shrink;
      heap.gc()->collect(true, SliceBudget::Unlimited(), c.reason);
      // The single non-incremental row expects compaction, so the check is for true and does not
      // consult the table.
      EXPECT_TRUE(heap.gc()->compactingStarted) << JS::GCReasonName(c.reason);
    }
  }
}

std::vector<uint32_t> sAnimatedMetrics;
void RecordAnimatedMetric(uint32_t aMetric, const js::MetricSample&) {
  // The callback receives every metric the collector reports. Only number 9 is kept, so other
  // samples do not disturb the count.
  if (aMetric == 9) sAnimatedMetrics.push_back(aMetric);
}

TEST(GCAnimation, TimedSlicesWhileAnimatingAreReported) {
  TestHeap heap;
  heap.gc()->incrementalGCEnabled = true;
  heap.rt()->telemetryCallback = RecordAnimatedMetric;
  for (bool animating : {false, true}) {
    sAnimatedMetrics.clear();
    // A null time stamp stands for a runtime that has never animated. The same timed collection
    // then runs in both passes and differs in this field alone: the expected count is none without
    // animation and exactly one with it.
    heap.gc()->lastAnimationTime = animating ? TimeStamp::Now() : TimeStamp();
    JS::PrepareForFullGC(heap.cx());
    JS::StartIncrementalGC(heap.cx(), GCOptions::Normal, GCReason::API,
                           SliceBudget(TimeBudget(1000)));
    JS::FinishIncrementalGC(heap.cx(), GCReason::API);
    EXPECT_EQ(sAnimatedMetrics.size(), animating ? 1u : 0u);
  }
  heap.rt()->telemetryCallback = nullptr;
}

}  // namespace
}  // namespace js::gc
