/*
 * Guards shutdown with a low-priority thread that counts ticks of about 100 ms against a limit.
 * AdvancePhase, on the main thread, maps a phase to a step in sSteps, stores the ticks spent in
 * the step being left and sets the counter back to zero. The first such call also reads the limit
 * from the preferences and starts the thread. When the count reaches the limit, RunWatchdog stops
 * the process with the name of the latest step reached. Counter, limit and stored ticks are
 * atomics because both threads use them; the progress text has its own mutex.
 */
#include "toolkit/components/terminator/ShutdownHangTerminator.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane {

namespace {

// A step holds -1 until shutdown reaches it, 0 while it is the current one, and its tick count
// once it has been left.
struct Step {
  ShutdownPhase mPhase;
  std::atomic<int32_t> mTicks{-1};
};

// Must stay in ascending phase order, because AdvancePhase takes the first entry that is not below
// the requested phase. A phase without its own entry counts towards the next one:
// AppShutdownTelemetry enters KelcomWillShutdown.
Step sSteps[] = {
    {ShutdownPhase::AppShutdownConfirmed},  {ShutdownPhase::AppShutdownNetTeardown},
    {ShutdownPhase::AppShutdownTeardown},   {ShutdownPhase::AppShutdown},
    {ShutdownPhase::AppShutdownQM},         {ShutdownPhase::KelcomWillShutdown},
    {ShutdownPhase::KelcomShutdown},        {ShutdownPhase::KelcomShutdownThreads},
    {ShutdownPhase::KelcomShutdownFinal},   {ShutdownPhase::CCPostLastCycleCollection},
};
constexpr int kStepCount = int(sizeof(sSteps) / sizeof(sSteps[0]));

std::atomic<uint32_t> sTickLimit{0};
std::atomic<uint32_t> sTicks{0};
int sCurrentStep = -1;
std::atomic<bool> sStopWatchdog{false};
KTThread* sWatchdog = nullptr;
bool sInitialized = false;
std::mutex sProgressLock;
std::string sProgress;

const char* PhaseLabel(ShutdownPhase aPhase) {
  const char* topic = AppShutdown::GetObserverTopic(aPhase);
  return topic ? topic : AppShutdown::GetPhaseName(aPhase);
}

void RunWatchdog(void*) {
  (void)KT_SetCurrentThreadName("Shutdown Hang Terminator");  // the name is only for debuggers
  for (;;) {
    (void)KT_Sleep(KT_MillisecondsToInterval(100));  // an early wake only shortens one tick
    if (sStopWatchdog.load()) return;
    // fetch_add returns the count before the increment, so a limit of 0 fires on the first tick
    // and a limit of 700 on the 701st.
    if (sTicks.fetch_add(1) >= sTickLimit.load()) break;
  }
  // No profiler exists here to save a profile of the hang, and no nested event loops are
  // annotated.
  fputs("RunWatchdog: Mainthread nested event loops during hang: \n --- (no nested event loop "
        "active)\n",
        stderr);
  // The highest step with a stored count is the one shutdown is stuck in, so the search runs from
  // the end.
  int last = -1;
  for (int i = kStepCount - 1; i >= 0; --i) {
    if (sSteps[i].mTicks.load() >= 0) {
      last = i;
      break;
    }
  }
  if (last < 0) HLV_CRASH("Shutdown hanging before starting any known phase.");
  char message[160];
  snprintf(message, sizeof(message),
           "Shutdown hanging at step %s. Something is blocking the main-thread.",
           AppShutdown::GetPhaseName(sSteps[last].mPhase));
  // The reason outlives this frame: the crash handler reads it after the stop.
  halvane::detail::StopWithReason(strdup(message), __LINE__);
}

// A process that ends on its own has finished its shutdown: the watchdog ends with it rather
// than run on through the exit handlers.
void StopWatchdogAtExit() {
  sStopWatchdog.store(true);
  if (sWatchdog) (void)KT_JoinThread(sWatchdog);  // it ends within one tick
  sWatchdog = nullptr;
}

}  // namespace

// Adds both times and converts them to ticks: 100 ms and the default 10000 ms give 101. The sum is
// taken in 64 bits since two large values exceed 32; above INT32_MAX the result is INT32_MAX /
// 100. The lower bound keeps a sum such as 2 ms from becoming a limit of 0.
uint32_t ShutdownHangTerminator::TickLimit(int32_t aTimeoutMs, int32_t aAdditionalWaitMs) {
  const int64_t timeout = aTimeoutMs > 0 ? aTimeoutMs : 60000;
  const int64_t wait = aAdditionalWaitMs > 0 ? aAdditionalWaitMs : 10000;
  const int64_t total = timeout + wait;
  if (total > INT32_MAX) return 21474836;
  if (total < 200) return 1;
  return uint32_t(total / 100);
}

void ShutdownHangTerminator::AdvancePhase(ShutdownPhase aPhase) {
  int step = -1;
  for (int i = 0; i < kStepCount; ++i) {
    if (int32_t(sSteps[i].mPhase) >= int32_t(aPhase)) {
      step = i;
      break;
    }
  }
  // The phase lies beyond the last step, so there is nothing left to guard.
  if (step < 0) return;
  if (!sInitialized) {
    sInitialized = true;
    sTickLimit.store(TickLimit(Preferences::GetIntOr("toolkit.asyncshutdown.crash_timeout", 0),
                               Preferences::GetIntOr(
                                   "toolkit.asyncshutdown.crash_timeout_additional_wait", 0)));
    sWatchdog = KT_CreateThread(KT_USER_THREAD, RunWatchdog, nullptr, KT_PRIORITY_LOW,
                                KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
    if (sWatchdog) {
      atexit(StopWatchdogAtExit);
    } else {
      // Without its thread the watchdog cannot fire; shutdown goes on unguarded.
      sInitialized = false;
    }
  }
  // Steps only move forward. A repeated or earlier phase neither restarts the count nor changes
  // the stored ticks, though the progress text below is still updated.
  if (step > sCurrentStep) {
    // Reading and clearing in one operation loses no tick that the watchdog adds in between.
    const uint32_t spent = sTicks.exchange(0);
    if (sCurrentStep >= 0) sSteps[sCurrentStep].mTicks.store(int32_t(spent));
    sSteps[step].mTicks.store(0);
    sCurrentStep = step;
  }
  // The crash annotation "ShutdownProgress" waits for crash reporting; the text is kept here.
  std::lock_guard<std::mutex> lock(sProgressLock);
  sProgress = PhaseLabel(aPhase);
}

std::vector<std::pair<std::string, int32_t>> ShutdownHangTerminator::TicksForShutdownPhases() {
  std::vector<std::pair<std::string, int32_t>> result;
  for (const Step& step : sSteps) {
    const int32_t ticks = step.mTicks.load();
    if (ticks >= 0) result.emplace_back(PhaseLabel(step.mPhase), ticks);
  }
  return result;
}

void ShutdownHangTerminator::SetTicksBeforeCrash(uint32_t aTicks) { sTickLimit.store(aTicks); }

std::string ShutdownHangTerminator::ShutdownProgress() {
  std::lock_guard<std::mutex> lock(sProgressLock);
  return sProgress;
}

// Compares the rest of the topic with the label of each phase from 1 on, so
// "terminator-test-kelcom-shutdown" enters KelcomShutdown. An unknown label changes nothing and
// returns false.
bool ShutdownHangTerminator::AdvancePhaseForTestTopic(const char* aTopic) {
  static const char kPrefix[] = "terminator-test-";
  if (strncmp(aTopic, kPrefix, sizeof(kPrefix) - 1) != 0) return false;
  const char* rest = aTopic + sizeof(kPrefix) - 1;
  for (int32_t phase = 1; phase <= int32_t(ShutdownPhase::CCPostLastCycleCollection); ++phase) {
    if (!strcmp(rest, PhaseLabel(ShutdownPhase(phase)))) {
      AdvancePhase(ShutdownPhase(phase));
      return true;
    }
  }
  return false;
}

void ShutdownHangTerminator::ResetForTesting() {
  for (Step& step : sSteps) step.mTicks.store(-1);
  sCurrentStep = -1;
  sTicks.store(0);
  std::lock_guard<std::mutex> lock(sProgressLock);
  sProgress.clear();
}

}  // namespace halvane
