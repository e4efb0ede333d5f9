/*
 * Provides two event targets that hold runnables back before passing them on. The throttled queue
 * keeps its events in its own list and has at most one runner waiting on the base target, which
 * runs one event per step, so a long backlog does not crowd out the base target's other work.
 * Pausing leaves events in the list, and resuming starts a runner if one is needed. The buffering
 * target stores runnables until SetTarget() supplies a destination, passes them on in order, and
 * from then on forwards directly.
 */
#include "kelcom/tasks/ThrottledQueue.h"

#include <deque>
#include <utility>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/RunnableBase.h"

namespace halvane {

namespace {
LazyLogModuleHandle sEventsLog("events");
}  // namespace

// Shared by the queue and its runner; every field is guarded by mLock.
class ThrottledQueueState final {
 public:
  ThrottledQueueState(bqIEventTarget* aBaseTarget, const char* aName, uint32_t aPriority)
      : mBaseTarget(aBaseTarget), mName(aName), mPriority(aPriority) {}

  uint32_t AddRef() { return uint32_t(mRefCnt.fetch_add(1) + 1); }
  uint32_t Release() {
    const uint64_t count = mRefCnt.fetch_sub(1) - 1;
    if (count == 0) {
      delete this;
    }
    return uint32_t(count);
  }

  // Needs mLock and no current runner; two runners would let events overlap or change order.
  bqresult StartRunnerLocked();
  void RunOneStep();

  detail::MutexImpl mLock;  // guards mEvents, mBaseTarget, mRunner and mPaused
  detail::ConditionVariableImpl mIdleCondition;
  std::deque<RefPtr<bqIRunnable>> mEvents;
  RefPtr<bqIEventTarget> mBaseTarget;
  // Non-null while a runner is waiting on the base target. This is what Dispatch() and SetPaused()
  // test before starting one.
  RefPtr<bqIRunnable> mRunner;
  const char* mName;
  const uint32_t mPriority;
  bool mPaused = false;

 private:
  ~ThrottledQueueState() = default;
  std::atomic<uint64_t> mRefCnt{0};
};

namespace {

class ThrottledQueueRunner final : public PriorityRunnableBase {
 public:
  explicit ThrottledQueueRunner(ThrottledQueueState* aState)
      : PriorityRunnableBase(aState->mPriority), mState(aState) {}
  bqresult Run() override {
    mState->RunOneStep();
    return BQ_OK;
  }

 private:
  // Keeps the state alive until the runner is released, even if the queue object has gone by then.
  RefPtr<ThrottledQueueState> mState;
};

}  // namespace

bqresult ThrottledQueueState::StartRunnerLocked() {
  // Stored before the dispatch; a step that starts at once on another thread waits for mLock and
  // then finds it. A refusal clears it again, so a later call can retry.
  mRunner = new ThrottledQueueRunner(this);
  const bqresult rv =
      mBaseTarget->Dispatch(RefPtr<bqIRunnable>(mRunner), bqIEventTarget::DISPATCH_NORMAL);
  if (BQ_FAILED(rv)) {
    mRunner = nullptr;
  }
  return rv;
}

// Runs at most one event. With A, B and C queued, the first step takes A, sees two left,
// dispatches the runner again and then runs A; the third takes C, finds the list empty and gives
// up the runner before running it.
void ThrottledQueueState::RunOneStep() {
  // Declared outside the locked block, so the runner, which holds a reference to the state
  // containing mLock, is released after unlocking.
  RefPtr<bqIRunnable> finishedRunner;
  RefPtr<bqIRunnable> event;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    // The list can be empty here because GetEvent() may have taken the event this step was meant
    // for. When paused, the events stay and SetPaused(false) starts a new runner.
    if (mPaused || mEvents.empty()) {
      finishedRunner = std::move(mRunner);
      mIdleCondition.notify_all();
      return;
    }
    event = std::move(mEvents.front());
    mEvents.pop_front();
    if (!mEvents.empty()) {
      // Behind everything already waiting on the base target, before running this one, so that a
      // nested event loop inside it still drains the queue.
      if (BQ_FAILED(mBaseTarget->Dispatch(RefPtr<bqIRunnable>(mRunner),
                                          bqIEventTarget::DISPATCH_NORMAL))) {
        // The remaining events stay in the list; with mRunner null, the next Dispatch() on an
        // unpaused queue tries to start a runner for them.
        finishedRunner = std::move(mRunner);
        mIdleCondition.notify_all();
      }
    } else {
      // Given up before the last event runs, so a dispatch from inside that event starts a new
      // runner.
      finishedRunner = std::move(mRunner);
      mIdleCondition.notify_all();
    }
  }
  HLV_LOG(sEventsLog, LogLevel::Error, "EXEC %p", event.get());
  // An event's failure is its own; the caller goes on with the next.
  (void)event->Run();
  HLV_LOG(sEventsLog, LogLevel::Error, "DONE %p", event.get());
}

RefPtr<ThrottledQueue> ThrottledQueue::Create(bqIEventTarget* aBaseTarget, const char* aName,
                                              uint32_t aPriority) {
  RefPtr<ThrottledQueueState> state = new ThrottledQueueState(aBaseTarget, aName, aPriority);
  return RefPtr<ThrottledQueue>(new ThrottledQueue(std::move(state)));
}

ThrottledQueue::ThrottledQueue(RefPtr<ThrottledQueueState>&& aState) : mState(std::move(aState)) {}
ThrottledQueue::~ThrottledQueue() = default;

bqresult ThrottledQueue::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(ThrottledQueue::kIID) || aIID.Equals(bqIEventTarget::kIID) ||
      aIID.Equals(bqISerialEventTarget::kIID) || aIID.Equals(bqISupports::kIID)) {
    AddRef();
    *aResult = static_cast<bqISerialEventTarget*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t ThrottledQueue::AddRef() { return uint32_t(mRefCnt.fetch_add(1) + 1); }

uint32_t ThrottledQueue::Release() {
  const uint64_t count = mRefCnt.fetch_sub(1) - 1;
  if (count == 0) {
    delete this;
  }
  return uint32_t(count);
}

bqresult ThrottledQueue::IsOnCurrentThread(bool* aResult) {
  *aResult = mState->mBaseTarget->IsOnCurrentThread();
  return BQ_OK;
}

bool ThrottledQueue::IsOnCurrentThreadInfallible() {
  return mState->mBaseTarget->IsOnCurrentThread();
}

bqresult ThrottledQueue::Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) {
  bqresult rv = BQ_OK;
  {
    halvane::detail::MutexAutoLock lock(mState->mLock);
    // The runner is started before the event is stored, so if the base target refuses, nothing is
    // left in the list. The runner cannot look too early, because its step needs mLock. A paused
    // queue only stores the event and reports success.
    if (!mState->mPaused && !mState->mRunner) {
      rv = mState->StartRunnerLocked();
    }
    if (BQ_SUCCEEDED(rv)) {
      HLV_LOG(sEventsLog, LogLevel::Error, "DISP %p", aRunnable.get());
      mState->mEvents.push_back(std::move(aRunnable));
      return BQ_OK;
    }
  }
  if (aFlags & DISPATCH_FALLIBLE) {
    // Reached after unlocking, so a destructor run by this release may use the queue again.
    aRunnable = nullptr;
  } else {
    // The event-target contract: without DISPATCH_FALLIBLE a refused runnable is abandoned.
    (void)aRunnable.forget();
  }
  return rv;
}

bqresult ThrottledQueue::DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) {
  return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
}

// Delays are not supported; the runnable is released without running.
bqresult ThrottledQueue::DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t) {
  aRunnable = nullptr;
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult ThrottledQueue::RegisterShutdownTask(ShutdownTask* aTask) {
  return mState->mBaseTarget->RegisterShutdownTask(aTask);
}

bqresult ThrottledQueue::UnregisterShutdownTask(ShutdownTask* aTask) {
  return mState->mBaseTarget->UnregisterShutdownTask(aTask);
}

uint32_t ThrottledQueue::GetFeatures() { return mState->mBaseTarget->GetFeatures(); }

bool ThrottledQueue::IsEmpty() { return Length() == 0; }

// Counts waiting events only; one that a step has already taken is not included.
uint32_t ThrottledQueue::Length() {
  detail::MutexAutoLock lock(mState->mLock);
  const uint32_t length = uint32_t(mState->mEvents.size());
  return length;
}

// Hands the oldest event to the caller, who then has to run it, or returns null when there is
// none. A runner already waiting is left alone and copes with an empty list.
RefPtr<bqIRunnable> ThrottledQueue::GetEvent() {
  RefPtr<bqIRunnable> event;
  detail::MutexAutoLock lock(mState->mLock);
  if (!mState->mEvents.empty()) {
    event = std::move(mState->mEvents.front());
    mState->mEvents.pop_front();
  }
  return event;
}

void ThrottledQueue::AwaitIdle() {
  detail::MutexAutoLock lock(mState->mLock);
  // A paused queue does not count as idle, even when empty, so this blocks until it is resumed.
  while (mState->mRunner || mState->mPaused) {
    mState->mIdleCondition.wait(mState->mLock);
  }
}

bqresult ThrottledQueue::SetPaused(bool aPaused) {
  detail::MutexAutoLock lock(mState->mLock);
  // The runner starts before mPaused changes, so a refusal leaves the flag as it was. If the queue
  // is resumed before the old runner has taken its step, mRunner is still set and that runner
  // simply carries on.
  if (!aPaused && !mState->mEvents.empty() && !mState->mRunner) {
    const bqresult rv = mState->StartRunnerLocked();
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  mState->mPaused = aPaused;
  if (!aPaused) {
    mState->mIdleCondition.notify_all();
  }
  return BQ_OK;
}

bool ThrottledQueue::IsPaused() {
  detail::MutexAutoLock lock(mState->mLock);
  const bool paused = mState->mPaused;
  return paused;
}

// ---- BufferingEventTarget -----------------------------------------------------------------------

BufferingEventTarget::~BufferingEventTarget() {
  // Finds entries only if no target was ever set. Runnables that can be cancelled are told that
  // they will not run; the others are just released.
  for (Pending& pending : mPending) {
    RefPtr<bqICancelableRunnable> cancelable;
    if (BQ_SUCCEEDED(pending.mRunnable->QueryInterface(
            bqICancelableRunnable::kIID, reinterpret_cast<void**>(getter_AddRefs(cancelable))))) {
      // Cancelling what already fired or was cancelled is harmless.
      (void)cancelable->Cancel();
    }
  }
}

bqresult BufferingEventTarget::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIEventTarget::kIID) || aIID.Equals(bqISupports::kIID)) {
    AddRef();
    *aResult = static_cast<bqIEventTarget*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t BufferingEventTarget::AddRef() { return uint32_t(mRefCnt.fetch_add(1) + 1); }

uint32_t BufferingEventTarget::Release() {
  const uint64_t count = mRefCnt.fetch_sub(1) - 1;
  if (count == 0) {
    delete this;
  }
  return uint32_t(count);
}

bqresult BufferingEventTarget::IsOnCurrentThread(bool* aResult) {
  *aResult = IsOnCurrentThreadInfallible();
  return BQ_OK;
}

bool BufferingEventTarget::IsOnCurrentThreadInfallible() {
  detail::MutexAutoLock lock(mLock);
  // Before a target is set there is no thread to belong to, so the answer is false.
  const bool result = mTarget && mTarget->IsOnCurrentThread();
  return result;
}

bqresult BufferingEventTarget::Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) {
  detail::MutexAutoLock lock(mLock);
  bqresult rv = BQ_OK;
  if (mTarget) {
    // Forwarded under the lock, so that runnables keep the order in which callers obtained it.
    rv = mTarget->Dispatch(std::move(aRunnable), aFlags);
  } else {
    // Storing a runnable reports success, since no target has judged it yet; a later refusal shows
    // up only in the result of SetTarget(). The flags are kept for that dispatch.
    Pending* pending = mPending.AppendElement();
    pending->mRunnable = std::move(aRunnable);
    pending->mFlags = aFlags;
  }
  return rv;
}

bqresult BufferingEventTarget::DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) {
  return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
}

bqresult BufferingEventTarget::DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t) {
  aRunnable = nullptr;
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult BufferingEventTarget::RegisterShutdownTask(ShutdownTask*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult BufferingEventTarget::UnregisterShutdownTask(ShutdownTask*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// Stays the same after a target is set, in line with the shutdown task methods, which are not
// implemented here.
uint32_t BufferingEventTarget::GetFeatures() { return SUPPORTS_BASE; }

bqresult BufferingEventTarget::SetTarget(bqIEventTarget* aTarget) {
  if (!aTarget) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqTArray<Pending> pending;
  bqresult rv = BQ_OK;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    if (mTarget) {
      rv = BQ_ERROR_ALREADY_INITIALIZED;
    } else {
      // The lock is held for the whole flush, so a concurrent Dispatch() cannot get ahead of the
      // stored runnables. If the second of three is refused, the first has already been passed on
      // and the third is not tried.
      pending.SwapElements(mPending);
      for (Pending& entry : pending) {
        rv = aTarget->Dispatch(std::move(entry.mRunnable), entry.mFlags);
        if (BQ_FAILED(rv)) {
          break;
        }
      }
      if (BQ_SUCCEEDED(rv)) {
        // Set only when every stored runnable was accepted. After a failure the object goes on
        // buffering, and SetTarget() may be called again.
        mTarget = aTarget;
      }
    }
  }
  // Runnables after a failed dispatch are dropped here without running.
  return rv;
}

}  // namespace halvane
