// The shutdown hang terminator: from the first shutdown phase on, a watchdog thread counts 100 ms
// ticks, starting again whenever shutdown reaches a later step, and stops the process naming the
// step when the count reaches the limit ("toolkit.asyncshutdown.crash_timeout" plus
// "toolkit.asyncshutdown.crash_timeout_additional_wait", 70 s by default).
//
//   ShutdownHangTerminator::AdvancePhase(ShutdownPhase::AppShutdownConfirmed);
#ifndef TOOLKIT_COMPONENTS_TERMINATOR_SHUTDOWNHANGTERMINATOR_H_
#define TOOLKIT_COMPONENTS_TERMINATOR_SHUTDOWNHANGTERMINATOR_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "kelcom/lifecycle/AppShutdown.h"

namespace halvane {

class ShutdownHangTerminator {
 public:
  // Main thread: shutdown has entered aPhase. The first call starts the watchdog.
  static void AdvancePhase(ShutdownPhase aPhase);
  // The ticks spent in each step reached so far, named by the phase's observer topic (or its
  // name when it has none).
  static std::vector<std::pair<std::string, int32_t>> TicksForShutdownPhases();
  static void SetTicksBeforeCrash(uint32_t aTicks);
  // The tick limit for the two preference values in milliseconds (0 or less: the default).
  static uint32_t TickLimit(int32_t aTimeoutMs, int32_t aAdditionalWaitMs);
  // The last "ShutdownProgress" recorded.
  static std::string ShutdownProgress();

  // Topics "terminator-test-<phase topic or name>" advance the phase, for tests of shutdown.
  static bool AdvancePhaseForTestTopic(const char* aTopic);

  // Forgets the steps and the limit (tests; the watchdog keeps running once started).
  static void ResetForTesting();
};

}  // namespace halvane

#endif  // TOOLKIT_COMPONENTS_TERMINATOR_SHUTDOWNHANGTERMINATOR_H_
