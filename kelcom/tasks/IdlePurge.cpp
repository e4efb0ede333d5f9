// When the allocator's deferred purge runs: in idle slices bounded by the idle deadline, after a
// low-priority timer when the allocator wants to wait, and at the latest after the maximum delay.
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/tasks/IdleTaskRunner.h"
#include "kelcom/tasks/TaskController.h"
#include "platform/hlvglue/HlvMemory.h"

namespace halvane {

namespace {

// The numbers must match the values hlv_may_purge_now returns, because AllocatorMayPurgeNow only
// casts its result and the callers compare it with these constants.
constexpr uint32_t kDone = 0;
constexpr uint32_t kNeedsMore = 1;
constexpr uint32_t kWantsLater = 2;

uint32_t AllocatorMayPurgeNow(bool aPeekOnly, uint32_t aReuseGraceMs, bool (*aKeepGoing)(void*),
                              void* aClosure) {
  return uint32_t(hlv_may_purge_now(aPeekOnly, aReuseGraceMs, aKeepGoing, aClosure));
}

const detail::PurgeFunctions kAllocatorFunctions = {&AllocatorMayPurgeNow,
                                                    &jemalloc_free_dirty_pages};
// Each purge question and each forced purge goes through this pointer, so tests can swap both
// functions at once.
const detail::PurgeFunctions* sPurge = &kAllocatorFunctions;

// Main-thread state.
RefPtr<IdleTaskRunner> sPurgeRunner;
RefPtr<bqTimer> sPurgeTimer;
// Stays true after the timer has fired, until the check that follows arms it again or cancels it.
// A runner and an armed timer are not kept together: ScheduleLaterCheck drops the runner first,
// and StartPurgeRunner cancels the timer first.
bool sPurgeTimerArmed = false;

void CancelPurgeRunnerAndTimer() {
  if (sPurgeRunner) {
    sPurgeRunner->Cancel();
    sPurgeRunner = nullptr;
  }
  if (sPurgeTimerArmed) {
    // Cancelling what already fired or was cancelled is harmless.
    (void)sPurgeTimer->Cancel();
    sPurgeTimerArmed = false;
  }
}

void CheckIdleMemoryCleanup(bqITimer* aTimer, void* aReason);

// Swaps the idle runner for a one-shot check after aDelayMs. The timer object is reused, so
// calling this again replaces the pending check instead of adding a second one.
void ScheduleLaterCheck(uint32_t aDelayMs) {
  if (sPurgeRunner) {
    sPurgeRunner->Cancel();
    sPurgeRunner = nullptr;
  }
  if (sPurgeTimer) {
    if (sPurgeTimerArmed) {
      // Cancelling what already fired or was cancelled is harmless.
      (void)sPurgeTimer->Cancel();
    }
  } else {
    sPurgeTimer = NewTimerObject();
  }
  // Passed as both the timer's name and its closure, so it is static and still exists when the
  // timer fires after this function has returned.
  static char sReason[] = "IdleMemoryCleanupWantsLaterCheck";
  if (BQ_FAILED(sPurgeTimer->InitWithNamedFuncCallback(&CheckIdleMemoryCleanup, sReason, aDelayMs,
                                                       bqTimer::TYPE_ONE_SHOT_LOW_PRIORITY,
                                                       sReason))) {
    sPurgeTimerArmed = false;
    // With no timer no later check would come, so the dirty pages are freed at once.
    sPurge->freeDirtyPages();
    return;
  }
  sPurgeTimerArmed = true;
}

// A null deadline means no limit. PurgeSlice gets one when the runner's maximum delay ran out
// without an idle period.
bool DeadlineNotReached(void* aDeadline) {
  const TimeStamp deadline = *static_cast<TimeStamp*>(aDeadline);
  return deadline.IsNull() || TimeStamp::Now() < deadline;
}

bool PurgeSlice(TimeStamp aDeadline, uint32_t aGraceDelayMs) {
  uint32_t result;
  TimeStamp deadline = aDeadline;
  // The body runs before the deadline is tested, so even a slice that starts late asks the
  // allocator once.
  do {
    result = sPurge->mayPurgeNow(false, GetLazyPurgePrefs().mReuseGracePeriodMs,
                                 &DeadlineNotReached, &deadline);
  } while (result == kNeedsMore && (deadline.IsNull() || TimeStamp::Now() < deadline));
  if (result == kWantsLater) {
    ScheduleLaterCheck(aGraceDelayMs);
  } else if (result == kDone) {
    CancelPurgeRunnerAndTimer();
  }
  // Only matters when the allocator needs more: the repeating runner then queues its next idle
  // task at once. In the other two cases the runner has been cancelled and ignores the value.
  return true;
}

void StartPurgeRunner(uint32_t aGraceDelayMs) {
  CancelPurgeRunnerAndTimer();
  const LazyPurgePrefs& prefs = GetLazyPurgePrefs();
  sPurgeRunner = IdleTaskRunner::Create(
      [aGraceDelayMs](TimeStamp aDeadline) { return PurgeSlice(aDeadline, aGraceDelayMs); },
      "TaskController::IdlePurgeRunner", 0, prefs.mMaximumDelayMs, prefs.mMinimumIdleBudgetMs,
      /* aRepeating = */ true);
}

// Peeks at what the allocator wants and picks the matching state: timer, runner or neither. It is
// the timer's callback and is also called directly with null arguments, which it ignores. A grace
// period of 500 ms gives a later check after 1000 ms.
void CheckIdleMemoryCleanup(bqITimer*, void*) {
  const uint32_t grace = GetLazyPurgePrefs().mReuseGracePeriodMs;
  const uint32_t result = sPurge->mayPurgeNow(true, grace, nullptr, nullptr);
  if (result == kWantsLater) {
    ScheduleLaterCheck(2 * grace);
  } else if (result == kNeedsMore) {
    // A runner already at work is kept, since replacing it would restart its maximum delay.
    if (!sPurgeRunner) {
      StartPurgeRunner(2 * grace);
    }
  } else if (sPurgeRunner || sPurgeTimerArmed) {
    CancelPurgeRunnerAndTimer();
  }
}

bool ShutdownHasBegun() {
  return AppShutdown::HasReachedPhase(ShutdownPhase::AppShutdownConfirmed);
}

}  // namespace

LazyPurgePrefs& GetLazyPurgePrefs() {
  static LazyPurgePrefs sPrefs;
  return sPrefs;
}

// Must be called after mEnable changes, because the controller and the allocator each hold their
// own copy of the switch. The other preferences are read when used.
void LazyPurgePrefChanged() {
  if (TaskController* controller = TaskController::Get()) {
    controller->mLazyPurgeEnabled = GetLazyPurgePrefs().mEnable;
  }
  hlv_enable_deferred_purge(GetLazyPurgePrefs().mEnable);
}

void TaskController::SetupLazyPurge() { LazyPurgePrefChanged(); }

void TaskController::MayScheduleIdleMemoryCleanup() {
  bool queued;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    queued = !mMainQueue.empty();
  }
  if (queued || !mLazyPurgeEnabled) {
    return;
  }
  if (!ShutdownHasBegun()) {
    CheckIdleMemoryCleanup(nullptr, nullptr);
  } else {
    CancelPurgeRunnerAndTimer();
  }
}

void TaskController::RequestLazyPurge(const char*) {
  if (!mLazyPurgeEnabled) {
    sPurge->freeDirtyPages();
    return;
  }
  if (!ShutdownHasBegun()) {
    CheckIdleMemoryCleanup(nullptr, nullptr);
  }
}

namespace detail {

void SetPurgeFunctionsForTesting(const PurgeFunctions* aFunctions) {
  sPurge = aFunctions ? aFunctions : &kAllocatorFunctions;
}

bool PurgeRunnerActiveForTesting() { return sPurgeRunner; }
bool PurgeTimerArmedForTesting() { return sPurgeTimerArmed; }

void StopLazyPurge() {
  CancelPurgeRunnerAndTimer();
  sPurgeTimer = nullptr;
}

}  // namespace detail

}  // namespace halvane
