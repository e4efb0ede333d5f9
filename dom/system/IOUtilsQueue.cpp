// The service's state, its background queue and the shutdown blockers.
#include <atomic>

#include "dom/system/IOUtils.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::dom {

namespace {

// The initial value is a constant, so the pointer is usable before any dynamic initialiser has
// run; StateMutex creates the mutex on first use.
std::atomic<halvane::detail::MutexImpl*> sStateMutex{nullptr};
// Guarded by the state mutex.
IOUtils::IOUtilsState sState;

// Indexed by the numeric value of ShutdownPhase, so the order here must match the enum's.
constexpr const char16_t* kPhaseTopics[] = {
    u"profile-before-change", u"profile-before-change-telemetry", u"kelcom-will-shutdown"};

// Holds one shutdown phase until the work queued before it has run.
class IOUtilsBlocker final : public bqIAsyncShutdownBlocker,
                             public bqIAsyncShutdownCompletionCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit IOUtilsBlocker(IOUtils::ShutdownPhase aPhase) : mPhase(aPhase) {}

  bqresult GetName(bqAString& aName) override {
    if (uint8_t(mPhase) >= uint8_t(IOUtils::ShutdownPhase::Count)) {
      halvane::detail::InvalidArrayIndex_CRASH(uint8_t(mPhase), 3);
    }
    aName.AssignChars(u"IOUtils Blocker (");
    aName.AppendChars(kPhaseTopics[uint8_t(mPhase)]);
    aName.AppendChars(u")");
    return BQ_OK;
  }

  // Runs when the client's phase begins. It remembers the client and waits on the phase's own
  // barrier, whose completion calls Done; Done queues a flush, and OnFlush then removes this
  // blocker so that the phase can end.
  bqresult BlockShutdown(bqIAsyncShutdownClient* aClient) override {
    HLV_RELEASE_ASSERT(BQ_IsMainThread());
    bqCOMPtr<bqIAsyncShutdownBarrier> barrier;
    {
      halvane::detail::MutexAutoLock lock(IOUtils::StateMutex());
      // An earlier blocker has already closed the queue, as the SendTelemetry one does when the
      // phases run in order. There is nothing left to wait for, so this blocker steps aside at
      // once.
      if (sState.mQueueStatus == IOUtils::EventQueueStatus::Shutdown) {
        IOUTILS_RELEASE_ASSERT(mPhase == IOUtils::ShutdownPhase::KelcomWillShutdown,
                               "mPhase == ShutdownPhase::KelcomWillShutdown");
        IOUTILS_RELEASE_ASSERT(!sState.mEventQueue, "!state->mEventQueue");
        // The client's removal does not call back into the service synchronously.
        (void)aClient->RemoveBlocker(this);  // the phase goes on either way
        mParentClient = nullptr;
        return BQ_OK;
      }
      IOUTILS_RELEASE_ASSERT(sState.mEventQueue, "state->mEventQueue");
      mParentClient = aClient;
      barrier = sState.mEventQueue->Barrier(mPhase);
    }
    // This stands outside the locked block because Done takes the state mutex itself. With no
    // barrier, or when the wait cannot be set up, Done is called directly so that the phase is not
    // held up for good.
    if (barrier && BQ_SUCCEEDED(barrier->WaitAsync(this))) return BQ_OK;
    (void)Done();  // Done always answers success
    return BQ_OK;
  }

  // The blocker reports no state.
  bqresult GetState(bqIPropertyBag2**) override { return BQ_OK; }

  bqresult Done() override {
    HLV_RELEASE_ASSERT(BQ_IsMainThread());
    bool flushed = false;
    {
      halvane::detail::MutexAutoLock lock(IOUtils::StateMutex());
      if (sState.mEventQueue) {
        IOUTILS_RELEASE_ASSERT(sState.mQueueStatus == IOUtils::EventQueueStatus::Initialized,
                               "state->mQueueStatus == EventQueueStatus::Initialized");
        // The queue is serial: the flush settles only after everything queued before it.
        RefPtr<IOResultPromise<IOOk>> flush =
            sState.mEventQueue->Dispatch<IOOk>([]() -> IOResult<IOOk> { return IOOk{}; });
        // The reference captured by the callback keeps the blocker alive until the flush settles.
        // A rejection is treated like a success, so shutdown goes on either way.
        RefPtr<IOUtilsBlocker> self = this;
        flush->Then(MainThreadObject(), "Done",
                    [self](IOResultPromise<IOOk>::ResolveOrRejectValue&&) { self->OnFlush(); });
        // The status changes under the same lock that covered the dispatch, so AcquireState
        // refuses from here on and no work obtained through it can land behind the flush.
        // ProfileBeforeChange leaves the service open, since work is accepted until the next phase
        // closes it.
        if (mPhase != IOUtils::ShutdownPhase::ProfileBeforeChange) {
          sState.mQueueStatus = IOUtils::EventQueueStatus::Shutdown;
        }
        flushed = true;
      }
    }
    if (!flushed) {
      // The queue was present in BlockShutdown, so it can be gone only if another blocker took it
      // during the wait. That can happen in the last phase, whose barrier also carries the
      // SendTelemetry blocker.
      IOUTILS_RELEASE_ASSERT(mPhase == IOUtils::ShutdownPhase::KelcomWillShutdown,
                             "mPhase == ShutdownPhase::KelcomWillShutdown");
      OnFlush();
    }
    return BQ_OK;
  }

 private:
  ~IOUtilsBlocker() = default;

  void OnFlush() {
    // A null client means that this blocker was already removed. Moving the pointer out below
    // makes a repeated call harmless, which matters because the first two blockers are each added
    // to two clients.
    if (!mParentClient) return;
    bqCOMPtr<bqIAsyncShutdownClient> client = std::move(mParentClient);
    (void)client->RemoveBlocker(this);  // the phase goes on either way
    if (mPhase == IOUtils::ShutdownPhase::ProfileBeforeChange) return;
    std::unique_ptr<IOUtils::EventQueue> queue;
    {
      halvane::detail::MutexAutoLock lock(IOUtils::StateMutex());
      queue = std::move(sState.mEventQueue);
    }
    // Destroyed outside the lock: the queue's barriers are released with it.
  }

  const IOUtils::ShutdownPhase mPhase;
  // Set by BlockShutdown and emptied when the blocker is removed; both happen on the main thread,
  // so no lock guards it.
  bqCOMPtr<bqIAsyncShutdownClient> mParentClient;
};

BQ_IMPL_ISUPPORTS(IOUtilsBlocker, bqIAsyncShutdownBlocker, bqIAsyncShutdownCompletionCallback)

}  // namespace

// Several threads may arrive before a mutex exists, and each may build one, but the
// compare-exchange installs a single winner. A loser finds the winner in expected, so every caller
// locks the same object. The acquire load pairs with the exchange, so the mutex is seen fully
// constructed.
halvane::detail::MutexImpl& IOUtils::StateMutex() {
  if (halvane::detail::MutexImpl* mutex = sStateMutex.load(std::memory_order_acquire)) {
    return *mutex;
  }
  auto* fresh = new halvane::detail::MutexImpl();
  halvane::detail::MutexImpl* expected = nullptr;
  if (sStateMutex.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    return *fresh;
  }
  delete fresh;  // another thread installed its mutex first
  return *expected;
}

IOUtils::EventQueue::EventQueue()
    : mBackgroundEventTarget(BQ_CreateBackgroundTaskQueue("IOUtils::EventQueue")) {
  HLV_RELEASE_ASSERT(mBackgroundEventTarget);
}

IOUtils::EventQueue::~EventQueue() {
  // Barriers go from the last phase to the first, and before the event target.
  for (int i = int(ShutdownPhase::Count) - 1; i >= 0; --i) mBarriers[i] = nullptr;
  mBackgroundEventTarget = nullptr;
}

// Each phase gets a blocker on the global client and a barrier of its own, to which others can add
// blockers. The phases are also chained: the SendTelemetry barrier carries the ProfileBeforeChange
// blocker, and the KelcomWillShutdown barrier carries the SendTelemetry one, so a later phase also
// waits for the earlier blocker. A failure returns early and leaves the blockers added so far in
// place.
bqresult IOUtils::EventQueue::SetShutdownHooks() {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  // The process's shutdown service (null once it was torn down).
  bqCOMPtr<bqIAsyncShutdownService> service = GetNativeAsyncShutdownService();
  if (!service) return BQ_ERROR_NOT_AVAILABLE;
  const bqString file(u"dom/system/IOUtilsQueue.cpp");
  const bqString stack(u"IOUtils::EventQueue::SetShutdownHooks");

  bqCOMPtr<bqIAsyncShutdownBlocker> blockerA =
      new IOUtilsBlocker(ShutdownPhase::ProfileBeforeChange);
  bqCOMPtr<bqIAsyncShutdownClient> globalClient;
  BQ_TRY(service->GetProfileBeforeChange(getter_AddRefs(globalClient)));
  HLV_RELEASE_ASSERT(globalClient);
  BQ_TRY(globalClient->AddBlocker(blockerA, file, __LINE__, stack));

  bqCOMPtr<bqIAsyncShutdownBarrier> barrier;
  BQ_TRY(service->MakeBarrier(bqString(u"IOUtils: waiting for profileBeforeChange IO to complete"),
                              getter_AddRefs(barrier)));
  HLV_RELEASE_ASSERT(barrier);
  // The move leaves the local pointer empty, ready to receive the next phase's barrier.
  mBarriers[uint8_t(ShutdownPhase::ProfileBeforeChange)] = std::move(barrier);

  bqCOMPtr<bqIAsyncShutdownBlocker> blockerB = new IOUtilsBlocker(ShutdownPhase::SendTelemetry);
  globalClient = nullptr;
  BQ_TRY(service->GetSendTelemetry(getter_AddRefs(globalClient)));
  HLV_RELEASE_ASSERT(globalClient);
  BQ_TRY(globalClient->AddBlocker(blockerB, file, __LINE__, stack));

  BQ_TRY(service->MakeBarrier(bqString(u"IOUtils: waiting for sendTelemetry IO to complete"),
                              getter_AddRefs(barrier)));
  HLV_RELEASE_ASSERT(barrier);
  bqCOMPtr<bqIAsyncShutdownClient> barrierClient;
  BQ_TRY(barrier->GetClient(getter_AddRefs(barrierClient)));
  BQ_TRY(barrierClient->AddBlocker(blockerA, file, __LINE__, stack));
  mBarriers[uint8_t(ShutdownPhase::SendTelemetry)] = std::move(barrier);

  globalClient = nullptr;
  BQ_TRY(service->GetKelcomWillShutdown(getter_AddRefs(globalClient)));
  HLV_RELEASE_ASSERT(globalClient);
  bqCOMPtr<bqIAsyncShutdownBlocker> blockerC =
      new IOUtilsBlocker(ShutdownPhase::KelcomWillShutdown);
  BQ_TRY(globalClient->AddBlocker(blockerC, file, __LINE__, stack));

  BQ_TRY(service->MakeBarrier(bqString(u"IOUtils: waiting for kelcomWillShutdown IO to complete"),
                              getter_AddRefs(barrier)));
  HLV_RELEASE_ASSERT(barrier);
  barrierClient = nullptr;
  BQ_TRY(barrier->GetClient(getter_AddRefs(barrierClient)));
  (void)barrierClient->AddBlocker(blockerB, file, __LINE__, stack);  // B also runs in its own phase
  mBarriers[uint8_t(ShutdownPhase::KelcomWillShutdown)] = std::move(barrier);
  return BQ_OK;
}

// The first call builds the queue, on whichever thread it comes. Null means that the queue was
// shut down, and callers must check for it. Shutdown hooks can be registered only on the main
// thread, so a queue first used elsewhere goes without them until a main-thread call arrives.
std::unique_ptr<IOUtils::StateGuard> IOUtils::AcquireState() {
  auto guard = std::make_unique<StateGuard>(StateMutex(), sState);
  IOUtilsState& state = guard->ref();
  if (state.mQueueStatus == EventQueueStatus::Shutdown) return nullptr;
  if (state.mQueueStatus == EventQueueStatus::Uninitialized) {
    IOUTILS_RELEASE_ASSERT(!state.mEventQueue, "!state->mEventQueue");
    state.mEventQueue = std::make_unique<EventQueue>();
    state.mQueueStatus = EventQueueStatus::Initialized;
    IOUTILS_RELEASE_ASSERT(state.mBlockerStatus == ShutdownBlockerStatus::Uninitialized,
                           "state->mBlockerStatus == ShutdownBlockerStatus::Uninitialized");
  }
  if (BQ_IsMainThread() && state.mBlockerStatus == ShutdownBlockerStatus::Uninitialized) {
    // Registration is tried once; after Failed, later calls do not repeat it. The guard is still
    // returned, so other work can go on, while GetPhaseClient refuses.
    state.mBlockerStatus = BQ_FAILED(state.mEventQueue->SetShutdownHooks())
                               ? ShutdownBlockerStatus::Failed
                               : ShutdownBlockerStatus::Initialized;
  }
  return guard;
}

// Blockers added to the returned client hold up the phase's barrier, which BlockShutdown waits for
// before the flush. A closed queue or an unavailable client gives null with aErr set, whereas a
// wrong process, thread or phase is a failed assertion.
bqCOMPtr<bqIAsyncShutdownClient> IOUtils::GetPhaseClient(ShutdownPhase aPhase,
                                                         DOMErrorResult& aErr) {
  IOUTILS_RELEASE_ASSERT(GetIOUtilsScriptHooks().isParentProcess(), "VRE_IsParentProcess()");
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  IOUTILS_RELEASE_ASSERT(
      aPhase == ShutdownPhase::ProfileBeforeChange || aPhase == ShutdownPhase::SendTelemetry,
      "aPhase >= IOUtils::ShutdownPhase::ProfileBeforeChange && aPhase < "
      "IOUtils::ShutdownPhase::KelcomWillShutdown");
  std::unique_ptr<StateGuard> state = AcquireState();
  if (!state) {
    aErr.ThrowDOMException(BQ_ERROR_DOM_ABORT_ERR,
                           "IOUtils: profileBeforeChange phase has already finished");
    return nullptr;
  }
  if ((*state)->mBlockerStatus == ShutdownBlockerStatus::Failed) {
    aErr.ThrowDOMException(BQ_ERROR_DOM_ABORT_ERR, "IOUtils: could not register shutdown blockers");
    return nullptr;
  }
  // AcquireState has just run on the main thread, so registration was attempted and cannot still
  // be Uninitialized.
  IOUTILS_RELEASE_ASSERT((*state)->mBlockerStatus != ShutdownBlockerStatus::Uninitialized,
                         "state.ref()->mBlockerStatus != ShutdownBlockerStatus::Uninitialized");
  // The raw pointer is used only while the guard is held; the client carries its own reference and
  // may outlive it.
  bqIAsyncShutdownBarrier* barrier = (*state)->mEventQueue->Barrier(aPhase);
  bqCOMPtr<bqIAsyncShutdownClient> client;
  if (!barrier || BQ_FAILED(barrier->GetClient(getter_AddRefs(client)))) {
    aErr.ThrowDOMException(BQ_ERROR_DOM_ABORT_ERR, "IOUtils: could not get shutdown client");
    return nullptr;
  }
  HLV_RELEASE_ASSERT(client);
  return client;
}

// Afterwards the next AcquireState builds a new queue and registers hooks again. The old queue
// moves into a local declared outside the locked block, so it is destroyed after the mutex is
// released.
void IOUtils::ResetForTesting() {
  std::unique_ptr<EventQueue> queue;
  {
    halvane::detail::MutexAutoLock lock(StateMutex());
    queue = std::move(sState.mEventQueue);
    sState.mQueueStatus = EventQueueStatus::Uninitialized;
    sState.mBlockerStatus = ShutdownBlockerStatus::Uninitialized;
  }
}

}  // namespace halvane::dom
