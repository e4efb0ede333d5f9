/*
 * Fires timers from one dedicated thread. Armed timers sit in a list sorted by deadline, then
 * generation; the thread posts an event for each due one to its target, works out the next useful
 * wake-up and sleeps until then or until notified. Cancelling empties a slot in place, and later
 * insertions, front trimming or compaction reclaim it. The monitor's mutex guards the list and the
 * sleep and shutdown flags, and is let go while the thread waits or dispatches. The wrapper at the
 * end publishes the shared instance: its Init comes before any arming, and its Shutdown waits for
 * arming calls in progress before releasing the instance.
 */
#include "kelcom/tasks/TimerThread.h"

#include <math.h>
#include <string.h>

#include <atomic>
#include <iterator>
#include <thread>
#include <utility>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/ChaosMode.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_sync.h"

namespace halvane {

namespace {

LazyLogModuleHandle sTimerLog("bqTimerImpl");
LazyLogModuleHandle sEventsLog("events");

// Observe compares against these same strings, the first and third to hold timers back and the
// other two to resume them, so a topic added here needs a branch there.
constexpr const char* kPowerTopics[] = {"sleep_notification", "wake_notification",
                                        "suspend_process_notification",
                                        "resume_process_notification"};

// Infinities are mapped by hand to the ends of the tick range, so that an unlimited tolerance can
// be given as a float and only finite values reach the conversion.
int64_t PrefMsToTicks(float aMs) {
  if (isinf(aMs)) {
    return aMs > 0 ? INT64_MAX : INT64_MIN;
  }
  return BaseTimeDurationPlatformUtils::TicksFromMilliseconds(aMs);
}

// In ticks; -1 marks a preference that was not set, for which the getters substitute their
// defaults.
std::atomic<int64_t> sMinToleranceTicks{-1};
std::atomic<int64_t> sMaxToleranceTicks{-1};
std::atomic<bool> sIgnoreSleepWake{false};

// Raw ticks are unsigned, so the larger stamp is the one subtracted from and the sign is put back
// afterwards. Stamps 5 and 8 give -3; a gap too wide for int64_t becomes INT64_MAX or INT64_MIN
// instead of wrapping.
int64_t SaturatingSub(TimeStamp aA, TimeStamp aB) {
  if (aA >= aB) {
    const uint64_t d = aA.RawTicks() - aB.RawTicks();
    return d > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(d);
  }
  const uint64_t d = aB.RawTicks() - aA.RawTicks();
  return d > uint64_t(INT64_MAX) ? INT64_MIN : -int64_t(d);
}

TimeStamp SaturatingAdd(TimeStamp aStamp, int64_t aTicks) {
  const uint64_t raw = aStamp.RawTicks();
  // The room left above raw is compared before adding, since the sum itself could wrap: with raw
  // two below UINT64_MAX, adding 5 yields UINT64_MAX.
  if (aTicks >= 0) {
    return TimeStamp::FromRawTicks(uint64_t(aTicks) > UINT64_MAX - raw ? UINT64_MAX
                                                                       : raw + uint64_t(aTicks));
  }
  // Negating INT64_MIN directly would overflow, so one is added before the negation and again
  // after it. For -3 this is 2 + 1 = 3; for INT64_MIN it is INT64_MAX + 1, which fits in uint64_t.
  // Going back past zero stops at 0.
  const uint64_t back = uint64_t(-(aTicks + 1)) + 1;
  return TimeStamp::FromRawTicks(back > raw ? 0 : raw - back);
}

// Carries one firing of a timer to its target; the generation makes it harmless after a cancel.
// The "Timer" thread's profiler id goes with it, for the markers of the firing.
class TimerEvent final : public CancelableRunnableBase {
 public:
  TimerEvent(RefPtr<bqTimerImpl>&& aTimer, uint64_t aGeneration, int32_t aTimerThreadProfilerId,
             bool aMarkersWanted)
      : mTimer(std::move(aTimer)),
        mGeneration(aGeneration),
        mTimerThreadProfilerId(aTimerThreadProfilerId) {
    // The clock is read only when markers or the debug log want the time. Otherwise mPostTime
    // stays null, which is why its readers test it first.
    if (aMarkersWanted || HLV_LOG_TEST(sTimerLog, LogLevel::Debug)) {
      mPostTime = TimeStamp::Now();
    }
  }
  bqresult Run() override {
    // Taking the reference out of the member means that a second Run, or a Run after Cancel, finds
    // null and does nothing.
    RefPtr<bqTimerImpl> timer = std::move(mTimer);
    if (!timer) {
      return BQ_OK;
    }
    if (HLV_LOG_TEST(sTimerLog, LogLevel::Debug) && !mPostTime.IsNull()) {
      const double ms =
          BaseTimeDurationPlatformUtils::ToSeconds(TimeStamp::Now() - mPostTime) * 1000.0;
      HLV_LOG(sTimerLog, LogLevel::Debug,
              "[this=%p] time between PostTimerEvent() and Fire(): %fms\n",
              static_cast<void*>(this), ms);
    }
    const TimerThreadHooks& hooks = GetTimerThreadHooks();
    if (hooks.timerMarkersWanted()) {
      // The markers take the timer's mutex in a scope of their own, so it is free again by the
      // time Fire is called.
      RecordFiringMarkers(hooks, timer);
    }
    timer->Fire(mGeneration);
    return BQ_OK;
  }
  bqresult Cancel() override {
    mTimer = nullptr;
    return BQ_OK;
  }

 private:
  // The timer's life from its arming to the posting of this event, and the event's trip to here.
  void RecordFiringMarkers(const TimerThreadHooks& aHooks, bqTimerImpl* aTimer) {
    // The arming time is not stored, so the first marker derives it as deadline minus delay: a
    // timer due at tick 1000 with a delay of 300 starts at 700. Without a post time that marker
    // ends now, and the second one carries null times.
    const TimeStamp now = TimeStamp::Now();
    const int32_t runningThread = aHooks.profilerThreadId();
    halvane::detail::MutexAutoLock lock(aTimer->mMutex);
    const char* name = aTimer->mName.get();
    aHooks.addMarker({.mName = name,
                      .mType = "Timer",
                      .mTimerName = name,
                      .mStart = SaturatingAdd(aTimer->mTimeout, -aTimer->mDelay),
                      .mEnd = mPostTime.IsNull() ? now : mPostTime,
                      .mDelayTicks = aTimer->mDelay,
                      .mTimerTypeName = TimerThread::TimerTypeName(aTimer->mType),
                      .mCanceled = false,
                      .mScriptTimer = TimerThread::IsScriptTimerName(name),
                      .mThreadId = runningThread,
                      .mTimerThreadId = mTimerThreadProfilerId});
    aHooks.addMarker({.mName = "PostTimerEvent",
                      .mType = "AddRemoveTimer",
                      .mTimerName = name,
                      .mStart = mPostTime.IsNull() ? TimeStamp() : mPostTime,
                      .mEnd = mPostTime.IsNull() ? TimeStamp() : now,
                      .mDelayTicks = aTimer->mDelay,
                      .mTimerTypeName = nullptr,
                      .mCanceled = false,
                      .mScriptTimer = TimerThread::IsScriptTimerName(name),
                      .mThreadId = runningThread,
                      .mTimerThreadId = mTimerThreadProfilerId});
  }

  // Null once the event has run or been cancelled.
  RefPtr<bqTimerImpl> mTimer;
  const uint64_t mGeneration;
  const int32_t mTimerThreadProfilerId;
  TimeStamp mPostTime;
};

// Registers the timer thread for the power notifications on the main thread.
class TimerObserverRunnable final : public RunnableBase {
 public:
  explicit TimerObserverRunnable(bqIObserver* aObserver) : mObserver(aObserver) {}
  bqresult Run() override {
    bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance();
    if (service) {
      for (const char* topic : kPowerTopics) {
        // Best effort: without the registration only that notification is missed.
        (void)service->AddObserver(mObserver, topic, false);
      }
    }
    return BQ_OK;
  }

 private:
  // The strong reference keeps the observer alive while the registration waits in the main
  // thread's queue.
  RefPtr<bqIObserver> mObserver;
};

}  // namespace

// ---- Preferences --------------------------------------------------------------------------------

void TimerPrefs::SetFiringDelayTolerance(float aMinMs, float aMaxMs) {
  // These are two separate stores, so a timer armed between them can see the new minimum with the
  // old maximum. ComputeToleranceTicks applies the maximum last, so the result still stays within
  // the maximum it read.
  sMinToleranceTicks.store(PrefMsToTicks(aMinMs));
  sMaxToleranceTicks.store(PrefMsToTicks(aMaxMs));
}

void TimerPrefs::SetIgnoreSleepWakeNotifications(bool aIgnore) { sIgnoreSleepWake.store(aIgnore); }

// While a preference is unset its default (1 ms, 10 s) is converted once: every arming asks.
int64_t TimerPrefs::MinToleranceTicks() {
  const int64_t ticks = sMinToleranceTicks.load();
  static const int64_t sDefault = PrefMsToTicks(1.0f);
  return ticks == -1 ? sDefault : ticks;
}

int64_t TimerPrefs::MaxToleranceTicks() {
  const int64_t ticks = sMaxToleranceTicks.load();
  static const int64_t sDefault = PrefMsToTicks(10000.0f);
  return ticks == -1 ? sDefault : ticks;
}

bool TimerPrefs::IgnoreSleepWake() { return sIgnoreSleepWake.load(); }

// ---- TimerWaitMonitor ---------------------------------------------------------------------------

TimerWaitMonitor::TimerWaitMonitor() {
  // This creation may fail where the system does not support the high-resolution flag. A null
  // handle is accepted here, and Wait then uses the other timer for every tolerance; the event and
  // the low-resolution timer are required.
  mHiResTimer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                       TIMER_ALL_ACCESS);
  // The event resets itself and starts unsignalled. A Notify that lands after Wait has unlocked
  // the mutex but before it blocks stays latched and ends that wait at once, and several in a row
  // count as one.
  mEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HLV_RELEASE_ASSERT(GetEvent() != nullptr);
  mLoResTimer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  HLV_RELEASE_ASSERT(GetLoResTimer() != nullptr);
}

TimerWaitMonitor::~TimerWaitMonitor() {
  CloseHandle(mLoResTimer);
  CloseHandle(mEvent);
  if (mHiResTimer) {
    CloseHandle(mHiResTimer);
  }
}

void TimerWaitMonitor::Notify() {
  const BOOL b = SetEvent(mEvent);
  HLV_RELEASE_ASSERT(b != 0);
}

// Called with mMutex held; it is released while blocking and held again on return. A negative wait
// means until notified. The caller is not told whether the timer or the event ended the wait, so
// it has to look at its state afresh.
void TimerWaitMonitor::Wait(int64_t aWaitTicks, int64_t aToleranceTicks) {
  if (aWaitTicks < 0) {
    detail::MutexAutoUnlock unlock(mMutex);
    WaitForSingleObject(mEvent, INFINITE);
    return;
  }
  // Fractions of a microsecond are cut off. A 5 ms wait is 5000 microseconds and is set as -50000
  // units; a wait that truncates to 0 becomes -1, the shortest relative time.
  const int64_t micros = int64_t(BaseTimeDurationPlatformUtils::ToSeconds(aWaitTicks) * 1e6);
  // A negative tolerance counts as 0, and the clamp to INT32_MAX comes before the value is
  // narrowed to the ULONG the system call takes.
  int64_t toleranceMs = int64_t(
      BaseTimeDurationPlatformUtils::ToSeconds(aToleranceTicks > 0 ? aToleranceTicks : 0) * 1000.0);
  if (toleranceMs > INT32_MAX) {
    toleranceMs = INT32_MAX;
  }
  LARGE_INTEGER due;
  // Relative, in 100-ns units; never 0, which would mean an absolute time.
  due.QuadPart = micros > 0 ? -10 * micros : -1;
  HANDLE timer;
  BOOL b;
  // Up to 16 whole milliseconds of tolerance takes the precise timer with no permitted delay. From
  // 17 on, the low-resolution timer is given the tolerance, which lets the system merge this
  // wake-up with others. Only the timer set here is waited on, so a leftover setting of the other
  // one cannot end this wait.
  if (toleranceMs <= 16 && mHiResTimer) {
    timer = mHiResTimer;
    b = SetWaitableTimerEx(timer, &due, 0, nullptr, nullptr, nullptr, 0);
  } else {
    timer = mLoResTimer;
    b = SetWaitableTimerEx(timer, &due, 0, nullptr, nullptr, nullptr, ULONG(toleranceMs));
  }
  HLV_RELEASE_ASSERT(b != 0);
  const HANDLE handles[2] = {timer, mEvent};
  detail::MutexAutoUnlock unlock(mMutex);
  WaitForMultipleObjects(2, handles, FALSE, INFINITE);
}

// ---- TimerThread --------------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(TimerThread, bqIRunnable, bqIObserver)

TimerThread::TimerThread() = default;
TimerThread::~TimerThread() = default;

// The tolerance is how late a timer may fire so that it can share a wake-up: an eighth of its
// delay, held between the two preferences. With the defaults 800 ms gives 100 ms, 2 ms is raised
// to 1 ms and 100 s is cut to 10 s. If the minimum exceeds the maximum, the maximum wins.
int64_t TimerThread::ComputeToleranceTicks(int64_t aDelayTicks) {
  int64_t tolerance = aDelayTicks / 8;
  const int64_t minimum = TimerPrefs::MinToleranceTicks();
  const int64_t maximum = TimerPrefs::MaxToleranceTicks();
  if (tolerance < minimum) {
    tolerance = minimum;
  }
  if (tolerance > maximum) {
    tolerance = maximum;
  }
  return tolerance;
}

// Starts the thread on the first call and afterwards answers from mInitResult without a lock.
// Creation is tried once: mInitialized is set before the attempt, so after a failure later calls
// fail too.
bqresult TimerThread::Init() {
  if (mInitDone.load(std::memory_order_acquire)) {
    return mInitResult;
  }
  detail::MutexAutoLock lock(mInitLock);
  HLV_LOG(sTimerLog, LogLevel::Debug, "TimerThread::Init [%d]\n", int(mInitialized));
  if (!mInitialized) {
    mInitialized = true;
    ThreadCreationOptions options;
    options.stackSize = 262144;
    options.blockDispatch = true;
    RefPtr<bqIThread> thread;
    if (BQ_SUCCEEDED(BQ_NewNamedThread(bqCString("Timer"), getter_AddRefs(thread),
                                       static_cast<bqIRunnable*>(this), options))) {
      mThread = std::move(thread);
    }
    // Registration happens only for a thread that started, and on the main thread: directly when
    // the caller is already there, otherwise through a dispatched event.
    if (mThread) {
      RefPtr<bqIRunnable> registration = new TimerObserverRunnable(static_cast<bqIObserver*>(this));
      if (BQ_IsMainThread()) {
        // An event's failure is its own; the caller goes on with the next.
        (void)registration->Run();
      } else {
        // A target that refuses the event is shutting down, and the event goes with it.
        (void)DispatchToMainThread(std::move(registration));
      }
    }
  }
  const bqresult rv = mThread ? BQ_OK : BQ_ERROR_FAILURE;
  // The result has to be stored before the release store of mInitDone, because the fast path at
  // the top reads it without the lock once it has seen that flag.
  mInitResult = rv;
  mInitDone.store(true, std::memory_order_release);
  return rv;
}

// The thread's main loop. The mutex is held throughout except inside Wait and around each
// dispatch. Each turn fires what is due, plans the next wake-up from what is left and waits; a
// return from Wait for any reason just starts another turn, so a needless wake-up costs one pass
// and nothing else.
bqresult TimerThread::Run() {
  halvane::detail::MutexAutoLock lock(mMonitor.Mutex());
  const TimerThreadHooks& hooks = GetTimerThreadHooks();
  mTimerThreadProfilerId = hooks.profilerThreadId();
  mEarlyFiringAllowanceUs = 250;
  // Timers fired per wake-up, handed to telemetry a block at a time.
  uint32_t firedCounts[128];
  uint32_t countIndex = 0;
  while (!mShuttingDown) {
    const bool chaos = ChaosSchedulesTimers();
    int64_t waitTicks;
    int64_t tolerance;
    // No timer fires while the system sleeps; the thread polls until AfterSleep clears the flag.
    // The planned wake-up is nulled because it no longer describes this wait, and AddTimerLocked
    // treats null as a reason to notify.
    if (mSystemSleeping) {
      mPlannedWakeup = TimeStamp();
      waitTicks = SleepingWaitTicks(chaos);
      tolerance = BaseTimeDurationPlatformUtils::TicksFromMilliseconds(32);
    } else {
      int64_t allowance;
      int64_t waitOffset;
      FiringJitter(chaos, mEarlyFiringAllowanceUs, &allowance, &waitOffset);
      const uint32_t fired = FireDueTimersLocked(allowance);
      // Firing unlocks the mutex around each dispatch, so a shutdown can arrive during it. Going
      // on to Wait would then block on a list that Shutdown has already emptied, after its only
      // notification was sent or skipped.
      if (mShuttingDown) {
        break;
      }
      TimeStamp wakeup;
      ComputeWakeupLocked(&wakeup, &tolerance);
      mPlannedWakeup = wakeup;
      firedCounts[countIndex++] = fired;
      // Emptying the block at 128 entries resets the index before the next write could run past
      // the array. The remainder is reported after the loop; turns spent asleep add no entry.
      if (countIndex == std::size(firedCounts)) {
        hooks.accumulateDistribution(kTimersFiredPerWakeupMetricId, firedCounts, countIndex);
        countIndex = 0;
      }
      if (wakeup.IsNull()) {
        waitTicks = -1;
        HLV_LOG(sTimerLog, LogLevel::Debug, "waiting forever\n");
      } else {
        waitTicks = SaturatingSub(SaturatingAdd(wakeup, waitOffset), TimeStamp::Now());
        // The deadline may have passed while the plan was being made. A negative value would tell
        // Wait to block until notified, so it is raised to 0, which returns almost at once.
        if (waitTicks < 0) {
          waitTicks = 0;
        }
        HLV_LOG(sTimerLog, LogLevel::Debug, "waiting for %f\n",
                BaseTimeDurationPlatformUtils::ToSeconds(waitTicks) * 1000.0);
      }
    }
    // Set before Wait gives up the mutex, so whoever takes the mutex during the wait sees true and
    // knows that a notification may be needed. While it is false the thread is between waits and
    // will look at the list or the shutdown flag again before blocking.
    mWaiting = true;
    mWoken = false;
    const TimeStamp waitStart = TimeStamp::Now();
    mMonitor.Wait(waitTicks, tolerance);
    mWaiting = false;
    if (hooks.timerMarkersWanted()) {
      hooks.addMarker({.mName = "TimerThread::Wait",
                       .mType = nullptr,
                       .mTimerName = nullptr,
                       .mStart = waitStart,
                       .mEnd = TimeStamp::Now(),
                       .mDelayTicks = 0,
                       .mTimerTypeName = nullptr,
                       .mCanceled = false,
                       .mScriptTimer = false,
                       .mThreadId = mTimerThreadProfilerId});
    }
  }
  if (countIndex) {
    hooks.accumulateDistribution(kTimersFiredPerWakeupMetricId, firedCounts, countIndex);
  }
  return BQ_OK;
}

bool TimerThread::ChaosSchedulesTimers() {
  return gChaosModeCounter.load(std::memory_order_relaxed) != 0 &&
         (gChaosFeatures.load(std::memory_order_relaxed) & 0x10u) != 0;
}

int64_t TimerThread::SleepingWaitTicks(bool aChaos) {
  const uint32_t ms = aChaos ? GetTimerThreadHooks().chaosRandomBelow(200) : 100;
  // The normal 100 ms poll is paired in Run with a tolerance of 32 ms, which is above Wait's limit
  // of 16 and so uses the low-resolution timer.
  return BaseTimeDurationPlatformUtils::TicksFromMilliseconds(ms);
}

// Gives how far ahead of its deadline a timer may fire, and a shift applied to the planned wait.
// The ordinary 0.25 ms equals the 250 microseconds that Run stores and EarlyFiringAllowanceUs
// reports, so the two constants must change together.
void TimerThread::FiringJitter(bool aChaos, uint32_t aEarlyFiringAllowanceUs,
                               int64_t* aAllowanceTicks, int64_t* aWaitOffsetTicks) {
  if (!aChaos) {
    *aAllowanceTicks = BaseTimeDurationPlatformUtils::TicksFromMilliseconds(0.25);
    *aWaitOffsetTicks = 0;
    return;
  }
  const TimerThreadHooks& hooks = GetTimerThreadHooks();
  const uint32_t allowanceUs = hooks.chaosRandomBelow(4 * aEarlyFiringAllowanceUs);
  // A random value from 0 to 20000 becomes a shift of -10000 to 10000 microseconds, so the thread
  // wakes up to 10 ms early or late.
  const int64_t offsetUs = int64_t(hooks.chaosRandomBelow(20001)) - 10000;
  *aAllowanceTicks = BaseTimeDurationPlatformUtils::TicksFromMilliseconds(allowanceUs / 1000.0);
  *aWaitOffsetTicks = BaseTimeDurationPlatformUtils::TicksFromMilliseconds(offsetUs / 1000.0);
}

const char* TimerThread::TimerTypeName(uint8_t aType) {
  // Indexed by the timer's type value, so the order must follow the type constants. The empty
  // first entry and any value past the end produce no name.
  static const char* const kNames[] = {"",
                                       "repeating slack",
                                       "repeating precise",
                                       "repeating precise can skip",
                                       "repeating slack low priority",
                                       "low priority"};
  return aType < std::size(kNames) ? kNames[aType] : "";
}

// The 10 is the length of "Anonymous_", so any name with that prefix matches. A null name does
// not.
bool TimerThread::IsScriptTimerName(const char* aName) {
  return aName && (!strcmp(aName, "nonfunction:JS") || !strncmp(aName, "Anonymous_", 10));
}

// Runs with the monitor locked, since it reads fields that RearmTimer rewrites under that lock. A
// cancellation adds a second marker that spans the timer's life up to now.
void TimerThread::AddRemoveMarker(const char* aMarkerName, bqTimerImpl* aTimer, bool aCanceled) {
  const TimerThreadHooks& hooks = GetTimerThreadHooks();
  if (!hooks.timerMarkersWanted()) {
    return;
  }
  const char* name = aTimer->mName.get();
  const int32_t threadId = hooks.profilerThreadId();
  hooks.addMarker({.mName = aMarkerName,
                   .mType = "AddRemoveTimer",
                   .mTimerName = name,
                   .mStart = TimeStamp(),
                   .mEnd = TimeStamp(),
                   .mDelayTicks = aTimer->mDelay,
                   .mTimerTypeName = nullptr,
                   .mCanceled = false,
                   .mScriptTimer = IsScriptTimerName(name),
                   .mThreadId = threadId});
  if (aCanceled) {
    // The timer's life from its arming to its cancellation.
    hooks.addMarker({.mName = name,
                     .mType = "Timer",
                     .mTimerName = name,
                     .mStart = SaturatingAdd(aTimer->mTimeout, -aTimer->mDelay),
                     .mEnd = TimeStamp::Now(),
                     .mDelayTicks = aTimer->mDelay,
                     .mTimerTypeName = TimerTypeName(aTimer->mType),
                     .mCanceled = true,
                     .mScriptTimer = IsScriptTimerName(name),
                     .mThreadId = threadId});
  }
}

// Drops the empty slots at the front and moves mTimerListBase on by the same count, which keeps
// slot hints right without touching the timers. With base 100, hint 105 means index 5; after two
// removals the base is 102 and the same hint means index 3.
void TimerThread::RemoveLeadingCancelledLocked() {
  uint32_t count = 0;
  while (count < mTimerList.Length() && !mTimerList[count].mTimer) {
    ++count;
  }
  if (count) {
    mTimerList.RemoveElementsAt(0, count);
    mTimerListBase += count;
  }
}

// Rebuilds the list only after at least 64 cancellations that also amount to half its length,
// which spreads the cost of the pass over many cancels. A list of 200 is compacted at the 100th, a
// list of 50 at the 64th. The counter includes cancels whose slots have since been reused or
// trimmed.
void TimerThread::CompactAfterCancelLocked() {
  constexpr uint32_t kMinCancels = 64;
  ++mCancelsSinceCompaction;
  if (mCancelsSinceCompaction < kMinCancels ||
      size_t(mCancelsSinceCompaction) * 2 < mTimerList.Length()) {
    return;
  }
  mCancelsSinceCompaction = 0;
  // Live entries keep their order, so the list stays sorted.
  const size_t length = mTimerList.Length();
  Entry* entries = mTimerList.Elements();  // every index below is under the length
  size_t kept = 0;
  for (size_t i = 0; i < length; ++i) {
    if (!entries[i].mTimer) {
      continue;
    }
    if (kept != i) {
      entries[kept] = std::move(entries[i]);
      // A moved entry gets an exact hint again. Entries that stay where they are keep theirs, even
      // if an earlier insertion made it stale, since the hint is checked before use.
      entries[kept].mTimer->mTimerListSlot = mTimerListBase + kept;
    }
    ++kept;
  }
  mTimerList.RemoveElementsAt(kept, length - kept);
}

// Posts every entry due now or within the allowance and returns how many were taken. The front
// entry is the earliest, so the first one that is not due ends the loop. The clock is read again
// only when an entry looks too early, which saves a read per timer when many are due together.
uint32_t TimerThread::FireDueTimersLocked(int64_t aAllowanceTicks) {
  RemoveLeadingCancelledLocked();
  TimeStamp now = TimeStamp::Now();
  uint32_t count = 0;
  while (!mTimerList.IsEmpty()) {
    if (SaturatingAdd(now, aAllowanceTicks) < mTimerList[0].mTimeout) {
      now = TimeStamp::Now();
      if (SaturatingAdd(now, aAllowanceTicks) < mTimerList[0].mTimeout) {
        break;
      }
    }
    // Its address, not its value, goes into the log and ties the EXEC and DONE lines together.
    bool traceFlag = false;
    HLV_LOG(sEventsLog, LogLevel::Error, "EXEC %p %p [bqTimerImpl]", mTimerList[0].mTimer.get(),
            &traceFlag);
    PostTimerEventLocked(mTimerList[0]);
    HLV_LOG(sEventsLog, LogLevel::Error, "DONE %p", &traceFlag);
    // The dispatch ran unlocked, and Shutdown may have swapped the list away meanwhile. The timer
    // just posted is not yet in count, hence the one added.
    if (mShuttingDown) {
      return count + 1;
    }
    RemoveLeadingCancelledLocked();
    ++count;
  }
  return count;
}

// aEntry refers into mTimerList, which other threads may change once the mutex is released, so the
// timer and generation are taken from it before that. Emptying mTimer turns the slot into a
// cancelled one that the caller trims or an insertion reuses.
void TimerThread::PostTimerEventLocked(Entry& aEntry) {
  RefPtr<bqTimerImpl> timer = std::move(aEntry.mTimer);
  // Cleared while still locked, so a RemoveTimer arriving during the dispatch reports that nothing
  // is armed, and a re-arming from another thread inserts the timer afresh.
  timer->mIsInTimerThread.store(false, std::memory_order_relaxed);
  // The target does not change while the timer is armed (SetTarget refuses then).
  RefPtr<bqIEventTarget> target = timer->mEventTarget;
  if (!target) {
    return;
  }
  RefPtr<bqIRunnable> event =
      new TimerEvent(std::move(timer), aEntry.mGeneration, mTimerThreadProfilerId,
                     GetTimerThreadHooks().timerMarkersWanted());
  // The target is called, and released, without the lock.
  halvane::detail::MutexAutoUnlock unlock(mMonitor.Mutex());
  // A target that refuses the event is shutting down, and the event goes with it.
  (void)target->Dispatch(std::move(event), bqIEventTarget::DISPATCH_FALLIBLE);
  // Locals are destroyed in reverse order, so the mutex would be taken again before target went
  // away. Clearing it here drops the reference while still unlocked.
  target = nullptr;
}

// Finds the latest deadline that can be waited for without making an earlier timer later than its
// own tolerance, so that neighbours share one wake-up. In ms: A due at 100 with delay 80 may run
// until 110; B due at 108 with delay 8 may run until 109; C due at 112 is past that. The result is
// a wake-up at 108 with a tolerance of 1.
void TimerThread::ComputeWakeupLocked(TimeStamp* aWakeup, int64_t* aTolerance) {
  RemoveLeadingCancelledLocked();
  if (mTimerList.IsEmpty()) {
    *aWakeup = TimeStamp();
    *aTolerance = 0;
    return;
  }
  const Entry& first = mTimerList[0];
  TimeStamp cutoff = SaturatingAdd(first.mTimeout, ComputeToleranceTicks(first.mDelay));
  TimeStamp wakeup = first.mTimeout;
  for (uint32_t i = 1; i < mTimerList.Length(); ++i) {
    const Entry& entry = mTimerList[i];
    // A cancelled entry does not affect the plan. It can still be met in the middle of the list,
    // since only leading ones have been trimmed.
    if (!entry.mTimer) {
      continue;
    }
    if (entry.mTimeout > cutoff) {
      break;
    }
    const TimeStamp own = SaturatingAdd(entry.mTimeout, ComputeToleranceTicks(entry.mDelay));
    if (own < cutoff) {
      cutoff = own;
    }
    wakeup = entry.mTimeout;
  }
  *aWakeup = wakeup;
  *aTolerance = SaturatingSub(cutoff, wakeup);
}

// Returns the first index whose deadline and generation are not below the given pair, or the
// length if there is none. Cancelled slots keep their old key, which is what lets a binary search
// run across them. Among (10,1), (20,2), (20,5), looking for (20,3) gives index 2.
size_t TimerThread::LowerBound(TimeStamp aTimeout, uint64_t aGeneration) const {
  size_t low = 0;
  size_t high = mTimerList.Length();
  const Entry* entries = mTimerList.Elements();  // every index below is under the length
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const Entry& entry = entries[mid];
    if (entry.mTimeout < aTimeout ||
        (entry.mTimeout == aTimeout && entry.mGeneration < aGeneration)) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

bool TimerThread::InsertLocked(bqTimerImpl* aTimer) {
  HLV_LOG(sEventsLog, LogLevel::Error, "DISP %p", aTimer);
  Entry entry;
  entry.mTimeout = aTimer->mTimeout;
  entry.mGeneration = aTimer->mGeneration;
  entry.mDelay = aTimer->mDelay;
  entry.mTimer = aTimer;
  // A deadline after every other one (the usual case: timers of one delay armed in turn)
  // belongs at the end without a search.
  const size_t length = mTimerList.Length();
  const bool last = length == 0 || mTimerList[length - 1].mTimeout < entry.mTimeout ||
                    (mTimerList[length - 1].mTimeout == entry.mTimeout &&
                     mTimerList[length - 1].mGeneration < entry.mGeneration);
  const size_t position = last ? length : LowerBound(entry.mTimeout, entry.mGeneration);
  // An empty slot just before the position can be overwritten without shifting anything: its left
  // neighbour sorts before the new entry and its right neighbour does not, so the order holds.
  if (position > 0 && !mTimerList[position - 1].mTimer) {
    aTimer->mTimerListSlot = mTimerListBase + position - 1;
    mTimerList[position - 1] = std::move(entry);
    return true;
  }
  // The new entry lands at position; the live entries it shifts keep stale hints.
  aTimer->mTimerListSlot = mTimerListBase + position;
  // Shift live entries up until a cancelled slot takes the last of them.
  for (size_t i = position; i < mTimerList.Length(); ++i) {
    // The swaps carry one displaced entry along until an empty slot takes it. Inserting 15 into
    // 10, 20, (empty 25), 40 puts 15 in the place of 20 and 20 into the empty slot, and 40 does
    // not move. With no empty slot the last entry carried is appended below.
    if (!mTimerList[i].mTimer) {
      mTimerList[i] = std::move(entry);
      return true;
    }
    std::swap(mTimerList[i], entry);
  }
  mTimerList.AppendElement(std::move(entry));
  return true;
}

bqresult TimerThread::AddTimer(bqTimerImpl* aTimer) {
  // Init takes mInitLock and may start a thread and register an observer, so it runs before the
  // monitor is locked. Its result is judged under the lock, after the shutdown test.
  const bqresult rv = Init();
  halvane::detail::MutexAutoLock lock(mMonitor.Mutex());
  return AddTimerLocked(aTimer, rv);
}

bqresult TimerThread::AddTimerLocked(bqTimerImpl* aTimer, bqresult aInitResult) {
  // Tested under the same lock that Shutdown holds to set the flag and empty the list, so no timer
  // can be added after that and be left there.
  if (mShuttingDown) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  if (!aTimer->mEventTarget) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (BQ_FAILED(aInitResult)) {
    return aInitResult;
  }
  bool wake = false;
  // A sleeping thread is disturbed only if the timer cannot wait for the planned wake-up. With a
  // plan for 500, a timer due at 400 with delay 1600 may run until 600 and just joins the list;
  // with delay 400 its limit is 450 and the thread is notified. A zero delay notifies regardless,
  // as does a null plan, which means waiting forever or a sleeping system.
  if (mWaiting) {
    wake =
        mPlannedWakeup.IsNull() ||
        SaturatingAdd(aTimer->mTimeout, ComputeToleranceTicks(aTimer->mDelay)) < mPlannedWakeup ||
        aTimer->mDelay == 0;
  }
  InsertLocked(aTimer);
  aTimer->mIsInTimerThread.store(true, std::memory_order_relaxed);
  if (wake) {
    mWoken = true;
    mMonitor.Notify();
  }
  AddRemoveMarker("AddTimer", aTimer, false);
  return BQ_OK;
}

// Empties the timer's slot and moves the list's reference into aRemoved, so the caller can drop it
// after unlocking. Returns false when the timer is not in the list, for instance because its event
// has already been posted.
bool TimerThread::RemoveTimerLocked(bqTimerImpl* aTimer, RefPtr<bqTimerImpl>& aRemoved) {
  if (!aTimer->mIsInTimerThread.load(std::memory_order_relaxed)) {
    return false;
  }
  // A timer is in the list once at most: where its hint finds it, it is; otherwise the search.
  size_t position = size_t(aTimer->mTimerListSlot - mTimerListBase);
  // A hint older than the current base wraps to a huge index and fails the bounds test. The search
  // that follows uses the timer's present deadline and generation, so these must not change while
  // it is in the list.
  if (position >= mTimerList.Length() || mTimerList[position].mTimer.get() != aTimer) {
    position = LowerBound(aTimer->mTimeout, aTimer->mGeneration);
  }
  if (position >= mTimerList.Length() || mTimerList[position].mTimer.get() != aTimer) {
    return false;
  }
  // Only the pointer is taken; the slot's deadline and generation remain and keep the list
  // searchable.
  aRemoved = std::move(mTimerList[position].mTimer);
  aTimer->mIsInTimerThread.store(false, std::memory_order_relaxed);
  AddRemoveMarker("RemoveTimer", aTimer, true);
  CompactAfterCancelLocked();
  return true;
}

bqresult TimerThread::RemoveTimer(bqTimerImpl* aTimer) {
  RefPtr<bqTimerImpl> removed;  // released without the lock
  halvane::detail::MutexAutoLock lock(mMonitor.Mutex());
  // The caller still references the timer, so this never destroys it under its own lock.
  return RemoveTimerLocked(aTimer, removed) ? BQ_OK : BQ_ERROR_NOT_AVAILABLE;
}

// Removal, new values and insertion happen under one hold of the lock, so the timer thread cannot
// act on a half-updated timer. The removal comes first because its search relies on the old
// deadline and generation. The new values stay in the timer even if adding it then fails.
bqresult TimerThread::RearmTimer(bqTimerImpl* aTimer, const Arming& aArming) {
  const bqresult rv = Init();
  RefPtr<bqTimerImpl> removed;  // released without the lock (the caller holds the timer too)
  halvane::detail::MutexAutoLock lock(mMonitor.Mutex());
  // A timer that is not armed has nothing to remove.
  (void)RemoveTimerLocked(aTimer, removed);
  aTimer->mGeneration = aArming.mGeneration;
  aTimer->mType = aArming.mType;
  aTimer->mDelay = aArming.mDelay;
  aTimer->mTimeout = aArming.mTimeout;
  // A timer re-armed under the name it had keeps its copy, and no allocation happens.
  if (!aTimer->mName.EqualsString(*aArming.mName)) {
    aTimer->mName = *aArming.mName;
  }
  return AddTimerLocked(aTimer, rv);
}

// Walks the live entries in deadline order to the first one before aDefault whose target is the
// current thread, passing over the two low-priority types. Without a match the answer is aDefault.
TimeStamp TimerThread::NextFireTimeForCurrentThread(TimeStamp aDefault, uint32_t aSearchBound) {
  bqTArray<RefPtr<bqIEventTarget>> targets;
  TimeStamp result = aDefault;
  halvane::detail::MutexAutoLock lock(mMonitor.Mutex());
  for (const Entry& entry : mTimerList) {
    if (!entry.mTimer) {
      continue;
    }
    if (entry.mTimeout > aDefault) {
      break;
    }
    const uint8_t type = entry.mTimer->mType;
    bqIEventTarget* target = entry.mTimer->mEventTarget.get();
    if (type != bqTimer::TYPE_REPEATING_SLACK_LOW_PRIORITY &&
        type != bqTimer::TYPE_ONE_SHOT_LOW_PRIORITY && target) {
      bool onCurrent = false;
      if (BQ_SUCCEEDED(target->IsOnCurrentThread(&onCurrent)) && onCurrent) {
        result = entry.mTimeout;
        break;
      }
    }
    // The bound limits the time spent under the lock. It is tested after an entry was examined, so
    // a bound of 2 looks at three live entries; cancelled ones are free. When it runs out, the
    // answer is 16 ms from now or aDefault, whichever is earlier.
    if (aSearchBound == 0) {
      const TimeStamp soon =
          SaturatingAdd(TimeStamp::Now(), BaseTimeDurationPlatformUtils::TicksFromMilliseconds(16));
      result = soon < aDefault ? soon : aDefault;
      break;
    }
    --aSearchBound;
  }
  return result;
}

uint32_t TimerThread::EarlyFiringAllowanceUs() {
  halvane::detail::MutexAutoLock lock(mMonitor.Mutex());
  const uint32_t value = mEarlyFiringAllowanceUs;
  return value;
}

// The two locks are taken one after the other, not nested. Without a thread it also marks
// initialisation as done, so a later Init reports failure instead of starting one.
bqresult TimerThread::Shutdown() {
  HLV_LOG(sTimerLog, LogLevel::Debug, "TimerThread::Shutdown begin\n");
  RefPtr<bqIThread> thread;
  {
    halvane::detail::MutexAutoLock lock(mInitLock);
    thread = mThread;
    if (!thread) {
      // Nothing starts a thread any more.
      mInitialized = true;
    }
  }
  bqTArray<Entry> timers;
  {
    halvane::detail::MutexAutoLock lock(mMonitor.Mutex());
    mShuttingDown = true;
    if (mWaiting) {
      mWoken = true;
      mMonitor.Notify();
    }
    // Taking the whole list at once lets the timers be cancelled and released without the monitor,
    // so Cancel may itself call something that locks it. Clearing the flags makes a concurrent
    // RemoveTimer return early.
    timers.SwapElements(mTimerList);
    for (Entry& entry : timers) {
      if (entry.mTimer) {
        entry.mTimer->mIsInTimerThread.store(false, std::memory_order_relaxed);
      }
    }
  }
  if (!thread) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  for (Entry& entry : timers) {
    if (entry.mTimer) {
      // Cancelling what already fired or was cancelled is harmless.
      (void)entry.mTimer->Cancel();
    }
  }
  // Shutting down: a second shutdown or a thread already gone is no failure here.
  (void)thread->Shutdown();
  HLV_LOG(sTimerLog, LogLevel::Debug, "TimerThread::Shutdown end\n");
  return BQ_OK;
}

// The flag is cleared before the notification, so the woken thread fires overdue timers on its
// next turn rather than after the rest of its poll. The notification is sent even if the thread is
// not waiting; it then stays latched and causes one extra turn.
void TimerThread::AfterSleep() {
  halvane::detail::MutexAutoLock lock(mMonitor.Mutex());
  mWoken = true;
  mSystemSleeping = false;
  const TimerThreadHooks& hooks = GetTimerThreadHooks();
  if (hooks.timerMarkersWanted()) {
    hooks.addMarker({.mName = "AfterSleep",
                     .mType = nullptr,
                     .mTimerName = nullptr,
                     .mStart = TimeStamp(),
                     .mEnd = TimeStamp(),
                     .mDelayTicks = 0,
                     .mTimerTypeName = nullptr,
                     .mCanceled = false,
                     .mScriptTimer = false,
                     .mThreadId = mTimerThreadProfilerId});
  }
  mMonitor.Notify();
}

bqresult TimerThread::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (TimerPrefs::IgnoreSleepWake() || !aTopic) {
    return BQ_OK;
  }
  if (!strcmp(aTopic, "sleep_notification") || !strcmp(aTopic, "suspend_process_notification")) {
    {
      halvane::detail::MutexAutoLock lock(mMonitor.Mutex());
      // The thread is not notified: it goes on with its current wait and holds timers back once it
      // wakes and sees the flag.
      mSystemSleeping = true;
    }
  } else if (!strcmp(aTopic, "wake_notification") ||
             !strcmp(aTopic, "resume_process_notification")) {
    AfterSleep();
  }
  return BQ_OK;
}

namespace {

// What the timer manager hands out: a timer's name, delay and type at the time of the call.
class TimerSnapshot final : public bqITimer {
  BQ_DECL_ISUPPORTS
 public:
  TimerSnapshot(const bqACString& aName, uint32_t aDelayMs, uint32_t aType)
      : mName(aName), mDelayMs(aDelayMs), mType(aType) {}

  bqresult GetDelay(uint32_t* aDelayMs) override {
    *aDelayMs = mDelayMs;
    return BQ_OK;
  }
  bqresult GetType(uint32_t* aType) override {
    *aType = mType;
    return BQ_OK;
  }
  bqresult GetName(bqACString& aName) override {
    aName.AssignString(mName);
    return BQ_OK;
  }
  // From here on, apart from the size query, calls are refused, because the snapshot has no link
  // to the timer it was taken from.
  bqresult Init(bqIObserver*, uint32_t, uint32_t) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult InitWithCallback(bqITimerCallback*, uint32_t, uint32_t) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult InitHighResolutionWithCallback(bqITimerCallback*, int64_t, uint32_t) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult Cancel() override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult InitWithNamedFuncCallback(bqTimerCallbackFunc, void*, uint32_t, uint32_t,
                                     const char*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult InitHighResolutionWithNamedFuncCallback(bqTimerCallbackFunc, void*, int64_t, uint32_t,
                                                   const char*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult SetDelay(uint32_t) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetType(uint32_t) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetClosure(void**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetCallback(bqITimerCallback**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetTarget(bqIEventTarget**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetTarget(bqIEventTarget*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetAllowedEarlyFiringMicroseconds(uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  size_t SizeOfIncludingThis(SizeOfFn aMallocSizeOf) override { return aMallocSizeOf(this); }

 private:
  ~TimerSnapshot() = default;
  // Copies fixed at construction, so the getters need no lock.
  const bqCString mName;
  const uint32_t mDelayMs;
  const uint32_t mType;
};
BQ_IMPL_ISUPPORTS(TimerSnapshot, bqITimer)

}  // namespace

// Works in two steps: references to the live timers are collected under the monitor, then each is
// read under its own mutex. The references keep a timer alive in between, so one that fires or is
// cancelled meanwhile is still listed. Results are appended in deadline order to whatever aTimers
// already holds.
bqresult TimerThread::GetTimers(bqTArray<RefPtr<bqITimer>>& aTimers) {
  bqTArray<RefPtr<bqTimerImpl>> live;
  {
    halvane::detail::MutexAutoLock lock(mMonitor.Mutex());
    for (const Entry& entry : mTimerList) {
      if (entry.mTimer) {
        live.AppendElement(entry.mTimer);
      }
    }
  }
  // The timers' own locks are taken without the monitor.
  for (const RefPtr<bqTimerImpl>& timer : live) {
    bqCString name;
    uint32_t delayMs;
    uint32_t type;
    {
      halvane::detail::MutexAutoLock lock(timer->mMutex);
      name.AssignString(timer->mName);
      // Whole milliseconds, truncated; 0 for an infinite delay.
      delayMs = timer->mDelay == INT64_MAX
                    ? 0
                    : uint32_t(int64_t(BaseTimeDurationPlatformUtils::ToSeconds(timer->mDelay) *
                                       1000.0));
      type = timer->mType;
    }
    aTimers.AppendElement(RefPtr<bqITimer>(new TimerSnapshot(name, delayMs, type)));
  }
  return BQ_OK;
}

// Cancelled slots are copied too, as entries with a null timer.
void TimerThread::CopyListForTesting(bqTArray<Entry>& aOut) {
  halvane::detail::MutexAutoLock lock(mMonitor.Mutex());
  aOut.Clear();
  for (const Entry& entry : mTimerList) {
    aOut.AppendElement(entry);
  }
}

// ---- TimerThreadWrapper -------------------------------------------------------------------------

namespace {

detail::MutexImpl& WrapperMutex() {
  // A function-local static is built on first use, and the language guarantees that this happens
  // once even with concurrent callers.
  static detail::MutexImpl sMutex;  // serialises Init and Shutdown
  return sMutex;
}

// Written under WrapperMutex; read without it by the arming calls, each of which counts itself
// in gThreadUsers first, so that Shutdown, which takes the pointer away and then waits for the
// count to drain, never releases the thread under a call that still uses it.
std::atomic<TimerThread*> gThread{nullptr};
std::atomic<uint32_t> gThreadUsers{0};

// The timer thread for the length of one arming call (null once it has shut down).
class ThreadUse {
 public:
  ThreadUse() {
    // Counting comes before loading, while Shutdown clears the pointer before reading the count.
    // With sequentially consistent order on both sides, either this call sees null or Shutdown
    // sees the count; a weaker order could let both miss each other.
    gThreadUsers.fetch_add(1, std::memory_order_seq_cst);
    mThread = gThread.load(std::memory_order_seq_cst);
  }
  // The release order makes this call's work on the thread object visible to Shutdown before it
  // sees the count fall and gives up its reference.
  ~ThreadUse() { gThreadUsers.fetch_sub(1, std::memory_order_release); }
  ThreadUse(const ThreadUse&) = delete;
  ThreadUse& operator=(const ThreadUse&) = delete;
  TimerThread* get() const { return mThread; }

 private:
  TimerThread* mThread;
};

}  // namespace

// Creates the object only; the thread itself starts with the first arming call. The AddRef by hand
// is the reference owned by gThread, and Shutdown gives it back.
void TimerThreadWrapper::Init() {
  detail::MutexAutoLock lock(WrapperMutex());
  if (!gThread.load(std::memory_order_relaxed)) {
    TimerThread* thread = new TimerThread();
    thread->AddRef();
    gThread.store(thread, std::memory_order_release);
  }
}

// The strong reference is taken under the lock that Shutdown needs to clear the pointer, so the
// object cannot go away between the load and the AddRef.
RefPtr<TimerThread> TimerThreadWrapper::Get() {
  detail::MutexAutoLock lock(WrapperMutex());
  RefPtr<TimerThread> thread = gThread.load(std::memory_order_acquire);
  return thread;
}

// The thread is stopped while its pointer is still published, so arming calls in that time reach
// it and are refused there. Only then is the pointer cleared, the count drained and the reference
// released. It must not be called from within an arming call, whose own count would keep the loop
// below from ending.
void TimerThreadWrapper::Shutdown() {
  RefPtr<TimerThread> thread = Get();
  if (!thread) {
    return;
  }
  // Shutting down: a second shutdown or a thread already gone is no failure here.
  (void)thread->Shutdown();
  TimerThread* held;
  {
    halvane::detail::MutexAutoLock lock(WrapperMutex());
    held = gThread.exchange(nullptr, std::memory_order_seq_cst);
  }
  // Calls that loaded the pointer before it went finish with it first.
  while (gThreadUsers.load(std::memory_order_seq_cst) != 0) {
    std::this_thread::yield();
  }
  // Null when a concurrent Shutdown took the pointer first, so the reference is released once.
  if (held) {
    held->Release();
  }
}

bqresult TimerThreadWrapper::GetTimers(bqTArray<RefPtr<bqITimer>>& aTimers) {
  RefPtr<TimerThread> thread = Get();
  return thread ? thread->GetTimers(aTimers) : BQ_ERROR_NOT_AVAILABLE;
}

bqresult TimerThreadWrapper::AddTimer(bqTimerImpl* aTimer) {
  ThreadUse use;
  TimerThread* thread = use.get();
  return thread ? thread->AddTimer(aTimer) : BQ_ERROR_NOT_AVAILABLE;
}

bqresult TimerThreadWrapper::RemoveTimer(bqTimerImpl* aTimer) {
  ThreadUse use;
  TimerThread* thread = use.get();
  return thread ? thread->RemoveTimer(aTimer) : BQ_ERROR_NOT_AVAILABLE;
}

bqresult TimerThreadWrapper::RearmTimer(bqTimerImpl* aTimer, const TimerThread::Arming& aArming) {
  ThreadUse use;
  TimerThread* thread = use.get();
  // Without a thread the new values are still written to the timer, as TimerThread::RearmTimer
  // does before a failed insertion, so the timer's fields reflect the last arming in either case.
  if (!thread) {
    aTimer->mGeneration = aArming.mGeneration;
    aTimer->mType = aArming.mType;
    aTimer->mDelay = aArming.mDelay;
    aTimer->mTimeout = aArming.mTimeout;
    aTimer->mName = *aArming.mName;
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return thread->RearmTimer(aTimer, aArming);
}

TimeStamp TimerThreadWrapper::FindNextFireTimeForCurrentThread(TimeStamp aDefault,
                                                               uint32_t aSearchBound) {
  RefPtr<TimerThread> thread = Get();
  // Without a thread the result is a null TimeStamp, not aDefault, so callers have to test for it.
  return thread ? thread->NextFireTimeForCurrentThread(aDefault, aSearchBound) : TimeStamp();
}

uint32_t TimerThreadWrapper::AllowedEarlyFiringMicroseconds() {
  RefPtr<TimerThread> thread = Get();
  return thread ? thread->EarlyFiringAllowanceUs() : 0;
}

}  // namespace halvane
