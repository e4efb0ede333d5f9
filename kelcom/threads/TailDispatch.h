// Tail dispatch: while a task runs on a tail-dispatching target (the main thread, task queues),
// runnables it dispatches to other tail-dispatching targets are collected and sent only when the
// task returns, grouped per destination and in order, so that a chain of promise resolutions or
// state updates does not wake other threads in the middle of a task.
#ifndef KELCOM_THREADS_TAILDISPATCH_H_
#define KELCOM_THREADS_TAILDISPATCH_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/threads/bqIEventTarget.h"

namespace halvane {

class TailDispatcher;

class TailDispatchingTarget : public bqISerialEventTarget {
 public:
  enum class DispatchReason : uint32_t { NormalDispatch = 0, TailDispatch = 1 };

  virtual bqresult DispatchWithReason(RefPtr<bqIRunnable>&& aRunnable, DispatchReason aReason) = 0;
  // The caller runs this target's current task.
  virtual bool IsRunningOnCurrentThread() = 0;
  // The dispatcher of the task running now, created on demand.
  virtual halvane::TailDispatcher& TailDispatcher() = 0;
  virtual bool MayHaveTailTasks() = 0;
  virtual bool IsTailDispatcherAvailable() = 0;
  virtual bqIEventTarget* AsEventTarget() = 0;

  using bqIEventTarget::IsOnCurrentThread;
  bqresult IsOnCurrentThread(bool* aResult) override;
  bool IsOnCurrentThreadInfallible() override { return IsRunningOnCurrentThread(); }
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override;
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) override;

  bool RequiresTailDispatch(TailDispatchingTarget* aOther) const {
    return mSupportsTailDispatch && aOther->mSupportsTailDispatch;
  }

  // The calling thread's target whose task is running, or null.
  static TailDispatchingTarget* GetCurrent();
  // Set by a task queue's run scope around each of its tasks; returns the previous value.
  static TailDispatchingTarget* SetCurrent(TailDispatchingTarget* aTarget);
  // A state update for aTarget, sent with the current task's tail; dropped when no tail
  // dispatcher is available.
  static void DispatchStateChange(TailDispatchingTarget* aTarget, RefPtr<bqIRunnable>&& aRunnable);
  static bqresult DispatchDirectTask(RefPtr<bqIRunnable>&& aRunnable);
  static bqresult DispatchTailTasksFor(TailDispatchingTarget* aCurrent,
                                       TailDispatchingTarget* aDestination);
  // The main thread's target, without a reference.
  static TailDispatchingTarget* MainThread();
  static void EnsureThreadLocals() {}
  static void InitMainThread();
  static void ShutdownMainThread();
  // Set at the end of the component model's shutdown: the main thread's target refuses
  // everything afterwards.
  static void SetRefusingDispatch(bool aRefusing);

 protected:
  explicit TailDispatchingTarget(bool aSupportsTailDispatch)
      : mSupportsTailDispatch(aSupportsTailDispatch) {}
  virtual ~TailDispatchingTarget() = default;

  const bool mSupportsTailDispatch;
};

// The runnables collected during one task. Destroying it sends every group.
class TailDispatcher {
 public:
  TailDispatcher(DirectTaskTarget* aDirectTasks, bool aIsTailDispatcher);
  virtual ~TailDispatcher();
  TailDispatcher(const TailDispatcher&) = delete;
  TailDispatcher& operator=(const TailDispatcher&) = delete;

  virtual void AddDirectTask(RefPtr<bqIRunnable>&& aRunnable);
  // State changes of a destination run before its regular tasks.
  virtual void AddStateChangeTask(TailDispatchingTarget* aDestination,
                                  RefPtr<bqIRunnable>&& aRunnable);
  virtual bqresult AddTask(TailDispatchingTarget* aDestination, RefPtr<bqIRunnable>&& aRunnable);
  virtual bqresult DispatchTasksFor(TailDispatchingTarget* aDestination);
  virtual bool HasTasksFor(TailDispatchingTarget* aDestination);
  virtual void DrainDirectTasks();

  struct TaskGroup {
    RefPtr<TailDispatchingTarget> mDestination;
    bqTArray<RefPtr<bqIRunnable>> mStateChangeTasks;
    bqTArray<RefPtr<bqIRunnable>> mRegularTasks;
  };

 private:
  bqresult SendGroupAt(uint32_t aIndex);

  bqTArray<TaskGroup*> mGroups;
  RefPtr<DirectTaskTarget> mDirectTasks;
  const bool mIsTailDispatcher;
};

// The calling thread's serial target while the main thread's target runs one of its runnables,
// else the calling thread's object; no reference added.
bqISerialEventTarget* CallerSerialEventTarget();
// Sets what CallerSerialEventTarget answers on the calling thread while a serial target other
// than a thread runs one of its tasks there; returns the previous value for the caller to put
// back. No reference is kept.
bqISerialEventTarget* SwapCallerSerialEventTarget(bqISerialEventTarget* aTarget);

// The current serial event target slot: what a thread without a thread object of its own answers
// for CallerSerialEventTarget (a message loop on such a thread stores its target here). A plain
// pointer: the one who sets it clears it before the target goes away.
bqISerialEventTarget* GetCurrentSerialEventTargetSlot();
void SetCurrentSerialEventTargetSlot(bqISerialEventTarget* aTarget);

}  // namespace halvane

#endif  // KELCOM_THREADS_TAILDISPATCH_H_
