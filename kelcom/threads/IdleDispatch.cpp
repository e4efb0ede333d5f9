#include "kelcom/threads/IdleDispatch.h"

#include <atomic>
#include <utility>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/EventTrace.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane {

namespace {

LazyLogModuleHandle sEventsLog("events");

// Makes any runnable an idle runnable that still runs when its timeout fires.
class IdleRunnableWrapper final : public IdleRunnableBase, public bqITimerCallback {
 public:
  explicit IdleRunnableWrapper(RefPtr<bqIRunnable>&& aRunnable) : mRunnable(std::move(aRunnable)) {
    // A failed query leaves the pointer null, which is checked below.
    (void)CallQueryInterface(mRunnable.get(), getter_AddRefs(mDiscardable));
  }

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    bqISupports* found = nullptr;
    if (aIID.Equals(bqIIdleRunnable::kIID)) {
      found = static_cast<bqIIdleRunnable*>(this);
    } else if (aIID.Equals(bqIDiscardableRunnable::kIID)) {
      if (!mDiscardable) {
        *aResult = nullptr;
        return BQ_NOINTERFACE;
      }
      found = static_cast<bqIDiscardableRunnable*>(this);
    } else if (aIID.Equals(bqITimerCallback::kIID)) {
      found = static_cast<bqITimerCallback*>(this);
    }
    if (found) {
      AddRef();
      *aResult = found;
      return BQ_OK;
    }
    return RunnableBase::QueryInterface(aIID, aResult);
  }
  uint32_t AddRef() override { return IdleRunnableBase::AddRef(); }
  uint32_t Release() override { return IdleRunnableBase::Release(); }

  void SetTimer(uint32_t aDelayMs, bqIEventTarget* aTarget) override {
    mTimer = nullptr;
    // Without a timer the runnable waits for idle time alone, as if no deadline were given.
    (void)CreateTimerWithCallback(this, aDelayMs, bqITimer::TYPE_ONE_SHOT, aTarget,
                                  getter_AddRefs(mTimer));
  }

  bqresult Run() override {
    if (!mRunnable) {
      return BQ_OK;
    }
    if (RefPtr<bqITimer> timer = std::move(mTimer)) {
      // Cancelling what already fired or was cancelled is harmless.
      (void)timer->Cancel();
    }
    RefPtr<bqIRunnable> runnable = std::move(mRunnable);
    mDiscardable = nullptr;
    return runnable->Run();
  }

  // The timeout: on the target thread, with the run traced as an event of its own.
  bqresult Notify(bqITimer*) override {
    RefPtr<IdleRunnableWrapper> kungFuDeathGrip(this);
    EventTraceScope trace(this, EventTraceScope::WillRunAgain::No);
    return Run();
  }

  void OnDiscard() override {
    if (!mRunnable) {
      return;
    }
    if (mDiscardable) {
      mDiscardable->OnDiscard();
    }
    mDiscardable = nullptr;
    mRunnable = nullptr;
  }

 private:
  ~IdleRunnableWrapper() override {
    if (mTimer) {
      // Cancelling what already fired or was cancelled is harmless.
      (void)mTimer->Cancel();
    }
  }

  RefPtr<bqITimer> mTimer;
  RefPtr<bqIRunnable> mRunnable;
  RefPtr<bqIDiscardableRunnable> mDiscardable;
};

// Runs the runnable on the target, then wakes the origin thread.
class CompletionWrapper final : public RunnableBase {
 public:
  CompletionWrapper(bqThread* aOrigin, RefPtr<bqIRunnable>&& aRunnable)
      : mOrigin(aOrigin), mRunnable(std::move(aRunnable)) {}
  bqresult Run() override {
    RefPtr<bqIRunnable> runnable = std::move(mRunnable);
    if (!runnable) {
      return BQ_OK;
    }
    // An event's failure is its own; the caller goes on with the next.
    (void)runnable->Run();
    runnable = nullptr;
    mStillRunning.store(0);
    // A target that refuses the event is shutting down, and the event goes with it.
    (void)mOrigin->Dispatch(
        RefPtr<bqIRunnable>(this),
        bqIEventTarget::DISPATCH_IGNORE_BLOCK_DISPATCH | bqIEventTarget::DISPATCH_FALLIBLE);
    return BQ_OK;
  }
  bool StillRunning() const { return mStillRunning.load() != 0; }

 private:
  RefPtr<bqThread> mOrigin;
  RefPtr<bqIRunnable> mRunnable;
  std::atomic<int32_t> mStillRunning{1};
};

}  // namespace

bqresult IdleDispatchToThread(RefPtr<bqIRunnable>&& aRunnable, uint32_t aTimeoutMs,
                              bqIThread* aThread, EventQueuePriority aPriority) {
  if (!aRunnable) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!aThread) {
    aRunnable = nullptr;
    return BQ_ERROR_UNEXPECTED;
  }
  RefPtr<bqIIdleRunnable> idle;
  // A failed query leaves the pointer null, which is checked below.
  (void)CallQueryInterface(aRunnable.get(), getter_AddRefs(idle));
  if (!idle) {
    RefPtr<IdleRunnableWrapper> wrapper = new IdleRunnableWrapper(std::move(aRunnable));
    idle = wrapper.get();
    aRunnable = wrapper.get();
  }
  idle->SetTimer(aTimeoutMs, aThread);
  const bqresult rv = DispatchToThreadPriorityQueue(std::move(aRunnable), aThread, aPriority);
  if (BQ_SUCCEEDED(rv)) {
    HLV_LOG(sEventsLog, LogLevel::Error, "TIMEOUT %u", aTimeoutMs);
  }
  return rv;
}

bqresult IdleDispatchToCurrentThread(RefPtr<bqIRunnable>&& aRunnable, uint32_t aTimeoutMs,
                                     EventQueuePriority aPriority) {
  return IdleDispatchToThread(std::move(aRunnable), aTimeoutMs, BQ_GetCurrentThread(), aPriority);
}

bqresult IdleDispatchToMainThread(bqIRunnable* aRunnable, uint32_t aTimeoutMs) {
  RefPtr<bqIRunnable> runnable(aRunnable);
  if (!runnable) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqThread* main = MainThreadObject();
  if (aTimeoutMs == 0) {
    if (!main) {
      return BQ_ERROR_UNEXPECTED;
    }
    return main->DispatchWithPriority(std::move(runnable), EventQueuePriority::Idle);
  }
  return IdleDispatchToThread(std::move(runnable), aTimeoutMs, main, EventQueuePriority::Idle);
}

bqresult DispatchAndSpinUntilComplete(const char* aReason, bqIEventTarget* aTarget,
                                      RefPtr<bqIRunnable>&& aRunnable) {
  bqThread* current = BQ_GetCurrentThread();
  if (!current) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  RefPtr<CompletionWrapper> wrapper = new CompletionWrapper(current, std::move(aRunnable));
  const bqresult rv =
      aTarget->Dispatch(RefPtr<bqIRunnable>(wrapper.get()), bqIEventTarget::DISPATCH_FALLIBLE);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  SpinEventLoopUntil(
      aReason, [&] { return !wrapper->StillRunning(); }, current);
  return BQ_OK;
}

}  // namespace halvane
