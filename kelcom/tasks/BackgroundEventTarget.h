// The process's background pools behind one event target: "BackgroundThreadPool" for ordinary
// background work and "BgIOThreadPool" for work that may block on I/O (DISPATCH_EVENT_MAY_BLOCK).
//
//   BQ_DispatchBackgroundTask(NewRunnableFunction("Hash", [] { ... }),
//                             bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK);
#ifndef KELCOM_TASKS_BACKGROUNDEVENTTARGET_H_
#define KELCOM_TASKS_BACKGROUNDEVENTTARGET_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/tasks/TaskQueue.h"
#include "kelcom/tasks/bqThreadPool.h"

namespace halvane {

class BackgroundEventTarget final : public bqIEventTarget {
 public:
  BackgroundEventTarget() = default;

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult Init();

  using bqIEventTarget::IsOnCurrentThread;
  bqresult IsOnCurrentThread(bool* aResult) override;
  bool IsOnCurrentThreadInfallible() override;
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) override;
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override;
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) override;
  bqresult RegisterShutdownTask(ShutdownTask* aTask) override;
  bqresult UnregisterShutdownTask(ShutdownTask* aTask) override;
  uint32_t GetFeatures() override;

  // The I/O pool first, then the general one.
  void Shutdown();

  bqThreadPool* GeneralPool() const { return mGeneralPool.get(); }
  bqThreadPool* BlockingPool() const { return mBlockingPool.get(); }

  // The process's target: created by StartBackgroundPools at start-up, shut down and dropped by
  // ShutdownBackgroundPools on the main thread at the end.
  static bqresult StartBackgroundPools();
  static void ShutdownBackgroundPools();
  static RefPtr<BackgroundEventTarget> Get();

 private:
  ~BackgroundEventTarget();

  std::atomic<uint64_t> mRefCnt{0};
  RefPtr<bqThreadPool> mGeneralPool;
  RefPtr<bqThreadPool> mBlockingPool;
};

}  // namespace halvane

// Dispatches to the background pools; BQ_ERROR_FAILURE when they do not exist.
bqresult BQ_DispatchBackgroundTask(RefPtr<bqIRunnable>&& aRunnable,
                                   uint32_t aFlags = bqIEventTarget::DISPATCH_NORMAL);
// A serial queue over the background pools, or null when they do not exist.
RefPtr<halvane::TaskQueue> BQ_CreateBackgroundTaskQueue(const char* aName);

#endif  // KELCOM_TASKS_BACKGROUNDEVENTTARGET_H_
