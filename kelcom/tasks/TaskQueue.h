// A serial event target over any event target (a thread, a pool, another queue): runnables
// dispatched to the queue run one at a time and in dispatch order, although the target may run
// them on different threads. The queue owns no thread, only at most one runner, a runnable it
// dispatches to its target that runs one task of the queue per turn of the target. A queue made
// with tail dispatch takes part in it both ways: runnables its tasks send to other tail-dispatching
// targets leave when the task returns, and runnables sent to it from a tail-dispatching task wait
// for the end of that task.
//
//   RefPtr<TaskQueue> queue = TaskQueue::Create(do_AddRef(pool), "Decoder");
//   queue->Dispatch(NewRunnableFunction("Decode", [] { ... }), bqIEventTarget::DISPATCH_NORMAL);
//   queue->BeginShutdown();
//   queue->AwaitShutdownAndIdle();
#ifndef KELCOM_TASKS_TASKQUEUE_H_
#define KELCOM_TASKS_TASKQUEUE_H_

#include <stdint.h>

#include <atomic>
#include <deque>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/tasks/HlvPromise.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"

namespace halvane {

class TaskQueue;

// Told before and after every task of a queue, on the thread that runs it.
class TaskQueueRunListener {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual void OnTaskStart(TaskQueue* aQueue) = 0;
  virtual void OnTaskEnd(TaskQueue* aQueue) = 0;

 protected:
  virtual ~TaskQueueRunListener() = default;
};

class TaskQueue final : public TailDispatchingTarget, public DirectTaskTarget, public ShutdownTask {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb5181e3a, 0x39cf, 0x4d32, {0x81, 0x4a, 0xea, 0x86, 0x94, 0x16, 0x95, 0xd1}})

  // aName is not copied and must outlive the queue.
  static RefPtr<TaskQueue> Create(RefPtr<bqIEventTarget>&& aTarget, const char* aName,
                                  bool aSupportsTailDispatch = false);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  using bqIEventTarget::IsOnCurrentThread;
  bqresult IsOnCurrentThread(bool* aResult) override;
  bool IsOnCurrentThreadInfallible() override { return IsRunningOnCurrentThread(); }
  bqresult DispatchWithReason(RefPtr<bqIRunnable>&& aRunnable, DispatchReason aReason) override;
  // Only while one of the queue's tasks runs, on its thread.
  halvane::TailDispatcher& TailDispatcher() override;
  bool MayHaveTailTasks() override { return true; }
  bool IsTailDispatcherAvailable() override { return true; }
  // A queue is not a plain event target of its own; asking for one is a programming error.
  bqIEventTarget* AsEventTarget() override;
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) override;
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override;
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) override;
  bqresult RegisterShutdownTask(ShutdownTask* aTask) override;
  bqresult UnregisterShutdownTask(ShutdownTask* aTask) override;
  uint32_t GetFeatures() override;

  bqresult QueueDirectTask(RefPtr<bqIRunnable>&& aRunnable) override;
  bqresult RunDirectTasks() override;
  bqresult HasDirectTasks(bool* aResult) override;

  void TargetShutdown() override;

  // Begins shutdown: shutdown tasks are dispatched to the queue, later dispatches are accepted
  // only while a runner is active. Any thread, any number of times. The promise resolves with
  // true once the last task has run.
  RefPtr<ShutdownPromise> BeginShutdown();
  // Block the caller; never from a task of this queue.
  void AwaitIdle();
  void AwaitShutdownAndIdle();
  bool IsIdle();
  // Shutdown has begun and the last task has run.
  bool IsShutDown();
  void SetRunListener(TaskQueueRunListener* aListener);
  bool IsRunningOnCurrentThread() override {
    return mRunnerThread.load(std::memory_order_acquire) == KT_GetCurrentThread();
  }
  const char* Name() const { return mName; }

  // The queue whose task runs on the calling thread, or null.
  static TaskQueue* Current();

 private:
  class Runner;
  class RunScope;
  struct Task {
    RefPtr<bqIRunnable> mRunnable;
    uint32_t mFlags = 0;
  };

  TaskQueue(RefPtr<bqIEventTarget>&& aTarget, const char* aName, bool aSupportsTailDispatch);
  ~TaskQueue();
  // Consumes aRunnable unless it returns BQ_ERROR_ILLEGAL_DURING_SHUTDOWN.
  bqresult DispatchLocked(RefPtr<bqIRunnable>& aRunnable, uint32_t aFlags, DispatchReason aReason);
  void MaybeResolveShutdownLocked();
  void UnregisterFromTargetLocked();

  std::atomic<uint64_t> mRefCnt{0};
  RefPtr<bqIEventTarget> mTarget;
  detail::MutexImpl mMutex;  // guards mTarget and every field below
  detail::ConditionVariableImpl mIdle;
  bqTArray<Task> mPendingTasks;
  // The head of the intrusive list of shutdown tasks; never counted, never told.
  class Sentinel final : public ShutdownTask {
   public:
    Sentinel() { mIsSentinel = true; }
    bqresult QueryInterface(const bqIID&, void** aResult) override {
      *aResult = nullptr;
      return BQ_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    void TargetShutdown() override {}
  };
  Sentinel mShutdownSentinel;
  uint32_t mShutdownTaskCount = 0;
  std::atomic<KTThread*> mRunnerThread{nullptr};
  // The tail dispatcher of the task running now; only the running thread touches it.
  halvane::TailDispatcher* mCurrentTailDispatcher = nullptr;
  bool mRegisteredWithTarget = false;
  bool mRunnerActive = false;
  bool mShutdownBegun = false;
  const char* mName;
  std::deque<RefPtr<bqIRunnable>>* mDirectTaskFifo = nullptr;
  RefPtr<TaskQueueRunListener> mRunListener;
  RefPtr<ShutdownPromise::Private> mShutdownPromise;
};

}  // namespace halvane

#endif  // KELCOM_TASKS_TASKQUEUE_H_
