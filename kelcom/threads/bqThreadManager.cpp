/*
 * Keeps one manager that creates, finds and shuts down the engine's thread objects. A thread finds
 * its own object through a thread-private slot, while a linked registry guarded by mLock lets
 * Shutdown reach the rest. Init fills in the main thread and the slot index before it publishes
 * the Initialized state, which other lookups test under the lock. Teardown runs in the order
 * Shutdown, FinishMainThread, DropMainThread, since the first two dereference mMainThread and the
 * last clears it.
 */
#include "kelcom/threads/bqThreadManager.h"

#include <new>
#include <utility>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/containers/StaticClassInfo.h"
#include "kelcom/threads/IdleDispatch.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/ThreadsHooks.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane {

namespace {

// Init registers this as the slot's destructor. The slot therefore owns a reference, and its value
// must be stored as a bqIThread pointer: bqThread has several bases, so a void pointer made from
// another one would be cast back to the wrong address.
void ReleaseSlotObject(void* aValue) { static_cast<bqIThread*>(aValue)->Release(); }

bqThread* FromSlot(void* aValue) {
  return aValue ? static_cast<bqThread*>(static_cast<bqIThread*>(aValue)) : nullptr;
}

// Runs a runnable and answers the priority it was dispatched with.
class PriorityWrapper final : public PriorityRunnableBase {
 public:
  PriorityWrapper(bqIRunnable* aRunnable, uint32_t aPriority)
      : PriorityRunnableBase(aPriority), mRunnable(aRunnable) {}
  bqresult Run() override { return mRunnable->Run(); }

 private:
  RefPtr<bqIRunnable> mRunnable;
};

// Runs a runnable inside a microtask scope of the calling thread's script context.
class MicroTaskWrapper final : public RunnableBase {
 public:
  explicit MicroTaskWrapper(bqIRunnable* aRunnable) : mRunnable(aRunnable) {}
  bqresult Run() override {
    const ThreadsScriptHooks& hooks = ThreadsScriptSeam().Get();
    const bool scoped = hooks.enterMicroTaskScope();
    const bqresult rv = mRunnable->Run();
    // Leaving only when entering returned true keeps the two calls paired; the runnable runs in
    // either case.
    if (scoped) {
      hooks.leaveMicroTaskScope();
    }
    return rv;
  }

 private:
  RefPtr<bqIRunnable> mRunnable;
};

bqresult GetThreadManagerInterfaces(bqTArray<bqIID>& aArray) {
  return StaticClassInfo::FillInterfaces(aArray, {bqIThreadManager::kIID});
}

// SINGLETON | THREADSAFE | SINGLETON_CLASSINFO.
constexpr StaticClassInfoData kThreadManagerClassInfo = {
    GetThreadManagerInterfaces,
    nullptr,
    0x23,
    {0x7a4204c6, 0xe45a, 0x4c37, {0x8e, 0xbb, 0x67, 0x09, 0xa2, 0x2c, 0x91, 0x7c}}};

ThreadOptions MainThreadOptions() {
  ThreadOptions options;
  options.longTaskThresholdMs = LongTaskState::kMainThreadThresholdMs;
  options.measureLongTasks = true;
  return options;
}

}  // namespace

// The language runs a function-local static's initialiser once, even when several threads make the
// first call together.
bqThreadManager& bqThreadManager::get() {
  // Never destroyed: threads may still look themselves up while the process exits.
  static bqThreadManager* sManager = new bqThreadManager();
  return *sManager;
}

bqresult bqThreadManager::ComponentConstructor(const bqIID& aIID, void** aResult) {
  return get().QueryInterface(aIID, aResult);
}

bqresult bqThreadManager::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIThreadManager::kIID) || aIID.Equals(bqISupports::kIID)) {
    *aResult = static_cast<bqIThreadManager*>(this);
    return BQ_OK;
  }
  if (aIID.Equals(bqIClassInfo::kIID)) {
    return QueryStaticClassInfo<kThreadManagerClassInfo>(aResult);
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

bool bqThreadManager::IsInitialized() {
  detail::MutexAutoLock lock(mLock);
  const bool initialized = mState == State::Initialized;
  return initialized;
}

bqresult bqThreadManager::Init() {
  State state;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    state = mState;
  }
  // Any state but NotInitialized returns success, ShutDown included, so after a shutdown nothing
  // is built again until ResetForTesting has run.
  if (state != State::NotInitialized) {
    return BQ_OK;
  }
  if (KT_NewThreadPrivateIndex(&mThreadPrivateIndex, &ReleaseSlotObject) != KT_SUCCESS) {
    return BQ_ERROR_FAILURE;
  }
  // With a task controller up, the main thread's events become its tasks; without one (a bare
  // thread manager) the queue stores them itself.
  const ThreadEventQueueStore::Mode mode = GetEventQueueTaskForwarder()
                                               ? ThreadEventQueueStore::Mode::ForwardToTaskController
                                               : ThreadEventQueueStore::Mode::Store;
  RefPtr<ThreadEventQueue> queue =
      new ThreadEventQueue(new ThreadEventQueueStore(mode), ThreadEventQueue::ForMainThread::Yes);
  mMainThread = new bqThread(queue, bqThread::MainThread::Yes, MainThreadOptions());
  // A new thread object binds to the calling thread, which has none yet.
  (void)mMainThread->BindToCurrentThread();
  TailDispatchingTarget::EnsureThreadLocals();
  TailDispatchingTarget::InitMainThread();
  // The state changes last, so a thread that sees Initialized also finds the slot index and
  // mMainThread set.
  detail::MutexAutoLock lock(mLock);
  mState = State::Initialized;
  return BQ_OK;
}

// The caller holds mLock. mThreads is the head of a circular list, so its mPrev is the tail and
// appending needs no empty case: with A registered, adding B gives head, A, B, head. Linking a
// node twice would break the ring, hence the assertion.
void bqThreadManager::RegisterThreadLocked(bqThread* aThread) {
  bqThread::RegistryLink* link = &aThread->mRegistryLink;
  ReleaseAssertNotInList(link);
  link->mPrev = mThreads.mPrev;
  link->mNext = &mThreads;
  mThreads.mPrev->mNext = link;
  mThreads.mPrev = link;
}

void bqThreadManager::UnregisterThreadLocked(bqThread* aThread) {
  bqThread::RegistryLink* link = &aThread->mRegistryLink;
  link->mPrev->mNext = link->mNext;
  link->mNext->mPrev = link->mPrev;
  // Pointing the link at itself makes isInList() false again, so the object may be registered
  // anew. A second removal then only rewrites the link's own pointers.
  link->mPrev = link->mNext = link;
}

// On success the caller receives the only reference held here. If Start fails, aResult is left
// untouched and the local reference is dropped.
bqresult bqThreadManager::NewThread(const bqACString& aName, ThreadOptions aOptions,
                                    bqIThread** aResult) {
  RefPtr<ThreadEventQueue> queue =
      new ThreadEventQueue(new ThreadEventQueueStore(), ThreadEventQueue::ForMainThread::No);
  RefPtr<bqThread> thread = new bqThread(queue, bqThread::MainThread::No, aOptions);
  bqresult rv = thread->Start(aName);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = static_cast<bqIThread*>(thread.forget());
  return BQ_OK;
}

// Tests the pointer and not the state, so the main thread can still be fetched after Shutdown,
// until DropMainThread.
bqresult bqThreadManager::GetMainThread(bqIThread** aResult) {
  if (!mMainThread) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  *aResult = RefPtr<bqThread>(mMainThread).forget();
  return BQ_OK;
}

bqresult bqThreadManager::GetCurrentThread(bqIThread** aResult) {
  if (!mMainThread) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  RefPtr<bqThread> current = GetCurrentThread();
  if (!current) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  *aResult = current.forget();
  return BQ_OK;
}

// Looks up without ever creating an object. It answers null once Shutdown has changed the state,
// even on a thread whose slot is still filled; GetCurrentThread reads the slot first and would
// still find it.
bqThread* bqThreadManager::GetBoundThread() {
  if (!IsInitialized()) {
    return nullptr;
  }
  return FromSlot(KT_GetThreadPrivate(mThreadPrivateIndex));
}

bqThread* bqThreadManager::GetCurrentThread() {
  if (bqThread* thread = FromSlot(KT_GetThreadPrivate(mThreadPrivateIndex))) {
    return thread;
  }
  if (!IsInitialized() || BQ_IsMainThread()) {
    return nullptr;
  }
  // A thread the engine did not create: bound and registered, but without a queue.
  RefPtr<bqThread> foreign = new bqThread(nullptr, bqThread::MainThread::No, ThreadOptions());
  // A new thread object binds to the calling thread, which has none yet.
  (void)foreign->BindToCurrentThread();
  // The local reference ends with this return, so the raw pointer stays valid through the one the
  // slot holds.
  return foreign;
}

bqresult bqThreadManager::DispatchToMainThread(bqIRunnable* aEvent, uint32_t aPriority,
                                               uint8_t aArgCount) {
  if (!mMainThread) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  RefPtr<bqIRunnable> event(aEvent);
  // aPriority counts only if the caller passed it: with aArgCount 0 the event goes out unwrapped,
  // whatever aPriority holds.
  if (aArgCount != 0 && aPriority != bqIRunnablePriority::PRIORITY_NORMAL) {
    event = new PriorityWrapper(aEvent, aPriority);
  }
  return mMainThread->DispatchFromScript(event, bqIEventTarget::DISPATCH_FALLIBLE);
}

bqresult bqThreadManager::DispatchToMainThreadWithMicroTask(bqIRunnable* aEvent,
                                                            uint32_t aPriority,
                                                            uint8_t aArgCount) {
  // A null event has to be refused here, because the wrapper is itself non-null and would
  // dereference it only later, in Run. The priority wrapper, if any, goes outside this one, so the
  // queue can still ask the outermost object for its priority.
  if (!aEvent) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqIRunnable> wrapper = new MicroTaskWrapper(aEvent);
  return DispatchToMainThread(wrapper, aPriority, aArgCount);
}

bqresult bqThreadManager::IdleDispatchToMainThread(bqIRunnable* aEvent, uint32_t aTimeoutMs) {
  if (!aEvent) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The leading :: picks the free function; inside this class the bare name would find the member
  // of the same name.
  return ::halvane::IdleDispatchToMainThread(aEvent, aTimeoutMs);
}

bqresult bqThreadManager::DispatchDirectTaskToCurrentThread(bqIRunnable* aEvent) {
  if (!aEvent) {
    return BQ_ERROR_INVALID_ARG;
  }
  // May create and bind an object first, if the caller is a foreign thread.
  bqThread* thread = GetCurrentThread();
  if (!thread) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  return thread->QueueDirectTask(RefPtr<bqIRunnable>(aEvent));
}

bqresult bqThreadManager::SpinEventLoopUntil(const bqACString& aLabel,
                                             bqINestedEventLoopCondition* aCondition) {
  // The temporary string lives until the full expression ends, so the label pointer holds for the
  // whole spin.
  return SpinUntilCondition(bqCString(aLabel).get(), aCondition, 0);
}

bqresult bqThreadManager::SpinEventLoopUntilOrQuit(const bqACString& aLabel,
                                                   bqINestedEventLoopCondition* aCondition) {
  return SpinUntilCondition(bqCString(aLabel).get(), aCondition, 1);
}

bqresult bqThreadManager::SpinEventLoopUntilEmpty() { return ::halvane::SpinEventLoopUntilEmpty(); }

bqresult bqThreadManager::GetMainThreadEventTarget(bqIThread** aResult) {
  *aResult = mMainThread ? RefPtr<bqThread>(mMainThread).forget() : nullptr;
  return BQ_OK;
}

RefPtr<bqThread> bqThreadManager::CreateCurrentThreadObject(BlockingEventQueue* aQueue) {
  if (!IsInitialized()) {
    return nullptr;
  }
  // A null queue would produce the queueless form kept for foreign threads.
  ReleaseAssertNonNull(aQueue);
  RefPtr<bqThread> thread = new bqThread(aQueue, bqThread::MainThread::No, ThreadOptions());
  // A new thread object binds to the calling thread, which has none yet.
  (void)thread->BindToCurrentThread();
  return thread;
}

bool bqThreadManager::CurrentThreadHasEventQueue() {
  return GetCurrentThreadIfRegistered() != nullptr;
}

// Must run on the main thread, whose loop is spun at the end. Queued events and target shutdown
// tasks run while the state is still Initialized.
void bqThreadManager::Shutdown() {
  // Runs what is queued; an event that fails does not stop the shutdown.
  (void)ProcessPendingEventsFor(mMainThread, 0xFFFFFFFFu);
  mMainThread->EventQueue()->RunTargetShutdownTasks();

  bqTArray<RefPtr<bqThread>> threads;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    mState = State::ShutDown;
    for (bqThread::RegistryLink* link = mThreads.mNext; link != &mThreads; link = link->mNext) {
      bqThread* thread = link->mOwner;
      // Picks threads that were started and not yet claimed: of the main thread, a running worker
      // and a foreign thread, just the worker is collected. The reference keeps it alive after the
      // lock is released.
      if (thread->ShutdownPending()) {
        threads.AppendElement(RefPtr<bqThread>(thread));
      }
    }
  }

  for (uint32_t i = 0; i < threads.Length(); ++i) {
    // Shutting down: a second shutdown or a thread already gone is no failure here.
    (void)threads[i]->AsyncShutdown();
  }
  // Drops these references before the wait, so the array does not prolong the life of threads that
  // finish during it.
  threads.Clear();
  mMainThread->WaitForAllAsynchronousShutdowns();
}

// An event can arrive between the drain and the emptiness test. A false answer from
// ShutdownIfEmpty drains again, so the loop ends only once the queue has accepted its shutdown.
void bqThreadManager::FinishMainThread() {
  do {
    // Runs what is queued; an event that fails does not stop the shutdown.
    (void)ProcessPendingEventsFor(mMainThread, 0xFFFFFFFFu);
  } while (!mMainThread->EventQueue()->ShutdownIfEmpty());
  // Clearing the observer cannot fail.
  (void)mMainThread->SetObserver(nullptr);
}

void bqThreadManager::DropMainThread() {
  // The main thread's tail target holds the main thread; the component model has no later
  // point at which to let it go.
  TailDispatchingTarget::ShutdownMainThread();
  mMainThread = nullptr;
  // With the slot empty, GetCurrentThread on the main thread returns null; its BQ_IsMainThread
  // test prevents a foreign object from being made instead.
  KT_SetThreadPrivate(mThreadPrivateIndex, nullptr);
}

void bqThreadManager::ResetForTesting() {
  detail::MutexAutoLock lock(mLock);
  // DropMainThread must come first, since the next Init assigns a new main thread object.
  HLV_RELEASE_ASSERT(!mMainThread);
  mState = State::NotInitialized;
}

}  // namespace halvane
