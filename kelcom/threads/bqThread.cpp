/*
 * Runs an engine thread from creation to join, and processes its events one turn at a time. Start
 * creates the thread, whose entry function binds it to its object and runs a message loop; work
 * arrives through the sink target or straight into the queue, and ProcessNextEvent takes it out.
 * Shutdown is a handshake between two threads: BeginShutdown posts an event that ends the loop,
 * the ending thread drains its queue and posts an acknowledgement, and the joining thread then
 * joins it and runs the completion listeners. A ShutdownContext carries that state, and its lock
 * decides whether the joiner is acknowledged or has stopped waiting.
 */
#include "kelcom/threads/bqThread.h"

#include <stdlib.h>

#include <utility>

#include "ipc/duvurova/src/base/MessageLoop.h"
#include "kelcom/build/IOInterposer.h"
#include "kelcom/containers/StaticClassInfo.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "kelcom/threads/DelayedRunnable.h"
#include "kelcom/threads/EventTrace.h"
#include "kelcom/threads/MemoryPressure.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/ThreadsHooks.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/ChaosMode.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_process.h"

namespace halvane {

namespace {

LazyLogModuleHandle sThreadLog("bqThread");

// True when chaos mode is active and bit 0 of its feature mask is set; a mask of 6 leaves thread
// scheduling alone.
bool ChaosSchedulesThreads() {
  return gChaosModeCounter.load(std::memory_order_relaxed) != 0 &&
         (gChaosFeatures.load(std::memory_order_relaxed) & 1u) != 0;
}

// Gives the calling thread a random priority from 0 to 3 (a draw of 6 gives 2). ThreadEntry and
// BindToCurrentThread call it on the thread concerned, and SetPriority leaves that choice in place
// while chaos scheduling is on.
void PerturbScheduling() {
  if (!ChaosSchedulesThreads()) {
    return;
  }
  KT_SetThreadPriority(KT_GetCurrentThread(), KTThreadPriority(rand() & 3));
  // There is no ideal-processor hint on this host; the second draw keeps the random sequence
  // the same as where there is one.
  (void)rand();
}

using StackLimitsFn = void (*)(ULONG_PTR*, ULONG_PTR*);

// Looks the function up at run time and returns null where kernel32 does not export it. On success
// the module reference is kept, because the returned pointer is valid only while the module stays
// loaded.
StackLimitsFn ResolveStackLimits() {
  HMODULE module = LoadLibraryW(u"kernel32.dll");
  if (!module) {
    return nullptr;
  }
  auto fn = reinterpret_cast<StackLimitsFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "GetCurrentThreadStackLimits")));
  if (!fn) {
    FreeLibrary(module);
  }
  return fn;
}

}  // namespace

// Runs on the thread being shut down: remembers the context and ends the thread's loop.
class ShutdownEvent final : public RunnableBase {
 public:
  ShutdownEvent(bqThread* aThread, ShutdownContext* aContext)
      : mThread(aThread), mContext(aContext) {}
  bqresult Run() override {
    // Set before the loop is told to quit, since ExitAfterShutdown asserts that it is there. From
    // here on ProcessNextEvent also stops blocking at the outermost level.
    mThread->mCurrentShutdown = mContext;
    base::MessageLoop::current()->Quit();
    return BQ_OK;
  }

 private:
  RefPtr<bqThread> mThread;
  RefPtr<ShutdownContext> mContext;
};

namespace {

// Runs on the joining thread once the ending thread has left its loop.
class ShutdownAckEvent final : public RunnableBase {
 public:
  explicit ShutdownAckEvent(ShutdownContext* aContext) : mContext(aContext) {}
  bqresult Run() override {
    // Blocks in the join until the ending thread has finished the few steps it still has after
    // posting this event.
    mContext->FinishShutdown();
    return BQ_OK;
  }

 private:
  RefPtr<ShutdownContext> mContext;
};

}  // namespace

// The first completion listener of every shutdown: the joining thread has one fewer to wait for.
class ShutdownCountListener final : public RunnableBase {
 public:
  explicit ShutdownCountListener(bqThread* aJoiningThread) : mJoiningThread(aJoiningThread) {}
  bqresult Run() override {
    // Undoes the increment made in BeginShutdown; WaitForAllAsynchronousShutdowns spins until the
    // count is back at zero.
    --mJoiningThread->mOutstandingShutdowns;
    return BQ_OK;
  }

 private:
  RefPtr<bqThread> mJoiningThread;
};

// What Start passes to ThreadEntry. Its reference keeps the bqThread alive until the entry
// function is done, even if the starter drops its own. ThreadEntry deletes the record, or Start
// does when no thread could be created.
struct bqThread::StartRecord {
  RefPtr<bqThread> mThread;
  bqCString mName;
};

bqThread::bqThread(BlockingEventQueue* aQueue, MainThread aMainThread,
                   const ThreadOptions& aOptions)
    : mRegistryLink(this),
      mQueue(aQueue),
      mStackSize(aOptions.stackSize),
      mIsMainThread(aMainThread == MainThread::Yes),
      mUiMessageLoop(aOptions.uiMessageLoop),
      mLongTasks(
          &mNestingDepth,
          aMainThread == MainThread::Yes ? LongTaskState::IsMainThread::Yes
                                         : LongTaskState::IsMainThread::No,
          aOptions.longTaskThresholdMs,
          aOptions.measureLongTasks ? LongTaskState::Measure::Yes : LongTaskState::Measure::No) {
  // Without a queue there is no sink target either, and dispatching or processing events is
  // refused. The sink is bound to the constructing thread for now; Start and ThreadEntry rebind it
  // to the new one.
  if (aQueue) {
    mSinkTarget = new SinkEventTarget(aQueue, KT_GetCurrentThread(),
                                      aOptions.blockDispatch ? SinkEventTarget::BlockDispatch::Yes
                                                             : SinkEventTarget::BlockDispatch::No);
  }
  if (mIsMainThread) {
    // The task controller brackets the main thread's tasks with this thread's long-task state.
    if (EventQueueTaskForwarder* forwarder = GetEventQueueTaskForwarder()) {
      forwarder->SetPerfCounter(&mLongTasks);
    }
  }
}

bqThread::~bqThread() {
  if (mIsMainThread) {
    if (EventQueueTaskForwarder* forwarder = GetEventQueueTaskForwarder()) {
      forwarder->ClearPerfCounter(&mLongTasks);
    }
  }
  {
    detail::MutexAutoLock lock(bqThreadManager::get().Lock());
    // FinishShutdown may have unregistered the thread already, so membership is tested under the
    // same lock that guards the removal.
    if (mRegistryLink.isInList()) {
      bqThreadManager::get().UnregisterThreadLocked(this);
    }
  }
  // Still null if no direct task was ever queued, which delete accepts.
  delete mDirectTaskFifo;
}

namespace {

// The interfaces reported through class info. DirectTaskTarget is answered by QueryInterface but
// is not listed here.
bqresult ThreadInterfaces(bqTArray<bqIID>& aArray) {
  return StaticClassInfo::FillInterfaces(
      aArray, {bqIThread::kIID, bqIEventTarget::kIID, bqISerialEventTarget::kIID,
               bqISupportsPriority::kIID});
}

const StaticClassInfoData kThreadClassInfo = {ThreadInterfaces, nullptr,
                                              bqIClassInfo::THREADSAFE, {}, true};

}  // namespace

bqresult bqThread::QueryInterface(const bqIID& aIID, void** aResult) {
  // Class info comes from a shared static object, not from a base of this one, so it is answered
  // before the casts below.
  if (aIID.Equals(bqIClassInfo::kIID)) {
    return QueryStaticClassInfo<kThreadClassInfo>(aResult);
  }
  bqISupports* found = nullptr;
  // These four ids share the bqIThread pointer. The two interfaces below are separate bases, so
  // each needs its own cast to give the caller the right subobject.
  if (aIID.Equals(bqIThread::kIID) || aIID.Equals(bqIEventTarget::kIID) ||
      aIID.Equals(bqISerialEventTarget::kIID) || aIID.Equals(bqISupports::kIID)) {
    found = static_cast<bqIThread*>(this);
  } else if (aIID.Equals(bqISupportsPriority::kIID)) {
    found = static_cast<bqISupportsPriority*>(this);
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

uint32_t bqThread::AddRef() { return static_cast<uint32_t>(++mRefCnt); }

uint32_t bqThread::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    mRefCnt.Stabilize();
    delete this;
    return 0;
  }
  return static_cast<uint32_t>(count);
}

bqresult bqThread::IsOnCurrentThread(bool* aResult) {
  // The sink target's idea of the serving thread wins when there is a sink, because that is the
  // thread its runnables go to.
  if (mSinkTarget) {
    KTThread* thread = mSinkTarget->mThread.load(std::memory_order_relaxed);
    *aResult =
        thread ? thread == KT_GetCurrentThread() : mSinkTarget->IsOnCurrentThreadInfallible();
  } else {
    *aResult = mThread.load(std::memory_order_relaxed) == KT_GetCurrentThread();
  }
  return BQ_OK;
}

bqresult bqThread::Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) {
  if (!mSinkTarget) {
    // Follows the refusal rule of bqIEventTarget: without DISPATCH_FALLIBLE the reference is
    // abandoned, so the runnable is never destroyed on the wrong thread. With the flag, the
    // assignment below releases it.
    if (!(aFlags & DISPATCH_FALLIBLE)) {
      (void)aRunnable.forget();
    }
    aRunnable = nullptr;
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  HLV_LOG(sThreadLog, LogLevel::Debug, "THRD(%p) Dispatch [%p %x]\n", static_cast<void*>(this),
          static_cast<void*>(aRunnable.get()), aFlags);
  return mSinkTarget->Dispatch(std::move(aRunnable), aFlags);
}

bqresult bqThread::DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) {
  return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
}

bqresult bqThread::DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) {
  // Unlike Dispatch, this refusal leaves aRunnable untouched, so the reference stays with the
  // caller.
  if (!mSinkTarget) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  return DelayedRunnable::DispatchDelayed(mSinkTarget, std::move(aRunnable), aDelayMs);
}

bqresult bqThread::RegisterShutdownTask(ShutdownTask* aTask) {
  if (!mSinkTarget) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  return mSinkTarget->RegisterShutdownTask(aTask);
}

bqresult bqThread::UnregisterShutdownTask(ShutdownTask* aTask) {
  if (!mSinkTarget) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  return mSinkTarget->UnregisterShutdownTask(aTask);
}

uint32_t bqThread::GetFeatures() {
  // The main thread reports 1 | 2 | 4 = 7, other threads 1 | 2 = 3.
  uint32_t features = SUPPORTS_SHUTDOWN_TASKS | SUPPORTS_SHUTDOWN_TASK_DISPATCH;
  if (mIsMainThread) {
    features |= SUPPORTS_PRIORITIZATION;
  }
  return features;
}

bqresult bqThread::GetPortableThread(KTThread** aThread) {
  *aThread = mThread.load(std::memory_order_relaxed);
  // Not available before the thread has been started or bound, nor after ExitAfterShutdown has
  // cleared the handle.
  return *aThread ? BQ_OK : BQ_ERROR_NOT_AVAILABLE;
}

bqresult bqThread::GetScriptCapable(bool* aResult) {
  *aResult = mScriptCapable;
  return BQ_OK;
}

bqresult bqThread::SetScriptCapable(bool aValue) {
  mScriptCapable = aValue;
  return BQ_OK;
}

bqresult bqThread::HasPendingEvents(bool* aResult) {
  if (!OnOwningThread()) {
    return BQ_ERROR_NOT_SAME_THREAD;
  }
  *aResult = mQueue && mQueue->HasPendingEvent();
  return BQ_OK;
}

bqresult bqThread::HasPendingHighPriorityEvents(bool* aResult) {
  if (!OnOwningThread()) {
    return BQ_ERROR_NOT_SAME_THREAD;
  }
  *aResult = false;
  return BQ_OK;
}

// Puts the runnable into the queue with a priority, bypassing the sink target. On
// BQ_ERROR_UNEXPECTED the runnable has been released, with no flag to choose otherwise.
bqresult bqThread::DispatchWithPriority(RefPtr<bqIRunnable>&& aRunnable,
                                        EventQueuePriority aPriority) {
  if (!aRunnable) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!mQueue) {
    aRunnable = nullptr;
    return BQ_ERROR_UNEXPECTED;
  }
  // Traced before PutEvent, which takes the reference away.
  EventTrace::LogDispatch(aRunnable);
  if (!mQueue->PutEvent(std::move(aRunnable), aPriority)) {
    aRunnable = nullptr;
    return BQ_ERROR_UNEXPECTED;
  }
  return BQ_OK;
}

bqresult bqThread::GetLongTaskEndTime(TimeStamp* aTime) {
  *aTime = mLongTasks.LongTaskEnd();
  return BQ_OK;
}

bqresult bqThread::GetNonIdleLongTaskEndTime(TimeStamp* aTime) {
  *aTime = mLongTasks.NonIdleLongTaskEnd();
  return BQ_OK;
}

bqresult bqThread::GetCurrentEventDelay(int64_t* aDelayTicks, TimeStamp* aStart) {
  // A pool thread marked idle has no current event, so it reports a zero delay and a null start in
  // place of the values left by its last one.
  if (mPoolIdleFlag && mPoolIdleFlag->load(std::memory_order_relaxed) != 0) {
    *aDelayTicks = 0;
    *aStart = TimeStamp();
    return BQ_OK;
  }
  *aDelayTicks = mCurrentEventDelay;
  *aStart = mCurrentEventStart;
  return BQ_OK;
}

bqresult bqThread::SetCurrentEventDelay(int64_t aDelayTicks, TimeStamp aStart) {
  mCurrentEventDelay = aDelayTicks;
  mCurrentEventStart = aStart;
  return BQ_OK;
}

// Accepts the request and does nothing with it.
bqresult bqThread::SetQoSPriority(uint32_t) { return BQ_OK; }

bqresult bqThread::GetObserver(ThreadEventObserver** aObserver) {
  if (!mQueue) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  *aObserver = mQueue->GetObserver().forget();
  return BQ_OK;
}

bqresult bqThread::SetObserver(ThreadEventObserver* aObserver) {
  if (!mQueue) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  if (!OnOwningThread()) {
    return BQ_ERROR_NOT_SAME_THREAD;
  }
  mQueue->SetObserver(aObserver);
  return BQ_OK;
}

// Adds to the list of observers told about every turn, beside the single one held by the queue.
// Duplicates are not filtered: an observer added twice is told twice and must be removed twice.
bqresult bqThread::AddObserver(ThreadEventObserver* aObserver) {
  if (!mQueue) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  if (!aObserver) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!OnOwningThread()) {
    return BQ_ERROR_NOT_SAME_THREAD;
  }
  mObserverList.AppendElement(RefPtr<ThreadEventObserver>(aObserver));
  return BQ_OK;
}

bqresult bqThread::RemoveObserver(ThreadEventObserver* aObserver) {
  if (!mQueue) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  if (!OnOwningThread()) {
    return BQ_ERROR_NOT_SAME_THREAD;
  }
  // Removes the first match only. An observer that is not in the list still gives BQ_OK.
  for (uint32_t i = 0; i < mObserverList.Length(); ++i) {
    if (mObserverList[i] == aObserver) {
      mObserverList.RemoveElementAt(i);
      break;
    }
  }
  return BQ_OK;
}

bqresult bqThread::GetPriority(int32_t* aPriority) {
  *aPriority = mPriority;
  return BQ_OK;
}

bqresult bqThread::SetPriority(int32_t aPriority) {
  KTThread* thread = mThread.load(std::memory_order_relaxed);
  if (!thread) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // The value is narrowed to eight bits before it is compared, so the mapping below works on the
  // stored number. It is recorded even when chaos scheduling keeps the real priority unchanged.
  mPriority = static_cast<int8_t>(aPriority);
  KTThreadPriority portable;
  // Lower numbers are more urgent: PRIORITY_HIGHEST or below becomes urgent, anything between it
  // and PRIORITY_NORMAL high, PRIORITY_NORMAL itself normal, and larger values low.
  if (mPriority < PRIORITY_HIGHEST + 1) {
    portable = KT_PRIORITY_URGENT;
  } else if (mPriority < PRIORITY_NORMAL) {
    portable = KT_PRIORITY_HIGH;
  } else if (mPriority == PRIORITY_NORMAL) {
    portable = KT_PRIORITY_NORMAL;
  } else {
    portable = KT_PRIORITY_LOW;
  }
  if (!ChaosSchedulesThreads()) {
    KT_SetThreadPriority(thread, portable);
  }
  return BQ_OK;
}

bqresult bqThread::AdjustPriority(int32_t aDelta) { return SetPriority(mPriority + aDelta); }

// Only the owning thread may touch the FIFO, which is why it needs no lock. It is created by the
// first task queued.
bqresult bqThread::QueueDirectTask(RefPtr<bqIRunnable>&& aRunnable) {
  if (!OnOwningThread()) {
    return BQ_ERROR_FAILURE;
  }
  if (!mDirectTaskFifo) {
    mDirectTaskFifo = new bqTArray<RefPtr<bqIRunnable>>();
  }
  mDirectTaskFifo->AppendElement(std::move(aRunnable));
  return BQ_OK;
}

bqresult bqThread::RunDirectTasks() {
  if (!OnOwningThread()) {
    return BQ_ERROR_FAILURE;
  }
  if (!mDirectTaskFifo) {
    return BQ_OK;
  }
  while (!mDirectTaskFifo->IsEmpty()) {
    // Taken out of the FIFO before it runs, so a task that queues more work, or re-enters this
    // method, neither runs twice nor disturbs the loop. Tasks queued meanwhile run in this same
    // loop.
    RefPtr<bqIRunnable> task = std::move((*mDirectTaskFifo)[0]);
    mDirectTaskFifo->RemoveElementAt(0);
    // An event's failure is its own; the caller goes on with the next.
    (void)task->Run();
  }
  return BQ_OK;
}

bqresult bqThread::HasDirectTasks(bool* aResult) {
  if (!OnOwningThread()) {
    return BQ_ERROR_FAILURE;
  }
  *aResult = mDirectTaskFifo && !mDirectTaskFifo->IsEmpty();
  return BQ_OK;
}

void bqThread::GetName(bqACString& aName) {
  // The name is read from other threads, for instance by the one calling Shutdown, so it is copied
  // out under its own lock.
  detail::MutexAutoLock lock(mNameLock);
  aName.AssignString(mName);
}

void bqThread::SetNameLocked(const char* aName) {
  detail::MutexAutoLock lock(mNameLock);
  mName.AssignChars(aName);
}

size_t bqThread::SizeOfIncludingThis(MallocSizeOfFn aMallocSizeOf) {
  size_t size = aMallocSizeOf(this);
  if (mCurrentShutdown) {
    size += aMallocSizeOf(mCurrentShutdown.get());
  }
  if (KTThread* thread = mThread.load(std::memory_order_relaxed)) {
    size += aMallocSizeOf(thread);
  }
  return size;
}

size_t bqThread::SizeOfEventQueues(MallocSizeOfFn aMallocSizeOf) {
  if (!mSinkTarget) {
    return 0;
  }
  // The constructor makes a sink target only when it is given a queue, so mQueue is not null here.
  return aMallocSizeOf(mSinkTarget.get()) + aMallocSizeOf(mQueue.get()) +
         mQueue->SizeOfExcludingThis(aMallocSizeOf);
}

// Needs an object constructed with a queue, since the sink target is used without a check. Returns
// once the system thread exists, which may be before or after ThreadEntry has begun to run.
bqresult bqThread::Start(const bqACString& aName) {
  {
    halvane::detail::MutexAutoLock lock(mNameLock);
    mName.AssignString(aName);
  }

  bqThreadManager& manager = bqThreadManager::get();
  KTThread* thread;
  {
    // Held from the state check to the registration, so nobody else holding this lock can see the
    // manager change state, or look through the registry, between the thread's creation and its
    // entry there.
    halvane::detail::MutexAutoLock lock(manager.Lock());
    if (manager.StateLocked() != bqThreadManager::State::Initialized) {
      return BQ_ERROR_NOT_INITIALIZED;
    }
    auto* record = new StartRecord{RefPtr<bqThread>(this), bqCString()};
    record->mName.AssignString(aName);
    thread = KT_CreateThread(KT_USER_THREAD, &bqThread::ThreadEntry, record, KT_PRIORITY_NORMAL,
                             KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, mStackSize);
    if (!thread) {
      bqCString annotation;
      AppendPrintfText(annotation, "%s: ktError=%#x osError=%#x", record->mName.get(),
                       static_cast<unsigned>(KT_GetError()),
                       static_cast<unsigned>(KT_GetOSError()));
      GetThreadsServiceHooks().annotateCrashReport("ThreadLastCreateError", annotation.get());
      // No thread took the record over, so it and its reference to this object are dropped here.
      delete record;
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    // Arms the single shutdown this thread can have: BeginShutdown swaps the 1 for 0, and later
    // callers find nothing to claim.
    mShutdownPending.exchange(1);
    manager.RegisterThreadLocked(this);
  }
  // The new thread may already have stored the same value.
  mThread.exchange(thread);
  mSinkTarget->mThread.exchange(thread);
  return BQ_OK;
}

// The body of a started thread: bind to the object, run the loop until ShutdownEvent quits it, run
// the shutdown tasks, drain the queue, then acknowledge. The acknowledgement comes after the drain
// because the joining thread treats it as the sign that no more events will run here.
void bqThread::ThreadEntry(void* aArg) {
  StartRecord* record = static_cast<StartRecord*>(aArg);
  bqThread* self = record->mThread;
  KTThread* current = KT_GetCurrentThread();
  // Stored here as well as in Start, because the thread can get this far before Start has the
  // handle, and owning-thread checks must already hold.
  self->mThread.exchange(current);
  self->mSinkTarget->mThread.exchange(current);
  PerturbScheduling();
  if (!record->mName.IsEmpty()) {
    NameCallingThread(record->mName.get());
  }
  self->RecordStackLimits();
  const uint32_t slot = bqThreadManager::get().ThreadPrivateIndex();
  // This reference belongs to the thread-private slot set on the next line.
  self->AddRef();
  KT_SetThreadPrivate(slot, static_cast<bqIThread*>(self));

  {
    // Engine threads report their file I/O to the interposer while they run.
    AutoIOInterposerThread interposer;
    // The thread's message loop runs until the shutdown event quits it, and outlives the drain.
    base::MessageLoop loop(self->mUiMessageLoop ? base::MessageLoop::kIpcNonMainUILoop
                                                : base::MessageLoop::kIpcNonMainLoop,
                           self);
    loop.Run();

    // These tasks run while the queue still accepts events, so whatever they dispatch to this
    // thread is handled by the drain below.
    self->mQueue->RunTargetShutdownTasks();
    // Threads that this one is shutting down send their acknowledgements to this queue, so they
    // are waited for before it may close. If an event arrives in between, ShutdownIfEmpty fails;
    // the events are run, and since they may have begun further shutdowns, the wait is repeated.
    for (;;) {
      self->WaitForAllAsynchronousShutdowns();
      if (self->mQueue->ShutdownIfEmpty()) {
        break;
      }
      // Runs what is queued; an event that fails does not stop the thread.
      (void)ProcessPendingEventsFor(self, 0xFFFFFFFF);
    }
  }
  // The reference in the slot outlives this frame's use of self: the record holds another.
  KT_SetThreadPrivate(slot, nullptr);
  // Comes before the record is deleted, because the record's reference may be the last one on
  // self.
  self->ExitAfterShutdown();
  delete record;
}

void bqThread::ExitAfterShutdown() {
  RefPtr<ShutdownContext> context = std::move(mCurrentShutdown);
  // A thread leaves its loop only through a shutdown.
  ReleaseAssertNonNull(context.get());
  RefPtr<bqThread> joiningThread;
  {
    // This thread and StopWaitingAndLeakThread both try to take mJoiningThread, and the lock lets
    // exactly one succeed. Finding it null is legitimate only if the joiner gave up, which
    // mThreadLeaked records under the same lock.
    halvane::detail::MutexAutoLock lock(context->mLock);
    joiningThread = std::move(context->mJoiningThread);
    if (!joiningThread) {
      HLV_RELEASE_ASSERT(joiningThread || context->mThreadLeaked);
    }
  }
  // No acknowledgement is sent to a joiner that has stopped waiting.
  if (joiningThread) {
    bqresult dispatch_ack_rv =
        joiningThread->Dispatch(RefPtr<bqIRunnable>(new ShutdownAckEvent(context)), 0);
    // A lost acknowledgement would leave the joining thread waiting for ever, so failure to post
    // it is fatal.
    HLV_RELEASE_ASSERT_SUCCEEDED(dispatch_ack_rv);
  }
  mQueue->SetObserver(nullptr);
  // From here on GetPortableThread fails. The joining thread is not affected, as the context
  // copied the handle when it was made.
  mThread.exchange(nullptr);
  mSinkTarget->mThread.exchange(nullptr);
}

// Attaches this object to a thread that Start did not create. The sink target is not rebound, so
// the object must have been constructed on the thread that calls this.
bqresult bqThread::BindToCurrentThread() {
  mThread.exchange(KT_GetCurrentThread());
  bqThreadManager& manager = bqThreadManager::get();
  {
    halvane::detail::MutexAutoLock lock(manager.Lock());
    manager.RegisterThreadLocked(this);
  }
  PerturbScheduling();
  RecordStackLimits();
  AddRef();
  KT_SetThreadPrivate(manager.ThreadPrivateIndex(), static_cast<bqIThread*>(this));
  return BQ_OK;
}

// Must run on the thread being described, since both system calls report on their caller.
void bqThread::RecordStackLimits() {
  mThreadId = GetCurrentThreadId();
  // Looked up once per process, by the first thread to get here.
  static const StackLimitsFn sStackLimits = ResolveStackLimits();
  if (sStackLimits) {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    sStackLimits(&low, &high);
    // The requested stack size gives way to the real one: limits of 0x10000 and 0x50000 give base
    // 0x10000 and size 0x40000. Without the function, the requested size stays.
    mStackBase = low;
    mStackSize = static_cast<uint32_t>(high - low);
  }
}

// Runs at most one queued event, with observers told before and after it and direct tasks run at
// four points in between. *aEventWasProcessed tells whether an event ran. The return value is an
// error only for misuse, or when a caller that was willing to wait got no event.
bqresult bqThread::ProcessNextEvent(bool aMayWait, bool* aEventWasProcessed) {
  if (!mQueue) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  HLV_LOG(sThreadLog, LogLevel::Debug, "THRD(%p) ProcessNextEvent [%u %u]\n",
          static_cast<void*>(this), unsigned(aMayWait), mNestingDepth);
  if (!OnOwningThread()) {
    return BQ_ERROR_NOT_SAME_THREAD;
  }
  // Checked once for the whole turn: a turn without direct tasks asks nothing more.
  const auto RunDirectTasksIfAny = [this] {
    if (mDirectTaskFifo && !mDirectTaskFifo->IsEmpty()) {
      // An event's failure is its own; the caller goes on with the next.
      (void)RunDirectTasks();
    }
  };
  // A thread that is being shut down does not block at its outermost level.
  const bool reallyWait = aMayWait && (mNestingDepth != 0 || !mCurrentShutdown);
  if (mIsMainThread) {
    MainThreadPreTurn(this);
  }
  // Raised before any callback runs, so that a nested call made from an observer or event sees a
  // non-zero depth and may block even during shutdown. The outermost turn runs at depth 1, a turn
  // inside its event at depth 2.
  ++mNestingDepth;
  ScriptContextObserver* scriptObserver = mScriptContextObserver;
  if (scriptObserver) {
    scriptObserver->BeforeProcessTask(reallyWait);
  }
  RunDirectTasksIfAny();
  if (RefPtr<ThreadEventObserver> observer = mQueue->GetObserverUnlocked()) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)observer->WillProcessEvent(this, reallyWait);
  }
  // Copied so that observers may add or remove observers while they are told.
  bqTArray<RefPtr<ThreadEventObserver>> observers;
  if (!mObserverList.IsEmpty()) {
    observers.AppendElements(mObserverList.Elements(), mObserverList.Length());
  }
  for (uint32_t i = 0; i < observers.Length(); ++i) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)observers[i]->WillProcessEvent(this, reallyWait);
  }
  RunDirectTasksIfAny();

  bqresult rv;
  // May block when reallyWait is set. It also stores how long the event was delayed, which
  // GetCurrentEventDelay reports while the event runs.
  RefPtr<bqIRunnable> event = mQueue->GetEvent(reallyWait, &mCurrentEventDelay);
  *aEventWasProcessed = event != nullptr;
  if (event) {
    HLV_LOG(sThreadLog, LogLevel::Debug, "THRD(%p) running [%p]\n", static_cast<void*>(this),
            static_cast<void*>(event.get()));
    const TimeStamp now = TimeStamp::Now();
    if (mIsMainThread && mQueue->IsForwardingTurn()) {
      // The runnable is the task controller's turn, which traces, times and accounts each task
      // itself; whether a task ran is what it says.
      mCurrentEventStart = now;
      // An event's failure is its own; the caller goes on with the next.
      (void)event->Run();
      event = nullptr;
      *aEventWasProcessed = GetEventQueueTaskForwarder()->LastTurnRan();
    } else {
      EventTraceScope trace(event, EventTraceScope::WillRunAgain::No);
      const LongTaskState::Snapshot slice = mLongTasks.BeginRunnable(now, false);
      mCurrentEventStart = now;
      // An event's failure is its own; the caller goes on with the next.
      (void)event->Run();
      // Closes the slice opened by BeginRunnable, so the time spent destroying the runnable below
      // is not part of it.
      mLongTasks.EndRunnable(slice);
      // Released while the trace scope is open and before the observers are told, so work done by
      // its destructor still belongs to this turn.
      event = nullptr;
    }
    rv = BQ_OK;
  } else {
    // Tests aMayWait and not reallyWait: a caller that asked to wait on a thread being shut down
    // gets an error, which lets a waiting loop notice that no event will come.
    rv = aMayWait ? BQ_ERROR_UNEXPECTED : BQ_OK;
    mCurrentEventDelay = 0;
    mCurrentEventStart = TimeStamp();
  }

  RunDirectTasksIfAny();
  // The list is copied afresh, as the event may have changed it. An observer added during the
  // event hears DidProcessEvent without a WillProcessEvent, and one removed hears nothing more.
  observers.Clear();
  if (!mObserverList.IsEmpty()) {
    observers.AppendElements(mObserverList.Elements(), mObserverList.Length());
  }
  for (uint32_t i = 0; i < observers.Length(); ++i) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)observers[i]->DidProcessEvent(this, *aEventWasProcessed);
  }
  // The queue's own observer is told first before the event and last after it, so its pair of
  // calls encloses those of the list.
  if (RefPtr<ThreadEventObserver> observer = mQueue->GetObserverUnlocked()) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)observer->DidProcessEvent(this, *aEventWasProcessed);
  }
  RunDirectTasksIfAny();
  if (mIsMainThread && mQueue->IsForwardingTurn()) {
    GetEventQueueTaskForwarder()->AfterMainThreadEvent();
  }
  // An observer installed during the turn got no BeforeProcessTask, so it is not called when there
  // was none at the start; one removed during the turn is not called either.
  if (scriptObserver && mScriptContextObserver) {
    mScriptContextObserver->AfterProcessTask(mNestingDepth);
  }
  --mNestingDepth;
  return rv;
}

// Starts the handshake and returns its context. The caller needs a thread object and must go on
// processing events, because the acknowledgement arrives as an event in its queue.
bqresult bqThread::BeginShutdown(bqIThreadShutdown** aShutdown) {
  HLV_LOG(sThreadLog, LogLevel::Debug, "THRD(%p) begin shutdown\n", static_cast<void*>(this));
  // A thread cannot join itself.
  if (IsOnCurrentThread()) {
    return BQ_ERROR_UNEXPECTED;
  }
  // Without an object of its own the caller could never receive the acknowledgement.
  bqThread* joining = bqThreadManager::get().GetCurrentThread();
  if (!joining) {
    return BQ_ERROR_UNEXPECTED;
  }
  int32_t expected = 1;
  // Of several callers only one changes 1 to 0; the others get BQ_ERROR_UNEXPECTED and no context.
  if (!mShutdownPending.compare_exchange_strong(expected, 0)) {
    return BQ_ERROR_UNEXPECTED;
  }
  RefPtr<ShutdownContext> context = new ShutdownContext(this, joining);
  // Counted before the event is posted, so the joining thread cannot find a zero count while this
  // shutdown is under way.
  ++joining->mOutstandingShutdowns;
  // A context that has completed already runs the listener at once.
  (void)context->OnCompletion(RefPtr<bqIRunnable>(new ShutdownCountListener(joining)));
  RefPtr<bqIRunnable> event = new ShutdownEvent(this, context);
  // The shutdown has been claimed and counted by now, so a queue that refuses the event would
  // leave it unfinished for ever; hence the crash.
  if (!mQueue->PutEvent(std::move(event), EventQueuePriority::Normal)) {
    bqCString name;
    GetName(name);
    HLV_CRASH_UNSAFE_PRINTF("Attempt to shutdown an already dead thread: %s", name.get());
  }
  *aShutdown = context.forget();
  return BQ_OK;
}

// Drops the handle at once. The posted event holds the context, and the caller's count of
// outstanding shutdowns still tracks the completion.
bqresult bqThread::AsyncShutdown() {
  HLV_LOG(sThreadLog, LogLevel::Debug, "THRD(%p) async shutdown\n", static_cast<void*>(this));
  RefPtr<bqIThreadShutdown> context;
  // A thread already shutting down has no new context to give.
  (void)BeginShutdown(getter_AddRefs(context));
  return BQ_OK;
}

bqresult bqThread::Shutdown() {
  HLV_LOG(sThreadLog, LogLevel::Debug, "THRD(%p) sync shutdown\n", static_cast<void*>(this));
  RefPtr<bqIThreadShutdown> handle;
  // BQ_OK does not prove that the thread has ended: if another caller has already begun the
  // shutdown, this returns without waiting for it.
  if (BQ_FAILED(BeginShutdown(getter_AddRefs(handle)))) {
    return BQ_OK;
  }
  ShutdownContext* context = static_cast<ShutdownContext*>(handle.get());
  bqCString label("bqThread::Shutdown: ");
  bqCString name;
  GetName(name);
  label.AppendString(name);
  bqThread* caller = bqThreadManager::get().GetCurrentThread();
  // Waits by running the caller's own events, one of which is the acknowledgement that sets
  // mCompleted. Other events run meanwhile too, so callers must expect re-entry.
  SpinEventLoopUntil(
      label.get(), [&] { return context->mCompleted; }, caller);
  return BQ_OK;
}

// Spins this thread's events until the count is zero; the acknowledgements handled on the way are
// what lower it.
void bqThread::WaitForAllAsynchronousShutdowns() {
  SpinEventLoopUntilIgnoringFailures(
      "bqThread::WaitForAllAsynchronousShutdowns", [&] { return mOutstandingShutdowns == 0; },
      this);
}

// Copies the system thread handle now, because the ending thread clears its own mThread before the
// joining thread gets to use it.
ShutdownContext::ShutdownContext(bqThread* aEndingThread, bqThread* aJoiningThread)
    : mEndingThread(aEndingThread),
      mEndingPortableThread(aEndingThread->mThread.load(std::memory_order_relaxed)),
      mJoiningThread(aJoiningThread) {}

ShutdownContext::~ShutdownContext() = default;

BQ_IMPL_ISUPPORTS(ShutdownContext, bqIThreadShutdown)

bqresult ShutdownContext::OnCompletion(bqIRunnable* aEvent) {
  // A listener added after completion runs at once, inside this call; otherwise it waits in the
  // list, in the order added.
  if (mCompleted) {
    RefPtr<bqIRunnable> event(aEvent);
    // An event's failure is its own; the caller goes on with the next.
    (void)event->Run();
  } else {
    mCompletionListeners.AppendElement(RefPtr<bqIRunnable>(aEvent));
  }
  return BQ_OK;
}

bqresult ShutdownContext::GetCompleted(bool* aCompleted) {
  *aCompleted = mCompleted;
  return BQ_OK;
}

// Gives up on a thread that does not end: the listeners run as if it had, but it is never joined.
// Returns BQ_ERROR_NOT_AVAILABLE if the ending thread has already taken the joiner in order to
// acknowledge, or if this was called before.
bqresult ShutdownContext::StopWaitingAndLeakThread() {
  RefPtr<bqThread> joining;  // released outside the lock
  {
    halvane::detail::MutexAutoLock lock(mLock);
    joining = std::move(mJoiningThread);
    if (!joining) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    mThreadLeaked = true;
  }
  // Called with the lock released, since listeners run arbitrary code.
  SetCompletedAndNotify();
  return BQ_OK;
}

void ShutdownContext::FinishShutdown() {
  bqThreadManager& manager = bqThreadManager::get();
  {
    halvane::detail::MutexAutoLock lock(manager.Lock());
    // Removed from the registry before the join, with the manager's lock let go again so that
    // others can use the manager while this thread waits.
    if (mEndingThread->mRegistryLink.isInList()) {
      manager.UnregisterThreadLocked(mEndingThread);
    }
  }
  KT_JoinThread(mEndingPortableThread);
  SetCompletedAndNotify();
}

void ShutdownContext::SetCompletedAndNotify() {
  // Set before the listeners run, so that one which calls OnCompletion has its new listener run at
  // once and not added to a list that has already been taken.
  mCompleted = true;
  bqTArray<RefPtr<bqIRunnable>> listeners = std::move(mCompletionListeners);
  for (uint32_t i = 0; i < listeners.Length(); ++i) {
    // An event's failure is its own; the caller goes on with the next.
    (void)listeners[i]->Run();
  }
}

}  // namespace halvane
