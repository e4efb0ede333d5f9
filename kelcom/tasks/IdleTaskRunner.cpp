#include "kelcom/tasks/IdleTaskRunner.h"

#include <utility>

#include "kelcom/lifecycle/AppShutdown.h"

namespace halvane {

namespace {

std::atomic<int64_t> sIdlePeriodMinTicks{-1};

int64_t Ticks(double aMs) { return BaseTimeDurationPlatformUtils::TicksFromMilliseconds(aMs); }

TimeStamp Add(TimeStamp aStamp, int64_t aTicks) {
  const uint64_t raw = aStamp.RawTicks();
  if (aTicks >= 0) {
    return TimeStamp::FromRawTicks(uint64_t(aTicks) > UINT64_MAX - raw ? UINT64_MAX
                                                                       : raw + uint64_t(aTicks));
  }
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
  if (minimum < Ticks(1)) {
    minimum = Ticks(1);
  }
  if (deadline.IsNull() || now >= Add(deadline, -minimum) || deadline < mLastIdleDeadline) {
    return;
  }
  mLastIdleDeadline = deadline;
  *aHint = deadline;
}

TimeStamp IdleTracker::GetIdleDeadline() {
  if (ShuttingDownThreads()) {
    return TimeStamp::Now();
  }
  TimeStamp hint;
  mIdlePeriod.GetIdlePeriodHint(&hint);
  if (hint.IsNull() || hint <= TimeStamp::Now()) {
    return TimeStamp();
  }
  return hint;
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
  TaskResult Run() override {
    if (mRunner) {
      RefPtr<IdleTaskRunner> runner = mRunner;
      runner->Run();
    }
    return TaskResult::Complete;
  }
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

void IdleTaskRunner::ReleaseTask() {
  if (mTask) {
    static_cast<RunnerTask*>(mTask.get())->mRunner = nullptr;
    mTask = nullptr;
  }
}

void IdleTaskRunner::Schedule(bool aAllowIdleDispatch) {
  if (!mCallback) {
    return;
  }
  if ((mMayStopProcessing && mMayStopProcessing()) || ShuttingDownThreads()) {
    Cancel();
    return;
  }
  mDeadline = TimeStamp();
  const TimeStamp now = TimeStamp::Now();
  if (aAllowIdleDispatch) {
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
  mTimerActive = false;
  const bool done = mCallback(deadline);
  if (!mCallback) {
    return;
  }
  if (done && !mRepeating) {
    mCallback = nullptr;
  } else {
    Schedule(done);
  }
}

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
