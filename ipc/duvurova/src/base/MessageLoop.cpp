/*
 * Runs posted tasks on one thread, driven by a pump that calls back into DoWork, DoDelayedWork and
 * DoIdleWork. PostTask hands a task to the pump's component thread if there is one, and otherwise
 * puts it in the locked incoming queue and wakes the pump. The loop's thread swaps that queue into
 * its own work queue, moves delayed tasks on to a heap, and sets non-nestable ones aside while a
 * nested run is active. The event target is a reference-counted front that can outlive the loop,
 * and it turns work away once the loop has gone.
 */
#include "ipc/duvurova/src/base/MessageLoop.h"

#include <algorithm>
#include <mutex>

#include "ipc/duvurova/src/base/BaseLogMessage.h"
#include "ipc/duvurova/src/base/EnginePumpFactory.h"
#include "ipc/duvurova/src/base/MessagePumpDefault.h"
#include "ipc/duvurova/src/base/ThreadPrimitives.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/EventTrace.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/TailDispatch.h"
#include "platform/hlvglue/Assertions.h"

namespace base {

namespace {

constexpr bqresult kNotInitialized = bqresult(0xC1F30001);
constexpr bqresult kUnexpected = bqresult(0x8000FFFF);
// Pending tasks whose release keeps posting new ones are given up on after this many passes.
constexpr int kMaxDeletePasses = 100;

// The current-loop slot: one index for the process, made on first use and freed at exit.
struct CurrentLoopSlot {
  CurrentLoopSlot() { mSlot.AllocateSlot(); }
  ~CurrentLoopSlot() { mSlot.FreeSlot(); }
  ThreadLocalSlot mSlot;
};

ThreadLocalSlot& LoopSlot() {
  static CurrentLoopSlot sSlot;
  return sSlot.mSlot;
}

class QuitRunnable final : public halvane::RunnableBase {
 public:
  bqresult Run() override {
    // Looked up when the task runs, so it quits the loop of whichever thread runs it.
    if (MessageLoop* loop = MessageLoop::current()) {
      loop->Quit();
    }
    return BQ_OK;
  }
};

}  // namespace

// The loop as the component model sees it: a serial event target that refuses once the loop has
// gone, and that runs its registered shutdown tasks when the loop is destroyed.
class MessageLoop::EventTarget final : public bqISerialEventTarget,
                                       public ShutdownTask,
                                       public MessageLoop::DestructionObserver {
 public:
  explicit EventTarget(MessageLoop* aLoop) : mLoop(aLoop) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    bqISupports* found = nullptr;
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIEventTarget::kIID) ||
        aIID.Equals(bqISerialEventTarget::kIID)) {
      // The casts matter because the class has several bases: the caller gets an untyped pointer,
      // which must already point at the base it asked for.
      found = static_cast<bqISerialEventTarget*>(this);
    } else if (aIID.Equals(ShutdownTask::kIID)) {
      found = static_cast<ShutdownTask*>(this);
    }
    if (!found) {
      *aResult = nullptr;
      return BQ_NOINTERFACE;
    }
    found->AddRef();
    *aResult = found;
    return BQ_OK;
  }
  uint32_t AddRef() override { return mRefCnt.fetch_add(1) + 1; }
  uint32_t Release() override {
    const uint32_t count = mRefCnt.fetch_sub(1) - 1;
    if (count == 0) {
      delete this;
    }
    return count;
  }

  bqresult IsOnCurrentThread(bool* aResult) override {
    *aResult = IsOnCurrentThreadInfallible();
    return BQ_OK;
  }
  bool IsOnCurrentThreadInfallible() override {
    // WillDestroyLoop clears mLoop under the same lock, so after the loop has gone the answer is
    // false on every thread.
    std::lock_guard<halvane::detail::MutexImpl> guard(mLock);
    return mLoop && mLoop == MessageLoop::current();
  }
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) override {
    std::unique_lock<halvane::detail::MutexImpl> guard(mLock);
    if (!mLoop) {
      // Unlocked first because dropping the reference may run a destructor that calls back into
      // this target.
      guard.unlock();
      if (aFlags & DISPATCH_FALLIBLE) {
        aRunnable = nullptr;
      } else {
        // Without the fallible flag the caller gave the reference away: it is abandoned.
        (void)aRunnable.forget();
      }
      return kNotInitialized;
    }
    // Posted with the lock held, so the loop cannot finish its destruction in the middle of the
    // call: WillDestroyLoop has to take this lock too.
    mLoop->PostTask(std::move(aRunnable), 0);
    return BQ_OK;
  }
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override {
    return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
  }
  // Unlike Dispatch, this refuses as soon as the shutdown tasks have been taken, even if the loop
  // still exists, and a refused runnable stays with the caller. A delay of 3,000,000,000 ms is
  // capped at 2,147,483,647.
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) override {
    std::lock_guard<halvane::detail::MutexImpl> guard(mLock);
    if (!mLoop || mShutdownTasksRun) {
      return kNotInitialized;
    }
    mLoop->PostTask(std::move(aRunnable), int32_t(std::min<uint32_t>(aDelayMs, INT32_MAX)));
    return BQ_OK;
  }
  bqresult RegisterShutdownTask(ShutdownTask* aTask) override {
    std::lock_guard<halvane::detail::MutexImpl> guard(mLock);
    if (!mLoop || mShutdownTasksRun) {
      return kUnexpected;
    }
    // Registering a task that is already listed succeeds without taking a second reference. A new
    // one goes in just before the head, which is the tail of the ring and keeps registration
    // order.
    if (!aTask->IsInList()) {
      aTask->AddRef();
      aTask->mPrev = mTasks.mPrev;
      aTask->mNext = &mTasks;
      mTasks.mPrev->mNext = aTask;
      mTasks.mPrev = aTask;
      ++mTaskCount;
    }
    return BQ_OK;
  }
  bqresult UnregisterShutdownTask(ShutdownTask* aTask) override {
    std::unique_lock<halvane::detail::MutexImpl> guard(mLock);
    // IsInList alone cannot tell which list holds the task, so the walk confirms it is this one
    // before the count and reference are touched.
    if (!mLoop || !aTask->IsInList() || !InList(aTask)) {
      return kUnexpected;
    }
    Unlink(aTask);
    --mTaskCount;
    // The list's reference is dropped outside the lock, as it may be the last and run the task's
    // destructor.
    guard.unlock();
    aTask->Release();
    return BQ_OK;
  }
  uint32_t GetFeatures() override { return SUPPORTS_SHUTDOWN_TASKS; }

  // Runs the registered shutdown tasks once, in registration order, outside the lock.
  void TargetShutdown() override {
    // Can be reached both from the component thread's shutdown and from WillDestroyLoop; the flag
    // makes the second call return at once.
    std::vector<ShutdownTask*> tasks;
    {
      std::lock_guard<halvane::detail::MutexImpl> guard(mLock);
      if (mShutdownTasksRun) {
        return;
      }
      // Set before any task runs, so a task that tries to register another is refused instead of
      // being added to a list nobody will run.
      mShutdownTasksRun = true;
      while (mTasks.mNext != &mTasks) {
        ShutdownTask* task = mTasks.mNext;
        Unlink(task);
        tasks.push_back(task);
      }
      mTaskCount = 0;
    }
    for (ShutdownTask* task : tasks) {
      task->TargetShutdown();
    }
    for (ShutdownTask* task : tasks) {
      task->Release();
    }
  }

  void WillDestroyLoop() override {
    {
      std::lock_guard<halvane::detail::MutexImpl> guard(mLock);
      if (mLoop) {
        mLoop->RemoveDestructionObserver(this);
      }
      // Cleared before the shutdown tasks run, so whatever they dispatch to this target is
      // refused.
      mLoop = nullptr;
    }
    TargetShutdown();
  }

 private:
  ~EventTarget() = default;
  bool InList(ShutdownTask* aTask) const {
    for (ShutdownTask* task = mTasks.mNext; task != &mTasks; task = task->mNext) {
      if (task == aTask) {
        return true;
      }
    }
    return false;
  }
  // Changes the links only; the count and the list's reference are left to the caller.
  static void Unlink(ShutdownTask* aTask) {
    aTask->mPrev->mNext = aTask->mNext;
    aTask->mNext->mPrev = aTask->mPrev;
    aTask->mNext = aTask;
    aTask->mPrev = aTask;
  }

  // The list head; it is never run (TargetShutdown of the head is this class's own, unused).
  class Sentinel final : public ShutdownTask {
   public:
    Sentinel() { mIsSentinel = true; }
    bqresult QueryInterface(const bqIID&, void** aResult) override {
      *aResult = nullptr;
      return BQ_NOINTERFACE;
    }
    // The head is a plain member that lives as long as the target, so its references are not
    // counted.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    void TargetShutdown() override {}
  };

  std::atomic<uint32_t> mRefCnt{0};
  // Guards mLoop, the task list, its count and mShutdownTasksRun.
  halvane::detail::MutexImpl mLock;
  bool mShutdownTasksRun = false;
  Sentinel mTasks;
  uint32_t mTaskCount = 0;
  MessageLoop* mLoop;
};

MessageLoop* MessageLoop::current() { return static_cast<MessageLoop*>(LoopSlot().GetValue()); }

MessageLoop::MessageLoop(Type aType, bqISerialEventTarget* aEventTarget)
    : mType(aType), mRunDepthBase(aType == kIpcChildLoop ? 2 : 1) {
  // Set before the pump is created, so current() already finds this loop while the pump is being
  // made.
  LoopSlot().SetValue(this);
  mEventTarget = new EventTarget(this);
  AddDestructionObserver(mEventTarget.get());
  switch (aType) {
    case kDefaultLoop:
      mPump = new MessagePumpDefault();
      break;
    case kIOLoop:
      mPump = new MessagePumpForIO();
      break;
    case kIpcChildLoop:
    case kIpcParentLoop:
      HLV_RELEASE_ASSERT(!aEventTarget);
      mPump = halvane::ipc::CreateEngineMessagePump(aType, nullptr);
      break;
    case kIpcNonMainLoop:
      mPump = halvane::ipc::CreateEngineMessagePump(aType, aEventTarget);
      break;
    case kIpcNonMainUILoop:
      mPump = halvane::ipc::CreateEngineMessagePump(aType, nullptr);
      break;
    default:
      mPump = new MessagePumpForUI();
      break;
  }
  // Depends on the numeric order of the loop types. Where the component model has a thread object,
  // registering the target there lets that thread's shutdown run the target's shutdown tasks.
  if (aType <= kIOLoop) {
    if (bqISerialEventTarget* thread = mPump->ComponentThread()) {
      (void)thread->RegisterShutdownTask(mEventTarget.get());  // refused only after shutdown
    } else {
      // A thread the component model has no object for asks the loop for its event target.
      halvane::SetCurrentSerialEventTargetSlot(mEventTarget.get());
    }
  }
}

MessageLoop::~MessageLoop() {
  // Observers added while they are told are told too.
  ++mNotifyingObservers;
  // Goes by index and rereads the size because an observer may add others and make the vector
  // reallocate. Entries removed meanwhile are null.
  for (size_t i = 0; i < mDestructionObservers.size(); ++i) {
    if (DestructionObserver* observer = mDestructionObservers[i]) {
      observer->WillDestroyLoop();
    }
  }
  --mNotifyingObservers;
  mDestructionObservers.clear();

  // Each pass empties the local queues, pulls in what was posted, including by those releases, and
  // empties them again. The second result says whether the reload brought anything, so the loop
  // ends once releases stop posting.
  bool didWork = true;
  for (int i = 0; didWork && i < kMaxDeletePasses; ++i) {
    (void)DeletePendingTasks();
    ReloadWorkQueue();
    didWork = DeletePendingTasks();
  }

  // What the last pass's releases posted is abandoned rather than released into a loop that is
  // going away (a release could post again, without end).
  {
    std::lock_guard<halvane::detail::MutexImpl> guard(mIncomingQueueLock);
    for (PendingTask& task : mIncomingQueue) {
      (void)task.mTask.forget();
    }
    mIncomingQueue.clear();
  }

  // Done after the releases above, so destructors run by them still find this loop through
  // current().
  LoopSlot().SetValue(nullptr);
  if (halvane::GetCurrentSerialEventTargetSlot() == mEventTarget.get()) {
    halvane::SetCurrentSerialEventTargetSlot(nullptr);
  }
  mEventTarget = nullptr;
  mPump = nullptr;
}

void MessageLoop::AddDestructionObserver(DestructionObserver* aObserver) {
  mDestructionObservers.push_back(aObserver);
}

void MessageLoop::RemoveDestructionObserver(DestructionObserver* aObserver) {
  auto it = std::find(mDestructionObservers.begin(), mDestructionObservers.end(), aObserver);
  if (it == mDestructionObservers.end()) {
    return;
  }
  // Erasing during notification would shift later entries under the destructor's index and skip
  // one, so the slot is blanked instead.
  if (mNotifyingObservers) {
    *it = nullptr;
  } else {
    mDestructionObservers.erase(it);
  }
}

bqISerialEventTarget* MessageLoop::SerialEventTarget() { return mEventTarget.get(); }

void MessageLoop::PostTask(RefPtr<bqIRunnable>&& aTask, int32_t aDelayMs) {
  if (bqISerialEventTarget* thread = mPump->ComponentThread()) {
    if (aDelayMs != 0) {
      // The thread answers for the runnable either way.
      (void)thread->DelayedDispatch(std::move(aTask), uint32_t(aDelayMs < 0 ? 0 : aDelayMs));
    } else {
      (void)thread->Dispatch(std::move(aTask), 0);
    }
    return;
  }
  PendingTask task;
  task.mTask = std::move(aTask);
  // Zero and negative delays leave the run time null, which DoWork takes as "run now".
  if (aDelayMs >= 1) {
    task.mDelayedRunTime = TimeTicks::Now() + TimeDelta::FromMilliseconds(aDelayMs);
  }
  AddToIncomingQueue(std::move(task));
}

void MessageLoop::PostNonNestableTask(RefPtr<bqIRunnable>&& aTask) {
  // Goes to the loop's own queue even when there is a component thread, because mNestable is
  // checked only when the loop itself runs the task.
  PendingTask task;
  task.mTask = std::move(aTask);
  task.mNestable = false;
  AddToIncomingQueue(std::move(task));
}

void MessageLoop::AddToIncomingQueue(PendingTask&& aTask) {
  // This reference keeps the pump alive for the call after the lock is released, even if the loop
  // is destroyed meanwhile.
  RefPtr<MessagePump> pump;
  {
    std::lock_guard<halvane::detail::MutexImpl> guard(mIncomingQueueLock);
    halvane::EventTrace::LogDispatch(aTask.mTask.get());
    mIncomingQueue.push_back(std::move(aTask));
    pump = mPump;
  }
  // Only the pump is touched after the lock: a task already queued may destroy the loop.
  pump->ScheduleWork();
}

void MessageLoop::Run() {
  // The state lives on the stack and is linked through mState: the outermost run has depth 1, one
  // nested in it 2. Quit affects only the innermost, and only the return of the outermost marks
  // the loop as shutting down.
  RunState state{mState ? mState->mRunDepth + 1 : 1, false};
  RunState* previous = mState;
  mState = &state;
  mPump->Run(this);
  mState = previous;
  if (!previous) {
    mShuttingDown.store(true, std::memory_order_release);
  }
}

void MessageLoop::Quit() {
  if (mState) {
    // Just a mark; DoIdleWork passes it to the pump, so tasks that are ready get to run first.
    mState->mQuitReceived = true;
  } else {
    DUVUROVA_LOG(kError) << "Must be inside Run to call Quit";
  }
}

void MessageLoop::SetNestableTasksAllowed(bool aAllowed) {
  if (mNestableTasksAllowed == aAllowed) {
    return;
  }
  mNestableTasksAllowed = aAllowed;
  if (aAllowed) {
    // DoWork refuses while nesting is off, so a wake-up in that time may have been used up without
    // running anything; the pump has to be prompted again.
    mPump->ScheduleWorkForNestedLoop();
  }
}

void MessageLoop::ReloadWorkQueue() {
  // Refilled only when empty, so older tasks stay ahead of newer ones. The swap keeps the lock
  // short and lets the tasks run without it.
  if (!mWorkQueue.empty()) {
    return;
  }
  std::lock_guard<halvane::detail::MutexImpl> guard(mIncomingQueueLock);
  mWorkQueue.swap(mIncomingQueue);
}

void MessageLoop::RunTask(PendingTask&& aTask) {
  // A pump run from inside the task gets nothing from DoWork or DoDelayedWork unless the task
  // first calls SetNestableTasksAllowed(true).
  mNestableTasksAllowed = false;
  RefPtr<bqIRunnable> task = std::move(aTask.mTask);
  {
    halvane::EventTraceScope trace(task.get(), halvane::EventTraceScope::WillRunAgain::No);
    (void)task->Run();  // a task reports to its own owner; the loop has no use for the result
  }
  // Released before nesting is allowed again, so the task's destructor runs under the same
  // restriction as the task.
  task = nullptr;
  mNestableTasksAllowed = true;
}

bool MessageLoop::DeferOrRunPendingTask(PendingTask&& aTask) {
  if (aTask.mNestable || !mState || mState->mRunDepth <= mRunDepthBase) {
    RunTask(std::move(aTask));
    return true;
  }
  mDeferredNonNestableWorkQueue.push_back(std::move(aTask));
  return false;
}

void MessageLoop::PushDelayed(PendingTask&& aTask) {
  mDelayedWorkQueue.push_back(std::move(aTask));
  std::push_heap(mDelayedWorkQueue.begin(), mDelayedWorkQueue.end(), DelayedTaskLater());
}

PendingTask MessageLoop::PopDelayed() {
  // pop_heap moves the earliest task to the back, where it can be moved out and removed cheaply.
  std::pop_heap(mDelayedWorkQueue.begin(), mDelayedWorkQueue.end(), DelayedTaskLater());
  PendingTask task = std::move(mDelayedWorkQueue.back());
  mDelayedWorkQueue.pop_back();
  return task;
}

// Runs at most one task per call and returns true after it, giving the pump a chance to do other
// things in between. Delayed and deferred tasks met on the way are only sorted into their queues,
// and the search goes on until both the work and incoming queues are empty.
bool MessageLoop::DoWork() {
  if (!mNestableTasksAllowed) {
    return false;
  }
  for (;;) {
    ReloadWorkQueue();
    if (mWorkQueue.empty()) {
      return false;
    }
    while (!mWorkQueue.empty()) {
      PendingTask task = std::move(mWorkQueue.front());
      mWorkQueue.pop_front();
      if (!task.mDelayedRunTime.is_null()) {
        // Numbered in order of arrival, which tells apart tasks with the same run time.
        task.mSequenceNum = mNextSequenceNum++;
        const TimeTicks runTime = task.mDelayedRunTime;
        PushDelayed(std::move(task));
        // The pump needs a new wake-up time only if this task became the earliest. With one due in
        // 50 ms at the front, a new one due in 80 ms changes nothing.
        if (mDelayedWorkQueue.front().mDelayedRunTime == runTime &&
            mDelayedWorkQueue.front().mSequenceNum == mNextSequenceNum - 1) {
          mPump->ScheduleDelayedWork(runTime);
        }
      } else if (DeferOrRunPendingTask(std::move(task))) {
        return true;
      }
    }
  }
}

bool MessageLoop::DoDelayedWork(TimeTicks* aNextDelayedWorkTime) {
  // A null time tells the pump there is no delayed work to wait for at present.
  if (!mNestableTasksAllowed || mDelayedWorkQueue.empty()) {
    *aNextDelayedWorkTime = TimeTicks();
    return false;
  }
  const TimeTicks next = mDelayedWorkQueue.front().mDelayedRunTime;
  if (TimeTicks::Now() < next) {
    *aNextDelayedWorkTime = next;
    return false;
  }
  // Runs a single due task per call. The next time is reported before running it, because the task
  // may itself change the heap.
  PendingTask task = PopDelayed();
  if (!mDelayedWorkQueue.empty()) {
    *aNextDelayedWorkTime = mDelayedWorkQueue.front().mDelayedRunTime;
  }
  return DeferOrRunPendingTask(std::move(task));
}

bool MessageLoop::DoIdleWork() {
  // Back at the base depth, deferred tasks are run one per call and come before a pending quit,
  // which reaches the pump only when none can be run.
  if (mState && mState->mRunDepth <= mRunDepthBase && !mDeferredNonNestableWorkQueue.empty()) {
    PendingTask task = std::move(mDeferredNonNestableWorkQueue.front());
    mDeferredNonNestableWorkQueue.pop_front();
    RunTask(std::move(task));
    return true;
  }
  if (mState && mState->mQuitReceived) {
    mPump->Quit();
  }
  return false;
}

// Releases what the deferred queue and the delayed heap hold; true when there was anything.
bool MessageLoop::DeletePendingTasks() {
  bool didWork = !mWorkQueue.empty();
  // Releasing a task may post another, so take each queue's content out before releasing.
  std::deque<PendingTask> work;
  work.swap(mWorkQueue);
  std::deque<PendingTask> deferred;
  deferred.swap(mDeferredNonNestableWorkQueue);
  std::vector<PendingTask> delayed;
  delayed.swap(mDelayedWorkQueue);
  didWork = didWork || !deferred.empty() || !delayed.empty();
  work.clear();
  deferred.clear();
  delayed.clear();
  return didWork;
}

void MessageLoop::RegisterIOHandler(HANDLE aFile, MessagePumpForIO::IOHandler* aHandler) {
  // The cast is unchecked, so this and WaitForIOCompletion may be called only on a loop of type
  // kIOLoop.
  static_cast<MessagePumpForIO*>(mPump.get())->RegisterIOHandler(aFile, aHandler);
}

bool MessageLoop::WaitForIOCompletion(DWORD aTimeoutMs, MessagePumpForIO::IOHandler* aFilter) {
  return static_cast<MessagePumpForIO*>(mPump.get())->WaitForIOCompletion(aTimeoutMs, aFilter);
}

RefPtr<bqIRunnable> NewThreadQuitRunnable() { return RefPtr<bqIRunnable>(new QuitRunnable()); }

}  // namespace base
