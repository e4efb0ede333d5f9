// A self-sizing set of worker threads sharing one FIFO of events. Workers are created on demand
// up to the thread limit, wait on their own condition variable when idle and end after an idle
// timeout; shutdown waits, optionally with a timeout, until every worker has ended.
//
//   RefPtr<bqThreadPool> pool = new bqThreadPool();
//   pool->SetName("Workers"_ns);
//   pool->Dispatch(NewRunnableFunction("Work", [] { ... }), bqIEventTarget::DISPATCH_NORMAL);
//   pool->Shutdown();  // on a thread with an event loop
#ifndef KELCOM_TASKS_BQTHREADPOOL_H_
#define KELCOM_TASKS_BQTHREADPOOL_H_

#include <stdint.h>

#include <atomic>
#include <deque>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "kelcom/threads/bqThread.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"

// Told on the worker thread when a worker starts and when it ends.
class bqIThreadPoolListener : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xef194cab, 0x3f86, 0x4b61, {0xb1, 0x32, 0xe5, 0xe9, 0x6a, 0x79, 0xe8, 0x87}})
  virtual bqresult OnThreadCreated() = 0;
  virtual bqresult OnThreadShuttingDown() = 0;
};

class bqIThreadPool : public bqIEventTarget {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x76ce99c9, 0x8e43, 0x489a, {0x97, 0x89, 0xf2, 0x7c, 0xc4, 0x42, 0x49, 0x65}})
  static constexpr uint32_t kForever = 0xFFFFFFFFu;

  virtual bqresult SetQoSForThreads(uint32_t aPriority) = 0;
  virtual bqresult Shutdown() = 0;
  virtual bqresult ShutdownWithTimeout(int32_t aTimeoutMs) = 0;
  virtual bqresult GetThreadLimit(uint32_t* aValue) = 0;
  virtual bqresult SetThreadLimit(uint32_t aValue) = 0;
  virtual bqresult GetIdleThreadLimit(uint32_t* aValue) = 0;
  virtual bqresult SetIdleThreadLimit(uint32_t aValue) = 0;
  virtual bqresult GetIdleThreadGraceTimeout(uint32_t* aMs) = 0;
  virtual bqresult SetIdleThreadGraceTimeout(uint32_t aMs) = 0;
  virtual bqresult GetIdleThreadMaximumTimeout(uint32_t* aMs) = 0;
  virtual bqresult SetIdleThreadMaximumTimeout(uint32_t aMs) = 0;
  virtual bqresult GetThreadStackSize(uint32_t* aBytes) = 0;
  virtual bqresult SetThreadStackSize(uint32_t aBytes) = 0;
  virtual bqresult GetListener(bqIThreadPoolListener** aListener) = 0;
  virtual bqresult SetListener(bqIThreadPoolListener* aListener) = 0;
  virtual bqresult SetName(const bqACString& aName) = 0;

 protected:
  ~bqIThreadPool() = default;
};

namespace halvane {

class bqThreadPool final : public bqIRunnable, public bqIThreadPool {
 public:
  bqThreadPool();

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // The worker loop.
  bqresult Run() override;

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

  // For tests: the number of live workers.
  uint32_t ThreadCountForTesting();

 private:
  struct IdleThreadEntry;

  ~bqThreadPool();
  bqresult PutEvent(RefPtr<bqIRunnable>&& aEvent, uint32_t aFlags);
  void ShutdownThread(bqIThread* aThread);
  void NotifyIdleThreadsLocked();
  uint32_t IdleCountLocked() const;
  void UnlinkLocked(IdleThreadEntry* aEntry);

  std::atomic<uint64_t> mRefCnt{0};
  // Guards every field below but mThreadNaming; each idle thread waits on its own condition.
  detail::MutexImpl mMutex;
  bqTArray<RefPtr<bqIThread>> mThreads;
  std::deque<RefPtr<bqIRunnable>> mEvents;
  uint32_t mThreadLimit = 4;
  uint32_t mIdleThreadLimit = 1;
  int64_t mIdleThreadGraceTimeout;
  int64_t mIdleThreadMaximumTimeout;        // INT64_MAX: forever
  IdleThreadEntry* mIdleThreads = nullptr;  // most recently idle first
  uint32_t mQoSPriority = 0;
  uint32_t mStackSize = 262144;
  RefPtr<bqIThreadPoolListener> mListener;
  bool mShutdown = false;
  bqTArray<RefPtr<ShutdownTask>> mShutdownTasks;
  uint32_t mIsAPoolThreadFree = 1;
  bqCString mName;
  std::atomic<uint32_t> mThreadNaming{0};
};

}  // namespace halvane

#endif  // KELCOM_TASKS_BQTHREADPOOL_H_
