#include "ipc/glue/MessagePump.h"

#include <mutex>

#include "ipc/duvurova/src/base/EnginePumpFactory.h"
#include "ipc/duvurova/src/base/MessageLoop.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/ThreadEventQueue.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::ipc {

namespace {

LazyLogModuleHandle sDuvurovaLog("duvurova");

bqresult NoAppShell() {
  static std::once_flag sLogged;
  std::call_once(sLogged, [] {
    LogTextToModule("duvurova", LogLevel::Error, "No application shell to run the main loop");
  });
  return BQ_ERROR_FAILURE;
}

EnginePumpHooks& InstalledHooks() {
  static EnginePumpHooks sHooks{.runAppShell = NoAppShell};
  return sHooks;
}

// Allows nestable tasks for the scope and restores the loop's setting afterwards.
class AutoAllowNestable {
 public:
  AutoAllowNestable() : mLoop(base::MessageLoop::current()) {
    mSaved = mLoop->NestableTasksAllowed();
    mLoop->SetNestableTasksAllowed(true);
  }
  ~AutoAllowNestable() { mLoop->SetNestableTasksAllowed(mSaved); }
  base::MessageLoop* Loop() const { return mLoop; }

 private:
  base::MessageLoop* mLoop;
  bool mSaved;
};

bqThread* ThreadOf(bqISerialEventTarget* aTarget) {
  RefPtr<bqIThread> thread;
  if (!aTarget || BQ_FAILED(aTarget->QueryInterface(bqIThread::kIID,
                                                    reinterpret_cast<void**>(thread.StartAssignment())))) {
    return nullptr;
  }
  return static_cast<bqThread*>(thread.get());
}

bool ProcessOneEngineEvent(bqThread* aThread, bool aMayWait) {
  bool processed = false;
  return aThread && BQ_SUCCEEDED(aThread->ProcessNextEvent(aMayWait, &processed)) && processed;
}

}  // namespace

const EnginePumpHooks& GetEnginePumpHooks() { return InstalledHooks(); }
void SetEnginePumpHooks(const EnginePumpHooks& aHooks) { InstalledHooks() = aHooks; }
AutoEnginePumpHooks::AutoEnginePumpHooks(const EnginePumpHooks& aHooks)
    : mSaved(InstalledHooks()) {
  InstalledHooks() = aHooks;
}
AutoEnginePumpHooks::~AutoEnginePumpHooks() { InstalledHooks() = mSaved; }

// Dispatched once per ScheduleWork: runs one unit of the loop's immediate work; as the delayed
// work timer's callback it runs the loop's delayed work. Holds a plain pointer to its pump,
// which owns it.
class PumpWorkRunnable final : public RunnableBase, public bqITimerCallback {
 public:
  explicit PumpWorkRunnable(MessagePump* aPump) : mPump(aPump) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(bqITimerCallback::kIID)) {
      AddRef();
      *aResult = static_cast<bqITimerCallback*>(this);
      return BQ_OK;
    }
    return RunnableBase::QueryInterface(aIID, aResult);
  }
  uint32_t AddRef() override { return RunnableBase::AddRef(); }
  uint32_t Release() override { return RunnableBase::Release(); }

  bqresult Run() override {
    if (base::MessageLoop::current()) {
      AutoAllowNestable allow;
      (void)allow.Loop()->DoWork();  // one unit per runnable; the next one brings the next
    }
    return BQ_OK;
  }
  bqresult Notify(bqITimer*) override {
    if (mPump && base::MessageLoop::current()) {
      mPump->DoDelayedWorkFromTimer();
    }
    return BQ_OK;
  }
  void Detach() { mPump = nullptr; }

 private:
  ~PumpWorkRunnable() override = default;
  MessagePump* mPump;
};

MessagePump::MessagePump(bqISerialEventTarget* aEventTarget)
    : mEventTarget(aEventTarget), mDoWorkEvent(new PumpWorkRunnable(this)) {}

MessagePump::~MessagePump() {
  mDoWorkEvent->Detach();
  mDoWorkEvent = nullptr;
  if (mDelayedWorkTimer) {
    (void)mDelayedWorkTimer->Cancel();  // cancelling an idle timer has nothing to report
    mDelayedWorkTimer = nullptr;
  }
}

bqISerialEventTarget* MessagePump::ComponentThread() {
  if (mEventTarget) {
    return mEventTarget.get();
  }
  return MainThreadObject();
}

void MessagePump::ScheduleWork() {
  if (mEventTarget) {
    // Refused only once the thread has shut down, when there is no loop left to work for.
    (void)mEventTarget->Dispatch(RefPtr<bqIRunnable>(mDoWorkEvent.get()),
                                 bqIEventTarget::DISPATCH_NORMAL);
  } else {
    (void)DispatchToMainThreadQueue(RefPtr<bqIRunnable>(mDoWorkEvent.get()),
                                    bqIEventTarget::DISPATCH_FALLIBLE);  // no main thread: none
  }
  mEvent.Signal();
}

void MessagePump::ScheduleDelayedWork(const base::TimeTicks& aDelayedWorkTime) {
  // The assertion's text; the target is asked only when there is one (off the main thread the
  // plain expression would call through a null target).
  if (mEventTarget ? !mEventTarget->IsOnCurrentThread() : !BQ_IsMainThread()) {
    HLV_STOP_(
        "HLV_RELEASE_ASSERT((!mEventTarget && BQ_IsMainThread()) || "
        "mEventTarget->IsOnCurrentThread())");
  }
  if (!mDelayedWorkTimer) {
    mDelayedWorkTimer = NewTimerObject();
    if (!mDelayedWorkTimer) {
      mDelayedWorkTime = aDelayedWorkTime;
      return;
    }
  }
  if (!mDelayedWorkTime.is_null()) {
    (void)mDelayedWorkTimer->Cancel();  // re-armed below
  }
  mDelayedWorkTime = aDelayedWorkTime;
  const base::TimeTicks now = base::TimeTicks::Now();
  const int64_t delayMs =
      aDelayedWorkTime > now ? (aDelayedWorkTime - now).InMicroseconds() / 1000 : 0;
  mLastArmedDelayMs = delayMs;
  if (BQ_FAILED(mDelayedWorkTimer->InitWithCallback(
          mDoWorkEvent.get(), uint32_t(delayMs > UINT32_MAX ? UINT32_MAX : delayMs),
          bqITimer::TYPE_ONE_SHOT))) {
    HLV_LOG(sDuvurovaLog, LogLevel::Warning, "The delayed-work timer could not be armed");
  }
}

void MessagePump::DoDelayedWorkFromTimer() {
  AutoAllowNestable allow;
  (void)allow.Loop()->DoDelayedWork(&mDelayedWorkTime);  // what counts is the next time
  if (!mDelayedWorkTime.is_null()) {
    ScheduleDelayedWork(mDelayedWorkTime);
  }
}

void MessagePump::Run(base::MessagePumpDelegate* aDelegate) {
  HLV_RELEASE_ASSERT(BQ_IsMainThread(), "Use halvane::ipc::MessagePumpForNonMainThreads instead!");
  HLV_RELEASE_ASSERT(!mEventTarget);
  bqThread* thread = BQ_GetCurrentThread();
  mDelayedWorkTimer = NewTimerObject();

  for (;;) {
    bool didWork = ProcessOneEngineEvent(thread, false);
    if (!mKeepRunning) {
      break;
    }
    didWork |= aDelegate->DoDelayedWork(&mDelayedWorkTime);
    if (didWork && mDelayedWorkTime.is_null() && mDelayedWorkTimer) {
      (void)mDelayedWorkTimer->Cancel();  // nothing delayed is left to wait for
    }
    if (!mKeepRunning) {
      break;
    }
    if (didWork) {
      continue;
    }
    didWork = aDelegate->DoIdleWork();
    if (!mKeepRunning) {
      break;
    }
    if (didWork) {
      continue;
    }
    (void)ProcessOneEngineEvent(thread, true);
  }

  if (mDelayedWorkTimer) {
    (void)mDelayedWorkTimer->Cancel();  // the pump may run again and re-arm it
  }
  mKeepRunning = true;
}

void MessagePumpForChildMainThread::Run(base::MessagePumpDelegate* aDelegate) {
  if (mFirstRun) {
    mFirstRun = false;
    // The shell drives this thread's loop until it quits; its result is its own to report.
    (void)GetEnginePumpHooks().runAppShell();
    return;
  }
  {
    AutoAllowNestable allow;
    while (aDelegate->DoWork()) {
    }
  }
  MessagePump::Run(aDelegate);
}

void MessagePumpForNonMainThreads::Run(base::MessagePumpDelegate* aDelegate) {
  HLV_RELEASE_ASSERT(!BQ_IsMainThread(), "Use halvane::ipc::MessagePump instead!");
  HLV_RELEASE_ASSERT(mEventTarget->IsOnCurrentThread());
  mDelayedWorkTimer = NewTimerObjectFor(mEventTarget.get());
  bqThread* thread = ThreadOf(mEventTarget.get());

  // Tasks posted before the thread could take work runnables.
  while (aDelegate->DoWork()) {
  }

  for (;;) {
    bool didWork = ProcessOneEngineEvent(thread, false);
    if (!mKeepRunning) {
      break;
    }
    didWork |= aDelegate->DoDelayedWork(&mDelayedWorkTime);
    if (didWork) {
      if (mDelayedWorkTime.is_null() && mDelayedWorkTimer) {
        (void)mDelayedWorkTimer->Cancel();  // nothing delayed is left to wait for
      }
      if (!mKeepRunning) {
        break;
      }
      continue;
    }
    if (!mKeepRunning) {
      break;
    }
    (void)aDelegate->DoIdleWork();  // the engine event wait follows either way
    if (!mKeepRunning) {
      break;
    }
    (void)ProcessOneEngineEvent(thread, true);
  }

  if (mDelayedWorkTimer) {
    (void)mDelayedWorkTimer->Cancel();  // the pump may run again and re-arm it
  }
  mKeepRunning = true;
}

// The thread's queue observer: an engine event dispatched while the pump waits for window
// messages ends the wait through the UI pump's have-work message.
class MessagePumpForNonMainWindowsThreads::Observer final : public ThreadEventObserver {
 public:
  explicit Observer(MessagePumpForNonMainWindowsThreads* aPump) : mPump(aPump) {}
  bqresult QueryInterface(const bqIID&, void** aResult) override {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return mRefCnt.fetch_add(1) + 1; }
  uint32_t Release() override {
    const uint32_t count = mRefCnt.fetch_sub(1) - 1;
    if (count == 0) {
      delete this;
    }
    return count;
  }
  // Any thread. Waking is only a posted message, so it is done under the lock.
  bqresult OnDispatchedEvent() override {
    std::lock_guard<detail::MutexImpl> guard(mLock);
    if (mPump && mInWait) {
      mPump->ScheduleWork();
    }
    return BQ_OK;
  }
  void SetInWait(bool aInWait) {
    std::lock_guard<detail::MutexImpl> guard(mLock);
    mInWait = aInWait;
  }
  void Detach() {
    std::lock_guard<detail::MutexImpl> guard(mLock);
    mPump = nullptr;
  }

 private:
  ~Observer() = default;
  std::atomic<uint32_t> mRefCnt{0};
  detail::MutexImpl mLock;  // guards mPump and mInWait
  MessagePumpForNonMainWindowsThreads* mPump;
  bool mInWait = false;
};

MessagePumpForNonMainWindowsThreads::MessagePumpForNonMainWindowsThreads()
    : mObserver(new Observer(this)) {}

MessagePumpForNonMainWindowsThreads::~MessagePumpForNonMainWindowsThreads() {
  mObserver->Detach();
}

void MessagePumpForNonMainWindowsThreads::DoRunLoop() {
  HLV_RELEASE_ASSERT(!BQ_IsMainThread(), "Use halvane::ipc::MessagePump instead!");
  bqThread* thread = BQ_GetCurrentThread();
  if (thread) {
    (void)thread->SetObserver(mObserver.get());  // a thread object always takes an observer
  }

  for (;;) {
    bool moreWork = ProcessOneEngineEvent(thread, false);
    moreWork |= ProcessNextWindowsMessage();
    if (mState->mShouldQuit) {
      break;
    }
    moreWork |= mState->mDelegate->DoWork();
    if (mState->mShouldQuit) {
      break;
    }
    moreWork |= mState->mDelegate->DoDelayedWork(&mDelayedWorkTime);
    if (mState->mShouldQuit) {
      break;
    }
    if (moreWork) {
      if (mDelayedWorkTime.is_null()) {
        KillTimer(MessageWindow(), TimerId());
      }
      continue;
    }
    (void)mState->mDelegate->DoIdleWork();  // the wait below follows either way
    if (mState->mShouldQuit) {
      break;
    }
    mObserver->SetInWait(true);
    if (!thread || !HasPendingEventsOn(thread)) {
      WaitForWork();
    }
    mObserver->SetInWait(false);
    if (mState->mShouldQuit) {
      break;
    }
  }

  mObserver->SetInWait(false);
  if (thread) {
    (void)thread->SetObserver(nullptr);  // as above
  }
}

base::MessagePump* CreateEngineMessagePump(int32_t aLoopType, bqISerialEventTarget* aEventTarget) {
  switch (aLoopType) {
    case base::MessageLoop::kIpcChildLoop:
      return new MessagePumpForChildMainThread();
    case base::MessageLoop::kIpcParentLoop:
      return new MessagePump(nullptr);
    case base::MessageLoop::kIpcNonMainLoop:
      return new MessagePumpForNonMainThreads(aEventTarget);
    default:
      return new MessagePumpForNonMainWindowsThreads();
  }
}

}  // namespace halvane::ipc
