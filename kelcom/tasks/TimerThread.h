// The process's one "Timer" thread: keeps every armed timer sorted by (timeout, generation),
// posts an event to a timer's target when it is due and sleeps until the next one, coalescing
// wake-ups within the timers' tolerances. Reached through TimerThreadWrapper.
#ifndef KELCOM_TASKS_TIMERTHREAD_H_
#define KELCOM_TASKS_TIMERTHREAD_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/tasks/TimerThreadHooks.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/bqThread.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"
#include "platform/win/wintypes.h"

namespace halvane {

// Mirrors of the "timer." preferences.
struct TimerPrefs {
  // "timer.minimum_firing_delay_tolerance_ms", "timer.maximum_firing_delay_tolerance_ms"
  static void SetFiringDelayTolerance(float aMinMs, float aMaxMs);
  // "timer.ignore_sleep_wake_notifications"
  static void SetIgnoreSleepWakeNotifications(bool aIgnore);
  static int64_t MinToleranceTicks();
  static int64_t MaxToleranceTicks();
  static bool IgnoreSleepWake();
};

// The event, the high- and low-resolution waitable timers and the mutex the thread sleeps on.
class TimerWaitMonitor {
 public:
  TimerWaitMonitor();
  ~TimerWaitMonitor();
  TimerWaitMonitor(const TimerWaitMonitor&) = delete;
  TimerWaitMonitor& operator=(const TimerWaitMonitor&) = delete;

  // The mutex the timer thread's state is guarded by.
  detail::MutexImpl& Mutex() { return mMutex; }
  // Mutex() held; a negative aWaitTicks waits for the event only.
  void Wait(int64_t aWaitTicks, int64_t aToleranceTicks);
  void Notify();

 private:
  HANDLE GetEvent() const { return mEvent; }
  HANDLE GetLoResTimer() const { return mLoResTimer; }

  // The timer thread's lock, held by the callers of Wait and released while it waits; it guards
  // the timer thread's state, not the handles below, which are set once at construction.
  detail::MutexImpl mMutex;
  HANDLE mHiResTimer;
  HANDLE mEvent;
  HANDLE mLoResTimer;
};

class TimerThread final : public bqIRunnable, public bqIObserver {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  TimerThread();

  bqresult Run() override;
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  bqresult Init();
  bqresult Shutdown();
  // aTimer->mMutex is held by the caller.
  bqresult AddTimer(bqTimerImpl* aTimer);
  bqresult RemoveTimer(bqTimerImpl* aTimer);
  // What a re-arm sets on the timer.
  struct Arming {
    uint64_t mGeneration;
    uint8_t mType;
    int64_t mDelay;
    TimeStamp mTimeout;
    const bqACString* mName;
  };
  // RemoveTimer, the new arming stored on the timer, then AddTimer, in one hold of the monitor;
  // the result is AddTimer's. aTimer->mMutex is held by the caller.
  bqresult RearmTimer(bqTimerImpl* aTimer, const Arming& aArming);
  TimeStamp NextFireTimeForCurrentThread(TimeStamp aDefault, uint32_t aSearchBound);
  uint32_t EarlyFiringAllowanceUs();
  // Appends a snapshot (name, delay, type) of every armed timer.
  bqresult GetTimers(bqTArray<RefPtr<bqITimer>>& aTimers);

  // The tolerance of a timer with aDelayTicks: an eighth of it within the preference bounds.
  static int64_t ComputeToleranceTicks(int64_t aDelayTicks);

  // Chaos mode is shaking the timers: the chaos counter is non-zero and the timer bit is set.
  static bool ChaosSchedulesTimers();
  // How long one poll lasts while the system sleeps: 100 ms, or in chaos mode a random whole
  // number of milliseconds below 200.
  static int64_t SleepingWaitTicks(bool aChaos);
  // How early a due timer may fire (0.25 ms, or in chaos mode a random value below four times
  // aEarlyFiringAllowanceUs microseconds) and how far the planned wake-up moves (0, or in chaos
  // mode -10 to +10 ms in whole microseconds).
  static void FiringJitter(bool aChaos, uint32_t aEarlyFiringAllowanceUs, int64_t* aAllowanceTicks,
                           int64_t* aWaitOffsetTicks);
  // The marker text of a bqITimer type: "" for one-shot timers, then "repeating slack" and on.
  static const char* TimerTypeName(uint8_t aType);
  // Whether a timer of this name was armed by script.
  static bool IsScriptTimerName(const char* aName);

  struct Entry {
    TimeStamp mTimeout;
    uint64_t mGeneration = 0;
    int64_t mDelay = 0;
    RefPtr<bqTimerImpl> mTimer;  // null: cancelled
  };
  // For tests: the list as it is, cancelled slots included.
  void CopyListForTesting(bqTArray<Entry>& aOut);

 private:
  ~TimerThread();
  bool InsertLocked(bqTimerImpl* aTimer);
  // AddTimer and RemoveTimer with the monitor held; aInitResult is Init's result. The removed
  // timer's reference goes to aRemoved, to be released after the lock.
  bqresult AddTimerLocked(bqTimerImpl* aTimer, bqresult aInitResult);
  bool RemoveTimerLocked(bqTimerImpl* aTimer, RefPtr<bqTimerImpl>& aRemoved);
  void RemoveLeadingCancelledLocked();
  // Drops every cancelled slot once cancellations since the last pass reach half the list, so
  // that a list whose front the timer thread does not reach for a while stays bounded.
  void CompactAfterCancelLocked();
  uint32_t FireDueTimersLocked(int64_t aAllowanceTicks);
  void PostTimerEventLocked(Entry& aEntry);
  void ComputeWakeupLocked(TimeStamp* aWakeup, int64_t* aTolerance);
  size_t LowerBound(TimeStamp aTimeout, uint64_t aGeneration) const;
  void AfterSleep();
  // aTimer->mMutex held (for its name): an "AddTimer" or "RemoveTimer" marker when wanted.
  void AddRemoveMarker(const char* aMarkerName, bqTimerImpl* aTimer, bool aCanceled);

  detail::MutexImpl mInitLock;  // guards mInitialized and mThread; taken before mMonitor
  bool mInitialized = false;
  // Set (with mInitResult) once Init has run to its end, so that later calls skip the lock.
  std::atomic<bool> mInitDone{false};
  bqresult mInitResult = BQ_ERROR_FAILURE;
  RefPtr<bqIThread> mThread;
  TimerWaitMonitor mMonitor;
  bool mShuttingDown = false;
  bool mWaiting = false;
  bool mWoken = false;
  bool mSystemSleeping = false;
  bqTArray<Entry> mTimerList;
  // How many entries have left the list's front since it was made: an entry's index plus this
  // is what a timer records as its mTimerListSlot.
  uint64_t mTimerListBase = 0;
  // Cancellations since the list was last compacted (some of those slots may be gone already).
  uint32_t mCancelsSinceCompaction = 0;
  uint32_t mEarlyFiringAllowanceUs = 0;
  int32_t mTimerThreadProfilerId = 0;
  TimeStamp mPlannedWakeup;
};

// The process-wide holder of the timer thread.
class TimerThreadWrapper {
 public:
  static void Init();
  static void Shutdown();
  static bqresult AddTimer(bqTimerImpl* aTimer);
  static bqresult RemoveTimer(bqTimerImpl* aTimer);
  static bqresult RearmTimer(bqTimerImpl* aTimer, const TimerThread::Arming& aArming);
  static TimeStamp FindNextFireTimeForCurrentThread(TimeStamp aDefault, uint32_t aSearchBound);
  static uint32_t AllowedEarlyFiringMicroseconds();
  // Snapshots of the armed timers; BQ_ERROR_NOT_AVAILABLE without a timer thread.
  static bqresult GetTimers(bqTArray<RefPtr<bqITimer>>& aTimers);
  // The thread, with a reference; null when there is none.
  static RefPtr<TimerThread> Get();
};

}  // namespace halvane

#endif  // KELCOM_TASKS_TIMERTHREAD_H_
