// The phase tree and the statistics' phase stack: paths as the reports key them, kind-to-phase
// lookups, the mutator's suspension, and clocks that run backwards.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/GCPhases.h"

namespace js::gcstats {
namespace {

using gc::GCStatistics;
using halvane::TimeStamp;

// Checks the static phase tree first, then the phase stack that GCStatistics keeps on top of it.
// The tree tests compare paths, parent and child links, same-kind chains and kind lookups with
// each other and with fixed phase numbers. The stack tests begin and end phases by kind, and the
// current phase decides which tree node a kind means. They take time from sNow, which moves only
// when a test moves it and keeps its value from one test to the next.
uint64_t sNow = 1000000;
TimeStamp ManualNow() { return TimeStamp::FromRawTicks(sNow); }
int64_t Ms(double aMs) {
  return halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(aMs);
}
// No time passes between calls to this, so phase totals can be compared for equality. Working in
// ticks keeps those comparisons independent of the platform's tick length.
void Advance(double aMs) { sNow += uint64_t(Ms(aMs)); }

// Installs the manual clock for one scope. Declare it before the GCStatistics, so that the
// statistics are built on this clock and destroyed before the clock is taken away.
class ManualClock {
 public:
  ManualClock() { gc::SetGCClockForTesting(ManualNow); }
  ~ManualClock() { gc::SetGCClockForTesting(nullptr); }
};

TEST(GCPhases, PathsMatchTheGoldenListOfJsonKeys) {
  std::ifstream file(VORNIX_TEST_DATA_DIR "/gc-phase-paths.tsv");
  ASSERT_TRUE(file.good());
  uint32_t expected = 0;
  std::string line;
  while (std::getline(file, line)) {
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    ASSERT_EQ(std::stoul(line.substr(0, tab)), expected);
    // Must come before the cast below, since a file with too many lines would otherwise index past
    // the last phase.
    ASSERT_LT(expected, kPhaseCount);
    EXPECT_EQ(PhasePath(Phase(expected)), line.substr(tab + 1)) << "phase " << expected;
    ++expected;
  }
  // Catches a file that ends early, which the checks inside the loop can't see.
  EXPECT_EQ(expected, kPhaseCount);
}

TEST(GCPhases, TreeLinksAgreeWithEachOther) {
  for (uint32_t i = 0; i < kPhaseCount; ++i) {
    Phase phase = Phase(i);
    Phase parent = PhaseParent(phase);
    std::string path = PhasePath(phase);
    std::string leaf = PhaseKindName(PhaseKindOf(phase));
    for (char& c : leaf) c = char(tolower(c));
    if (parent == Phase::NONE) {
      EXPECT_EQ(PhaseDepth(phase), 0u);
      EXPECT_EQ(path, leaf);
      continue;
    }
    EXPECT_EQ(PhaseDepth(phase), PhaseDepth(parent) + 1) << path;
    EXPECT_EQ(path, std::string(PhasePath(parent)) + "." + leaf);
    bool listed = false;
    for (Phase c = PhaseFirstChild(parent); c != Phase::NONE; c = PhaseNextSibling(c)) {
      // Compares first, then accumulates, so one match anywhere among the siblings is enough.
      listed |= c == phase;
    }
    EXPECT_TRUE(listed) << path << " is not among its parent's children";
  }
  EXPECT_EQ(PhaseDepth(Phase(45)), 3u);
  EXPECT_STREQ(PhaseName(Phase(45)), "Mark Cross Compartment Wrappers");
}

// One kind can sit under several parents, each place being a phase of its own. The walk starts at
// the kind's first phase and ends at NONE; here it must visit seven phases in rising order.
TEST(GCPhases, PhasesOfOneKindFormAChain) {
  std::vector<uint32_t> chain;
  for (Phase p = FirstPhaseOfKind(PhaseKind::MARK_EMBEDDING); p != Phase::NONE;
       p = PhaseNextWithKind(p)) {
    chain.push_back(uint32_t(p));
  }
  EXPECT_EQ(chain, (std::vector<uint32_t>{9, 29, 48, 95, 106, 113, 119}));
}

// The same kind gives different phases depending on where it begins: MARK_ROOTS is 25 under phase
// 23, 44 under 42 and 102 under 100.
TEST(GCPhases, KindsResolveUnderTheCurrentPhase) {
  struct {
    PhaseKind kind;
    uint32_t current;
    uint32_t expected;
  } const cases[] = {
      {PhaseKind::MARK_ROOTS, 23, 25},
      {PhaseKind::MARK_ROOTS, 42, 44},
      {PhaseKind::MARK_ROOTS, 100, 102},
      {PhaseKind::WAIT_BACKGROUND_THREAD, 120, 2},
      {PhaseKind::WAIT_BACKGROUND_THREAD, 41, 87},
      {PhaseKind::JOIN_PARALLEL_TASKS, 65, 80},
      {PhaseKind::JOIN_PARALLEL_TASKS, 41, 85},
      {PhaseKind::MUTATOR_SUSPENSION, 23, 121},
      {PhaseKind::CALLER_SUSPENSION, 23, 120},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uint32_t(LookupChildPhase(c.kind, Phase(c.current))), c.expected)
        << PhaseKindNameOrNone(c.kind) << " under " << c.current;
  }
}

TEST(GCPhasesDeathTest, BadKindsAndIndexesStop) {
  EXPECT_DEATH((void)LookupChildPhase(PhaseKind::MARK_ROOTS, Phase::NONE),
               "Child phase kind MARK_ROOTS not found under current phase kind NONE");
  EXPECT_DEATH((void)LookupChildPhase(PhaseKind::MARK_ROOTS, Phase::MUTATOR),
               "under current phase kind NONE");
  EXPECT_DEATH((void)LookupChildPhase(PhaseKind::COMPACT_MOVE, Phase(23)),
               "Child phase kind COMPACT_MOVE not found under current phase kind MARK");
  EXPECT_DEATH((void)PhaseKindName(PhaseKind::NONE),
               "HLV_RELEASE_ASSERT\\(kind < PhaseKind::LIMIT\\)");
  EXPECT_STREQ(PhaseKindNameOrNone(PhaseKind::NONE), "NONE");
  // Only NONE gets the lenient treatment; a suspension kind still stops the process.
  EXPECT_DEATH((void)PhaseKindNameOrNone(PhaseKind::MUTATOR_SUSPENSION), "");
  EXPECT_DEATH((void)PhaseName(Phase::NONE), "");
}

// ---- The statistics' phase stack ----------------------------------------------------------------

TEST(GCStatisticsPhases, CollectionPhasesSuspendAndResumeTheMutator) {
  ManualClock clock;
  GCStatistics stats;
  stats.beginPhase(PhaseKind::MUTATOR);
  EXPECT_EQ(stats.currentPhase(), Phase::MUTATOR);
  // The running mutator counts as no kind, which is why the death test above sees NONE for
  // Phase::MUTATOR.
  EXPECT_EQ(stats.currentPhaseKind(), PhaseKind::NONE);
  Advance(3);
  stats.beginPhase(PhaseKind::MARK);
  EXPECT_EQ(stats.currentPhase(), Phase::MARK);
  // Two entries for one suspended phase: the phase itself, then a marker on top that records which
  // sort of suspension it was.
  ASSERT_EQ(stats.suspendedCount, 2u);
  EXPECT_EQ(stats.suspendedPhases[0], Phase::MUTATOR);
  EXPECT_EQ(stats.suspendedPhases[1], Phase::IMPLICIT_SUSPENSION);
  // The mutator's time is credited as soon as it is suspended, without waiting for an endPhase.
  EXPECT_EQ(stats.phaseTimes[uint32_t(Phase::MUTATOR)], Ms(3));
  stats.beginPhase(PhaseKind::MARK_ROOTS);
  Advance(2);
  stats.endPhase(PhaseKind::MARK_ROOTS);
  Advance(1);
  stats.endPhase(PhaseKind::MARK);
  // The mutator runs again, and the collection's 3 ms count as time it was suspended.
  EXPECT_EQ(stats.currentPhase(), Phase::MUTATOR);
  EXPECT_EQ(stats.suspendedCount, 0u);
  EXPECT_EQ(stats.mutatorSuspendedGCTicks, Ms(3));
  // A parent's time includes its children: 2 ms inside MARK_ROOTS plus 1 ms after it.
  EXPECT_EQ(stats.phaseTimes[uint32_t(Phase::MARK)], Ms(3));
  EXPECT_EQ(stats.phaseTimes[25], Ms(2));
  EXPECT_EQ(stats.kindTotal(PhaseKind::MARK_ROOTS), Ms(2));
  EXPECT_FALSE(stats.aborted);
  // Clearing after a collection keeps the mutator's total.
  stats.clearPhaseTotals();
  EXPECT_EQ(stats.phaseTimes[uint32_t(Phase::MUTATOR)], Ms(3));
  EXPECT_EQ(stats.phaseTimes[uint32_t(Phase::MARK)], 0);
}

TEST(GCStatisticsPhases, CallerSuspensionRestartsTheSameNesting) {
  ManualClock clock;
  GCStatistics stats;
  stats.beginPhase(PhaseKind::SWEEP);
  stats.beginPhase(PhaseKind::FINALIZE_START);
  stats.suspendPhases(PhaseKind::CALLER_SUSPENSION);
  EXPECT_EQ(stats.currentPhase(), Phase::NONE);
  // Nested work sees no current phase: a minor collection lands at the top level.
  stats.beginPhase(PhaseKind::MINOR_GC);
  // 100 is the top-level minor collection. It has to end before resumePhases, which puts the
  // suspended phases back on the stack.
  EXPECT_EQ(uint32_t(stats.currentPhase()), 100u);
  stats.endPhase(PhaseKind::MINOR_GC);
  stats.resumePhases();
  // 60 is FINALIZE_START under SWEEP, so both levels came back in their old order and can be ended
  // innermost first.
  EXPECT_EQ(uint32_t(stats.currentPhase()), 60u);
  EXPECT_EQ(stats.phaseStackDepth, 2u);
  stats.endPhase(PhaseKind::FINALIZE_START);
  stats.endPhase(PhaseKind::SWEEP);
  EXPECT_EQ(stats.suspendedCount, 0u);
}

TEST(GCStatisticsPhases, AClockRunningBackwardsClampsAndMarksTheStatisticsAborted) {
  ManualClock clock;
  Advance(10);  // far enough from the clock's start to step back from, whatever ran before
  GCStatistics stats;
  stats.beginPhase(PhaseKind::SWEEP);
  // Puts the clock 5 ms before the start of SWEEP. The next beginPhase already notices, so
  // `aborted` is set before any phase ends.
  sNow -= uint64_t(Ms(5));
  stats.beginPhase(PhaseKind::SWEEP_SCRIPT_MAPS);
  EXPECT_TRUE(stats.aborted);
  stats.endPhase(PhaseKind::SWEEP_SCRIPT_MAPS);
  stats.endPhase(PhaseKind::SWEEP);
  // Unclamped, SWEEP would total −5 ms, as it ends on a clock 5 ms behind its start.
  EXPECT_EQ(stats.phaseTimes[uint32_t(Phase::SWEEP)], 0);
  EXPECT_EQ(stats.phaseTimes[81], 0);
}

// No phase has begun, so there is nothing for endPhase to match; the outcome doesn't depend on
// time and needs no manual clock.
TEST(GCStatisticsPhasesDeathTest, EndingWithNothingRunningStops) {
  GCStatistics stats;
  EXPECT_DEATH(stats.endPhase(PhaseKind::MARK), "");
}

}  // namespace
}  // namespace js::gcstats
