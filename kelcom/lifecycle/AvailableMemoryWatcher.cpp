/*
 * Watches for low system memory and asks for tabs to be unloaded until it recovers. A one-shot
 * wait on the system's low-memory notification fires on a pool thread; its callback checks the
 * free commit space and hands over to a repeating timer, which repeats the check on the main
 * thread while the user is active. A check that finds enough space stops the timer and arms the
 * wait again. Both threads share the watcher's state under mMutex, and an armed wait owns a
 * reference to the watcher. Separately, an observer gives unused heap memory back on
 * memory-pressure notifications.
 */
#include "kelcom/lifecycle/AvailableMemoryWatcher.h"

#include <stdio.h>
#include <string.h>

#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/MemoryPressure.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/win/kernel32_memory.h"
#include "platform/win/kernel32_sync.h"
#include "platform/win/kernel32_handles.h"

namespace halvane {

namespace {

// Atomic because LowPhysicalMemoryEvents reads it without the watcher's mutex. Init also hands its
// address to the annotation hook, so it needs static storage that outlives any watcher.
std::atomic<uint32_t> sNumLowPhysicalMemEvents{0};

// A failure result leaves mSavedReport false, so with this default each low-memory check asks for
// a report again.
bqresult NoCrashReporterReport() { return BQ_ERROR_NOT_IMPLEMENTED; }
void NoCrashReporterInteraction(bool) {}
void NoCrashReporterAnnotation(const std::atomic<uint32_t>*) {}
bqresult NoTelemetryEvent(const char*) { return BQ_ERROR_NOT_IMPLEMENTED; }
// In MiB, the unit IsCommitSpaceLow compares in.
uint32_t DefaultThreshold() { return 200; }
uint64_t MonotonicMicroseconds() { return KT_IntervalToMicroseconds(KT_IntervalNow()); }

// constinit has the table filled in at compile time, so static initializers elsewhere can use the
// seam whatever order they run in.
constinit Seam<AvailableMemoryWatcherHooks> sWatcherSeam({
    .saveMemoryReport = NoCrashReporterReport,
    .noteUserInteraction = NoCrashReporterInteraction,
    .annotateLowPhysicalMemoryEvents = NoCrashReporterAnnotation,
    .recordHighMemoryStatistics = NoTelemetryEvent,
    .lowCommitSpaceThresholdMiB = DefaultThreshold,
    .nowMicroseconds = MonotonicMicroseconds,
});

// Stands in until a tab unloader registers: there is nothing to unload.
class NullTabUnloader final : public bqITabUnloader {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // It does not call onUnloadAttemptCompleted, so while it is registered neither count moves and
  // no LowMemory pressure is requested.
  bqresult unloadTabAsync() override { return BQ_ERROR_NOT_IMPLEMENTED; }

 private:
  ~NullTabUnloader() = default;
};
BQ_IMPL_ISUPPORTS(NullTabUnloader, bqITabUnloader)

constexpr const char* kObserverTopics[] = {"kelcom-shutdown", "user-interaction-active",
                                           "user-interaction-inactive"};

bool IsValidHandle(HANDLE aHandle) { return aHandle && aHandle != INVALID_HANDLE_VALUE; }

// The service object, cleared at KelcomShutdownFinal.
bqCOMPtr<bqIAvailableMemoryWatcherBase> sSingleton;

}  // namespace

Seam<AvailableMemoryWatcherHooks>& AvailableMemoryWatcherSeam() { return sWatcherSeam; }

int64_t LowPhysicalMemoryEvents() { return sNumLowPhysicalMemEvents.load(); }

// ---- The shared part ---------------------------------------------------------------------------

AvailableMemoryWatcherBase::AvailableMemoryWatcherBase() : mTabUnloader(new NullTabUnloader()) {}

AvailableMemoryWatcherBase::~AvailableMemoryWatcherBase() = default;

BQ_IMPL_ISUPPORTS(AvailableMemoryWatcherBase, bqIAvailableMemoryWatcherBase)

bqresult AvailableMemoryWatcherBase::registerTabUnloader(bqITabUnloader* aTabUnloader) {
  bqCOMPtr<bqITabUnloader> old;
  {
    // aTabUnloader must not be null: the low-memory paths call mTabUnloader without a check, which
    // is why the constructor starts with a NullTabUnloader.
    detail::MutexAutoLock lock(mMutex);
    old = mTabUnloader;
    mTabUnloader = aTabUnloader;
  }
  return BQ_OK;  // the old unloader is released outside the lock
}

// The unloader's answer, counted for the statistics OnHighMemory records. BQ_ERROR_NOT_AVAILABLE
// turns into a LowMemory notification instead; any other failure changes nothing. Answers of OK,
// OK, BQ_ERROR_NOT_AVAILABLE leave the counts at 2 and 1.
bqresult AvailableMemoryWatcherBase::onUnloadAttemptCompleted(bqresult aResult) {
  detail::MutexAutoLock lock(mMutex);
  if (aResult == BQ_OK) {
    ++mNumOfTabUnloading;
  } else if (aResult == BQ_ERROR_NOT_AVAILABLE) {
    ++mNumOfMemoryPressure;
    SetPendingMemoryPressure(MemoryPressureState::LowMemory);
  }
  return BQ_OK;
}

// Takes mMutex itself for short spells, so the caller must not hold it. The observer service and
// the hooks are called with the mutex released.
bqresult AvailableMemoryWatcherBase::ObserveBase(const char* aTopic) {
  if (strcmp(aTopic, "kelcom-shutdown") == 0) {
    bqCOMPtr<bqIObserverService> os;
    {
      detail::MutexAutoLock lock(mMutex);
      os = mObserverService;
    }
    if (os) {
      bqCOMPtr<bqIObserver> self;
      // The base class answers only its own interface, so this succeeds just for the derived
      // watcher, the one that registers itself as an observer.
      if (BQ_SUCCEEDED(QueryInterface(bqIObserver::kIID,
                                      reinterpret_cast<void**>(getter_AddRefs(self)))) &&
          self) {
        for (const char* topic : kObserverTopics) {
          (void)os->RemoveObserver(self, topic);  // already gone is as good as removed
        }
      }
    }
  } else if (strcmp(aTopic, "user-interaction-inactive") == 0) {
    {
      detail::MutexAutoLock lock(mMutex);
      mInteracting = false;
    }
    GetAvailableMemoryWatcherHooks().noteUserInteraction(false);
  } else if (strcmp(aTopic, "user-interaction-active") == 0) {
    {
      detail::MutexAutoLock lock(mMutex);
      mInteracting = true;
    }
    GetAvailableMemoryWatcherHooks().noteUserInteraction(true);
  }
  return BQ_OK;
}

// ---- The platform watcher ----------------------------------------------------------------------

// The main-thread half of a low-memory check made on a pool thread.
class LowMemoryMainThreadWork final : public RunnableBase {
 public:
  explicit LowMemoryMainThreadWork(bqAvailableMemoryWatcher* aWatcher) : mWatcher(aWatcher) {}
  bqresult Run() override {
    bqCOMPtr<bqITabUnloader> unloader;
    {
      // The mutex covers the bookkeeping and the copy of the unloader only. It is free again
      // before unloadTabAsync, which may answer at once through onUnloadAttemptCompleted, and that
      // takes the same mutex.
      detail::MutexAutoLock lock(mWatcher->mMutex);
      mWatcher->DoMainThreadWork(lock);
      unloader = mWatcher->mTabUnloader;
    }
    (void)unloader->unloadTabAsync();  // its answer arrives through onUnloadAttemptCompleted
    return BQ_OK;
  }

 private:
  // Keeps the watcher alive while the task is queued, as the wait's own reference is dropped when
  // the pool callback ends.
  RefPtr<bqAvailableMemoryWatcher> mWatcher;
};

bqresult bqAvailableMemoryWatcher::QueryInterface(const bqIID& aIID, void** aResult) {
  if (!aResult) return BQ_ERROR_NULL_POINTER;
  bqISupports* found = nullptr;
  // The casts pick the matching base-class pointer, since each interface has its own position
  // within the object. Other identifiers go to the base class.
  if (aIID.Equals(bqITimerCallback::kIID)) {
    found = static_cast<bqITimerCallback*>(this);
  } else if (aIID.Equals(bqIObserver::kIID)) {
    found = static_cast<bqIObserver*>(this);
  }
  if (found) {
    found->AddRef();
    *aResult = found;
    return BQ_OK;
  }
  return AvailableMemoryWatcherBase::QueryInterface(aIID, aResult);
}

bqAvailableMemoryWatcher::~bqAvailableMemoryWatcher() {
  // No wait needs unregistering here: an armed one holds a reference, so the destructor cannot run
  // before that wait has fired or been cancelled.
  if (IsValidHandle(mLowMemoryHandle)) (void)CloseHandle(mLowMemoryHandle);
}

bqresult bqAvailableMemoryWatcher::Init() {
  // A set mObserverService marks an earlier Init, even one that failed at a later step.
  if (mObserverService) return BQ_ERROR_ALREADY_INITIALIZED;
  mObserverService = services::GetObserverServiceInstance();
  if (!mObserverService) return BQ_ERROR_NOT_AVAILABLE;
  for (const char* topic : kObserverTopics) {
    bqresult rv = mObserverService->AddObserver(this, topic, false);
    if (BQ_FAILED(rv)) return rv;
  }
  detail::MutexAutoLock lock(mMutex);
  // The polling timer is armed only while polling; it is created then.
  HANDLE previous = mLowMemoryHandle;
  mLowMemoryHandle = CreateMemoryResourceNotification(LowMemoryResourceNotification);
  if (IsValidHandle(previous)) (void)CloseHandle(previous);
  if (!IsValidHandle(mLowMemoryHandle)) return BQ_ERROR_FAILURE;
  if (mWaitHandle) return BQ_ERROR_FAILURE;
  if (!RegisterMemoryResourceHandler(lock)) return BQ_ERROR_FAILURE;
  GetAvailableMemoryWatcherHooks().annotateLowPhysicalMemoryEvents(&sNumLowPhysicalMemEvents);
  return BQ_OK;
}

// The unnamed lock parameter shows that the caller holds mMutex, here and in the other methods
// that take one. Success ends polling, because the system's notification takes over the watch.
bool bqAvailableMemoryWatcher::RegisterMemoryResourceHandler(const detail::MutexAutoLock&) {
  // Taken before registering, since the callback may start on a pool thread at once when memory is
  // already low. It then blocks on mMutex until mWaitHandle has been stored.
  AddRef();  // the armed wait's reference
  if (!RegisterWaitForSingleObject(&mWaitHandle, mLowMemoryHandle, LowMemoryCallback, this,
                                   INFINITE, WT_EXECUTEONLYONCE)) {
    mWaitHandle = nullptr;
    Release();
    mPolling = false;
    return false;
  }
  mPolling = false;
  return true;
}

bool bqAvailableMemoryWatcher::IsCommitSpaceLow() {
  MEMORYSTATUSEX status = {};
  // GlobalMemoryStatusEx fails unless dwLength holds the structure's size.
  status.dwLength = sizeof(status);
  // A failed query counts as enough space, so it cannot trigger unloading.
  if (!GlobalMemoryStatusEx(&status)) return false;
  // The shift turns bytes into whole MiB, rounding down. With the default of 200, exactly 200 MiB
  // free is not low, while one byte less gives 199 and is.
  return (status.ullAvailPageFile >> 20) < GetAvailableMemoryWatcherHooks().lowCommitSpaceThresholdMiB();
}

void CALLBACK bqAvailableMemoryWatcher::LowMemoryCallback(PVOID aContext, BOOLEAN aTimedOut) {
  if (aTimedOut) return;
  auto* self = static_cast<bqAvailableMemoryWatcher*>(aContext);
  {
    detail::MutexAutoLock lock(self->mMutex);
    // After Shutdown a late callback touches nothing and only drops its reference.
    if (!self->mShuttingDown) {
      if (self->mWaitHandle) {
        (void)UnregisterWait(self->mWaitHandle);  // from its own callback: the wait is gone
        // Null lets OnHighMemory arm a new wait, and tells Shutdown that this callback drops the
        // reference itself.
        self->mWaitHandle = nullptr;
      }
      if (self->IsCommitSpaceLow()) {
        self->OnLowMemory(lock);
      } else {
        // The system reported low physical memory but commit space still suffices, so the timer
        // keeps checking instead of the wait, which would fire again at once while memory stays
        // low.
        self->mPolling = true;
        self->StartPollingIfUserInteracting(lock);
      }
    }
  }
  // Must follow the lock's scope: this may be the last reference, and the mutex is destroyed with
  // the object.
  self->Release();  // the armed wait's reference
}

void bqAvailableMemoryWatcher::DoMainThreadWork(const detail::MutexAutoLock&) {
  // One successful report per low-memory spell; a failed one is tried again at the next low check.
  // OnHighMemory clears the flag.
  if (!mSavedReport) {
    mSavedReport = BQ_SUCCEEDED(GetAvailableMemoryWatcherHooks().saveMemoryReport());
  }
  if (!mLowMemoryStartUs) {
    mLowMemoryStartUs = GetAvailableMemoryWatcherHooks().nowMicroseconds();
    // Zero means that no start time is set, so a clock reading of 0 is stored as 1.
    if (!mLowMemoryStartUs) mLowMemoryStartUs = 1;
  }
}

void bqAvailableMemoryWatcher::OnLowMemory(const detail::MutexAutoLock& aLock) {
  mUnderMemoryPressure = true;
  // Counts checks, not spells: a callback that finds space low, followed by three low timer ticks,
  // adds 4.
  ++sNumLowPhysicalMemEvents;
  // Timer ticks arrive on the main thread and do the work directly; the wait's callback runs on a
  // pool thread and must post it.
  if (BQ_IsMainThread()) {
    DoMainThreadWork(aLock);
    bqCOMPtr<bqITabUnloader> unloader = mTabUnloader;
    {
      // The unloader may answer at once through onUnloadAttemptCompleted.
      detail::MutexAutoUnlock unlock(aLock);
      (void)unloader->unloadTabAsync();  // its answer arrives through onUnloadAttemptCompleted
    }
  } else {
    RefPtr<bqIRunnable> work = new LowMemoryMainThreadWork(this);
    (void)DispatchToMainThreadQueue(work);  // no main thread left: nothing to unload for
  }
  mPolling = true;
  StartPollingIfUserInteracting(aLock);
}

void bqAvailableMemoryWatcher::OnHighMemory(const detail::MutexAutoLock& aLock) {
  if (mUnderMemoryPressure) {
    const uint64_t now = GetAvailableMemoryWatcherHooks().nowMicroseconds();
    // Stays 0.0 when the main-thread work has not yet set a start time. A start of 2000000 and a
    // present time of 5500000 give 3.5 seconds; with one unloaded tab and two pressure requests
    // the text is "1,2,3.500000".
    const double seconds =
        mLowMemoryStartUs && now > mLowMemoryStartUs ? (now - mLowMemoryStartUs) / 1e6 : 0.0;
    char value[64];
    snprintf(value, sizeof(value), "%u,%u,%f", mNumOfTabUnloading, mNumOfMemoryPressure, seconds);
    (void)GetAvailableMemoryWatcherHooks().recordHighMemoryStatistics(value);  // telemetry only
    SetPendingMemoryPressure(MemoryPressureState::NoPressure);
    mNumOfTabUnloading = 0;
    mNumOfMemoryPressure = 0;
    mLowMemoryStartUs = 0;
  }
  mUnderMemoryPressure = false;
  mSavedReport = false;
  StopPolling(aLock);
  // A null handle after Shutdown keeps the wait from being armed again, and a set mWaitHandle
  // means one is armed already.
  if (IsValidHandle(mLowMemoryHandle) && !mWaitHandle) {
    (void)RegisterMemoryResourceHandler(aLock);  // unarmed: the timer keeps no watch either
  }
}

void bqAvailableMemoryWatcher::StartPollingIfUserInteracting(const detail::MutexAutoLock&) {
  // Without user activity mPolling stays set and no timer exists; Observe calls this again once
  // the user returns.
  if (!mInteracting || mTimer) return;
  bqCOMPtr<bqITimer> timer;
  // Ticks run on the main thread, whichever thread starts the polling.
  if (BQ_SUCCEEDED(CreateTimerWithCallback(this, kPollingIntervalMs, kTimerTypeRepeatingSlack,
                                           MainThreadObject(), getter_AddRefs(timer)))) {
    mTimer = timer;
  }
}

void bqAvailableMemoryWatcher::StopPolling(const detail::MutexAutoLock&) {
  if (mTimer) {
    (void)mTimer->Cancel();  // a cancelled timer only drops its posted firing
    mTimer = nullptr;
  }
}

bqresult bqAvailableMemoryWatcher::Notify(bqITimer*) {
  detail::MutexAutoLock lock(mMutex);
  // mPolling is left alone, so if this check finds space low, the next user-interaction-active
  // resumes the timer.
  if (!mInteracting) StopPolling(lock);  // this one check still runs
  if (IsCommitSpaceLow()) {
    OnLowMemory(lock);
  } else {
    OnHighMemory(lock);
  }
  return BQ_OK;
}

bqresult bqAvailableMemoryWatcher::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  (void)ObserveBase(aTopic);  // always BQ_OK
  // Locked only after ObserveBase, which takes the same mutex and has by then updated mInteracting
  // for the polling test below.
  detail::MutexAutoLock lock(mMutex);
  if (strcmp(aTopic, "kelcom-shutdown") == 0) {
    Shutdown(lock);
  } else if (strcmp(aTopic, "user-interaction-active") == 0 && mPolling) {
    StartPollingIfUserInteracting(lock);
  }
  return BQ_OK;
}

void bqAvailableMemoryWatcher::Shutdown(const detail::MutexAutoLock& aLock) {
  mShuttingDown = true;
  mPolling = false;
  StopPolling(aLock);
  if (mWaitHandle) {
    // ERROR_IO_PENDING means the callback is already running, perhaps blocked on this mutex; it
    // sees mShuttingDown and drops the reference itself. Releasing here too would drop it twice.
    if (UnregisterWait(mWaitHandle) || GetLastError() != ERROR_IO_PENDING) {
      Release();  // the callback will not run: its reference is ours to drop
    }
    mWaitHandle = nullptr;
  }
  // Closed only after the wait on it has been unregistered.
  if (IsValidHandle(mLowMemoryHandle)) (void)CloseHandle(mLowMemoryHandle);
  mLowMemoryHandle = nullptr;
}

bool bqAvailableMemoryWatcher::IsTimerRunningForTesting() {
  detail::MutexAutoLock lock(mMutex);
  return !!mTimer;
}

bool bqAvailableMemoryWatcher::IsPollingForTesting() {
  detail::MutexAutoLock lock(mMutex);
  return mPolling;
}

// ---- The service -------------------------------------------------------------------------------

bqCOMPtr<bqIAvailableMemoryWatcherBase> GetAvailableMemoryWatcher() {
  if (!sSingleton) {
    RefPtr<bqAvailableMemoryWatcher> watcher = new bqAvailableMemoryWatcher();
    if (BQ_SUCCEEDED(watcher->Init())) {
      sSingleton = static_cast<AvailableMemoryWatcherBase*>(watcher.get());
    } else {
      // If the platform watcher cannot start, callers still get an object that accepts an unloader
      // and counts its answers, but watches nothing.
      sSingleton = new AvailableMemoryWatcherBase();
    }
    // Once that phase's lists have run, the clearer runs at once and the caller gets null.
    ClearOnShutdown(&sSingleton, ShutdownPhase::KelcomShutdownFinal);
  }
  return sSingleton;
}

// ---- The heap's reaction to memory pressure ----------------------------------------------------

namespace {

class FreeHeapMemoryRunnable final : public RunnableBase {
 public:
  bqresult Run() override {
    // Returns the allocator's unused dirty pages first; the call below then asks the system's own
    // heaps to trim their caches, a null handle meaning all that qualify.
    jemalloc_free_dirty_pages();
    struct {
      uint32_t mVersion;
      uint32_t mFlags;
    } optimize = {1, 0};
    (void)HeapSetInformation(nullptr, HeapOptimizeResources, &optimize, sizeof(optimize));  // advice
    return BQ_OK;
  }
};

class MemoryPressureHeapObserver final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  // The arguments are ignored, so each notification, whatever its data, queues one purge as a
  // main-thread task.
  bqresult Observe(bqISupports*, const char*, const char16_t*) override {
    RefPtr<bqIRunnable> runnable = new FreeHeapMemoryRunnable();
    (void)DispatchToMainThreadQueue(runnable);  // at shutdown the heap stays as it is
    return BQ_OK;
  }

 private:
  ~MemoryPressureHeapObserver() = default;
};
BQ_IMPL_ISUPPORTS(MemoryPressureHeapObserver, bqIObserver)

}  // namespace

// Meant to be called once: each call adds another observer, and two would purge twice per
// notification.
bqresult InstallMemoryPressureHandling() {
  bqCOMPtr<bqIObserverService> os = services::GetObserverServiceInstance();
  if (!os) return BQ_ERROR_NOT_AVAILABLE;
  bqCOMPtr<bqIObserver> observer(new MemoryPressureHeapObserver());
  return os->AddObserver(observer, "memory-pressure", false);
}

namespace detail {
// Dropping the singleton does not disarm a wait, which holds its own reference; the
// kelcom-shutdown topic does that.
void ResetAvailableMemoryWatcherForTesting() {
  sSingleton = nullptr;
  sNumLowPhysicalMemEvents.store(0);
}
}  // namespace detail

}  // namespace halvane
