/*
 * Provides two kinds of event target on top of bqThreadPool. SharedThreadPool hands out pools by
 * name from a registry guarded by one mutex, so callers using the same name share threads, and it
 * forwards its calls to the wrapped pool. OnDemandThread owns a private pool limited to one thread
 * and sends its events there through a TaskQueue. InitStatics has to run for the registry to hear
 * the thread shutdown notification, which leads to ShutdownAll. After that, Get still returns an
 * object, but one without a pool that refuses work.
 */
#include "kelcom/tasks/SharedThreadPool.h"

#include <string.h>

#include <utility>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {

namespace {

LazyLogModuleHandle sLog("SharedThreadPool");

constexpr const char kShutdownThreadsTopic[] = "kelcom-shutdown-threads";

// The entry holds a reference, so a named pool lives on after its last user has gone, until the
// registry lets go of it.
struct PoolEntry {
  bqCString mName;
  RefPtr<SharedThreadPool> mPool;
};

// The mutex is built on the first call, so it is ready however early the registry is used.
detail::MutexImpl& RegistryMutex() {
  static detail::MutexImpl sMutex;  // guards sPools and sPoolsClosed
  return sMutex;
}

// Guarded by RegistryMutex(). The registry holds few names, so a list serves.
bqTArray<PoolEntry>* sPools = nullptr;
// Once set, Get creates no new pools. InitStatics and ResetForTesting open the registry again.
bool sPoolsClosed = false;

class SharedPoolShutdownObserver final : public bqIObserver {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t*) override {
    // The observer is registered for this topic alone, so any other one means a wrong registration
    // and stops the process.
    HLV_RELEASE_ASSERT(!strcmp(aTopic, "kelcom-shutdown-threads"));
    SharedThreadPool::ShutdownAll();
    return BQ_OK;
  }

 private:
  ~SharedPoolShutdownObserver() = default;
};

BQ_IMPL_ISUPPORTS(SharedPoolShutdownObserver, bqIObserver)

}  // namespace

void SharedThreadPool::InitStatics() {
  {
    // The lock ends with this block, so the observer service is not called while the registry is
    // locked.
    halvane::detail::MutexAutoLock lock(RegistryMutex());
    delete sPools;
    sPools = new bqTArray<PoolEntry>();
    sPoolsClosed = false;
  }
  bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance();
  if (service) {
    RefPtr<bqIObserver> observer = new SharedPoolShutdownObserver();
    // Best effort: without the registration only that notification is missed.
    (void)service->AddObserver(observer, kShutdownThreadsTopic, false);
  }
}

// Only forgets the entries and does not shut the pools down. The next Get builds a new list.
void SharedThreadPool::ResetForTesting() {
  detail::MutexAutoLock lock(RegistryMutex());
  delete sPools;
  sPools = nullptr;
  sPoolsClosed = false;
}

// Finds or creates the pool for a name and does not return null. A limit is only ever raised here:
// asking for 4, then 2, then 8 threads leaves it at 4, 4 and 8, so no caller takes threads away
// from another.
RefPtr<SharedThreadPool> SharedThreadPool::Get(const bqACString& aName, uint32_t aThreadLimit) {
  detail::MutexAutoLock lock(RegistryMutex());
  if (!sPools) {
    sPools = new bqTArray<PoolEntry>();
  }
  RefPtr<SharedThreadPool> result;
  for (PoolEntry& entry : *sPools) {
    if (entry.mName.EqualsString(aName)) {
      result = entry.mPool;
      uint32_t limit = 0;
      if (BQ_SUCCEEDED(result->GetThreadLimit(&limit)) && limit < aThreadLimit) {
        // Settings of a pool that is not shut down cannot fail.
        (void)result->SetThreadLimit(aThreadLimit);
      }
      HLV_LOG_FMT(sLog, LogLevel::Debug, "Existing {} found for {}",
                  static_cast<void*>(result.get()), aName.get());
      break;
    }
  }
  // A name still in the list is found even after closing. Only the creation of new pools stops.
  if (!result && !sPoolsClosed) {
    RefPtr<bqThreadPool> pool = new bqThreadPool();
    // Settings are applied before the pool is registered, and the first failure ends the chain, so
    // a half-configured pool does not get into the list.
    if (BQ_SUCCEEDED(pool->SetName(aName)) && BQ_SUCCEEDED(pool->SetThreadLimit(aThreadLimit)) &&
        BQ_SUCCEEDED(pool->SetIdleThreadGraceTimeout(500)) &&
        BQ_SUCCEEDED(pool->SetIdleThreadMaximumTimeout(5000))) {
      result = new SharedThreadPool(std::move(pool));
      PoolEntry* entry = sPools->AppendElement();
      entry->mName = aName;
      entry->mPool = result;
      HLV_LOG_FMT(sLog, LogLevel::Debug, "New {} created for {}", static_cast<void*>(result.get()),
                  aName.get());
    }
  }
  // Spares callers a null check. This wrapper has no pool, so its Dispatch fails, and it is not
  // registered, so a later Get for the same name starts afresh.
  if (!result) {
    result = new SharedThreadPool(nullptr);
  }
  return result;
}

// Works in three steps: close the registry and copy its pools under the lock, shut them down
// without the lock, then empty the list. Holding the lock throughout could block a task that is
// still running in a pool and calls Get.
void SharedThreadPool::ShutdownAll() {
  bqTArray<RefPtr<SharedThreadPool>> pools;
  {
    halvane::detail::MutexAutoLock lock(RegistryMutex());
    // Set in the same locked section as the copy, so no pool can be added after the copy and miss
    // its shutdown.
    sPoolsClosed = true;
    if (sPools) {
      for (PoolEntry& entry : *sPools) {
        pools.AppendElement(entry.mPool);
      }
    }
  }
  // Each mPool here is set, because Get registers only wrappers that have one.
  for (RefPtr<SharedThreadPool>& pool : pools) {
    HLV_LOG_FMT(sLog, LogLevel::Debug, "Shutdown {}", static_cast<void*>(pool.get()));
    // Shutting down: a second shutdown or a thread already gone is no failure here.
    (void)pool->mPool->Shutdown();
  }
  // Declared before the lock and therefore destroyed after it, so the registry's references are
  // released once the mutex is free.
  bqTArray<PoolEntry> dropped;
  detail::MutexAutoLock lock(RegistryMutex());
  if (sPools) {
    dropped.SwapElements(*sPools);
  }
}

bqresult SharedThreadPool::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIThreadPool::kIID) || aIID.Equals(bqIEventTarget::kIID) ||
      aIID.Equals(bqISupports::kIID)) {
    // The caller receives its own reference and must release it.
    AddRef();
    *aResult = static_cast<bqIThreadPool*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t SharedThreadPool::AddRef() { return uint32_t(mRefCnt.fetch_add(1) + 1); }

uint32_t SharedThreadPool::Release() {
  // The count is kept in a local variable, so the return statement reads nothing from an object
  // that may just have been deleted.
  const uint64_t count = mRefCnt.fetch_sub(1) - 1;
  if (count == 0) {
    delete this;
  }
  return uint32_t(count);
}

// Without a pool this reports BQ_ERROR_UNEXPECTED, while Dispatch and the forwarded settings
// report BQ_ERROR_INVALID_ARG.
bqresult SharedThreadPool::IsOnCurrentThread(bool* aResult) {
  return mPool ? mPool->IsOnCurrentThread(aResult) : BQ_ERROR_UNEXPECTED;
}

bool SharedThreadPool::IsOnCurrentThreadInfallible() {
  return mPool && mPool->IsOnCurrentThreadInfallible();
}

bqresult SharedThreadPool::Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) {
  if (!mPool) {
    // The argument is the caller's own reference, so a refused event is released here and does not
    // stay with the caller.
    aRunnable = nullptr;
    return BQ_ERROR_INVALID_ARG;
  }
  return mPool->Dispatch(std::move(aRunnable), aFlags);
}

bqresult SharedThreadPool::DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) {
  // Builds a counted reference from the plain pointer, so the caller keeps its own.
  return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
}

// Delays are not supported. The event is dropped, so a caller must not count on it running later.
bqresult SharedThreadPool::DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t) {
  aRunnable = nullptr;
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult SharedThreadPool::RegisterShutdownTask(ShutdownTask* aTask) {
  return mPool ? mPool->RegisterShutdownTask(aTask) : BQ_ERROR_UNEXPECTED;
}

bqresult SharedThreadPool::UnregisterShutdownTask(ShutdownTask* aTask) {
  return mPool ? mPool->UnregisterShutdownTask(aTask) : BQ_ERROR_UNEXPECTED;
}

// The answer is the same with or without a pool, so it does not tell whether registering a
// shutdown task will succeed.
uint32_t SharedThreadPool::GetFeatures() {
  return SUPPORTS_SHUTDOWN_TASKS | SUPPORTS_SHUTDOWN_TASK_DISPATCH;
}

// Contains the return statement, so each use is a whole function body. Without a pool the call
// fails and leaves output arguments untouched.
#define FORWARD_TO_POOL(Call) return mPool ? mPool->Call : BQ_ERROR_INVALID_ARG

bqresult SharedThreadPool::SetQoSForThreads(uint32_t aPriority) {
  FORWARD_TO_POOL(SetQoSForThreads(aPriority));
}
bqresult SharedThreadPool::Shutdown() { FORWARD_TO_POOL(Shutdown()); }
bqresult SharedThreadPool::ShutdownWithTimeout(int32_t aTimeoutMs) {
  FORWARD_TO_POOL(ShutdownWithTimeout(aTimeoutMs));
}
bqresult SharedThreadPool::GetThreadLimit(uint32_t* aValue) {
  FORWARD_TO_POOL(GetThreadLimit(aValue));
}
// Unlike Get, a direct call can also lower the limit, and the change affects everyone who shares
// the pool.
bqresult SharedThreadPool::SetThreadLimit(uint32_t aValue) {
  FORWARD_TO_POOL(SetThreadLimit(aValue));
}
bqresult SharedThreadPool::GetIdleThreadLimit(uint32_t* aValue) {
  FORWARD_TO_POOL(GetIdleThreadLimit(aValue));
}
bqresult SharedThreadPool::SetIdleThreadLimit(uint32_t aValue) {
  FORWARD_TO_POOL(SetIdleThreadLimit(aValue));
}
bqresult SharedThreadPool::GetIdleThreadGraceTimeout(uint32_t* aMs) {
  FORWARD_TO_POOL(GetIdleThreadGraceTimeout(aMs));
}
bqresult SharedThreadPool::SetIdleThreadGraceTimeout(uint32_t aMs) {
  FORWARD_TO_POOL(SetIdleThreadGraceTimeout(aMs));
}
bqresult SharedThreadPool::GetIdleThreadMaximumTimeout(uint32_t* aMs) {
  FORWARD_TO_POOL(GetIdleThreadMaximumTimeout(aMs));
}
bqresult SharedThreadPool::SetIdleThreadMaximumTimeout(uint32_t aMs) {
  FORWARD_TO_POOL(SetIdleThreadMaximumTimeout(aMs));
}
bqresult SharedThreadPool::GetThreadStackSize(uint32_t* aBytes) {
  FORWARD_TO_POOL(GetThreadStackSize(aBytes));
}
bqresult SharedThreadPool::SetThreadStackSize(uint32_t aBytes) {
  FORWARD_TO_POOL(SetThreadStackSize(aBytes));
}
bqresult SharedThreadPool::GetListener(bqIThreadPoolListener** aListener) {
  FORWARD_TO_POOL(GetListener(aListener));
}
bqresult SharedThreadPool::SetListener(bqIThreadPoolListener* aListener) {
  FORWARD_TO_POOL(SetListener(aListener));
}
bqresult SharedThreadPool::SetName(const bqACString& aName) { FORWARD_TO_POOL(SetName(aName)); }

#undef FORWARD_TO_POOL

// ---- OnDemandThread -----------------------------------------------------------------------------

OnDemandThread::OnDemandThread(uint32_t aIdleTimeoutMs, const char* aName, ShutdownMode aMode)
    : mOwningTarget(BQ_GetCurrentThread()), mPool(new bqThreadPool()) {
  // The queue needs the pool as its target, which is why the pool is created earlier, in the
  // initializer list.
  mQueue =
      TaskQueue::Create(RefPtr<bqIEventTarget>(static_cast<bqIThreadPool*>(mPool.get())), aName);
  // Settings of a pool that is not shut down cannot fail.
  (void)mPool->SetThreadLimit(1);
  (void)mPool->SetIdleThreadLimit(1);
  (void)mPool->SetIdleThreadGraceTimeout(0);
  (void)mPool->SetIdleThreadMaximumTimeout(aIdleTimeoutMs);
  (void)mPool->SetName(bqCString(aName));
  // Only an automatic thread built on the main thread listens for the shutdown notification. Any
  // other one ends through Shutdown or the destructor.
  if (aMode == ShutdownMode::Automatic && BQ_IsMainThread()) {
    bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance();
    if (service) {
      // Best effort: without the registration only that notification is missed.
      (void)service->AddObserver(static_cast<bqIObserver*>(this), kShutdownThreadsTopic, false);
    }
  }
}

// The last reference may go away on any thread, even the pool's own, where waiting for the queue
// would mean waiting for itself. The wait is therefore sent to the thread that created the object.
// The event holds its own references to pool and queue, since this object is gone by the time it
// runs.
OnDemandThread::~OnDemandThread() {
  if (!mShutDown && mOwningTarget) {
    RefPtr<bqThreadPool> pool = mPool;
    RefPtr<TaskQueue> queue = mQueue;
    // A target that refuses the event is shutting down, and the event goes with it.
    (void)mOwningTarget->Dispatch(NewRunnableFunction("OnDemandThread::~OnDemandThread",
                                                      [pool, queue] {
                                                        queue->BeginShutdown();
                                                        queue->AwaitShutdownAndIdle();
                                                        // Shutting down: a second shutdown or a
                                                        // thread already gone is no failure here.
                                                        (void)pool->Shutdown();
                                                      }),
                                  DISPATCH_FALLIBLE);
  }
}

// The object has two interface bases. A request for bqISupports is answered through bqIEventTarget
// each time, so two such pointers to the same object compare equal.
bqresult OnDemandThread::QueryInterface(const bqIID& aIID, void** aResult) {
  bqISupports* found = nullptr;
  if (aIID.Equals(bqIEventTarget::kIID) || aIID.Equals(bqISupports::kIID)) {
    found = static_cast<bqIEventTarget*>(this);
  } else if (aIID.Equals(bqIObserver::kIID)) {
    found = static_cast<bqIObserver*>(this);
  }
  *aResult = found;
  if (!found) {
    return BQ_NOINTERFACE;
  }
  AddRef();
  return BQ_OK;
}

uint32_t OnDemandThread::AddRef() { return uint32_t(mRefCnt.fetch_add(1) + 1); }

uint32_t OnDemandThread::Release() {
  // Kept locally for the same reason as in SharedThreadPool::Release: the object may be gone
  // before the return.
  const uint64_t count = mRefCnt.fetch_sub(1) - 1;
  if (count == 0) {
    delete this;
  }
  return uint32_t(count);
}

bqresult OnDemandThread::IsOnCurrentThread(bool* aResult) {
  return mQueue->IsOnCurrentThread(aResult);
}

bool OnDemandThread::IsOnCurrentThreadInfallible() { return mQueue->IsRunningOnCurrentThread(); }

// Events go to the queue and not straight to the pool, so that Shutdown can wait for them through
// the queue.
bqresult OnDemandThread::Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) {
  return mQueue->Dispatch(std::move(aRunnable), aFlags);
}

bqresult OnDemandThread::DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) {
  return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
}

bqresult OnDemandThread::DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t) {
  // As in SharedThreadPool, a delayed event is released without being run.
  aRunnable = nullptr;
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult OnDemandThread::RegisterShutdownTask(ShutdownTask* aTask) {
  return mQueue->RegisterShutdownTask(aTask);
}

bqresult OnDemandThread::UnregisterShutdownTask(ShutdownTask* aTask) {
  return mQueue->UnregisterShutdownTask(aTask);
}

uint32_t OnDemandThread::GetFeatures() { return mQueue->GetFeatures(); }

// The topic is not looked at: any notification shuts the thread down.
bqresult OnDemandThread::Observe(bqISupports*, const char*, const char16_t*) {
  Shutdown();
  return BQ_OK;
}

void OnDemandThread::Shutdown() {
  // The exchange lets only the first caller through, on whichever thread it comes. A second caller
  // returns at once, perhaps before the first has finished waiting. The flag also tells the
  // destructor that nothing is left to do.
  if (mShutDown.exchange(true)) {
    return;
  }
  // The queue is drained before the pool is shut down, because its remaining events need the
  // pool's thread to run.
  mQueue->BeginShutdown();
  mQueue->AwaitShutdownAndIdle();
  // Shutting down: a second shutdown or a thread already gone is no failure here.
  (void)mPool->Shutdown();
}

void OnDemandThread::SetListener(bqIThreadPoolListener* aListener) {
  // Settings of a pool that is not shut down cannot fail.
  (void)mPool->SetListener(aListener);
}

}  // namespace halvane
