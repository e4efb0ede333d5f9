// Named thread pools shared by every user of the same name for the life of the process, and a
// one-thread on-demand wrapper whose thread exists only while it has work. Both shut down at
// "kelcom-shutdown-threads".
//
//   RefPtr<SharedThreadPool> pool = SharedThreadPool::Get("MediaDecode"_ns, 4);
//   RefPtr<OnDemandThread> thread = new OnDemandThread(30000, "Jump List");
#ifndef KELCOM_TASKS_SHAREDTHREADPOOL_H_
#define KELCOM_TASKS_SHAREDTHREADPOOL_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/TaskQueue.h"
#include "kelcom/tasks/bqThreadPool.h"

namespace halvane {

class SharedThreadPool final : public bqIThreadPool {
 public:
  // At component-model start-up: an empty registry and the shutdown observer.
  static void InitStatics();
  // The pool of that name, created on first request; its thread limit only ever grows. After
  // shutdown began, a placeholder whose operations fail. Never null.
  static RefPtr<SharedThreadPool> Get(const bqACString& aName, uint32_t aThreadLimit = 4);
  // What the "kelcom-shutdown-threads" observer does.
  static void ShutdownAll();

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  using bqIEventTarget::IsOnCurrentThread;
  bqresult IsOnCurrentThread(bool* aResult) override;
  bool IsOnCurrentThreadInfallible() override;
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) override;
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override;
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) override;
  bqresult RegisterShutdownTask(ShutdownTask* aTask) override;
  bqresult UnregisterShutdownTask(ShutdownTask* aTask) override;
  uint32_t GetFeatures() override;

  bqresult SetQoSForThreads(uint32_t aPriority) override;
  bqresult Shutdown() override;
  bqresult ShutdownWithTimeout(int32_t aTimeoutMs) override;
  bqresult GetThreadLimit(uint32_t* aValue) override;
  bqresult SetThreadLimit(uint32_t aValue) override;
  bqresult GetIdleThreadLimit(uint32_t* aValue) override;
  bqresult SetIdleThreadLimit(uint32_t aValue) override;
  bqresult GetIdleThreadGraceTimeout(uint32_t* aMs) override;
  bqresult SetIdleThreadGraceTimeout(uint32_t aMs) override;
  bqresult GetIdleThreadMaximumTimeout(uint32_t* aMs) override;
  bqresult SetIdleThreadMaximumTimeout(uint32_t aMs) override;
  bqresult GetThreadStackSize(uint32_t* aBytes) override;
  bqresult SetThreadStackSize(uint32_t aBytes) override;
  bqresult GetListener(bqIThreadPoolListener** aListener) override;
  bqresult SetListener(bqIThreadPoolListener* aListener) override;
  bqresult SetName(const bqACString& aName) override;

  // For tests: start-up state again (after ShutdownAll).
  static void ResetForTesting();

 private:
  explicit SharedThreadPool(RefPtr<bqThreadPool>&& aPool) : mPool(std::move(aPool)) {}
  ~SharedThreadPool() = default;

  std::atomic<uint64_t> mRefCnt{0};
  RefPtr<bqThreadPool> mPool;
};

// One named, serial background thread that exists only while it has work.
class OnDemandThread final : public bqIEventTarget, public bqIObserver {
 public:
  enum class ShutdownMode { Automatic, Manual };

  OnDemandThread(uint32_t aIdleTimeoutMs, const char* aName,
                 ShutdownMode aMode = ShutdownMode::Automatic);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  using bqIEventTarget::IsOnCurrentThread;
  bqresult IsOnCurrentThread(bool* aResult) override;
  bool IsOnCurrentThreadInfallible() override;
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) override;
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override;
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) override;
  bqresult RegisterShutdownTask(ShutdownTask* aTask) override;
  bqresult UnregisterShutdownTask(ShutdownTask* aTask) override;
  uint32_t GetFeatures() override;

  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  // Waits until the queue is idle and the thread has ended; never on the thread itself.
  void Shutdown();
  void SetListener(bqIThreadPoolListener* aListener);
  bqThreadPool* PoolForTesting() const { return mPool.get(); }

 private:
  ~OnDemandThread();

  std::atomic<uint64_t> mRefCnt{0};
  RefPtr<bqIEventTarget> mOwningTarget;
  RefPtr<bqThreadPool> mPool;
  RefPtr<TaskQueue> mQueue;
  std::atomic<bool> mShutDown{false};
};

}  // namespace halvane

#endif  // KELCOM_TASKS_SHAREDTHREADPOOL_H_
