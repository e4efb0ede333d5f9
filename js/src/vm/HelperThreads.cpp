/*
 * Runs queued tasks on background threads, picking each next one by a fixed order of kinds with
 * limits on how many may run. submitTask puts a task on its worklist; dispatchNextTask moves at
 * most one task to the running list and leaves it in the caller's lock guard, which passes it to
 * the dispatch hook once the lock is released. The receiving thread calls runTask, which lowers
 * the counts and wakes waiters, and then dispatches again, so finished work pulls in queued work.
 * ensureReady has to succeed before tasks are submitted, because it reserves the running list and
 * sets up the hook.
 */
#include "js/src/vm/HelperThreads.h"

#include <new>

#include "js/src/vm/EngineMalloc.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// Constructed when the library loads, destroyed at exit.
halvane::detail::MutexImpl gHelperThreadLock;
// Null until CreateHelperThreadsStateFor succeeds, and again after DiscardHelperThreadsState.
HelperThreadState* gHelperThreadState = nullptr;
// The same pool as the state's mPool. A dispatch hook receives only the task, so the pool's own
// hook finds its pool here.
BuiltinHelperPool* gBuiltinPool = nullptr;

// 90% of a thread's stack: what code running on it may use.
size_t StackQuotaFor(size_t aStackSize) { return aStackSize / 10 * 9 + aStackSize % 10 * 9 / 10; }

// Bounds-checks the result of a virtual call before it indexes mRunning. Valid kinds are below 15;
// the numbering has gaps, so some slots stay unused.
size_t KindIndex(HelperTask* aTask) {
  size_t kind = size_t(aTask->kind());
  if (kind >= kHelperTaskKindCount) {
    halvane::detail::InvalidArrayIndex_CRASH(kind, kHelperTaskKindCount);
  }
  return kind;
}

}  // namespace

// One "JS Helper" thread of the built-in pool.
struct HelperThread {
  explicit HelperThread(size_t aIndex) : thread(HelperThreadState::kHelperStackSize), index(aIndex) {}
  OsThread thread;
  // One per thread, so a dispatch wakes exactly the thread it chose.
  halvane::detail::ConditionVariableImpl wakeup;
  // Set by DispatchHook and cleared by the thread after the run, both under the helper-thread
  // lock.
  HelperTask* task = nullptr;
  void* profilingStack = nullptr;
  // Position in the pool's mThreads and also the thread's bit number in mIdleMask; the two must
  // agree.
  size_t index;
};

// A set of threads that is grown by ensureThreads and lives until stopThreads. The destructor only
// frees the thread objects, so stopThreads has to join them first.
class BuiltinHelperPool {
 public:
  bool ensureThreads(size_t aCount, AutoLockHelperThreadState& aLock);
  void stopThreads(AutoLockHelperThreadState& aLock);
  size_t threadCount() const { return mThreads.Length(); }
  static void DispatchHook(HelperTask* aTask);
  ~BuiltinHelperPool() {
    for (HelperThread* thread : mThreads) {
      delete thread;
    }
  }

 private:
  static void Entry(void* aPool, void* aThread);
  void threadLoop(HelperThread* aThread);

  EngineVector<HelperThread*> mThreads;
  bool mTerminating = false;
  // Bit i is set while thread i has no task. 32 bits are enough because ensureThreads caps the
  // pool at kMaxPoolThreads, which is 32.
  uint32_t mIdleMask = 0;
};

// The caller holds the lock, so a new thread blocks at the top of threadLoop until its entry in
// mThreads and its idle bit are in place. On failure the threads already started stay in the pool,
// and the caller has to stop them.
bool BuiltinHelperPool::ensureThreads(size_t aCount, AutoLockHelperThreadState&) {
  if (aCount > HelperThreadState::kMaxPoolThreads) {
    aCount = HelperThreadState::kMaxPoolThreads;
  }
  while (mThreads.Length() < aCount) {
    auto* thread = new (std::nothrow) HelperThread(mThreads.Length());
    // Room is reserved before the thread starts, because a running thread could not simply be
    // deleted if the append failed afterwards.
    if (!thread || !mThreads.Reserve(mThreads.Length() + 1)) {
      delete thread;
      return false;
    }
    if (!thread->thread.Start(Entry, this, thread)) {
      delete thread;
      return false;
    }
    mThreads.InfallibleAppend(thread);
    mIdleMask |= uint32_t(1) << thread->index;
  }
  return true;
}

void BuiltinHelperPool::Entry(void* aPool, void* aThread) {
  auto* pool = static_cast<BuiltinHelperPool*>(aPool);
  auto* thread = static_cast<HelperThread*>(aThread);
  NameCurrentThreadForDebugger("JS Helper");
  HelperThreadState* state = gHelperThreadState;
  if (!thread->profilingStack && state && state->registerThreadHook()) {
    // The address of this local serves as the stack base handed to the profiler.
    int stackMarker = 0;
    thread->profilingStack = state->registerThreadHook()("JS Helper", &stackMarker);
  }
  pool->threadLoop(thread);
  if (thread->profilingStack && state && state->unregisterThreadHook()) {
    state->unregisterThreadHook()();
    thread->profilingStack = nullptr;
  }
}

// Holds the lock except while waiting, while flushing and where the task itself releases it.
void BuiltinHelperPool::threadLoop(HelperThread* aThread) {
  AutoLockHelperThreadState lock;
  while (!mTerminating) {
    if (HelperTask* task = aThread->task) {
      gHelperThreadState->runTask(task, lock);
      // The thread declares itself idle before it picks a successor, so it can be given that task
      // itself. runTask lowered the running count under this same hold of the lock, so nobody sees
      // a free slot without an idle thread to fill it.
      aThread->task = nullptr;
      mIdleMask |= uint32_t(1) << aThread->index;
      gHelperThreadState->dispatchNextTask(lock);
      // The pool's hook takes the lock itself, so the hand-over needs it released. A task assigned
      // to this thread meanwhile sends no wakeup it could receive; going back to the loop's test
      // finds it.
      lock.Unlock();
      lock.flushDispatchesUnlocked();
      lock.Lock();
      continue;
    }
    aThread->wakeup.wait(gHelperThreadLock);
  }
}

void BuiltinHelperPool::DispatchHook(HelperTask* aTask) {
  AutoLockHelperThreadState lock;
  BuiltinHelperPool* pool = gBuiltinPool;
  // Takes the lowest idle thread: mask 0b1100 gives index 2 and leaves 0b1000. An empty mask is
  // handled apart because __builtin_ctz(0) is undefined; 32 is never below the thread count, so it
  // ends in the crash check.
  uint32_t index = pool->mIdleMask ? uint32_t(__builtin_ctz(pool->mIdleMask)) : 32;
  if (index >= pool->mThreads.Length()) {
    halvane::detail::InvalidArrayIndex_CRASH(index, pool->mThreads.Length());
  }
  pool->mIdleMask &= ~(uint32_t(1) << index);
  HelperThread* thread = pool->mThreads[index];
  thread->task = aTask;
  thread->wakeup.notify_one();
}

// Joining needs the lock released, since a woken thread must take it again to leave its wait and
// see mTerminating. The lock is held again on return.
void BuiltinHelperPool::stopThreads(AutoLockHelperThreadState& aLock) {
  mTerminating = true;
  for (HelperThread* thread : mThreads) {
    thread->wakeup.notify_all();
  }
  for (HelperThread* thread : mThreads) {
    aLock.Unlock();
    aLock.flushDispatchesUnlocked();
    thread->thread.Join();
    aLock.Lock();
  }
}

AutoLockHelperThreadState::AutoLockHelperThreadState() { Lock(); }

AutoLockHelperThreadState::~AutoLockHelperThreadState() {
  if (mLocked) {
    Unlock();
  }
  flushDispatchesUnlocked();
}

void AutoLockHelperThreadState::Lock() {
  gHelperThreadLock.lock();
  mLocked = true;
}

void AutoLockHelperThreadState::Unlock() {
  mLocked = false;
  gHelperThreadLock.unlock();
}

void AutoLockHelperThreadState::queueTaskToDispatch(HelperTask* aTask) {
  // The task already counts as running and has left its worklist, so a failure here could not be
  // undone or reported; the process stops instead.
  if (!mDispatch.Append(aTask)) {
    CrashOnUnhandlableOOM("AutoLockHelperThreadState::queueTaskToDispatch");
  }
}

void AutoLockHelperThreadState::flushDispatchesUnlocked() {
  // Collected under the lock, handed over after it is released.
  HLV_ASSERT(!mLocked);
  while (!mDispatch.Empty()) {
    // Moving the list out leaves mDispatch empty before the hooks run, so each task is handed over
    // once.
    EngineVector<HelperTask*, 1> tasks(std::move(mDispatch));
    HelperThreadState* state = gHelperThreadState;
    DispatchHook hook = state ? state->mDispatchHook : nullptr;
    for (HelperTask* task : tasks) {
      if (hook) {
        hook(task);
      }
    }
  }
}

// After pushing A, B and C, front is [A] and rear is [B, C]. Pop returns A and refills front as
// [C, B], so B comes next. Pushing straight into an empty front lets Empty and Peek look at front
// alone.
bool HelperThreadState::TaskQueue::Push(HelperTask* aTask) {
  if (front.Empty()) {
    return front.Append(aTask);
  }
  return rear.Append(aTask);
}

// The queue must not be empty.
HelperTask* HelperThreadState::TaskQueue::Pop() {
  HelperTask* task = front.Back();
  front.PopBack();
  if (front.Empty() && !rear.Empty()) {
    while (!rear.Empty()) {
      // Room was reserved by the earlier pushes to the front's capacity or more.
      if (!front.Append(rear.Back())) {
        CrashOnUnhandlableOOM("HelperThreadState::TaskQueue::Pop");
      }
      rear.PopBack();
    }
  }
  return task;
}

// Processors are capped at 8 and threads never fall below 2: 1 processor gives 1 and 2, 4 give 4
// and 4, 16 give 8 and 8.
void HelperThreadState::CountsFor(uint32_t aProcessors, size_t* aCpuCount,
                                  size_t* aThreadCount) {
  *aCpuCount = aProcessors < kMaxCpuCount ? aProcessors : kMaxCpuCount;
  *aThreadCount = *aCpuCount >= 3 ? *aCpuCount : 2;
}

HelperThreadState::HelperThreadState(uint32_t aProcessors) {
  CountsFor(aProcessors, &mCpuCount, &mThreadCount);
}

HelperThreadState::~HelperThreadState() = default;

// The two Wasm compile kinds wait in their own queues, not in mLists.
size_t HelperThreadState::queuedCount(HelperTaskKind aKind) const {
  if (aKind == HelperTaskKind::WasmTier1) {
    return mWasmTier1.Length();
  }
  if (aKind == HelperTaskKind::WasmTier2) {
    return mWasmTier2.Length();
  }
  return mLists[size_t(aKind)].Length();
}

// Belongs before ensureReady, which starts the built-in pool if no hook is set and sizes the
// running list by the thread count given here.
void HelperThreadState::setDispatchHook(DispatchHook aHook, size_t aThreadCount,
                                        size_t aStackSize) {
  mDispatchHook = aHook;
  mThreadCount = aThreadCount;
  // Dividing before multiplying avoids overflow: 1048576 gives 104857 * 9 + 6 * 9 / 10 = 943718.
  mStackQuota = StackQuotaFor(aStackSize);
}

// Does its work once; later calls return true at the first test.
bool HelperThreadState::ensureReady(AutoLockHelperThreadState& aLock) {
  if (mReady) {
    return true;
  }
  for (size_t& count : mRunning) {
    count = 0;
  }
  mUseBuiltinPool = mDispatchHook == nullptr;
  if (mUseBuiltinPool && !gBuiltinPool) {
    auto* pool = new (std::nothrow) BuiltinHelperPool();
    if (!pool) {
      return false;
    }
    gBuiltinPool = pool;
    mPool = pool;
    // A partly started pool is stopped and freed, so no thread outlives the failure.
    if (!pool->ensureThreads(mThreadCount, aLock)) {
      pool->stopThreads(aLock);
      delete pool;
      gBuiltinPool = mPool = nullptr;
      return false;
    }
    mDispatchHook = BuiltinHelperPool::DispatchHook;
    // Takes the real number of threads, which is lower than the request if that was above the
    // pool's cap.
    mThreadCount = pool->threadCount();
    mStackQuota = StackQuotaFor(kHelperStackSize);
  }
  // dispatchNextTask appends without checking for memory, which works because the list never grows
  // past mThreadCount.
  if (!mRunningList.Reserve(mThreadCount)) {
    waitUntilIdle(aLock);
    mTerminating = true;
    if (mPool) {
      mPool->stopThreads(aLock);
      delete mPool;
      gBuiltinPool = mPool = nullptr;
    }
    return false;
  }
  mReady = true;
  return true;
}

// On false the task was not queued and stays with the caller. On true at most one task is
// dispatched, and it need not be this one.
bool HelperThreadState::submitTask(HelperTask* aTask, AutoLockHelperThreadState& aLock) {
  HelperTaskKind kind = aTask->kind();
  bool added;
  if (kind == HelperTaskKind::WasmTier1) {
    added = mWasmTier1.Push(aTask);
  } else if (kind == HelperTaskKind::WasmTier2) {
    added = mWasmTier2.Push(aTask);
  } else {
    added = listFor(kind).Append(aTask);
  }
  if (!added) {
    return false;
  }
  dispatchNextTask(aLock);
  return true;
}

// Checks the total first, then the kind's own limit; a limit of 0 never lets a task start.
bool HelperThreadState::canStart(HelperTaskKind aKind, size_t aLimit) const {
  return mTotalRunning < mThreadCount && mRunning[size_t(aKind)] < aLimit;
}

// Newest first. The list must not be empty; without aRemove the task is only looked at.
HelperTask* HelperThreadState::takeLast(TaskVector& aList, bool aRemove) {
  HelperTask* task = aList.Back();
  if (aRemove) {
    aList.PopBack();
  }
  return task;
}

HelperTask* HelperThreadState::takeFirst(TaskVector& aList, bool aRemove) {
  HelperTask* task = aList[0];
  if (aRemove) {
    aList.Erase(0);
  }
  return task;
}

// Picks the heaviest task, and the earlier one on a tie: weights 5, 9, 9 select index 1. Testing
// best against SIZE_MAX lets a task of weight 0 be picked too. Null if nothing qualifies.
HelperTask* HelperThreadState::pickZodTask(bool aMarkedOnly, bool aRemove) {
  TaskVector& list = listFor(HelperTaskKind::Zod);
  size_t best = SIZE_MAX;
  uint64_t bestWeight = 0;
  for (size_t i = 0; i < list.Length(); ++i) {
    if (aMarkedOnly && !list[i]->isPreferredZodTask()) {
      continue;
    }
    uint64_t weight = list[i]->zodWeight();
    if (best == SIZE_MAX || weight > bestWeight) {
      best = i;
      bestWeight = weight;
    }
  }
  if (best == SIZE_MAX) {
    return nullptr;
  }
  HelperTask* task = list[best];
  if (aRemove) {
    list.Erase(best);
  }
  return task;
}

HelperTask* HelperThreadState::pickWasmTask(bool aTier2, bool aRemove) {
  TaskQueue& queue = aTier2 ? mWasmTier2 : mWasmTier1;
  if (queue.Empty()) {
    return nullptr;
  }
  size_t cpuCount = mCpuCount;
  HLV_RELEASE_ASSERT(cpuCount > 1);
  // Counts queued generators only. With 8 processors and 8 threads, up to 20 of them leave tier 1
  // a limit of 8 and tier 2 one of (8 + 2) / 3 = 3. From 21 on, tier 1 gets 0 and tier 2 gets 8,
  // so the backlog of tier-2 work drains first.
  size_t generators = listFor(HelperTaskKind::CompleteTier2Generator).Length();
  size_t wide = mCpuCount < mThreadCount ? mCpuCount : mThreadCount;
  size_t limit;
  if (aTier2) {
    limit = generators <= kTier2GeneratorLimit ? (mCpuCount + 2) / 3 : wide;
  } else {
    limit = generators > kTier2GeneratorLimit ? 0 : wide;
  }
  HelperTaskKind kind = aTier2 ? HelperTaskKind::WasmTier2 : HelperTaskKind::WasmTier1;
  if (limit == 0 || !canStart(kind, limit)) {
    return nullptr;
  }
  return aRemove ? queue.Pop() : queue.Peek();
}

// The rules in order; aRemove false only tests (hasStartableTask), where delazification also
// needs a free pair of threads.
HelperTask* HelperThreadState::pickNextTask(bool aRemove) {
  // Also keeps freeThreads below from wrapping around, as it subtracts unsigned counts.
  if (mTotalRunning >= mThreadCount) {
    return nullptr;
  }
  size_t wide = mCpuCount < mThreadCount ? mCpuCount : mThreadCount;
  // Kinds that ask for two free threads leave at least one for other work after they start.
  bool twoFree = freeThreads() >= 2;
  auto list = [&](HelperTaskKind aKind) -> TaskVector& { return listFor(aKind); };
  if (!list(HelperTaskKind::GCParallel).Empty() && canStart(HelperTaskKind::GCParallel, mThreadCount)) {
    return takeFirst(list(HelperTaskKind::GCParallel), aRemove);
  }
  if (!list(HelperTaskKind::Baseline).Empty() && canStart(HelperTaskKind::Baseline, mThreadCount)) {
    return takeLast(list(HelperTaskKind::Baseline), aRemove);
  }
  // Zod tasks get two chances: preferred ones here, the rest only after compression.
  if (canStart(HelperTaskKind::Zod, mThreadCount)) {
    if (HelperTask* task = pickZodTask(/* aMarkedOnly = */ true, aRemove)) {
      return task;
    }
  }
  if (HelperTask* task = pickWasmTask(/* aTier2 = */ false, aRemove)) {
    return task;
  }
  if (!list(HelperTaskKind::PromiseHelper).Empty() &&
      canStart(HelperTaskKind::PromiseHelper, wide) && twoFree) {
    return takeLast(list(HelperTaskKind::PromiseHelper), aRemove);
  }
  bool delazifyStartable = aRemove || twoFree;
  if (!list(HelperTaskKind::FreeDelazify).Empty() &&
      (aRemove || (canStart(HelperTaskKind::FreeDelazify, wide) && delazifyStartable))) {
    return takeLast(list(HelperTaskKind::FreeDelazify), aRemove);
  }
  if (!list(HelperTaskKind::Delazify).Empty() &&
      (aRemove || (canStart(HelperTaskKind::Delazify, wide) && delazifyStartable))) {
    return takeFirst(list(HelperTaskKind::Delazify), aRemove);
  }
  if (!list(HelperTaskKind::Compression).Empty() && canStart(HelperTaskKind::Compression, 1)) {
    return takeLast(list(HelperTaskKind::Compression), aRemove);
  }
  if (canStart(HelperTaskKind::Zod, mThreadCount)) {
    if (HelperTask* task = pickZodTask(/* aMarkedOnly = */ false, aRemove)) {
      return task;
    }
  }
  if (!list(HelperTaskKind::ZodFree).Empty() && canStart(HelperTaskKind::ZodFree, 1)) {
    return takeLast(list(HelperTaskKind::ZodFree), aRemove);
  }
  if (!list(HelperTaskKind::PartialTier2).Empty() && mThreadCount != 0 &&
      canStart(HelperTaskKind::PartialTier2, 1)) {
    return takeFirst(list(HelperTaskKind::PartialTier2), aRemove);
  }
  if (HelperTask* task = pickWasmTask(/* aTier2 = */ true, aRemove)) {
    return task;
  }
  if (!list(HelperTaskKind::CompleteTier2Generator).Empty() &&
      canStart(HelperTaskKind::CompleteTier2Generator, 1) && twoFree) {
    return takeLast(list(HelperTaskKind::CompleteTier2Generator), aRemove);
  }
  return nullptr;
}

bool HelperThreadState::hasStartableTask(AutoLockHelperThreadState&) {
  return pickNextTask(/* aRemove = */ false) != nullptr;
}

void HelperThreadState::dispatchNextTask(AutoLockHelperThreadState& aLock) {
  if (mRunningList.Length() >= mThreadCount) {
    return;
  }
  HelperTask* task = pickNextTask(/* aRemove = */ true);
  if (!task) {
    return;
  }
  // The task counts as running from this moment, before a thread has it, so further picks under
  // the same lock respect the limits.
  mRunningList.InfallibleAppend(task);
  size_t kind = KindIndex(task);
  ++mRunning[kind];
  ++mTotalRunning;
  task->onThreadPoolDispatch();
  aLock.queueTaskToDispatch(task);
}

void HelperThreadState::runTask(HelperTask* aTask, AutoLockHelperThreadState& aLock) {
  // Read before the run because the task may delete itself; afterwards aTask is only compared as a
  // pointer, not followed.
  size_t kind = KindIndex(aTask);
  aTask->runHelperThreadTask(aLock);
  for (size_t i = 0; i < mRunningList.Length(); ++i) {
    if (mRunningList[i] == aTask) {
      mRunningList.Erase(i);
      break;
    }
  }
  --mTotalRunning;
  --mRunning[kind];
  // Wakes all waiters, since waitUntilIdle and cancelTasks wait for different conditions on this
  // one variable.
  mWakeup.notify_all();
}

void HelperThreadState::waitUntilIdle(AutoLockHelperThreadState& aLock) {
  if (!mReady) {
    return;
  }
  // Queued tier-2 work would keep the pool busy for no one: it is dropped first.
  listFor(HelperTaskKind::CompleteTier2Generator).Clear();
  listFor(HelperTaskKind::PartialTier2).Clear();
  // Queued tasks that no rule would start now do not hold the loop up once nothing runs. The wait
  // gives up the lock, which running tasks need to finish.
  while (hasStartableTask(aLock) || !mRunningList.Empty()) {
    mWakeup.wait(gHelperThreadLock);
  }
}

// aMatch and aCancelled are called with the lock held. A removed task has left its list before
// aCancelled sees it, so the callback may free it; tasks that were already running are waited for
// but not passed to it.
void HelperThreadState::cancelTasks(HelperTaskKind aKind, bool (*aMatch)(HelperTask*, void*),
                                    void* aData, void (*aCancelled)(HelperTask*, void*),
                                    AutoLockHelperThreadState& aLock) {
  auto removeFrom = [&](TaskVector& aList) {
    for (size_t i = 0; i < aList.Length();) {
      HelperTask* task = aList[i];
      if (aMatch(task, aData)) {
        // The index stays put, because the next task has moved into this position.
        aList.Erase(i);
        aCancelled(task, aData);
      } else {
        ++i;
      }
    }
  };
  if (aKind == HelperTaskKind::WasmTier1 || aKind == HelperTaskKind::WasmTier2) {
    TaskQueue& queue = aKind == HelperTaskKind::WasmTier1 ? mWasmTier1 : mWasmTier2;
    removeFrom(queue.front);
    removeFrom(queue.rear);
  } else {
    removeFrom(listFor(aKind));
  }
  // Running tasks cannot be stopped: wait until none that matches is left.
  for (;;) {
    bool running = false;
    // The list changes during each wait, so it is scanned afresh. Tasks handed over but not yet
    // begun are on it too.
    for (HelperTask* task : mRunningList) {
      if (task->kind() == aKind && aMatch(task, aData)) {
        running = true;
      }
    }
    if (!running) {
      return;
    }
    mWakeup.wait(gHelperThreadLock);
    (void)aLock;
  }
}

// The order matters: work finishes first, then mTerminating turns away late RunQueuedHelperTask
// calls, then the threads are joined and the pool freed. With an embedder's pool mPool is null and
// no threads are stopped here.
void HelperThreadState::shutDown(AutoLockHelperThreadState& aLock) {
  if (!mReady) {
    return;
  }
  waitUntilIdle(aLock);
  mTerminating = true;
  if (mPool) {
    mPool->stopThreads(aLock);
    delete mPool;
    gBuiltinPool = mPool = nullptr;
  }
  // Queued free tasks own their work: freeing them frees it.
  TaskVector& frees = listFor(HelperTaskKind::ZodFree);
  while (!frees.Empty()) {
    HelperTask* task = frees.Back();
    frees.PopBack();
    delete task;
  }
}

HelperThreadState* HelperThreadStateOrNull() { return gHelperThreadState; }

halvane::detail::MutexImpl& HelperThreadLock() { return gHelperThreadLock; }

bool CreateHelperThreadsState() { return CreateHelperThreadsStateFor(CachedProcessorCount()); }

// Only allocates the state; threads start in EnsureHelperThreadsReady. That gap is where an
// embedder can install its own pool.
bool CreateHelperThreadsStateFor(uint32_t aProcessors) {
  auto* state = new (std::nothrow) HelperThreadState(aProcessors);
  gHelperThreadState = state;
  return state != nullptr;
}

bool EnsureHelperThreadsReady() {
  AutoLockHelperThreadState lock;
  return gHelperThreadState && gHelperThreadState->ensureReady(lock);
}

void DiscardHelperThreadsState() {
  HelperThreadState* state;
  {
    AutoLockHelperThreadState lock;
    state = gHelperThreadState;
    if (!state) {
      return;
    }
    state->shutDown(lock);
  }
  // Freed outside the lock: the state's condition variable goes with it.
  gHelperThreadState = nullptr;
  delete state;
}

void WaitForAllHelperTasks() {
  AutoLockHelperThreadState lock;
  if (gHelperThreadState) {
    gHelperThreadState->waitUntilIdle(lock);
  }
}

size_t HelperThreadCount() { return gHelperThreadState ? gHelperThreadState->threadCount() : 0; }
size_t HelperCpuCount() { return gHelperThreadState ? gHelperThreadState->cpuCount() : 0; }
// The same minimum that pickWasmTask uses as its wide limit; 0 without a state.
size_t MaxWasmCompileThreads() {
  size_t threads = HelperThreadCount();
  size_t cpus = HelperCpuCount();
  return threads < cpus ? threads : cpus;
}

}  // namespace js

namespace JS {

// Ignored when no state exists, so the state has to be created first.
void UseEmbedderThreadPool(js::DispatchHook aHook, size_t aThreadCount, size_t aStackSize) {
  js::AutoLockHelperThreadState lock;
  if (js::gHelperThreadState) {
    js::gHelperThreadState->setDispatchHook(aHook, aThreadCount, aStackSize);
  }
}

void SetHelperThreadProfilerHooks(js::RegisterThreadHook aRegister,
                                  js::UnregisterThreadHook aUnregister) {
  // Pool threads read the register hook once, as they start, so a hook set later does not register
  // those already running.
  if (js::gHelperThreadState) {
    js::gHelperThreadState->setProfilerHooks(aRegister, aUnregister);
  }
}

// Entry point for an embedder's thread that received a task from the hook. It takes the lock
// itself, so the caller must not hold it. The successor chosen at the end reaches the hook when
// the guard is destroyed, after the lock is released.
void RunQueuedHelperTask(js::HelperTask* aTask) {
  js::AutoLockHelperThreadState lock;
  js::HelperThreadState* state = js::gHelperThreadState;
  if (!state || state->isTerminating()) {
    return;
  }
  state->runTask(aTask, lock);
  state->dispatchNextTask(lock);
}

}  // namespace JS
