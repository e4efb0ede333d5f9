/*
 * Runs dispatched events on a bounded set of threads, with the pool object itself as the runnable
 * of its threads. Dispatch queues an event through PutEvent, which wakes an idle thread or spawns
 * one while the limit allows, and the loop in Run takes events from the front of the queue. mMutex
 * guards the queue, the thread list, the idle list and the settings, and is released while an
 * event runs. Threads leave after idling too long or, once the pool is shut down, when the queue
 * is empty; ShutdownWithTimeout sets that flag and then spins until the threads' shutdowns
 * complete.
 */
#include "kelcom/tasks/bqThreadPool.h"

#include <utility>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {

namespace {

LazyLogModuleHandle sLog("bqThreadPool");
LazyLogModuleHandle sEventsLog("events");

// Set by Run for the time it serves events, so asking whether the caller is on this pool is a
// plain comparison that needs no search of mThreads.
thread_local bqThreadPool* tCurrentPool = nullptr;

int64_t TicksFromMs(uint32_t aMs) {
  return BaseTimeDurationPlatformUtils::TicksFromMilliseconds(double(aMs));
}

// The cast drops the fraction, so a stored 1.9 ms reads back as 1.
uint32_t MsFromTicks(int64_t aTicks) {
  return uint32_t(BaseTimeDurationPlatformUtils::ToSeconds(aTicks) * 1000.0);
}

// Takes the registered tasks over by swap, which leaves the source array empty, and drops its
// references on the pool thread once the tasks have run.
class ShutdownTasksRunnable final : public RunnableBase {
 public:
  explicit ShutdownTasksRunnable(bqTArray<RefPtr<ShutdownTask>>&& aTasks) {
    mTasks.SwapElements(aTasks);
  }
  bqresult Run() override {
    for (RefPtr<ShutdownTask>& task : mTasks) {
      task->TargetShutdown();
    }
    mTasks.Clear();
    return BQ_OK;
  }

 private:
  bqTArray<RefPtr<ShutdownTask>> mTasks;
};

// Counts the completed thread shutdowns while the shutdown spin lasts.
class CompletionCounter final : public RunnableBase {
 public:
  // aOutstanding points at a local of ShutdownWithTimeout. The decrement is not atomic, so it has
  // to run on the thread that spins on the value.
  explicit CompletionCounter(uint32_t* aOutstanding) : mOutstanding(aOutstanding) {}
  bqresult Run() override {
    if (mOutstanding && *mOutstanding > 0) {
      --*mOutstanding;
    }
    return BQ_OK;
  }
  // Must be called before the counted local goes out of scope, because others may still hold a
  // reference to this runnable and run it later.
  void Disarm() { mOutstanding = nullptr; }

 private:
  uint32_t* mOutstanding;
};

}  // namespace

// One thread's place in the idle list. It lives on the stack of Run, so it has to be unlinked
// before that frame ends. A condition variable per entry lets PutEvent wake one chosen thread. The
// links are guarded by mMutex.
struct bqThreadPool::IdleThreadEntry {
  IdleThreadEntry* mNext = nullptr;
  IdleThreadEntry* mPrev = nullptr;
  bool mLinked = false;
  TimeStamp mIdleSince;
  detail::ConditionVariableImpl mCondVar;

  bool isInList() const { return mLinked; }
};

bqThreadPool::bqThreadPool()
    : mIdleThreadGraceTimeout(TicksFromMs(100)), mIdleThreadMaximumTimeout(TicksFromMs(60000)) {
  HLV_LOG(sLog, LogLevel::Debug, "THRD-P(%p) constructor!!!\n", this);
}

bqThreadPool::~bqThreadPool() = default;

bqresult bqThreadPool::QueryInterface(const bqIID& aIID, void** aResult) {
  bqISupports* found = nullptr;
  if (aIID.Equals(bqIThreadPool::kIID) || aIID.Equals(bqIEventTarget::kIID)) {
    found = static_cast<bqIThreadPool*>(this);
  } else if (aIID.Equals(bqIRunnable::kIID) || aIID.Equals(bqISupports::kIID)) {
    // bqISupports is answered through the bqIRunnable base each time, so callers comparing
    // identity pointers of one pool get equal values.
    found = static_cast<bqIRunnable*>(this);
  }
  *aResult = found;
  if (!found) {
    return BQ_NOINTERFACE;
  }
  AddRef();
  return BQ_OK;
}

uint32_t bqThreadPool::AddRef() { return uint32_t(mRefCnt.fetch_add(1) + 1); }

uint32_t bqThreadPool::Release() {
  // Uses the value returned by the atomic subtraction; reading mRefCnt again could see another
  // thread's change, or a deleted object.
  const uint64_t count = mRefCnt.fetch_sub(1) - 1;
  if (count == 0) {
    delete this;
  }
  return uint32_t(count);
}

uint32_t bqThreadPool::IdleCountLocked() const {
  uint32_t count = 0;
  for (IdleThreadEntry* entry = mIdleThreads; entry; entry = entry->mNext) {
    ++count;
  }
  return count;
}

// Does nothing for an entry that is not linked, which Run relies on: PutEvent may have unlinked
// the entry before its thread wakes.
void bqThreadPool::UnlinkLocked(IdleThreadEntry* aEntry) {
  if (!aEntry->mLinked) {
    return;
  }
  if (aEntry->mPrev) {
    aEntry->mPrev->mNext = aEntry->mNext;
  } else {
    mIdleThreads = aEntry->mNext;
  }
  if (aEntry->mNext) {
    aEntry->mNext->mPrev = aEntry->mPrev;
  }
  aEntry->mNext = aEntry->mPrev = nullptr;
  aEntry->mLinked = false;
}

// Leaves the entries linked, unlike the wake-up in PutEvent: the threads are woken to look at
// changed settings or the shutdown flag, and go back to waiting if nothing concerns them.
void bqThreadPool::NotifyIdleThreadsLocked() {
  for (IdleThreadEntry* entry = mIdleThreads; entry; entry = entry->mNext) {
    entry->mCondVar.notify_one();
  }
}

// Called with mMutex held. After shutdown, events are still accepted as long as a thread remains
// in mThreads, since the threads drain the queue before leaving; with none left the event is
// dropped and the call fails.
bqresult bqThreadPool::PutEvent(RefPtr<bqIRunnable>&& aEvent, uint32_t aFlags) {
  if (mShutdown && mThreads.IsEmpty()) {
    aEvent = nullptr;
    return BQ_ERROR_NOT_AVAILABLE;
  }
  HLV_LOG(sEventsLog, LogLevel::Error, "DISP %p", aEvent.get());
  mEvents.push_back(std::move(aEvent));
  // No thread is woken or created for such an event; it is taken when a pool thread next comes
  // round its loop, as the dispatching one does after its current event.
  if (aFlags & DISPATCH_AT_END) {
    HLV_LOG(sLog, LogLevel::Debug, "THRD-P(%p) put [%zd %d %d]: BQ_DISPATCH_AT_END w/out Notify.\n",
            this, size_t(IdleCountLocked()), int(mThreads.Length()), int(mThreadLimit));
    return BQ_OK;
  }
  if (mIdleThreads) {
    // The head is the thread that was linked last, so the longest idle ones are left to time out.
    // Unlinking here, before the woken thread gets the mutex, makes the next dispatch choose
    // another: with A then B in the list, two quick events wake A and then B.
    IdleThreadEntry* entry = mIdleThreads;
    UnlinkLocked(entry);
    entry->mCondVar.notify_one();
    HLV_LOG(sLog, LogLevel::Debug,
            "THRD-P(%p) put [%zd %d %d]: Notify idle thread via entry(%p).\n", this,
            size_t(IdleCountLocked()), int(mThreads.Length()), int(mThreadLimit), entry);
    return BQ_OK;
  }
  if (mThreads.Length() < mThreadLimit && !mShutdown) {
    const bqCString name = NumberedThreadName(mThreadNaming, mName.get());
    ThreadCreationOptions options;
    options.stackSize = mStackSize;
    options.blockDispatch = true;
    RefPtr<bqIThread> thread;
    // The new thread may start at once, but Run first takes mMutex, which is held here, so the
    // thread is in mThreads before Run can look for it there.
    const bqresult rv =
        BQ_NewNamedThread(name, getter_AddRefs(thread),
                          RefPtr<bqIRunnable>(static_cast<bqIRunnable*>(this)), options);
    if (BQ_FAILED(rv)) {
      // With other threads alive the event stays queued for them and the dispatch still succeeds;
      // in an empty pool nobody would run it.
      if (mThreads.IsEmpty()) {
        HLV_CRASH("bqThreadPool::PutEvent() - Failed to create a new thread when pool is empty");
      }
      return BQ_OK;
    }
    mThreads.AppendElement(std::move(thread));
    // This branch is reached with no idle thread, so once the limit is met there is neither a
    // thread to wake nor room for a new one. With a limit of 4, the fourth thread clears the flag.
    if (mThreads.Length() >= mThreadLimit) {
      mIsAPoolThreadFree = 0;
    }
    HLV_LOG(sLog, LogLevel::Debug, "THRD-P(%p) put [%zd %d %d]: Spawn a new thread.\n", this,
            size_t(IdleCountLocked()), int(mThreads.Length()), int(mThreadLimit));
    return BQ_OK;
  }
  HLV_LOG(sLog, LogLevel::Debug, "THRD-P(%p) put [%zd %d %d]: No idle or new thread available.\n",
          this, size_t(IdleCountLocked()), int(mThreads.Length()), int(mThreadLimit));
  return BQ_OK;
}

void bqThreadPool::ShutdownThread(bqIThread* aThread) {
  HLV_LOG(sLog, LogLevel::Debug, "THRD-P(%p) shutdown async [%p]\n", this, aThread);
  // The lambda's own reference keeps the thread object alive until the main thread runs it; Run
  // has already taken the thread out of mThreads.
  RefPtr<bqIThread> thread = aThread;
  // Without a main thread the pool thread is joined by the pool's own shutdown.
  (void)DispatchToMainThread(NewRunnableFunction("bqThreadPool::ShutdownThread",
                                                 [thread] {
                                                   // A thread already shutting down needs no second
                                                   // request.
                                                   (void)thread->AsyncShutdown();
                                                 }),
                             DISPATCH_FALLIBLE);
}

// Executed by several threads at once on the same object, so what belongs to one thread (its idle
// entry, applied priority, idle state) is kept in locals.
bqresult bqThreadPool::Run() {
  RefPtr<bqIThread> current;
  // A pool thread always has a thread object.
  (void)GetCurrentThreadInto(getter_AddRefs(current));
  IdleThreadEntry entry;

  RefPtr<bqIThreadPoolListener> listener;
  uint32_t appliedPriority;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    // This copy serves both callbacks, so a thread reports its start and its end to the same
    // listener even if SetListener replaces it in between. Both calls are made without the mutex.
    listener = mListener;
    HLV_LOG(sLog, LogLevel::Debug, "THRD-P(%p) enter %s\n", this, mName.get());
    appliedPriority = bqIThread::QOS_PRIORITY_NORMAL;
    if (mQoSPriority != appliedPriority && current) {
      // Settings of a pool that is not shut down cannot fail.
      (void)current->SetQoSPriority(mQoSPriority);
      appliedPriority = mQoSPriority;
    }
  }
  if (listener) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)listener->OnThreadCreated();
  }

  tCurrentPool = this;
  bool wasIdle = false;
  bool shutdownSeen = false;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    for (;;) {
      // SetQoSForThreads just stores the value; a running thread picks it up here, between events
      // or after a wake-up.
      if (mQoSPriority != appliedPriority && current) {
        // Settings of a pool that is not shut down cannot fail.
        (void)current->SetQoSPriority(mQoSPriority);
        appliedPriority = mQoSPriority;
      }
      // Looked at before mShutdown, so events queued before or during shutdown still run before
      // the thread leaves.
      if (!mEvents.empty()) {
        RefPtr<bqIRunnable> event = std::move(mEvents.front());
        mEvents.pop_front();
        // A thread woken by a timeout or by NotifyIdleThreadsLocked is still linked; left so,
        // PutEvent could pick it as idle while it is busy.
        UnlinkLocked(&entry);
        {
          halvane::detail::MutexAutoUnlock unlock(lock);
          HLV_LOG(sLog, LogLevel::Debug, "THRD-P(%p) %s running [%p]\n", this, mName.get(),
                  event.get());
          HLV_LOG(sEventsLog, LogLevel::Error, "EXEC %p", event.get());
          // An event's failure is its own; the caller goes on with the next.
          (void)event->Run();
          HLV_LOG(sEventsLog, LogLevel::Error, "DONE %p", event.get());
          // Released while the mutex is still unlocked, because dropping the last reference may
          // run code that calls back into the pool.
          event = nullptr;
          wasIdle = false;
        }
        continue;
      }
      const TimeStamp now = TimeStamp::Now();
      const uint32_t idleCount = IdleCountLocked();
      // A thread coming from work adds itself to the count; one that was already idle is taken as
      // counted. With a limit of 1 and another thread idle, a thread that just finished compares 1
      // with 2 and gets the shorter grace timeout.
      const bool withinLimit = mIdleThreadLimit >= idleCount + (wasIdle ? 0 : 1);
      if (mShutdown) {
        break;
      }
      const int64_t timeout = withinLimit ? mIdleThreadMaximumTimeout : mIdleThreadGraceTimeout;
      if (wasIdle) {
        // Measured from the start of the idle period, which wake-ups without work do not reset, so
        // repeated notifications cannot keep a surplus thread alive.
        if (timeout != INT64_MAX && now - entry.mIdleSince >= timeout) {
          break;
        }
      } else {
        entry.mIdleSince = now;
        ReleaseAssertNotInList(&entry);
      }
      // Links a newly idle thread, and also one that PutEvent unlinked and woke but whose event
      // another thread took first. An entry still linked keeps its place.
      if (!entry.mLinked) {
        entry.mNext = mIdleThreads;
        entry.mPrev = nullptr;
        if (mIdleThreads) {
          mIdleThreads->mPrev = &entry;
        }
        mIdleThreads = &entry;
        entry.mLinked = true;
      }
      int64_t wait = INT64_MAX;
      if (timeout != INT64_MAX) {
        // Waits just for what is left of the idle period: with a 100 ms timeout, a thread notified
        // after 40 ms waits 60 more.
        wait = timeout - (now - entry.mIdleSince);
        const int64_t minimum = TicksFromMs(1);
        // Avoids a zero or near-zero wait; with a timeout of 0 a newly idle thread still waits 1
        // ms before it may leave.
        if (wait < minimum) {
          wait = minimum;
        }
      }
      HLV_LOG(sLog, LogLevel::Debug, "THRD-P(%p) %s waiting [%f]\n", this, mName.get(),
              wait == INT64_MAX ? __builtin_inf()
                                : BaseTimeDurationPlatformUtils::ToSeconds(wait) * 1000.0);
      if (wait == INT64_MAX) {
        // The wait gives up mMutex and retakes it, so the queue, the limits and the shutdown flag
        // are all examined afresh on the next pass.
        entry.mCondVar.wait(mMutex);
      } else {
        entry.mCondVar.wait_for(mMutex, wait);
      }
      HLV_LOG(sLog, LogLevel::Debug, "THRD-P(%p) done waiting\n", this);
      wasIdle = true;
    }
    // The entry is a local, so a link left behind would dangle once this function returns.
    UnlinkLocked(&entry);
    shutdownSeen = mShutdown;
    // Done in the same hold of the mutex as reading mShutdown, so a later shutdown does not see
    // this thread. Finding nothing is fine: the shutdown timeout may have emptied the list.
    for (uint32_t i = 0; i < mThreads.Length(); ++i) {
      if (mThreads[i].get() == current.get()) {
        mThreads.RemoveElementAt(i);
        break;
      }
    }
    mIsAPoolThreadFree = mIdleThreads ? 1 : (!mShutdown && mThreads.Length() < mThreadLimit);
  }
  if (listener) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)listener->OnThreadShuttingDown();
  }
  tCurrentPool = nullptr;
  // A thread that left for idleness is out of mThreads and must ask for its own shutdown; in a
  // pool shutdown, ShutdownWithTimeout makes that request.
  if (!shutdownSeen && current) {
    ShutdownThread(current);
  }
  HLV_LOG(sLog, LogLevel::Debug, "THRD-P(%p) leave\n", this);
  return BQ_OK;
}

// Fails, with aResult untouched, once the pool is shut down and its last thread is gone; the
// infallible variant answers from the thread-local alone.
bqresult bqThreadPool::IsOnCurrentThread(bool* aResult) {
  detail::MutexAutoLock lock(mMutex);
  if (mShutdown && mThreads.IsEmpty()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  *aResult = tCurrentPool == this;
  return BQ_OK;
}

bool bqThreadPool::IsOnCurrentThreadInfallible() { return tCurrentPool == this; }

bqresult bqThreadPool::Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) {
  detail::MutexAutoLock lock(mMutex);
  const bqresult rv = PutEvent(std::move(aRunnable), aFlags);
  return rv;
}

bqresult bqThreadPool::DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) {
  return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
}

bqresult bqThreadPool::DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t) {
  // The runnable is consumed even though the call is refused.
  aRunnable = nullptr;
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqThreadPool::RegisterShutdownTask(ShutdownTask* aTask) {
  if (!aTask) {
    return BQ_ERROR_INVALID_ARG;
  }
  detail::MutexAutoLock lock(mMutex);
  bqresult rv = BQ_OK;
  // A second registration of the same task is refused, as is one after shutdown, when the list has
  // already been handed over.
  if (mShutdown || mShutdownTasks.Contains(RefPtr<ShutdownTask>(aTask))) {
    rv = BQ_ERROR_UNEXPECTED;
  } else {
    mShutdownTasks.AppendElement(RefPtr<ShutdownTask>(aTask));
  }
  return rv;
}

bqresult bqThreadPool::UnregisterShutdownTask(ShutdownTask* aTask) {
  if (!aTask) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Declared before the lock, so it is destroyed after it: the task's reference is released with
  // the mutex free.
  RefPtr<ShutdownTask> removed;
  detail::MutexAutoLock lock(mMutex);
  bqresult rv = BQ_ERROR_UNEXPECTED;
  for (uint32_t i = 0; i < mShutdownTasks.Length(); ++i) {
    if (mShutdownTasks[i].get() == aTask) {
      removed = std::move(mShutdownTasks[i]);
      mShutdownTasks.RemoveElementAt(i);
      rv = BQ_OK;
      break;
    }
  }
  return rv;
}

uint32_t bqThreadPool::GetFeatures() {
  return SUPPORTS_SHUTDOWN_TASKS | SUPPORTS_SHUTDOWN_TASK_DISPATCH;
}

bqresult bqThreadPool::SetQoSForThreads(uint32_t aPriority) {
  detail::MutexAutoLock lock(mMutex);
  mQoSPriority = aPriority;
  return BQ_OK;
}

// A negative timeout means no timer, so this waits for as long as the threads take.
bqresult bqThreadPool::Shutdown() { return ShutdownWithTimeout(-1); }

bqresult bqThreadPool::ShutdownWithTimeout(int32_t aTimeoutMs) {
  bqCString name;
  bqTArray<RefPtr<bqIThread>> threads;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    if (mShutdown) {
      return BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
    }
    // Queued before mShutdown is set, because PutEvent spawns no thread afterwards and an empty
    // pool would have none to run the tasks. They run behind events already in the queue.
    if (!mShutdownTasks.IsEmpty()) {
      bqTArray<RefPtr<ShutdownTask>> tasks;
      tasks.SwapElements(mShutdownTasks);
      // A pool that is not yet shut down takes every event.
      (void)PutEvent(RefPtr<bqIRunnable>(new ShutdownTasksRunnable(std::move(tasks))), 0);
    }
    name = mName;
    mShutdown = true;
    mIsAPoolThreadFree = mIdleThreads ? 1 : 0;
    NotifyIdleThreadsLocked();
    // Works on a copy because leaving threads remove themselves from mThreads, and needs the mutex
    // to do so, while the shutdowns are begun below.
    threads.AppendElements(mThreads);
  }

  bqTArray<RefPtr<bqIThreadShutdown>> contexts;
  for (RefPtr<bqIThread>& thread : threads) {
    RefPtr<bqIThreadShutdown> context;
    if (BQ_SUCCEEDED(thread->BeginShutdown(getter_AddRefs(context))) && context) {
      contexts.AppendElement(std::move(context));
    }
  }

  RefPtr<bqTimer> timer;
  if (aTimeoutMs >= 0) {
    RefPtr<bqThreadPool> self = this;
    // The closure reaches the local contexts through this pointer, so the timer has to be
    // cancelled before the function returns.
    bqTArray<RefPtr<bqIThreadShutdown>>* kept = &contexts;
    // Without the timer the shutdown waits for every thread.
    (void)CreateTimerWithClosure(
        [self, kept](bqITimer*) {
          bqTArray<RefPtr<bqIThread>> dropped;
          {
            halvane::detail::MutexAutoLock lock(self->mMutex);
            // Threads given up on have not removed themselves; emptying the list here lets the
            // assertion at the end hold. The references are released after the inner lock.
            dropped.SwapElements(self->mThreads);
          }
          for (RefPtr<bqIThreadShutdown>& context : *kept) {
            // A context that has completed already has no thread to leak.
            (void)context->StopWaitingAndLeakThread();
          }
        },
        uint32_t(aTimeoutMs), bqITimer::TYPE_ONE_SHOT, "bqThreadPool::ShutdownWithTimeout", nullptr,
        getter_AddRefs(timer));
  }

  // Counted in full before any callback is registered, since a finished context runs the counter
  // at once: of three contexts with one already done, the loop leaves 2 to wait for.
  uint32_t outstanding = contexts.Length();
  RefPtr<CompletionCounter> completion = new CompletionCounter(&outstanding);
  for (RefPtr<bqIThreadShutdown>& context : contexts) {
    // A context that has completed already runs the counter at once.
    (void)context->OnCompletion(completion);
  }
  // Processes this thread's events meanwhile, which lets the completions and the timeout timer run
  // here.
  SpinEventLoopUntil("bqThreadPool::ShutdownWithTimeout", [&] { return outstanding == 0; });
  if (timer) {
    // Cancelling what already fired or was cancelled is harmless.
    (void)timer->Cancel();
  }
  completion->Disarm();

  RefPtr<bqIThreadPoolListener> listener;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    HLV_RELEASE_ASSERT(mThreads.IsEmpty(), "Thread wasn't removed from mThreads");
    // Moved to a local outside the lock's scope, so the listener is released without the mutex
    // held.
    listener = std::move(mListener);
  }
  (void)name;
  return BQ_OK;
}

bqresult bqThreadPool::GetThreadLimit(uint32_t* aValue) {
  detail::MutexAutoLock lock(mMutex);
  *aValue = mThreadLimit;
  return BQ_OK;
}

// Lowering the limit ends no thread directly; it stops new ones, and surplus threads go through
// the idle timeouts.
bqresult bqThreadPool::SetThreadLimit(uint32_t aValue) {
  detail::MutexAutoLock lock(mMutex);
  HLV_LOG(sLog, LogLevel::Debug, "THRD-P(%p) thread limit [%u]\n", this, aValue);
  mThreadLimit = aValue;
  // Keeps the idle limit at or below the thread limit: going from 8 to 2 threads also turns an
  // idle limit of 4 into 2. Sleeping threads are then woken, as they may now fall under the grace
  // timeout.
  if (mIdleThreadLimit > mThreadLimit) {
    mIdleThreadLimit = mThreadLimit;
  }
  NotifyIdleThreadsLocked();
  return BQ_OK;
}

bqresult bqThreadPool::GetIdleThreadLimit(uint32_t* aValue) {
  detail::MutexAutoLock lock(mMutex);
  *aValue = mIdleThreadLimit;
  return BQ_OK;
}

bqresult bqThreadPool::SetIdleThreadLimit(uint32_t aValue) {
  detail::MutexAutoLock lock(mMutex);
  HLV_LOG(sLog, LogLevel::Debug, "THRD-P(%p) idle thread limit [%u]\n", this, aValue);
  // A value above the thread limit is clamped without an error: asking for 10 with 4 threads
  // stores 4.
  mIdleThreadLimit = aValue < mThreadLimit ? aValue : mThreadLimit;
  NotifyIdleThreadsLocked();
  return BQ_OK;
}

bqresult bqThreadPool::GetIdleThreadGraceTimeout(uint32_t* aMs) {
  detail::MutexAutoLock lock(mMutex);
  *aMs = MsFromTicks(mIdleThreadGraceTimeout);
  return BQ_OK;
}

bqresult bqThreadPool::SetIdleThreadGraceTimeout(uint32_t aMs) {
  detail::MutexAutoLock lock(mMutex);
  const int64_t old = mIdleThreadGraceTimeout;
  mIdleThreadGraceTimeout = TicksFromMs(aMs);
  // Just a shorter timeout needs a wake-up. After a change from 100 to 300 ms, a sleeping thread
  // wakes at 100, finds its time not up and waits the other 200.
  if (mIdleThreadGraceTimeout < old) {
    NotifyIdleThreadsLocked();
  }
  return BQ_OK;
}

bqresult bqThreadPool::GetIdleThreadMaximumTimeout(uint32_t* aMs) {
  detail::MutexAutoLock lock(mMutex);
  *aMs = mIdleThreadMaximumTimeout == INT64_MAX ? kForever : MsFromTicks(mIdleThreadMaximumTimeout);
  return BQ_OK;
}

bqresult bqThreadPool::SetIdleThreadMaximumTimeout(uint32_t aMs) {
  detail::MutexAutoLock lock(mMutex);
  const int64_t old = mIdleThreadMaximumTimeout;
  // INT64_MAX stands for no timeout, which Run tests for before doing arithmetic with it; the
  // getter maps it back to kForever. Going from forever to a finite value counts as shorter and
  // wakes the threads.
  mIdleThreadMaximumTimeout = aMs == kForever ? INT64_MAX : TicksFromMs(aMs);
  if (mIdleThreadMaximumTimeout < old) {
    NotifyIdleThreadsLocked();
  }
  return BQ_OK;
}

bqresult bqThreadPool::GetThreadStackSize(uint32_t* aBytes) {
  detail::MutexAutoLock lock(mMutex);
  *aBytes = mStackSize;
  return BQ_OK;
}

bqresult bqThreadPool::SetThreadStackSize(uint32_t aBytes) {
  detail::MutexAutoLock lock(mMutex);
  // Read when PutEvent creates a thread, so existing threads keep their size.
  mStackSize = aBytes;
  return BQ_OK;
}

// The caller receives its own reference and must release it.
bqresult bqThreadPool::GetListener(bqIThreadPoolListener** aListener) {
  RefPtr<bqIThreadPoolListener> listener;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    listener = mListener;
  }
  *aListener = listener.forget();
  return BQ_OK;
}

bqresult bqThreadPool::SetListener(bqIThreadPoolListener* aListener) {
  RefPtr<bqIThreadPoolListener> listener = aListener;
  detail::MutexAutoLock lock(mMutex);
  // The swap leaves the old listener in the local declared before the lock, so it is released
  // after the mutex.
  std::swap(mListener, listener);
  return BQ_OK;
}

bqresult bqThreadPool::SetName(const bqACString& aName) {
  detail::MutexAutoLock lock(mMutex);
  // Thread names are made from mName at creation, and Run logs it with the mutex released, so it
  // must not change while threads exist.
  if (!mThreads.IsEmpty()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  mName = aName;
  return BQ_OK;
}

// Counts busy and idle threads alike, up to the moment they take themselves out of the list.
uint32_t bqThreadPool::ThreadCountForTesting() {
  detail::MutexAutoLock lock(mMutex);
  const uint32_t count = mThreads.Length();
  return count;
}

}  // namespace halvane
