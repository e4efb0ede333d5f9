/*
 * Tracks promise tasks from registration until they are run, cancelled or destroyed at shutdown,
 * with the shared state guarded by the helper-thread lock. A registered task counts in
 * mNumRegistered; a cancellable one also sits in mLive until it is dispatched. Dispatch hands the
 * task to the embedder's event loop, which later calls run, while a task given back through
 * transferToRuntime waits in mFailed. Callbacks must be installed before tasks are initialised,
 * and shutdown waits until the failed tasks account for all those still registered.
 */
#include "js/src/vm/OffThreadPromise.h"

#include "js/src/vm/HelperThreads.h"
#include "js/src/vm/JSContext.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

void CheckInitialized(const OffThreadPromiseRuntimeState& state) {
  HLV_RELEASE_ASSERT(state.initialized());
}

}  // namespace

OffThreadPromiseRuntimeState::~OffThreadPromiseRuntimeState() {
  // Tasks still held go with the runtime.
  for (OffThreadPromiseTask* task : mFailed) {
    // With the flag cleared, the task's destructor neither takes the lock nor calls back into this
    // state while it is being destroyed.
    task->mRegistered = false;
    delete task;
  }
  for (decltype(mLive)::ModIterator it(mLive); !it.Done(); it.Next()) {
    OffThreadPromiseTask* task = it.Get().key;
    task->mRegistered = false;
    task->mCancellable = false;
    it.RemoveCurrent();
    delete task;
  }
}

void OffThreadPromiseRuntimeState::InitCallbacks(DispatchToEventLoopCallback aDispatch,
                                                 DelayedDispatchToEventLoopCallback aDelayed,
                                                 AsyncTaskCallback aStarted,
                                                 AsyncTaskCallback aFinished, void* aClosure) {
  mDispatch = aDispatch;
  mDelayedDispatch = aDelayed;
  mStarted = aStarted;
  mFinished = aFinished;
  mClosure = aClosure;
}

void OffThreadPromiseRuntimeState::StealFailedTask(OffThreadPromiseTask* aTask) {
  if (!mFailed.Append(aTask)) {
    // A dropped task would stay counted in mNumRegistered without ever reaching mFailed, and
    // shutdown would wait for it forever.
    CrashOnUnhandlableOOM("stealFailedTask");
  }
}

void OffThreadPromiseRuntimeState::HandOver(OffThreadPromiseTask* aTask) {
  Dispatchable* owned = aTask;
  // The callback receives the address of the pointer and signals that it took ownership by setting
  // it to null.
  bool dispatched = mDispatch(mClosure, &owned);
  if (owned) {
    // Neither taken nor transferred back: the task goes.
    delete aTask;
  }
  // Pairs with the wait in shutdown. With three tasks registered and two already in mFailed, the
  // third failed dispatch makes the counts equal and wakes it.
  if (!dispatched && mFailed.Length() == mNumRegistered) {
    mAllFailed.notify_all();
  }
}

bool OffThreadPromiseRuntimeState::DelayedDispatch(Dispatchable* aTask, uint32_t aDelay) {
  return mDelayedDispatch && mDelayedDispatch(mClosure, aTask, aDelay);
}

void OffThreadPromiseRuntimeState::cancelTasks(AutoLockHelperThreadState&) {
  for (decltype(mLive)::ModIterator it(mLive); !it.Done(); it.Next()) {
    OffThreadPromiseTask* task = it.Get().key;
    // The entry is removed through the iterator and mCancellable cleared first, so that Unregister
    // does not remove from mLive during the iteration. Unregistering before the delete keeps the
    // destructor from taking the lock already held here.
    it.RemoveCurrent();
    task->mCancellable = false;
    task->prepareForCancel();
    task->Unregister(*this);
    delete task;
  }
}

void OffThreadPromiseRuntimeState::cancelTasks() {
  if (!initialized()) {
    return;
  }
  AutoLockHelperThreadState lock;
  cancelTasks(lock);
}

void OffThreadPromiseRuntimeState::shutdown(JSContext*) {
  if (!initialized()) {
    return;
  }
  EngineVector<OffThreadPromiseTask*> failed;
  {
    AutoLockHelperThreadState lock;
    cancelTasks(lock);
    // Cancellation has emptied mLive, so what is still registered has been dispatched or was never
    // cancellable. Such tasks must come back through mFailed or unregister before this loop can
    // end.
    while (mFailed.Length() != mNumRegistered) {
      mAllFailed.wait(HelperThreadLock());
    }
    failed = std::move(mFailed);
  }
  // Runs outside the locked scope because these tasks are still registered, and each destructor
  // takes the lock itself to unregister.
  for (OffThreadPromiseTask* task : failed) {
    delete task;
  }
  AutoLockHelperThreadState lock;
  failed.ClearAndFree();
  mDispatch = nullptr;
}

OffThreadPromiseTask::OffThreadPromiseTask(JSContext* aCx, JSObject* aPromise)
    : mRuntime(aCx->runtime()), mPromise(aPromise) {
  // The promise is kept alive through the runtime's persistent roots once the collector has
  // them; until then the caller keeps it.
}

OffThreadPromiseTask::~OffThreadPromiseTask() {
  if (mRegistered) {
    AutoLockHelperThreadState lock;
    OffThreadPromiseRuntimeState& state = State();
    CheckInitialized(state);
    Unregister(state);
  }
}

OffThreadPromiseRuntimeState& OffThreadPromiseTask::State() const {
  return mRuntime->offThreadPromiseState;
}

bool OffThreadPromiseTask::init(JSContext* aCx) {
  AutoLockHelperThreadState lock;
  OffThreadPromiseRuntimeState& state = State();
  if (!state.initialized()) {
    aCx->ReportOutOfMemory();
    return false;
  }
  ++state.mNumRegistered;
  mRegistered = true;
  if (state.mStarted) {
    state.mStarted(state.mClosure, this);
  }
  return true;
}

// On success mLive holds the task and the caller's pointer becomes null; on failure the caller
// still owns it.
bool OffThreadPromiseTask::InitCancellable(JSContext* aCx, AutoLockHelperThreadState&,
                                           OffThreadPromiseTask** aTask) {
  OffThreadPromiseTask* task = *aTask;
  OffThreadPromiseRuntimeState& state = task->State();
  if (!state.initialized()) {
    aCx->ReportOutOfMemory();
    return false;
  }
  ++state.mNumRegistered;
  task->mRegistered = true;
  if (state.mStarted) {
    state.mStarted(state.mClosure, task);
  }
  if (!state.mLive.Put(task)) {
    // mCancellable is still false, so this undoes the count and issues the finished callback
    // without touching mLive.
    task->Unregister(state);
    aCx->ReportOutOfMemory();
    return false;
  }
  task->mCancellable = true;
  *aTask = nullptr;
  return true;
}

// The caller must hold the helper-thread lock. The finished callback here balances the started
// callback made at registration.
void OffThreadPromiseTask::Unregister(OffThreadPromiseRuntimeState& aState) {
  --aState.mNumRegistered;
  mRegistered = false;
  if (mCancellable) {
    mCancellable = false;
    aState.mLive.Remove(this);
  }
  if (aState.mFinished) {
    aState.mFinished(aState.mClosure, this);
  }
}

void OffThreadPromiseTask::run(JSContext* aCx, MaybeShuttingDown aMaybeShuttingDown) {
  {
    // The inner scope releases the lock before resolve runs. Because the task is already
    // unregistered, the delete at the end does not take the lock again.
    AutoLockHelperThreadState lock;
    CheckInitialized(State());
    Unregister(State());
  }
  // During shutdown the promise is left unresolved, but the task is still destroyed, so callers
  // must not touch it after run.
  if (aMaybeShuttingDown == MaybeShuttingDown::No) {
    // Entering the promise's realm comes with realms; resolve runs in the context's.
    if (!resolve(aCx, mPromise)) {
      aCx->ResetPendingException();
    }
  }
  delete this;
}

void OffThreadPromiseTask::transferToRuntime() {
  CheckInitialized(State());
  // The task stays registered, which lets shutdown compare the length of mFailed with
  // mNumRegistered.
  State().StealFailedTask(this);
}

void OffThreadPromiseTask::DispatchResolveAndDestroy(OffThreadPromiseTask* aTask) {
  AutoLockHelperThreadState lock;
  DispatchResolveAndDestroy(aTask, lock);
}

void OffThreadPromiseTask::DispatchResolveAndDestroy(OffThreadPromiseTask* aTask,
                                                     AutoLockHelperThreadState&) {
  OffThreadPromiseRuntimeState& state = aTask->State();
  CheckInitialized(state);
  // Leaving mLive before the hand-over keeps cancelTasks from deleting a task the event loop may
  // already own. It remains counted until it runs or is destroyed.
  if (aTask->mCancellable) {
    aTask->mCancellable = false;
    state.mLive.Remove(aTask);
  }
  state.HandOver(aTask);
}

JSObject* OffThreadPromiseTask::DestroyUndispatchedTask(OffThreadPromiseTask* aTask,
                                                        AutoLockHelperThreadState&) {
  OffThreadPromiseRuntimeState& state = aTask->State();
  CheckInitialized(state);
  // The promise is read out before the task is deleted, and unregistering first spares the
  // destructor from locking again.
  JSObject* promise = aTask->mPromise;
  aTask->Unregister(state);
  delete aTask;
  return promise;
}

bool OffThreadPromiseTask::resolve(JSContext*, JSObject*) { HLV_CRASH("Tasks should override resolve"); }

// cancelTasks calls this on each task in mLive, so a type passed to InitCancellable needs its own
// override.
void OffThreadPromiseTask::prepareForCancel() {
  HLV_CRASH("Undispatched tasks should override prepareForCancel");
}

}  // namespace js

namespace JS {

void InitAsyncTaskCallbacks(JSContext* aCx, js::DispatchToEventLoopCallback aDispatch,
                            js::DelayedDispatchToEventLoopCallback aDelayedDispatch,
                            js::AsyncTaskCallback aStarted, js::AsyncTaskCallback aFinished,
                            void* aClosure) {
  js::AutoLockHelperThreadState lock;
  aCx->runtime()->offThreadPromiseState.InitCallbacks(aDispatch, aDelayedDispatch, aStarted,
                                                      aFinished, aClosure);
}

// The task deletes itself in OffThreadPromiseTask::run, so the pointer is dead once this returns
// for such a task.
void RunDispatchable(JSContext* aCx, js::Dispatchable* aTask, bool aShuttingDown) {
  aTask->run(aCx, aShuttingDown ? js::Dispatchable::MaybeShuttingDown::Yes
                                : js::Dispatchable::MaybeShuttingDown::No);
}

}  // namespace JS
