/*
 * Runs background work on two thread pools behind a single event target: a general pool, and a
 * low-priority one for runnables that may block. Dispatch picks the pool by flag and falls back to
 * the general one when the blocking pool refuses. One shared target is published under a mutex by
 * StartBackgroundPools and withdrawn by ShutdownBackgroundPools; outside that span the free
 * functions at the end fail or return null. Init must succeed before any other method is used,
 * since it creates the pools they call without a check.
 */
#include "kelcom/tasks/BackgroundEventTarget.h"

#include <utility>

#include "platform/hlvglue/Locks.h"

namespace halvane {

namespace {

// A function-local static is built on first use, and C++ makes that thread-safe, so no start-up
// order matters.
detail::MutexImpl& TargetMutex() {
  static detail::MutexImpl sMutex;  // guards gTarget
  return sMutex;
}

// A raw pointer that owns one reference: whoever replaces or clears it must release the old value
// by hand.
BackgroundEventTarget* gTarget = nullptr;  // guarded by TargetMutex(), holds a reference

}  // namespace

BackgroundEventTarget::~BackgroundEventTarget() {
  mBlockingPool = nullptr;
  mGeneralPool = nullptr;
}

// Success hands the caller a reference to release; an unknown interface gives null.
bqresult BackgroundEventTarget::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIEventTarget::kIID) || aIID.Equals(bqISupports::kIID)) {
    AddRef();
    *aResult = static_cast<bqIEventTarget*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t BackgroundEventTarget::AddRef() { return uint32_t(mRefCnt.fetch_add(1) + 1); }

uint32_t BackgroundEventTarget::Release() {
  // The decision rests on the value this subtraction returned, so just one thread sees 0 and
  // deletes. Reading the counter again could race with another release.
  const uint64_t count = mRefCnt.fetch_sub(1) - 1;
  if (count == 0) {
    delete this;
  }
  return uint32_t(count);
}

// Both pools are set up in locals and stored only at the end, so a failed Init leaves neither
// member set.
bqresult BackgroundEventTarget::Init() {
  RefPtr<bqThreadPool> general = new bqThreadPool();
  bqresult rv = general->SetName(bqCString("BackgroundThreadPool"));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Settings of a pool that is not shut down cannot fail.
  (void)general->SetThreadStackSize(0x40000);
  (void)general->SetThreadLimit(2);
  (void)general->SetIdleThreadLimit(1);
  (void)general->SetIdleThreadMaximumTimeout(300000);
  (void)general->SetIdleThreadGraceTimeout(1000);

  RefPtr<bqThreadPool> blocking = new bqThreadPool();
  // Settings of a pool that is not shut down cannot fail.
  (void)blocking->SetQoSForThreads(bqIThread::QOS_PRIORITY_LOW);
  rv = blocking->SetName(bqCString("BgIOThreadPool"));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Settings of a pool that is not shut down cannot fail.
  (void)blocking->SetThreadStackSize(0x40000);
  (void)blocking->SetThreadLimit(4);
  (void)blocking->SetIdleThreadLimit(1);
  (void)blocking->SetIdleThreadMaximumTimeout(300000);
  (void)blocking->SetIdleThreadGraceTimeout(500);

  mGeneralPool = std::move(general);
  mBlockingPool = std::move(blocking);
  return BQ_OK;
}

bqresult BackgroundEventTarget::IsOnCurrentThread(bool* aResult) {
  bool onGeneral = false;
  if (BQ_SUCCEEDED(mGeneralPool->IsOnCurrentThread(&onGeneral)) && onGeneral) {
    *aResult = true;
    return BQ_OK;
  }
  // Reached when the general pool says no or fails; the blocking pool's answer and status are then
  // final.
  return mBlockingPool->IsOnCurrentThread(aResult);
}

bool BackgroundEventTarget::IsOnCurrentThreadInfallible() {
  return mGeneralPool->IsOnCurrentThreadInfallible() ||
         mBlockingPool->IsOnCurrentThreadInfallible();
}

bqresult BackgroundEventTarget::Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) {
  RefPtr<bqIRunnable> runnable = std::move(aRunnable);
  if (aFlags & DISPATCH_EVENT_MAY_BLOCK) {
    // The caller's other flags are not passed on; the end-of-event hint is given only when the
    // caller runs on this pool.
    const uint32_t flags =
        mBlockingPool->IsOnCurrentThreadInfallible() ? DISPATCH_AT_END : DISPATCH_NORMAL;
    // Keep a reference: a refused runnable goes to the general pool instead.
    if (BQ_SUCCEEDED(mBlockingPool->Dispatch(RefPtr<bqIRunnable>(runnable), flags))) {
      return BQ_OK;
    }
  }
  uint32_t flags = aFlags & ~DISPATCH_EVENT_MAY_BLOCK;
  // The general pool gets DISPATCH_AT_END only from one of its own threads; from elsewhere the
  // flag is dropped and the runnable is queued normally.
  if ((flags & DISPATCH_AT_END) && !mGeneralPool->IsOnCurrentThreadInfallible()) {
    flags &= ~DISPATCH_AT_END;
  }
  return mGeneralPool->Dispatch(std::move(runnable), flags);
}

bqresult BackgroundEventTarget::DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) {
  return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
}

bqresult BackgroundEventTarget::DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t) {
  // The runnable is released even though the call fails, so the caller cannot try again with it.
  aRunnable = nullptr;
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult BackgroundEventTarget::RegisterShutdownTask(ShutdownTask* aTask) {
  return mGeneralPool->RegisterShutdownTask(aTask);
}

bqresult BackgroundEventTarget::UnregisterShutdownTask(ShutdownTask* aTask) {
  return mGeneralPool->UnregisterShutdownTask(aTask);
}

uint32_t BackgroundEventTarget::GetFeatures() {
  return SUPPORTS_SHUTDOWN_TASKS | SUPPORTS_SHUTDOWN_TASK_DISPATCH;
}

// The blocking pool goes first, so a runnable it refuses meanwhile can still fall back to the
// general pool.
void BackgroundEventTarget::Shutdown() {
  // Shutting down: a second shutdown or a thread already gone is no failure here.
  (void)mBlockingPool->Shutdown();
  (void)mGeneralPool->Shutdown();
}

bqresult BackgroundEventTarget::StartBackgroundPools() {
  RefPtr<BackgroundEventTarget> target = new BackgroundEventTarget();
  const bqresult rv = target->Init();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  BackgroundEventTarget* old;
  {
    halvane::detail::MutexAutoLock lock(TargetMutex());
    old = gTarget;
    // forget() moves the local reference into gTarget without touching the count.
    gTarget = target.forget();
  }
  // Released after the lock is gone, because the last release runs the destructor and drops the
  // pools.
  if (old) {
    old->Release();
  }
  return BQ_OK;
}

void BackgroundEventTarget::ShutdownBackgroundPools() {
  RefPtr<BackgroundEventTarget> target = Get();
  if (!target) {
    return;
  }
  // Runs without the mutex, so tasks that call Get() while the pools wind down are not blocked.
  // The local reference keeps the target alive.
  target->Shutdown();
  BackgroundEventTarget* held;
  {
    halvane::detail::MutexAutoLock lock(TargetMutex());
    held = gTarget;
    gTarget = nullptr;
  }
  if (held) {
    held->Release();
  }
}

RefPtr<BackgroundEventTarget> BackgroundEventTarget::Get() {
  detail::MutexAutoLock lock(TargetMutex());
  // The reference is taken under the lock; otherwise the target could be deleted between reading
  // the pointer and counting it.
  RefPtr<BackgroundEventTarget> target = gTarget;
  return target;
}

}  // namespace halvane

bqresult BQ_DispatchBackgroundTask(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) {
  RefPtr<halvane::BackgroundEventTarget> target = halvane::BackgroundEventTarget::Get();
  if (!target) {
    // Consumes the runnable on failure too, so the caller's pointer is empty either way.
    aRunnable = nullptr;
    return BQ_ERROR_FAILURE;
  }
  return target->Dispatch(std::move(aRunnable), aFlags);
}

RefPtr<halvane::TaskQueue> BQ_CreateBackgroundTaskQueue(const char* aName) {
  RefPtr<halvane::BackgroundEventTarget> target = halvane::BackgroundEventTarget::Get();
  if (!target) {
    return nullptr;
  }
  return halvane::TaskQueue::Create(RefPtr<bqIEventTarget>(target.get()), aName);
}
