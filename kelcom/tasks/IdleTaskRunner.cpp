/*
 * Finds out how long the main thread stays idle and runs callbacks within that time. A hint from
 * the thread's next timer becomes a local deadline in IdleTracker, which hands it out directly or,
 * with cross-process scheduling, only while a grant for its current token lasts. IdleTaskRunner
 * moves between two waits: a short schedule timer, then an idle task racing a maximum-delay timer.
 * Whichever of those two comes first enters Run, which calls the callback and schedules the next
 * round. Timers and tasks hold plain pointers to the runner, so Cancel must cut them before it is
 * destroyed.
 */
#include "kelcom/tasks/IdleTaskRunner.h"

#include <algorithm>
#include <utility>

#include "kelcom/lifecycle/AppShutdown.h"

namespace halvane {

namespace {

// Negative means not set, and GetIdlePeriodHint then uses 3 ms.
std::atomic<int64_t> sIdlePeriodMinTicks{-1};

int64_t Ticks(double aMs) { return BaseTimeDurationPlatformUtils::TicksFromMilliseconds(aMs); }

// Moves a time stamp by a signed number of ticks and stops at 0 or UINT64_MAX instead of wrapping
// around.
TimeStamp Add(TimeStamp aStamp, int64_t aTicks) {
  const uint64_t raw = aStamp.RawTicks();
  if (aTicks >= 0) {
    return TimeStamp::FromRawTicks(uint64_t(aTicks) > UINT64_MAX - raw ? UINT64_MAX
                                                                       : raw + uint64_t(aTicks));
  }
  // Adding 1 before negating keeps INT64_MIN from overflowing. For aTicks = -5 this gives 4 + 1 =
  // 5, so raw 12 becomes 7 and raw 3 becomes 0.
  const uint64_t back = uint64_t(-(aTicks + 1)) + 1;
  return TimeStamp::FromRawTicks(back > raw ? 0 : raw - back);
}

bool ShuttingDownThreads() {
  return AppShutdown::HasReachedPhase(ShutdownPhase::KelcomShutdownThreads);
}

}  // namespace

void SetIdlePeriodMinimumMs(float aMs) { sIdlePeriodMinTicks.store(Ticks(aMs)); }

void MainThreadIdleHint::GetIdlePeriodHint(TimeStamp* aHint) {
  const TimeStamp now = TimeStamp::Now();
  const TimeStamp limit = Add(now, Ticks(kLongIdlePeriodMs));
  // Without a refresh driver the next idle period ends at the thread's next timer, at most 50 ms
  // ahead.
  const TimeStamp deadline = GetTimerDeadlineHintOnCurrentThread(limit, 25);
  int64_t minimum = sIdlePeriodMinTicks.load();
  if (minimum < 0) {
    minimum = Ticks(3);
  }
  // A preference of 0 still leaves a floor of 1 ms.
  if (minimum < Ticks(1)) {
    minimum = Ticks(1);
  }
  // With a minimum of 3 ms, a timer 2 ms ahead gives no hint, while one 10 ms ahead does. A
  // deadline earlier than the last one handed out is refused too, which keeps the hints from
  // moving backwards.
  if (deadline.IsNull() || now >= Add(deadline, -minimum) || deadline < mLastIdleDeadline) {
    return;
  }
  mLastIdleDeadline = deadline;
  *aHint = deadline;
}

namespace {

bool NoCrossProcessScheduling() { return false; }
IdleSchedulerLink* NoSchedulerClient(IdleTracker*) { return nullptr; }

constinit Seam<IdleSchedulerHooks> sIdleSchedulerSeam({
    .takesPartInCrossProcessScheduling = NoCrossProcessScheduling,
    .mainThreadClient = NoSchedulerClient,
});

std::atomic<bool> sCrossProcessScheduling{true};
std::atomic<uint64_t> sIdleTokens{0};

const IdleSchedulerHooks& SchedulerHooks() { return sIdleSchedulerSeam.Get(); }

}  // namespace

Seam<IdleSchedulerHooks>& IdleSchedulerSeam() { return sIdleSchedulerSeam; }

void SetIdleCrossProcessScheduling(bool aEnabled) { sCrossProcessScheduling.store(aEnabled); }

IdleTracker::~IdleTracker() {
  if (mScheduler) {
    mScheduler->Detach();
    mScheduler = nullptr;
  }
}

// Returns the deadline before any cross-process grant is considered. Shutdown is tested first, so
// the hint is not consulted then.
TimeStamp IdleTracker::LocalDeadline(bool* aShuttingDown) {
  if (ShuttingDownThreads()) {
    *aShuttingDown = true;
    return TimeStamp::Now();
  }
  *aShuttingDown = false;
  TimeStamp hint;
  mIdlePeriod.GetIdlePeriodHint(&hint);
  if (mIdleEventPromised) {
    // The event loop was told idle work would run: it gets a deadline even without a hint.
    return hint.IsNull() ? TimeStamp::Now() : hint;
  }
  if (hint.IsNull() || hint <= TimeStamp::Now()) {
    return TimeStamp();
  }
  return hint;
}

void IdleTracker::MarkInactive() {
  if (!mActive) {
    return;
  }
  // The scheduler is told of the pause first, and only if it answers true is the parent asked to
  // schedule again.
  if (mScheduler && mScheduler->SetPaused()) {
    mScheduler->SendSchedule();
  }
  mActive = false;
}

void IdleTracker::MarkActive() {
  if (mActive) {
    return;
  }
  if (mScheduler) {
    mScheduler->SetActive();
  }
  mActive = true;
}

// Ends the current token, whether it was granted or is still waiting. Clearing mIdleToken also
// makes GrantIdleTime ignore an answer that arrives later for the old token.
void IdleTracker::GiveBackToken() {
  if (mIdleToken == 0) {
    return;
  }
  if (mScheduler) {
    mScheduler->SendIdleTimeUsed(mIdleToken);
  }
  mGrantedUntil = TimeStamp();
  mIdleToken = 0;
}

TimeStamp IdleTracker::GetIdleDeadline(bool aPeek) {
  bool shuttingDown = false;
  const TimeStamp local = LocalDeadline(&shuttingDown);
  TimeStamp out;
  if (local.IsNull()) {
    if (!aPeek) {
      MarkInactive();
      GiveBackToken();
    }
    return TimeStamp();
  }
  // Promised work and shutdown work must run in this turn, so neither waits for a grant.
  if (mIdleEventPromised || shuttingDown) {
    out = local;
  } else if (!sCrossProcessScheduling.load() ||
             !SchedulerHooks().takesPartInCrossProcessScheduling()) {
    GiveBackToken();
    out = local;
  } else {
    const TimeStamp now = TimeStamp::Now();
    if (!mGrantedUntil.IsNull() && now < mGrantedUntil) {
      // The grant and the local idle period must both still hold. A grant lasting 20 ms more and a
      // timer 12 ms ahead give 12 ms.
      out = std::min(mGrantedUntil, local);
    } else {
      if (!mGrantedUntil.IsNull()) {
        GiveBackToken();
      }
      // Without a valid grant this turn has no idle time. The request made here can only help a
      // later turn, once GrantIdleTime has been called.
      if (!aPeek) {
        MarkInactive();
        RequestIdleTime(local);
      }
      return TimeStamp();
    }
  }
  if (!out.IsNull() && !aPeek) {
    MarkActive();
  }
  return out;
}

// Fetches the scheduler client on first use and sends at most one request at a time: while
// mIdleToken is set, further calls do nothing.
void IdleTracker::RequestIdleTime(TimeStamp aDeadline) {
  if (!mScheduler) {
    if (!sCrossProcessScheduling.load() ||
        !SchedulerHooks().takesPartInCrossProcessScheduling()) {
      return;
    }
    mScheduler = SchedulerHooks().mainThreadClient(this);
    if (!mScheduler) {
      return;
    }
  }
  const TimeStamp now = TimeStamp::Now();
  if (mIdleToken != 0 || aDeadline <= now) {
    return;
  }
  // fetch_add returns the old value, so the first token is 1 and 0 stays free to mean no token.
  mIdleToken = sIdleTokens.fetch_add(1) + 1;
  // The request carries a length of time, not a time stamp. The subtraction cannot wrap, because a
  // deadline at or before now has already returned.
  const uint64_t budget = aDeadline.RawTicks() - now.RawTicks();
  mScheduler->SendRequestIdleTime(mIdleToken,
                                  budget > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(budget));
}

void IdleTracker::GrantIdleTime(uint64_t aToken, int64_t aBudgetTicks) {
  if (aToken != mIdleToken) {
    return;
  }
  const TimeStamp now = TimeStamp::Now();
  if (aBudgetTicks < 0 && uint64_t(-(aBudgetTicks + 1)) + 1 > now.RawTicks()) {
    // A negative budget reaching before the clock's origin grants nothing.
    mGrantedUntil = TimeStamp();
    return;
  }
  // The granted time counts from the arrival of the grant, not from the request.
  mGrantedUntil = Add(now, aBudgetTicks);
}

void IdleTracker::NoteWorkStarted() {
  MarkActive();
  // Only a grant that has run out is given back here. One that still has time left survives
  // non-idle work and can be used afterwards.
  if (!mGrantedUntil.IsNull() && mGrantedUntil <= TimeStamp::Now() && mIdleToken != 0) {
    if (mScheduler) {
      mScheduler->SendIdleTimeUsed(mIdleToken);
    }
    mGrantedUntil = TimeStamp();
    mIdleToken = 0;
  }
}

void IdleTracker::NoteOutOfWork() {
  MarkInactive();
  GiveBackToken();
}

// The runner's idle task in the task controller.
class IdleTaskRunner::RunnerTask final : public Task {
 public:
  explicit RunnerTask(IdleTaskRunner* aRunner)
      : Task(Kind::MainThreadOnly, uint32_t(EventQueuePriority::Idle)), mRunner(aRunner) {
    SetManager(TaskController::Get()->GetIdleTaskManager());
  }
  void GiveIdleDeadline(TimeStamp aDeadline) override {
    if (mRunner) {
      mRunner->SetIdleDeadline(aDeadline);
    }
  }
  // Completes after one run, since the runner queues a new task for each later slice.
  TaskResult Run() override {
    if (mRunner) {
      // The callback may drop the last outside reference to the runner, so this one keeps it alive
      // until Run returns.
      RefPtr<IdleTaskRunner> runner = mRunner;
      runner->Run();
    }
    return TaskResult::Complete;
  }
  // A plain pointer, because the runner already owns the task through mTask and a counted one
  // would form a cycle.
  IdleTaskRunner* mRunner;  // cleared when the runner lets go of the task
};

RefPtr<IdleTaskRunner> IdleTaskRunner::Create(Callback&& aCallback, const char* aName,
                                              uint32_t aStartDelayMs, uint32_t aMaxDelayMs,
                                              uint32_t aMinimumUsefulBudgetMs, bool aRepeating,
                                              MayStopProcessing&& aMayStop) {
  if (aMayStop && aMayStop()) {
    return nullptr;
  }
  RefPtr<IdleTaskRunner> runner =
      new IdleTaskRunner(std::move(aCallback), aName, aStartDelayMs, aMaxDelayMs,
                         aMinimumUsefulBudgetMs, aRepeating, std::move(aMayStop));
  // The first round starts with the schedule timer, even with a start delay of 0. During thread
  // shutdown this cancels the runner, and the caller gets one that does nothing rather than null.
  runner->Schedule(false);
  return runner;
}

IdleTaskRunner::IdleTaskRunner(Callback&& aCallback, const char* aName, uint32_t aStartDelayMs,
                               uint32_t aMaxDelayMs, uint32_t aMinimumUsefulBudgetMs,
                               bool aRepeating, MayStopProcessing&& aMayStop)
    : mCallback(std::move(aCallback)),
      mStartTime(Add(TimeStamp::Now(), Ticks(aStartDelayMs))),
      mMaxDelay(Ticks(aMaxDelayMs)),
      mMinimumUsefulBudget(Ticks(aMinimumUsefulBudgetMs)),
      mRepeating(aRepeating),
      mMayStopProcessing(std::move(aMayStop)),
      mName(aName) {}

IdleTaskRunner::~IdleTaskRunner() { Cancel(); }

void IdleTaskRunner::SetMinimumUsefulBudget(int64_t aMs) {
  mMinimumUsefulBudget = Ticks(double(aMs));
}

// The controller may still hold the task, so its back pointer is cleared before the reference
// goes. The task then does nothing if it runs.
void IdleTaskRunner::ReleaseTask() {
  if (mTask) {
    static_cast<RunnerTask*>(mTask.get())->mRunner = nullptr;
    mTask = nullptr;
  }
}

// With aAllowIdleDispatch it queues an idle task guarded by the maximum-delay timer. Without it,
// it only sets the timer that later calls back with true.
void IdleTaskRunner::Schedule(bool aAllowIdleDispatch) {
  if (!mCallback) {
    return;
  }
  if ((mMayStopProcessing && mMayStopProcessing()) || ShuttingDownThreads()) {
    Cancel();
    return;
  }
  // Without this, a run started by the timer would be measured against the deadline of an earlier
  // slice.
  mDeadline = TimeStamp();
  const TimeStamp now = TimeStamp::Now();
  if (aAllowIdleDispatch) {
    // A timer still running is left alone, so slices skipped for a short budget do not push the
    // maximum delay further away.
    if (!mTimerActive) {
      SetTimer(uint32_t(BaseTimeDurationPlatformUtils::ToSeconds(mMaxDelay) * 1000.0));
    }
    if (!mTask && TaskController::Get()) {
      mTask = new RunnerTask(this);
      TaskController::Get()->AddTask(RefPtr<Task>(mTask));
    }
    return;
  }
  // No refresh driver tells of idle periods ahead: try again shortly, or once the start delay
  // has passed.
  uint32_t delayMs = 16;
  if (now < mStartTime) {
    // The conversion drops fractions, so 1 is added to avoid waking before the start time: 12.7 ms
    // left gives 13.
    delayMs = uint32_t(BaseTimeDurationPlatformUtils::ToSeconds(mStartTime - now) * 1000.0) + 1;
  }
  if (mScheduleTimer) {
    // Cancelling what already fired or was cancelled is harmless.
    (void)mScheduleTimer->Cancel();
  } else {
    mScheduleTimer = NewTimerObject();
  }
  // Without the timer the runner waits for idle time alone.
  (void)mScheduleTimer->InitWithNamedFuncCallback(&ScheduleTimedOut, this, delayMs,
                                                  bqTimer::TYPE_ONE_SHOT_LOW_PRIORITY, mName.get());
}

void IdleTaskRunner::SetTimer(uint32_t aDelayMs) {
  // Stays false if arming fails, so the next Schedule(true) tries again.
  mTimerActive = false;
  if (mTimer) {
    // Cancelling what already fired or was cancelled is harmless.
    (void)mTimer->Cancel();
  } else {
    mTimer = NewTimerObject();
  }
  if (BQ_SUCCEEDED(mTimer->InitWithNamedFuncCallback(&TimedOut, this, aDelayMs,
                                                     bqITimer::TYPE_ONE_SHOT, mName.get()))) {
    mTimerActive = true;
  } else if (ShuttingDownThreads()) {
    Cancel();
  }
}

void IdleTaskRunner::TimedOut(bqITimer*, void* aClosure) {
  RefPtr<IdleTaskRunner> runner = static_cast<IdleTaskRunner*>(aClosure);
  runner->mTimerActive = false;
  runner->Run();
}

void IdleTaskRunner::ScheduleTimedOut(bqITimer*, void* aClosure) {
  RefPtr<IdleTaskRunner> runner = static_cast<IdleTaskRunner*>(aClosure);
  runner->Schedule(true);
}

void IdleTaskRunner::Run() {
  if (!mCallback) {
    return;
  }
  const TimeStamp now = TimeStamp::Now();
  const TimeStamp deadline = mDeadline;
  ReleaseTask();
  // With a minimum budget of 5 ms and 3 ms left, the callback is skipped and the schedule timer
  // set. If the deadline has already passed, a new idle task is queued at once. A null deadline,
  // as after the maximum delay, skips this test and the callback runs.
  if (!deadline.IsNull() && Add(now, mMinimumUsefulBudget) >= deadline) {
    Schedule(now >= deadline);
    return;
  }
  if (mTimer) {
    // Cancelling what already fired or was cancelled is harmless.
    (void)mTimer->Cancel();
  }
  if (mScheduleTimer) {
    // Cancelling what already fired or was cancelled is harmless.
    (void)mScheduleTimer->Cancel();
  }
  // Lets Schedule start a fresh maximum delay, counted from this run.
  mTimerActive = false;
  const bool done = mCallback(deadline);
  // The callback may have called Cancel, and scheduling again would undo that.
  if (!mCallback) {
    return;
  }
  if (done && !mRepeating) {
    mCallback = nullptr;
  } else {
    // A repeating runner that reports true gets its next idle task right away. One that reports
    // false waits for the schedule timer first.
    Schedule(done);
  }
}

// Can be called repeatedly. It is final, as nothing sets mCallback again after construction, and
// both Run and Schedule return early without it.
void IdleTaskRunner::Cancel() {
  ReleaseTask();
  if (mTimer) {
    // Cancelling what already fired or was cancelled is harmless.
    (void)mTimer->Cancel();
    mTimer = nullptr;
  }
  if (mScheduleTimer) {
    // Cancelling what already fired or was cancelled is harmless.
    (void)mScheduleTimer->Cancel();
    mScheduleTimer = nullptr;
  }
  mTimerActive = false;
  mCallback = nullptr;
}

}  // namespace halvane
