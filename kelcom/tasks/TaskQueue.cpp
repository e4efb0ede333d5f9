/*
 * Runs tasks one at a time, in the order they reach the queue, on a target the queue does not own.
 * A dispatch appends a task and, if no runner is active, starts one; the runner runs a task,
 * dispatches itself again, and refills its batch from the pending tasks until none are left. Two
 * flags under mMutex steer this: whether a runner is active and whether shutdown has begun. Once
 * shutdown has begun and no runner is active, the promise is resolved and the target dropped.
 * Direct tasks and the tail dispatcher belong to the thread running the current task.
 */
#include "kelcom/tasks/TaskQueue.h"

#include <optional>
#include <utility>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/DelayedRunnable.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {

namespace {

LazyLogModuleHandle sLog("TaskQueue");

// Set by RunScope for the length of one task and read by Current().
thread_local TaskQueue* tCurrentQueue = nullptr;

class ShutdownTaskRunnable final : public RunnableBase {
 public:
  explicit ShutdownTaskRunnable(RefPtr<ShutdownTask>&& aTask) : mTask(std::move(aTask)) {}
  bqresult Run() override {
    mTask->TargetShutdown();
    return BQ_OK;
  }

 private:
  RefPtr<ShutdownTask> mTask;
};

}  // namespace

// Brackets one task on the thread that runs it: the queue is the thread's current serial and
// tail-dispatching target, and a tail dispatcher collects what the task sends to other
// tail-dispatching targets. Leaving runs the direct tasks, then sends the tail.
class TaskQueue::RunScope {
 public:
  // Saves the thread's previous targets and queue for the destructor to put back. When queue B
  // targets queue A, B's task runs inside one of A's, and A must be current again afterwards. The
  // listener is told last, when the queue already answers as current.
  RunScope(TaskQueue* aQueue, TaskQueueRunListener* aListener)
      : mQueue(aQueue), mListener(aListener) {
    mDispatcher.emplace(static_cast<DirectTaskTarget*>(aQueue), true);
    mQueue->mCurrentTailDispatcher = &*mDispatcher;
    mPreviousTailTarget = TailDispatchingTarget::SetCurrent(mQueue);
    // Atomic because any thread may compare itself with it in IsRunningOnCurrentThread(). Until
    // the destructor clears it, this thread alone may use the direct task methods and
    // TailDispatcher().
    mQueue->mRunnerThread.store(KT_GetCurrentThread(), std::memory_order_release);
    mPreviousSerialTarget = SwapCallerSerialEventTarget(mQueue);
    mPreviousQueue = tCurrentQueue;
    tCurrentQueue = mQueue;
    if (mListener) {
      mListener->OnTaskStart(mQueue);
    }
  }
  ~RunScope() {
    // Comes before the tail is sent, so that whatever direct tasks add to the tail still leaves
    // with this task, and before OnTaskEnd, so that they count as part of it.
    mDispatcher->DrainDirectTasks();
    if (mListener) {
      mListener->OnTaskEnd(mQueue);
    }
    // Sends the tail while the queue still counts as running, so that a group for the queue
    // itself joins its pending tasks in order.
    mDispatcher.reset();
    // The dispatcher is gone, so the pointer would dangle; null makes the assertion in
    // TailDispatcher() catch a late call.
    mQueue->mCurrentTailDispatcher = nullptr;
    tCurrentQueue = mPreviousQueue;
    SwapCallerSerialEventTarget(mPreviousSerialTarget);
    mQueue->mRunnerThread.store(nullptr, std::memory_order_release);
    TailDispatchingTarget::SetCurrent(mPreviousTailTarget);
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  TaskQueue* const mQueue;
  TaskQueueRunListener* const mListener;
  std::optional<halvane::TailDispatcher> mDispatcher;
  TailDispatchingTarget* mPreviousTailTarget = nullptr;
  bqISerialEventTarget* mPreviousSerialTarget = nullptr;
  TaskQueue* mPreviousQueue = nullptr;
};

// Runs one task of its batch per turn of the target, then re-dispatches itself.
class TaskQueue::Runner final : public RunnableBase {
 public:
  // Needs mMutex, since it reads the queue's target and listener and empties the pending tasks
  // passed as aBatch. The reference in mQueue keeps the queue alive while a runner exists, even if
  // every outside owner has let go.
  Runner(TaskQueue* aQueue, bqTArray<Task>&& aBatch)
      : mQueue(aQueue), mTarget(aQueue->mTarget), mListener(aQueue->mRunListener) {
    mBatch.SwapElements(aBatch);
  }

  // With a batch of A and B, the first turn runs A, leaves mNextIndex at 1 and dispatches the
  // runner again with B's flags. The second runs B, reaches 2, the batch length, and looks at the
  // pending tasks: if C has arrived it becomes the new batch and the index restarts at 0,
  // otherwise the runner ends.
  bqresult Run() override {
    {
      RunScope scope(mQueue, mListener);
      // The batch and index need no lock, because the next turn is dispatched only after this one
      // has finished with them.
      Task task = std::move(mBatch[mNextIndex++]);
      // An event's failure is its own; the caller goes on with the next.
      (void)task.mRunnable->Run();
      // Drops the runnable while the queue is still current, so that a destructor it triggers sees
      // the same surroundings as the task did.
      task.mRunnable = nullptr;
    }

    // A local reference, because the next turn may start on another thread before Dispatch returns
    // here, and that turn may replace mTarget.
    RefPtr<bqIEventTarget> target;
    uint32_t flags = 0;
    {
      halvane::detail::MutexAutoLock lock(mQueue->mMutex);
      if (mNextIndex >= mBatch.Length()) {
        // The test and the clearing of mRunnerActive share one hold of the mutex. Between them, a
        // dispatch could otherwise see an active runner, append its task and leave it with nothing
        // to run it.
        if (mQueue->mPendingTasks.IsEmpty()) {
          mQueue->mRunnerActive = false;
          mQueue->MaybeResolveShutdownLocked();
          mQueue->mIdle.notify_all();
          return BQ_OK;
        }
        // Still set even after shutdown has begun, because the queue drops its target only when no
        // runner is active. A listener set during the old batch takes effect from here.
        mTarget = mQueue->mTarget;
        mListener = mQueue->mRunListener;
        mBatch.Clear();
        mBatch.SwapElements(mQueue->mPendingTasks);
        mNextIndex = 0;
      }
      target = mTarget;
      flags = mBatch[mNextIndex].mFlags;
    }

    const bqresult rv =
        target->Dispatch(RefPtr<bqIRunnable>(this), flags | bqIEventTarget::DISPATCH_FALLIBLE |
                                                        bqIEventTarget::DISPATCH_AT_END);
    if (BQ_FAILED(rv)) {
      detail::MutexAutoLock lock(mQueue->mMutex);
      // Both flags are set first so that MaybeResolveShutdownLocked() acts on them, and the queue
      // leaves the target's shutdown list before that call clears mTarget.
      mQueue->mRunnerActive = false;
      mQueue->mShutdownBegun = true;
      mQueue->UnregisterFromTargetLocked();
      mQueue->MaybeResolveShutdownLocked();
      mQueue->mIdle.notify_all();
    }
    return BQ_OK;
  }

 private:
  RefPtr<TaskQueue> mQueue;
  RefPtr<bqIEventTarget> mTarget;
  RefPtr<TaskQueueRunListener> mListener;
  bqTArray<Task> mBatch;
  uint64_t mNextIndex = 0;
};

RefPtr<TaskQueue> TaskQueue::Create(RefPtr<bqIEventTarget>&& aTarget, const char* aName,
                                    bool aSupportsTailDispatch) {
  return RefPtr<TaskQueue>(new TaskQueue(std::move(aTarget), aName, aSupportsTailDispatch));
}

TaskQueue::TaskQueue(RefPtr<bqIEventTarget>&& aTarget, const char* aName,
                     bool aSupportsTailDispatch)
    : TailDispatchingTarget(aSupportsTailDispatch), mTarget(std::move(aTarget)), mName(aName) {
  HLV_LOG(sLog, LogLevel::Debug, "Creating TaskQueue '%s' on target %p (supportsTailDispatch=%d)",
          mName, mTarget.get(), int(mSupportsTailDispatch));
}

TaskQueue::~TaskQueue() {
  HLV_LOG(sLog, LogLevel::Debug, "Destroying TaskQueue '%s'", mName);
  delete mDirectTaskFifo;
}

// The class has several bases, so each identifier is matched to the base whose pointer is
// returned. An unknown one yields null and adds no reference.
bqresult TaskQueue::QueryInterface(const bqIID& aIID, void** aResult) {
  bqISupports* found = nullptr;
  if (aIID.Equals(DirectTaskTarget::kIID)) {
    found = static_cast<DirectTaskTarget*>(this);
  } else if (aIID.Equals(bqISerialEventTarget::kIID) || aIID.Equals(bqIEventTarget::kIID) ||
             aIID.Equals(TaskQueue::kIID)) {
    found = static_cast<TailDispatchingTarget*>(this);
  } else if (aIID.Equals(ShutdownTask::kIID)) {
    found = static_cast<ShutdownTask*>(this);
  }
  *aResult = found;
  if (!found) {
    return BQ_NOINTERFACE;
  }
  AddRef();
  return BQ_OK;
}

uint32_t TaskQueue::AddRef() { return uint32_t(mRefCnt.fetch_add(1) + 1); }

uint32_t TaskQueue::Release() {
  const uint64_t count = mRefCnt.fetch_sub(1) - 1;
  if (count == 0) {
    delete this;
  }
  return uint32_t(count);
}

bqresult TaskQueue::IsOnCurrentThread(bool* aResult) {
  *aResult = IsRunningOnCurrentThread();
  return BQ_OK;
}

bqresult TaskQueue::DispatchLocked(RefPtr<bqIRunnable>& aRunnable, uint32_t aFlags,
                                   DispatchReason aReason) {
  // A queue with an active runner still takes work, so its tasks can dispatch follow-ups during
  // shutdown. An idle one refuses and leaves the runnable with the caller, which releases it after
  // unlocking.
  if (mShutdownBegun) {
    HLV_LOG(sLog, LogLevel::Debug, "TaskQueue::DispatchLocked '%s' %s dispatch during shutdown",
            mName, mRunnerActive ? "accepting" : "rejecting");
    if (!mRunnerActive) {
      return BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
    }
  }
  // The TailDispatch reason skips this test; without it, a runnable sent from a finished task's
  // tail could be deferred once more.
  if (aReason != DispatchReason::TailDispatch) {
    TailDispatchingTarget* current = TailDispatchingTarget::GetCurrent();
    if (current && current->RequiresTailDispatch(this) && current->IsTailDispatcherAvailable()) {
      return current->TailDispatcher().AddTask(this, std::move(aRunnable));
    }
  }
  Task* task = mPendingTasks.AppendElement();
  task->mRunnable = std::move(aRunnable);
  task->mFlags = aFlags;
  if (mRunnerActive) {
    return BQ_OK;
  }
  // The batch is exactly the task just appended: a runner stops normally only with nothing
  // pending, and one stopped by a refused dispatch leaves the queue rejecting work.
  // DISPATCH_FALLIBLE keeps a refused runner from being abandoned along with its reference to the
  // queue.
  RefPtr<bqIRunnable> runner = new Runner(this, std::move(mPendingTasks));
  const bqresult rv =
      mTarget->Dispatch(std::move(runner), aFlags | bqIEventTarget::DISPATCH_FALLIBLE);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Set only on success, so that after a refusal the next dispatch tries a new runner. A runner
  // already started elsewhere needs mMutex before it reads the flag.
  mRunnerActive = true;
  return BQ_OK;
}

bqresult TaskQueue::Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) {
  RefPtr<bqIRunnable> runnable = std::move(aRunnable);
  bqresult rv;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    rv = DispatchLocked(runnable, aFlags, DispatchReason::NormalDispatch);
  }
  // A refused runnable is released here, outside the lock.
  return rv;
}

bqresult TaskQueue::DispatchWithReason(RefPtr<bqIRunnable>&& aRunnable, DispatchReason aReason) {
  RefPtr<bqIRunnable> runnable = std::move(aRunnable);
  bqresult rv;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    rv = DispatchLocked(runnable, DISPATCH_NORMAL, aReason);
  }
  return rv;
}

halvane::TailDispatcher& TaskQueue::TailDispatcher() {
  HLV_RELEASE_ASSERT(mCurrentTailDispatcher && IsRunningOnCurrentThread(),
                     "a task queue's tail dispatcher exists only while its task runs");
  return *mCurrentTailDispatcher;
}

bqIEventTarget* TaskQueue::AsEventTarget() { HLV_CRASH("Not an event target!"); }

bqresult TaskQueue::DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) {
  return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
}

bqresult TaskQueue::DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) {
  return DelayedRunnable::DispatchDelayed(this, std::move(aRunnable), aDelayMs);
}

bqresult TaskQueue::RegisterShutdownTask(ShutdownTask* aTask) {
  if (!aTask) {
    return BQ_ERROR_INVALID_ARG;
  }
  HLV_LOG(sLog, LogLevel::Debug,
          "TaskQueue::RegisterShutdownTask '%s' registering shutdown task %p", mName, aTask);
  detail::MutexAutoLock lock(mMutex);
  bqresult rv = BQ_OK;
  if (mShutdownBegun) {
    rv = BQ_ERROR_UNEXPECTED;
  } else if (!mRegisteredWithTarget && mShutdownTaskCount == 0 &&
             (mTarget->GetFeatures() & 3) == 3) {
    // Puts the queue itself on the target's list, so that TargetShutdown() can begin its shutdown.
    // This is tried while the queue's own list is empty; a refusal by the target also refuses
    // aTask.
    rv = mTarget->RegisterShutdownTask(static_cast<ShutdownTask*>(this));
    if (BQ_SUCCEEDED(rv)) {
      mRegisteredWithTarget = true;
    }
  }
  if (BQ_SUCCEEDED(rv)) {
    // A task has a single pair of links and so fits in one list at a time.
    if (aTask->IsInList()) {
      rv = BQ_ERROR_UNEXPECTED;
    } else {
      // This reference belongs to the list until UnregisterShutdownTask() releases it or
      // BeginShutdown() hands it to a runnable.
      aTask->AddRef();
      // Links the task just before the sentinel, at the tail, so shutdown tasks are later
      // dispatched in registration order.
      aTask->mPrev = mShutdownSentinel.mPrev;
      aTask->mNext = &mShutdownSentinel;
      mShutdownSentinel.mPrev->mNext = aTask;
      mShutdownSentinel.mPrev = aTask;
      ++mShutdownTaskCount;
    }
  }
  return rv;
}

bqresult TaskQueue::UnregisterShutdownTask(ShutdownTask* aTask) {
  if (!aTask) {
    return BQ_ERROR_INVALID_ARG;
  }
  HLV_LOG(sLog, LogLevel::Debug,
          "TaskQueue::UnregisterShutdownTask '%s' unregistering shutdown task %p", mName, aTask);
  bool release = false;
  bqresult rv = BQ_ERROR_UNEXPECTED;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    // Only a task of this queue's own list may be unlinked here.
    for (ShutdownTask* task = mShutdownSentinel.mNext; task != &mShutdownSentinel;
         task = task->mNext) {
      if (task == aTask) {
        task->mPrev->mNext = task->mNext;
        task->mNext->mPrev = task->mPrev;
        task->mNext = task->mPrev = task;
        --mShutdownTaskCount;
        release = true;
        rv = BQ_OK;
        break;
      }
    }
    if (mShutdownTaskCount == 0) {
      UnregisterFromTargetLocked();
    }
  }
  if (release) {
    // Released after unlocking, since this may be the last reference and the task's destructor is
    // free to call the queue.
    aTask->Release();
  }
  return rv;
}

// Needs mMutex. A set flag implies a live mTarget, because shutdown unregisters before the target
// is dropped.
void TaskQueue::UnregisterFromTargetLocked() {
  if (mRegisteredWithTarget) {
    // The target drops its shutdown tasks itself once it shuts down.
    (void)mTarget->UnregisterShutdownTask(static_cast<ShutdownTask*>(this));
    mRegisteredWithTarget = false;
  }
}

uint32_t TaskQueue::GetFeatures() {
  RefPtr<bqIEventTarget> target;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    target = mTarget;
  }
  // The target is gone once shutdown is complete, leaving only the feature the queue provides
  // itself.
  if (!target) {
    return SUPPORTS_SHUTDOWN_TASKS;
  }
  return target->GetFeatures() | SUPPORTS_SHUTDOWN_TASKS;
}

bqresult TaskQueue::QueueDirectTask(RefPtr<bqIRunnable>&& aRunnable) {
  if (!IsRunningOnCurrentThread()) {
    return BQ_ERROR_FAILURE;
  }
  // Created on first use, and without a lock, since the check above admits only the running
  // thread.
  if (!mDirectTaskFifo) {
    mDirectTaskFifo = new std::deque<RefPtr<bqIRunnable>>();
  }
  mDirectTaskFifo->push_back(std::move(aRunnable));
  return BQ_OK;
}

bqresult TaskQueue::RunDirectTasks() {
  if (!IsRunningOnCurrentThread()) {
    return BQ_ERROR_FAILURE;
  }
  while (mDirectTaskFifo && !mDirectTaskFifo->empty()) {
    // Taken off the list before it runs, so a direct task may queue another, which this same loop
    // then runs.
    RefPtr<bqIRunnable> runnable = std::move(mDirectTaskFifo->front());
    mDirectTaskFifo->pop_front();
    // An event's failure is its own; the caller goes on with the next.
    (void)runnable->Run();
  }
  return BQ_OK;
}

bqresult TaskQueue::HasDirectTasks(bool* aResult) {
  if (!IsRunningOnCurrentThread()) {
    return BQ_ERROR_FAILURE;
  }
  *aResult = mDirectTaskFifo && !mDirectTaskFifo->empty();
  return BQ_OK;
}

void TaskQueue::TargetShutdown() {
  HLV_LOG(sLog, LogLevel::Debug, "TaskQueue::TargetShutdown '%s'", mName);
  BeginShutdown();
}

RefPtr<ShutdownPromise> TaskQueue::BeginShutdown() {
  HLV_LOG(sLog, LogLevel::Debug, "TaskQueue::BeginShutdown '%s'", mName);
  // The last chance for the calling task's tail to reach the queue before it stops taking work.
  if (TailDispatchingTarget* current = TailDispatchingTarget::GetCurrent()) {
    // A refused group belongs to a target that is shutting down, and it goes with it.
    (void)TailDispatchingTarget::DispatchTailTasksFor(current, this);
  }
  // Locked only after the tail has been sent, because dispatches to this queue take mMutex
  // themselves.
  detail::MutexAutoLock lock(mMutex);
  if (!mShutdownBegun) {
    UnregisterFromTargetLocked();
    bqTArray<RefPtr<ShutdownTask>> tasks;
    while (mShutdownSentinel.mNext != &mShutdownSentinel) {
      ShutdownTask* task = mShutdownSentinel.mNext;
      task->mPrev->mNext = task->mNext;
      task->mNext->mPrev = task->mPrev;
      task->mNext = task->mPrev = task;
      // Takes over the list's reference without adding one.
      tasks.AppendElement(RefPtr<ShutdownTask>::dont_AddRef(task));
    }
    mShutdownTaskCount = 0;
    for (RefPtr<ShutdownTask>& task : tasks) {
      HLV_LOG(sLog, LogLevel::Debug, "TaskQueue::BeginShutdown '%s' dispatching shutdown task %p",
              mName, task.get());
      RefPtr<bqIRunnable> runnable = new ShutdownTaskRunnable(std::move(task));
      // A target that refuses the event is shutting down, and the event goes with it.
      (void)DispatchLocked(runnable, DISPATCH_NORMAL, DispatchReason::TailDispatch);
    }
    // Set after the loop, because an idle queue would refuse its own shutdown tasks. With two of
    // them, the first starts a runner and the second waits as pending; the promise then resolves
    // after both.
    mShutdownBegun = true;
  }
  // Obtained before the next call, which on an idle queue resolves it at once and empties the
  // holder.
  RefPtr<ShutdownPromise> promise =
      ShutdownPromise::Private::EnsureInHolder(mShutdownPromise, "BeginShutdown");
  MaybeResolveShutdownLocked();
  // Wakes AwaitShutdownAndIdle(), which waits for shutdown to begin even while a runner is active.
  mIdle.notify_all();
  return promise;
}

// Needs mMutex, and does nothing until both conditions hold, so whichever of BeginShutdown() and
// the runner comes last completes the shutdown.
void TaskQueue::MaybeResolveShutdownLocked() {
  if (mShutdownBegun && !mRunnerActive) {
    HLV_LOG(sLog, LogLevel::Debug, "TaskQueue::MaybeResolveShutdown '%s' resolve", mName);
    if (mShutdownPromise) {
      mShutdownPromise->Resolve(true, "MaybeResolveShutdown");
      mShutdownPromise = nullptr;
    }
    mTarget = nullptr;
    mRunListener = nullptr;
  }
}

void TaskQueue::AwaitIdle() {
  detail::MutexAutoLock lock(mMutex);
  // Tested in a loop because a new runner may start between the notification and this thread
  // getting the mutex back.
  while (mRunnerActive) {
    mIdle.wait(mMutex);
  }
  HLV_LOG(sLog, LogLevel::Debug, "TaskQueue::AwaitIdleLocked '%s' is now idle", mName);
}

void TaskQueue::AwaitShutdownAndIdle() {
  detail::MutexAutoLock lock(mMutex);
  while (!mShutdownBegun) {
    mIdle.wait(mMutex);
  }
  while (mRunnerActive) {
    mIdle.wait(mMutex);
  }
  HLV_LOG(sLog, LogLevel::Debug, "TaskQueue::AwaitIdleLocked '%s' is now idle", mName);
}

bool TaskQueue::IsIdle() {
  detail::MutexAutoLock lock(mMutex);
  const bool idle = !mRunnerActive;
  return idle;
}

bool TaskQueue::IsShutDown() {
  detail::MutexAutoLock lock(mMutex);
  const bool done = mShutdownBegun && !mRunnerActive;
  return done;
}

void TaskQueue::SetRunListener(TaskQueueRunListener* aListener) {
  // Declared before the lock, so the former listener is released after the mutex is.
  RefPtr<TaskQueueRunListener> old;
  detail::MutexAutoLock lock(mMutex);
  old = std::move(mRunListener);
  mRunListener = aListener;
}

TaskQueue* TaskQueue::Current() { return tCurrentQueue; }

}  // namespace halvane
