// Idle time on the main thread. MainThreadIdleHint says when the next idle period ends (the next
// timer of the thread, at most 50 ms ahead; never moving backwards); IdleTracker turns hints into
// the deadline of a turn. IdleTaskRunner runs a callback repeatedly in idle time, with a maximum
// delay after which it runs anyway, an optional start delay and a minimum useful budget.
//
//   RefPtr<IdleTaskRunner> runner = IdleTaskRunner::Create(
//       [](TimeStamp aDeadline) { return PurgeSome(aDeadline); }, "Purge", 0, 1000, 5, false);
#ifndef KELCOM_TASKS_IDLETASKRUNNER_H_
#define KELCOM_TASKS_IDLETASKRUNNER_H_

#include <stdint.h>

#include <atomic>
#include <functional>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/TaskController.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "platform/hlvglue/TimeStamp.h"

namespace halvane {

// Mirror of "idle_period.min" (milliseconds, default 3).
void SetIdlePeriodMinimumMs(float aMs);

class MainThreadIdleHint {
 public:
  MainThreadIdleHint() : mLastIdleDeadline(TimeStamp::Now()) {}
  // Leaves aHint untouched when no idle period lies ahead.
  void GetIdlePeriodHint(TimeStamp* aHint);
  static constexpr float kLongIdlePeriodMs = 50.0f;

 private:
  TimeStamp mLastIdleDeadline;
};

// Mirror of "idle_period.cross_process_scheduling" (default true).
void SetIdleCrossProcessScheduling(bool aEnabled);

class IdleTracker;

// The content process's side of the parent's idle scheduler, which shares idle time out among
// the content processes. The tracker holds a reference; the client clears its back pointer when
// the tracker goes.
class IdleSchedulerLink {
 public:
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  virtual void SetActive() = 0;
  // True when the parent must schedule again.
  virtual bool SetPaused() = 0;
  virtual void SendSchedule() = 0;
  virtual void SendIdleTimeUsed(uint64_t aToken) = 0;
  virtual void SendRequestIdleTime(uint64_t aToken, int64_t aBudgetTicks) = 0;
  virtual void Detach() = 0;

 protected:
  virtual ~IdleSchedulerLink() = default;
};

// What the idle tracker asks of the process: whether this is a content process that takes part
// in cross-process idle scheduling (one with a content child and a process priority below 4),
// and the main thread's scheduler client, registered with aTracker. The parent process and
// processes without a content child never schedule across processes; until content processes
// exist every process answers so.
struct IdleSchedulerHooks {
  bool (*takesPartInCrossProcessScheduling)();
  IdleSchedulerLink* (*mainThreadClient)(IdleTracker* aTracker);
};
Seam<IdleSchedulerHooks>& IdleSchedulerSeam();

// Turns idle-period hints into the deadline of a main-thread turn, and in a content process
// asks the parent for idle time before using it. Main thread only.
class IdleTracker {
 public:
  IdleTracker() = default;
  ~IdleTracker();
  IdleTracker(const IdleTracker&) = delete;
  IdleTracker& operator=(const IdleTracker&) = delete;

  // The deadline of this turn's idle period, or null when there is none. While the application
  // shuts down the deadline is now, so idle work drains. A peek asks without changing the
  // tracker's state towards the scheduler.
  TimeStamp GetIdleDeadline(bool aPeek = false);
  // Non-idle work starts running.
  void NoteWorkStarted();
  // The thread found nothing to do.
  void NoteOutOfWork();
  // The parent granted idle time for aToken.
  void GrantIdleTime(uint64_t aToken, int64_t aBudgetTicks);

  // Set when the controller promised the event loop idle work for this turn.
  bool mIdleEventPromised = false;

  // Whether the thread is running work now (not out of work).
  bool IsActive() const { return mActive; }

  // For tests.
  bool IsActiveForTesting() const { return mActive; }
  uint64_t IdleTokenForTesting() const { return mIdleToken; }

 private:
  TimeStamp LocalDeadline(bool* aShuttingDown);
  void MarkInactive();
  void GiveBackToken();
  void MarkActive();
  void RequestIdleTime(TimeStamp aDeadline);

  MainThreadIdleHint mIdlePeriod;
  RefPtr<IdleSchedulerLink> mScheduler;
  TimeStamp mGrantedUntil;
  uint64_t mIdleToken = 0;
  bool mActive = true;
};

class IdleTaskRunner {
 public:
  // Returns true when its work is done (a non-repeating runner then ends).
  using Callback = std::function<bool(TimeStamp aDeadline)>;
  using MayStopProcessing = std::function<bool()>;

  // Null when aMayStop already says to stop.
  static RefPtr<IdleTaskRunner> Create(Callback&& aCallback, const char* aName,
                                       uint32_t aStartDelayMs, uint32_t aMaxDelayMs,
                                       uint32_t aMinimumUsefulBudgetMs, bool aRepeating,
                                       MayStopProcessing&& aMayStop = nullptr);

  uint32_t AddRef() { return uint32_t(mRefCnt.fetch_add(1) + 1); }
  uint32_t Release() {
    const uint64_t count = mRefCnt.fetch_sub(1) - 1;
    if (count == 0) {
      delete this;
    }
    return uint32_t(count);
  }

  void Cancel();
  void SetTimer(uint32_t aDelayMs);
  void SetIdleDeadline(TimeStamp aDeadline) { mDeadline = aDeadline; }
  void SetMinimumUsefulBudget(int64_t aMs);
  const bqCString& Name() const { return mName; }

  // From the runner's task, on the main thread.
  void Run();

 private:
  class RunnerTask;

  IdleTaskRunner(Callback&& aCallback, const char* aName, uint32_t aStartDelayMs,
                 uint32_t aMaxDelayMs, uint32_t aMinimumUsefulBudgetMs, bool aRepeating,
                 MayStopProcessing&& aMayStop);
  ~IdleTaskRunner();
  void Schedule(bool aAllowIdleDispatch);
  void ReleaseTask();
  static void TimedOut(bqITimer* aTimer, void* aClosure);
  static void ScheduleTimedOut(bqITimer* aTimer, void* aClosure);

  std::atomic<uint64_t> mRefCnt{0};
  Callback mCallback;
  RefPtr<bqTimer> mTimer;
  RefPtr<bqTimer> mScheduleTimer;
  TimeStamp mStartTime;
  int64_t mMaxDelay;
  TimeStamp mDeadline;
  int64_t mMinimumUsefulBudget;
  const bool mRepeating;
  bool mTimerActive = false;
  MayStopProcessing mMayStopProcessing;
  bqCString mName;
  RefPtr<Task> mTask;
};

}  // namespace halvane

#endif  // KELCOM_TASKS_IDLETASKRUNNER_H_
