/*
 * Collects the tasks that one event dispatches and sends them on, grouped by destination, when the
 * event ends. A dispatch to the main thread's target lands in the current target's TailDispatcher
 * if that target requires tail dispatch and has a dispatcher available; otherwise it goes straight
 * to the thread. SendTail runs the direct tasks and destroys the dispatcher, whose destructor
 * sends each group as a TaskGroupRunnable. InitMainThread must come first, on the main thread. The
 * end of the file works out which serial event target the calling code runs on.
 */
#include "kelcom/threads/TailDispatch.h"

#include <atomic>
#include <utility>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/DelayedRunnable.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {

namespace {

// Zero-initialised thread-locals: no constructor runs on first touch.
thread_local TailDispatchingTarget* tCurrentTailTarget = nullptr;
// Unowned. Set while a Runner runs or through SwapCallerSerialEventTarget, and it takes precedence
// over tSerialTargetSlot.
thread_local bqISerialEventTarget* tCurrentSerialTarget = nullptr;
thread_local bqISerialEventTarget* tSerialTargetSlot = nullptr;

// Read only where the main thread's target is about to hand a runnable to its thread; adding to a
// tail does not look at it.
std::atomic<bool> sRefusingDispatch{false};

// Runs one destination's share of a tail, state changes first.
class TaskGroupRunnable final : public RunnableBase {
 public:
  explicit TaskGroupRunnable(TailDispatcher::TaskGroup* aGroup) : mGroup(aGroup) {}
  bqresult Run() override {
    for (uint32_t i = 0; i < mGroup->mStateChangeTasks.Length(); ++i) {
      // An event's failure is its own; the caller goes on with the next.
      (void)mGroup->mStateChangeTasks[i]->Run();
    }
    // State changes may have queued direct tasks; these run before the first regular task sees the
    // new state.
    MaybeDrainDirectTasks();
    for (uint32_t i = 0; i < mGroup->mRegularTasks.Length(); ++i) {
      // An event's failure is its own; the caller goes on with the next.
      (void)mGroup->mRegularTasks[i]->Run();
      MaybeDrainDirectTasks();
    }
    return BQ_OK;
  }

 private:
  // The runnable owns the group, so a group that is refused and never runs is freed here too,
  // along with its tasks.
  ~TaskGroupRunnable() override { delete mGroup; }
  static void MaybeDrainDirectTasks() {
    TailDispatchingTarget* current = TailDispatchingTarget::GetCurrent();
    // TailDispatcher() would create a missing dispatcher, so MayHaveTailTasks is asked first.
    if (current && current->MayHaveTailTasks()) {
      current->TailDispatcher().DrainDirectTasks();
    }
  }
  TailDispatcher::TaskGroup* mGroup;
};

// The main thread's tail-dispatching target. It watches the main thread's loop while it has a
// tail dispatcher, and sends the tail at the next event boundary.
class MainThreadTailTarget final : public TailDispatchingTarget,
                                   public ThreadEventObserver,
                                   public DirectTaskTarget {
 public:
  explicit MainThreadTailTarget(bqThread* aMainThread)
      : TailDispatchingTarget(true), mTarget(aMainThread), mDirectTaskTarget(aMainThread) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    bqISupports* found = nullptr;
    if (aIID.Equals(bqIEventTarget::kIID) || aIID.Equals(bqISerialEventTarget::kIID) ||
        aIID.Equals(bqISupports::kIID)) {
      // The object inherits from several interfaces; bqISupports is always answered through this
      // base, so the address is the same for each caller.
      found = static_cast<TailDispatchingTarget*>(this);
    } else if (aIID.Equals(DirectTaskTarget::kIID)) {
      found = static_cast<DirectTaskTarget*>(this);
    }
    if (!found) {
      *aResult = nullptr;
      return BQ_NOINTERFACE;
    }
    AddRef();
    *aResult = found;
    return BQ_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++mRefCnt); }
  uint32_t Release() override {
    const uint64_t count = --mRefCnt;
    if (count == 0) {
      mRefCnt.Stabilize();
      delete this;
      return 0;
    }
    return static_cast<uint32_t>(count);
  }

  bqresult DispatchWithReason(RefPtr<bqIRunnable>&& aRunnable, DispatchReason aReason) override {
    // A group on its way out carries the TailDispatch reason and skips this branch; otherwise it
    // could be put back into a tail instead of reaching the thread.
    if (aReason != DispatchReason::TailDispatch) {
      TailDispatchingTarget* current = GetCurrent();
      if (current && RequiresTailDispatch(current) && current->IsTailDispatcherAvailable()) {
        return current->TailDispatcher().AddTask(this, std::move(aRunnable));
      }
    }
    if (sRefusingDispatch.load()) {
      // Releases the runnable now, so a refused dispatch does not leave it in the caller's hands.
      aRunnable = nullptr;
      return BQ_ERROR_FAILURE;
    }
    RefPtr<bqIRunnable> runner = new Runner(this, std::move(aRunnable));
    return mTarget->Dispatch(std::move(runner), bqIEventTarget::DISPATCH_FALLIBLE);
  }
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t) override {
    return DispatchWithReason(std::move(aRunnable), DispatchReason::NormalDispatch);
  }
  bqresult RegisterShutdownTask(ShutdownTask* aTask) override {
    return mTarget->RegisterShutdownTask(aTask);
  }
  bqresult UnregisterShutdownTask(ShutdownTask* aTask) override {
    return mTarget->UnregisterShutdownTask(aTask);
  }
  uint32_t GetFeatures() override { return mTarget->GetFeatures(); }

  bool IsRunningOnCurrentThread() override { return mTarget->IsOnCurrentThread(); }
  halvane::TailDispatcher& TailDispatcher() override {
    // Created on first use and gone after SendTail, so one dispatcher serves the work between two
    // event boundaries.
    if (!mTailDispatcher) {
      mTailDispatcher = new halvane::TailDispatcher(mDirectTaskTarget, true);
      // Best effort: without the registration only that notification is missed.
      (void)mTarget->AddObserver(this);
    }
    return *mTailDispatcher;
  }
  bool MayHaveTailTasks() override { return mTailDispatcher != nullptr; }
  // The tail leaves at event boundaries, so tasks are collected only while the loop's nesting
  // depth is above zero.
  bool IsTailDispatcherAvailable() override { return mTarget->NestingDepth() != 0; }
  bqIEventTarget* AsEventTarget() override { return mTarget; }

  bqresult OnDispatchedEvent() override { return BQ_OK; }
  bqresult WillProcessEvent(bqIThread*, bool) override {
    // Sending before an event as well matters for nested loops: what the outer event has collected
    // so far goes out before the inner event runs.
    SendTail();
    return BQ_OK;
  }
  bqresult DidProcessEvent(bqIThread*, bool) override {
    SendTail();
    return BQ_OK;
  }

  bqresult QueueDirectTask(RefPtr<bqIRunnable>&& aRunnable) override {
    return mDirectTaskTarget->QueueDirectTask(std::move(aRunnable));
  }
  bqresult RunDirectTasks() override { return mDirectTaskTarget->RunDirectTasks(); }
  bqresult HasDirectTasks(bool* aResult) override {
    return mDirectTaskTarget->HasDirectTasks(aResult);
  }

 private:
  // Marks the main thread's target as the caller's serial target while the runnable runs.
  class Runner final : public RunnableBase {
   public:
    Runner(MainThreadTailTarget* aOwner, RefPtr<bqIRunnable>&& aRunnable)
        : mOwner(aOwner), mRunnable(std::move(aRunnable)) {}
    bqresult Run() override {
      // The runnable may spin a nested loop that runs another Runner, so the previous value is
      // restored instead of null.
      bqISerialEventTarget* saved = tCurrentSerialTarget;
      tCurrentSerialTarget = mOwner;
      const bqresult rv = mRunnable->Run();
      tCurrentSerialTarget = saved;
      return rv;
    }

   private:
    // Keeps the target alive while the thread-local points to it without a reference.
    RefPtr<MainThreadTailTarget> mOwner;
    RefPtr<bqIRunnable> mRunnable;
  };

  ~MainThreadTailTarget() override {
    // The thread-local holds no reference, so it must not outlive the target. This clears only the
    // slot of the thread that runs the destructor.
    if (tCurrentTailTarget == this) {
      tCurrentTailTarget = nullptr;
    }
    delete mTailDispatcher;
  }

  void SendTail() {
    if (!mTailDispatcher) {
      return;
    }
    // Runs while the dispatcher is still in place, so tasks that direct tasks add to the tail
    // leave with this send.
    mTailDispatcher->DrainDirectTasks();
    // The observer may be gone already; there is nothing to undo.
    (void)mTarget->RemoveObserver(this);
    // The member is cleared before the delete because the destructor dispatches. Code reached from
    // there that asks for a dispatcher gets a new one with its own observer registration, which is
    // also why the old registration is removed first.
    halvane::TailDispatcher* dispatcher = mTailDispatcher;
    mTailDispatcher = nullptr;
    delete dispatcher;
  }

  ThreadSafeAutoRefCnt mRefCnt;
  const RefPtr<bqThread> mTarget;
  const RefPtr<DirectTaskTarget> mDirectTaskTarget;
  halvane::TailDispatcher* mTailDispatcher = nullptr;
};

RefPtr<MainThreadTailTarget> sMainThreadTarget;

}  // namespace

bqresult TailDispatchingTarget::IsOnCurrentThread(bool* aResult) {
  *aResult = IsRunningOnCurrentThread();
  return BQ_OK;
}

bqresult TailDispatchingTarget::DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) {
  return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
}

bqresult TailDispatchingTarget::DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable,
                                                uint32_t aDelayMs) {
  return DelayedRunnable::DispatchDelayed(this, std::move(aRunnable), aDelayMs);
}

TailDispatchingTarget* TailDispatchingTarget::GetCurrent() { return tCurrentTailTarget; }

TailDispatchingTarget* TailDispatchingTarget::SetCurrent(TailDispatchingTarget* aTarget) {
  TailDispatchingTarget* previous = tCurrentTailTarget;
  tCurrentTailTarget = aTarget;
  return previous;
}

void TailDispatchingTarget::DispatchStateChange(TailDispatchingTarget* aTarget,
                                                RefPtr<bqIRunnable>&& aRunnable) {
  TailDispatchingTarget* current = GetCurrent();
  // State changes travel only in a tail. Without an available dispatcher the runnable is released
  // without running, and the caller gets no result.
  if (current && current->IsTailDispatcherAvailable()) {
    current->TailDispatcher().AddStateChangeTask(aTarget, std::move(aRunnable));
    return;
  }
  aRunnable = nullptr;
}

bqresult TailDispatchingTarget::DispatchDirectTask(RefPtr<bqIRunnable>&& aRunnable) {
  TailDispatchingTarget* current = GetCurrent();
  if (!current) {
    aRunnable = nullptr;
    return BQ_ERROR_UNEXPECTED;
  }
  if (current->IsTailDispatcherAvailable()) {
    current->TailDispatcher().AddDirectTask(std::move(aRunnable));
    return BQ_OK;
  }
  // With no tail to wait for, the direct task becomes an ordinary dispatch to the current target.
  return current->DispatchWithReason(std::move(aRunnable), DispatchReason::NormalDispatch);
}

bqresult TailDispatchingTarget::DispatchTailTasksFor(TailDispatchingTarget* aCurrent,
                                                     TailDispatchingTarget* aDestination) {
  // Avoids creating a dispatcher just to find it empty.
  if (!aCurrent->MayHaveTailTasks()) {
    return BQ_OK;
  }
  return aCurrent->TailDispatcher().DispatchTasksFor(aDestination);
}

TailDispatchingTarget* TailDispatchingTarget::MainThread() { return sMainThreadTarget; }

void TailDispatchingTarget::InitMainThread() {
  bqThread* main = bqThreadManager::get().MainThread();
  HLV_RELEASE_ASSERT(main, "the main thread's target needs the main thread");
  RefPtr<MainThreadTailTarget> target = new MainThreadTailTarget(main);
  // Sets the calling thread's slot, without a reference; sMainThreadTarget holds the one that
  // keeps the target alive.
  tCurrentTailTarget = target;
  sMainThreadTarget = std::move(target);
}

// Drops only this reference; the target lives on while others, such as queued Runners, still hold
// it.
void TailDispatchingTarget::ShutdownMainThread() { sMainThreadTarget = nullptr; }

void TailDispatchingTarget::SetRefusingDispatch(bool aRefusing) { sRefusingDispatch = aRefusing; }

TailDispatcher::TailDispatcher(DirectTaskTarget* aDirectTasks, bool aIsTailDispatcher)
    : mDirectTasks(aDirectTasks), mIsTailDispatcher(aIsTailDispatcher) {}

TailDispatcher::~TailDispatcher() {
  // SendGroupAt removes the group before dispatching it, so index 0 is the next one each time.
  // Groups leave in the order they were added, and the loop ends even when each dispatch fails.
  while (!mGroups.IsEmpty()) {
    // A group whose target refuses it is shutting down, and the group goes with it.
    (void)SendGroupAt(0);
  }
}

void TailDispatcher::AddDirectTask(RefPtr<bqIRunnable>&& aRunnable) {
  if (mDirectTasks) {
    // Direct tasks are queued on the current thread, which is alive.
    (void)mDirectTasks->QueueDirectTask(std::move(aRunnable));
  }
}

void TailDispatcher::AddStateChangeTask(TailDispatchingTarget* aDestination,
                                        RefPtr<bqIRunnable>&& aRunnable) {
  bqIRunnable* r = aRunnable.get();
  HLV_RELEASE_ASSERT(r);
  // A state change joins the first group for its destination, wherever that is in the list, and so
  // runs ahead of that group's regular tasks.
  for (uint32_t i = 0; i < mGroups.Length(); ++i) {
    if (mGroups[i]->mDestination == aDestination) {
      mGroups[i]->mStateChangeTasks.AppendElement(std::move(aRunnable));
      return;
    }
  }
  auto* group = new TaskGroup{RefPtr<TailDispatchingTarget>(aDestination), {}, {}};
  group->mStateChangeTasks.AppendElement(std::move(aRunnable));
  mGroups.AppendElement(group);
}

bqresult TailDispatcher::AddTask(TailDispatchingTarget* aDestination,
                                 RefPtr<bqIRunnable>&& aRunnable) {
  bqIRunnable* r = aRunnable.get();
  HLV_RELEASE_ASSERT(r);
  // Only the last group may be extended, which keeps the order of regular tasks across
  // destinations. Tasks for A, B and A again make three groups; adding the third to the first
  // group would send it ahead of B's.
  if (mGroups.IsEmpty() || mGroups.LastElement()->mDestination != aDestination) {
    mGroups.AppendElement(new TaskGroup{RefPtr<TailDispatchingTarget>(aDestination), {}, {}});
  }
  mGroups.LastElement()->mRegularTasks.AppendElement(std::move(aRunnable));
  return BQ_OK;
}

bqresult TailDispatcher::SendGroupAt(uint32_t aIndex) {
  TaskGroup* group = mGroups[aIndex];
  mGroups.RemoveElementAt(aIndex);
  // A refused dispatch can free the group and its reference to the target, so a separate reference
  // holds the target during the call.
  RefPtr<TailDispatchingTarget> destination = group->mDestination;
  RefPtr<bqIRunnable> runnable = new TaskGroupRunnable(group);
  return destination->DispatchWithReason(
      std::move(runnable), mIsTailDispatcher
                               ? TailDispatchingTarget::DispatchReason::TailDispatch
                               : TailDispatchingTarget::DispatchReason::NormalDispatch);
}

bqresult TailDispatcher::DispatchTasksFor(TailDispatchingTarget* aDestination) {
  bqresult result = BQ_OK;
  uint32_t i = 0;
  while (i < mGroups.Length()) {
    if (mGroups[i]->mDestination != aDestination) {
      ++i;
      continue;
    }
    // The index stays put because the sent group has left the list. With groups A, B, A and
    // destination A, index 0 is sent, B moves to 0 and is skipped, and the second A is sent from
    // index 1.
    const bqresult rv = SendGroupAt(i);
    // The first failure is reported, but the remaining groups are still sent.
    if (BQ_FAILED(rv) && BQ_SUCCEEDED(result)) {
      result = rv;
    }
  }
  return result;
}

bool TailDispatcher::HasTasksFor(TailDispatchingTarget* aDestination) {
  for (uint32_t i = 0; i < mGroups.Length(); ++i) {
    if (mGroups[i]->mDestination == aDestination) {
      return true;
    }
  }
  // Direct tasks belong to the current thread, so they count only when the question is about the
  // current target.
  if (aDestination == TailDispatchingTarget::GetCurrent() && mDirectTasks) {
    bool has = false;
    return BQ_SUCCEEDED(mDirectTasks->HasDirectTasks(&has)) && has;
  }
  return false;
}

void TailDispatcher::DrainDirectTasks() {
  if (mDirectTasks) {
    // An event's failure is its own; the caller goes on with the next.
    (void)mDirectTasks->RunDirectTasks();
  }
}

bqISerialEventTarget* CallerSerialEventTarget() {
  // The most specific answer wins: a target set for the running task, then the thread bound to the
  // caller, then the slot, and last BQ_GetCurrentThread. On the main thread a task sent through
  // the tail target therefore sees that target and not the bare thread.
  if (tCurrentSerialTarget) {
    return tCurrentSerialTarget;
  }
  if (bqThread* bound = bqThreadManager::get().GetBoundThread()) {
    return bound;
  }
  if (tSerialTargetSlot) {
    return tSerialTargetSlot;
  }
  return BQ_GetCurrentThread();
}

bqISerialEventTarget* SwapCallerSerialEventTarget(bqISerialEventTarget* aTarget) {
  // The caller gets the old value back to restore it afterwards, so swaps can nest. No reference
  // is taken, so the target must stay alive until then.
  bqISerialEventTarget* previous = tCurrentSerialTarget;
  tCurrentSerialTarget = aTarget;
  return previous;
}

bqISerialEventTarget* GetCurrentSerialEventTargetSlot() { return tSerialTargetSlot; }

void SetCurrentSerialEventTargetSlot(bqISerialEventTarget* aTarget) { tSerialTargetSlot = aTarget; }

}  // namespace halvane
