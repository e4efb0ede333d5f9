// The available-memory watcher: waits for the system's low-memory signal, checks the commit space
// left against "browser.low_commit_space_threshold_mb" and, while it stays low, asks the tab
// unloader to unload tabs one at a time, polling on a timer while the user is active. When nothing
// is left to unload the engine gets memory-pressure notifications; when space recovers the
// episode's figures are recorded. Also the heap's own answer to memory pressure.
#ifndef KELCOM_LIFECYCLE_AVAILABLEMEMORYWATCHER_H_
#define KELCOM_LIFECYCLE_AVAILABLEMEMORYWATCHER_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/TimerHooks.h"
#include "platform/hlvglue/Locks.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/wintypes.h"

// Unloads one tab on request; answers later through onUnloadAttemptCompleted of the watcher.
class bqITabUnloader : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2e6a41c3, 0x58b1, 0x4c0f, {0x8d, 0x27, 0x61, 0x3f, 0xa0, 0x94, 0x1b, 0x5e}})
  virtual bqresult unloadTabAsync() = 0;
};

class bqIAvailableMemoryWatcherBase : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb0d3c7e2, 0x4a19, 0x4f6e, {0x9c, 0x52, 0x0e, 0x7b, 0x33, 0xd8, 0x6a, 0x41}})
  virtual bqresult registerTabUnloader(bqITabUnloader* aTabUnloader) = 0;
  // BQ_OK: a tab was unloaded; BQ_ERROR_NOT_AVAILABLE: nothing is left to unload.
  virtual bqresult onUnloadAttemptCompleted(bqresult aResult) = 0;
};

namespace halvane {

// The watcher's neighbours outside the component-model core.
struct AvailableMemoryWatcherHooks {
  // The crash reporter saves one memory report for the crash report; BQ_ERROR_NOT_IMPLEMENTED
  // without a crash reporter (the watcher then tries again at the next check).
  bqresult (*saveMemoryReport)();
  // The crash reporter learns that the user became inactive (false) or active again (true).
  void (*noteUserInteraction)(bool aActive);
  // The crash annotation "LowPhysicalMemoryEvents" reads this counter from now on.
  void (*annotateLowPhysicalMemoryEvents)(const std::atomic<uint32_t>* aCounter);
  // Records aValue as the "value" extra of the watcher's high-memory statistics event;
  // BQ_ERROR_NOT_IMPLEMENTED without telemetry.
  bqresult (*recordHighMemoryStatistics)(const char* aValue);
  // "browser.low_commit_space_threshold_mb".
  uint32_t (*lowCommitSpaceThresholdMiB)();
  // The clock of episode lengths, in microseconds.
  uint64_t (*nowMicroseconds)();
};

Seam<AvailableMemoryWatcherHooks>& AvailableMemoryWatcherSeam();
inline const AvailableMemoryWatcherHooks& GetAvailableMemoryWatcherHooks() {
  return AvailableMemoryWatcherSeam().Get();
}

// The part every platform shares: the tab unloader and the episode's counts.
class AvailableMemoryWatcherBase : public bqIAvailableMemoryWatcherBase {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  AvailableMemoryWatcherBase();

  bqresult registerTabUnloader(bqITabUnloader* aTabUnloader) override;
  bqresult onUnloadAttemptCompleted(bqresult aResult) override;

  // "kelcom-shutdown" and the user-interaction topics.
  virtual bqresult ObserveBase(const char* aTopic);

 protected:
  virtual ~AvailableMemoryWatcherBase();

  bqCOMPtr<bqITabUnloader> mTabUnloader;
  bqCOMPtr<bqIObserverService> mObserverService;
  detail::MutexImpl mMutex;
  uint64_t mLowMemoryStartUs = 0;  // 0: no episode
  uint32_t mNumOfTabUnloading = 0;
  uint32_t mNumOfMemoryPressure = 0;
  bool mInteracting = true;
};

// The watcher over the platform's low-memory resource notification.
class bqAvailableMemoryWatcher final : public AvailableMemoryWatcherBase,
                                       public bqITimerCallback,
                                       public bqIObserver {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return AvailableMemoryWatcherBase::AddRef(); }
  uint32_t Release() override { return AvailableMemoryWatcherBase::Release(); }

  static constexpr uint32_t kPollingIntervalMs = 10000;
  static constexpr uint32_t kTimerTypeRepeatingSlack = 1;

  bqresult Init();
  bqresult Notify(bqITimer* aTimer) override;
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;
  const char* GetName() const { return "bqAvailableMemoryWatcher"; }

  // The registered wait's callback, on a pool thread; aContext is the watcher.
  static void CALLBACK LowMemoryCallback(PVOID aContext, BOOLEAN aTimedOut);

  bool IsTimerRunningForTesting();
  bool IsPollingForTesting();

 private:
  ~bqAvailableMemoryWatcher() override;
  friend class LowMemoryMainThreadWork;

  bool IsCommitSpaceLow();
  void OnLowMemory(const detail::MutexAutoLock& aLock);
  void OnHighMemory(const detail::MutexAutoLock& aLock);
  void DoMainThreadWork(const detail::MutexAutoLock& aLock);
  void StartPollingIfUserInteracting(const detail::MutexAutoLock& aLock);
  void StopPolling(const detail::MutexAutoLock& aLock);
  bool RegisterMemoryResourceHandler(const detail::MutexAutoLock& aLock);
  void Shutdown(const detail::MutexAutoLock& aLock);

  bqCOMPtr<bqITimer> mTimer;
  HANDLE mLowMemoryHandle = nullptr;
  HANDLE mWaitHandle = nullptr;
  bool mPolling = false;
  bool mUnderMemoryPressure = false;
  bool mSavedReport = false;
  bool mShuttingDown = false;
};

// The service: created on first request (a plain base watcher when the platform watcher cannot
// start), released at KelcomShutdownFinal. A new reference each call.
bqCOMPtr<bqIAvailableMemoryWatcherBase> GetAvailableMemoryWatcher();

// Low-memory events seen by this process.
int64_t LowPhysicalMemoryEvents();

// The heap's answer to "memory-pressure": the allocator's dirty pages and the process heaps'
// free memory go back to the system, from a main-thread event.
bqresult InstallMemoryPressureHandling();

namespace detail {
void ResetAvailableMemoryWatcherForTesting();
}

}  // namespace halvane

#endif  // KELCOM_LIFECYCLE_AVAILABLEMEMORYWATCHER_H_
