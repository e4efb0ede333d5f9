// The shutdown hang terminator: its tick limits, the steps it records and the stop when shutdown
// no longer moves.
#include <gtest/gtest.h>
#include <unistd.h>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "toolkit/components/terminator/ShutdownHangTerminator.h"

namespace {

// Prepares what the terminator relies on before any test body runs: the thread marked as main and
// the log modules initialised.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
  }
};
const auto* const kLogging = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

using halvane::ShutdownHangTerminator;
using halvane::ShutdownPhase;

// Calls only the calculation, so no watchdog starts. The rows 149 + 50 and 150 + 50 stand on
// either side of the 200 ms bound.
TEST(ShutdownHangTerminator, TickLimitFromThePreferences) {
  struct Case {
    int32_t mTimeout;
    int32_t mWait;
    uint32_t mLimit;
  };
  const Case kCases[] = {
      {0, 0, 700},               // both defaults
      {-5, -1, 700},             // not positive: the defaults
      {100, 0, 101},             // (100 + 10000) / 100
      {50, 50, 1},               // below 200 ms
      {149, 50, 1},
      {150, 50, 2},
      {INT32_MAX, 1, 21474836},  // beyond 32 bits
      {INT32_MAX - 5, 5, 21474836},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ShutdownHangTerminator::TickLimit(c.mTimeout, c.mWait), c.mLimit)
        << c.mTimeout << " + " << c.mWait;
  }
}

// The "threadsafe" style runs the test binary again for the child, so the watchdog starts in a
// fresh process. The limit is set after AdvancePhase because the first call loads it from the
// preferences and would overwrite it; with 0 the next tick fires.
TEST(ShutdownHangTerminatorDeathTest, AHangAfterTheFirstPhaseNamesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ShutdownHangTerminator::AdvancePhase(ShutdownPhase::AppShutdownConfirmed);
        ShutdownHangTerminator::SetTicksBeforeCrash(0);
        for (;;) pause();  // the main thread is blocked; only the watchdog moves
      },
      "Shutdown hanging at step AppShutdownConfirmed. Something is blocking the main-thread.");
}

// Three of the four phases entered first open a new step: Confirmed, QM, and Telemetry, which has
// no step of its own and enters kelcom-will-shutdown. The return to NetTeardown adds none, so
// three entries are expected.
TEST(ShutdownHangTerminatorDeathTest, StepsOnlyMoveForwardAndTelemetryEntersTheNextStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ShutdownHangTerminator::ResetForTesting();
        if (!ShutdownHangTerminator::TicksForShutdownPhases().empty()) abort();
        ShutdownHangTerminator::AdvancePhase(ShutdownPhase::AppShutdownConfirmed);
        ShutdownHangTerminator::AdvancePhase(ShutdownPhase::AppShutdownQM);
        ShutdownHangTerminator::AdvancePhase(ShutdownPhase::AppShutdownTelemetry);
        if (ShutdownHangTerminator::ShutdownProgress() != "profile-before-change-telemetry") {
          // Expectations made in the child would not reach the parent. Aborting ends the child
          // without the awaited message, and EXPECT_DEATH then fails.
          abort();
        }
        // Back to an earlier phase: the step stays, the progress text follows.
        ShutdownHangTerminator::AdvancePhase(ShutdownPhase::AppShutdownNetTeardown);
        const auto ticks = ShutdownHangTerminator::TicksForShutdownPhases();
        if (ticks.size() != 3 || ticks[0].first != "quit-application" ||
            ticks[1].first != "profile-before-change-qm" ||
            ticks[2].first != "kelcom-will-shutdown") {
          abort();
        }
        // A test topic names its phase.
        if (!ShutdownHangTerminator::AdvancePhaseForTestTopic("terminator-test-kelcom-shutdown") ||
            ShutdownHangTerminator::AdvancePhaseForTestTopic("terminator-test-nothing")) {
          abort();
        }
        ShutdownHangTerminator::SetTicksBeforeCrash(0);
        for (;;) pause();
      },
      "Shutdown hanging at step KelcomShutdown\\.");
}

}  // namespace
