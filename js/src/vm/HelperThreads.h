// The engine's background work: one process-wide HelperThreadState with a worklist per task
// kind, the choice of the next task under per-kind limits, and the hand-over of chosen tasks to a
// dispatch hook, which is either the engine's own pool of "JS Helper" threads or the embedder's.
//
// Every field of the state is guarded by the one helper-thread lock, taken through
// AutoLockHelperThreadState. The dispatch hook is never called with the lock held: tasks chosen
// under the lock are collected in the guard and handed over after it is released. Tasks run
// with the lock held and release it around their real work (HelperLockRelease).
#ifndef JS_SRC_VM_HELPERTHREADS_H_
#define JS_SRC_VM_HELPERTHREADS_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineThread.h"
#include "js/src/vm/EngineVector.h"
#include "platform/hlvglue/Locks.h"

namespace js {

enum class HelperTaskKind : uint32_t {
  WasmTier1 = 2,
  WasmTier2 = 3,
  Baseline = 4,
  Zod = 5,
  Compression = 6,
  GCParallel = 7,
  PromiseHelper = 8,
  ZodFree = 9,
  CompleteTier2Generator = 10,
  PartialTier2 = 11,
  Delazify = 13,
  FreeDelazify = 14,
};
constexpr size_t kHelperTaskKindCount = 15;

class AutoLockHelperThreadState;

// A background task. Ownership stays with whoever queued it unless its kind's Part says the
// worklist owns it; runHelperThreadTask may delete the task or hand it on.
class HelperTask {
 public:
  // Called with the lock held; returns with it held.
  virtual void runHelperThreadTask(AutoLockHelperThreadState& aLock) = 0;
  virtual HelperTaskKind kind() const = 0;
  virtual ~HelperTask() = default;
  virtual const char* name() const = 0;
  // Once, when the task is chosen for dispatch.
  virtual void onThreadPoolDispatch() {}
  // Zod tasks: whether the compiler prefers this one, and its warm-up count per bytecode byte.
  virtual bool isPreferredZodTask() const { return false; }
  virtual uint64_t zodWeight() const { return 0; }
};

using DispatchHook = void (*)(HelperTask* aTask);
using RegisterThreadHook = void* (*)(const char* aName, void* aStackBase);
using UnregisterThreadHook = void (*)();

// Takes the helper-thread lock; tasks queued for dispatch are handed to the hook after release.
class AutoLockHelperThreadState {
 public:
  AutoLockHelperThreadState();
  ~AutoLockHelperThreadState();
  AutoLockHelperThreadState(const AutoLockHelperThreadState&) = delete;
  AutoLockHelperThreadState& operator=(const AutoLockHelperThreadState&) = delete;

  void queueTaskToDispatch(HelperTask* aTask);
  // Releases the lock, dispatches the queued tasks, takes the lock again.
  void flushDispatchesUnlocked();
  void Lock();
  void Unlock();

 private:
  friend class HelperThreadState;
  EngineVector<HelperTask*, 1> mDispatch;
  bool mLocked = false;
};

// The reverse scope inside a running task: the lock is released (and pending dispatches handed
// over) for the scope.
class HelperLockRelease {
 public:
  explicit HelperLockRelease(AutoLockHelperThreadState& aLock) : mLock(aLock) {
    mLock.Unlock();
    mLock.flushDispatchesUnlocked();
  }
  ~HelperLockRelease() { mLock.Lock(); }

 private:
  AutoLockHelperThreadState& mLock;
};

class BuiltinHelperPool;

class HelperThreadState {
 public:
  static constexpr uint32_t kHelperStackSize = 0x1FE000;
  static constexpr size_t kMaxCpuCount = 8;
  static constexpr size_t kMaxPoolThreads = 32;
  static constexpr size_t kTier2GeneratorLimit = 20;

  // The counts a state starts with on a machine of aProcessors processors.
  static void CountsFor(uint32_t aProcessors, size_t* aCpuCount, size_t* aThreadCount);

  explicit HelperThreadState(uint32_t aProcessors);
  ~HelperThreadState();

  [[nodiscard]] bool ensureReady(AutoLockHelperThreadState& aLock);
  // Appends to the task's worklist and dispatches; false when the worklist cannot grow.
  [[nodiscard]] bool submitTask(HelperTask* aTask, AutoLockHelperThreadState& aLock);
  void dispatchNextTask(AutoLockHelperThreadState& aLock);
  bool hasStartableTask(AutoLockHelperThreadState& aLock);
  void runTask(HelperTask* aTask, AutoLockHelperThreadState& aLock);
  void waitUntilIdle(AutoLockHelperThreadState& aLock);
  void shutDown(AutoLockHelperThreadState& aLock);
  // Removes queued tasks that aMatch selects, and waits for running ones it selects; the
  // removed tasks are handed to aCancelled. (Off-thread compilations are cancelled this way.)
  void cancelTasks(HelperTaskKind aKind, bool (*aMatch)(HelperTask*, void*), void* aData,
                   void (*aCancelled)(HelperTask*, void*), AutoLockHelperThreadState& aLock);

  size_t cpuCount() const { return mCpuCount; }
  size_t threadCount() const { return mThreadCount; }
  size_t stackQuota() const { return mStackQuota; }
  size_t runningCount(HelperTaskKind aKind) const { return mRunning[size_t(aKind)]; }
  size_t totalRunning() const { return mTotalRunning; }
  bool isReady() const { return mReady; }
  bool isTerminating() const { return mTerminating; }
  bool usesBuiltinPool() const { return mUseBuiltinPool; }
  size_t queuedCount(HelperTaskKind aKind) const;

  void setDispatchHook(DispatchHook aHook, size_t aThreadCount, size_t aStackSize);
  void setProfilerHooks(RegisterThreadHook aRegister, UnregisterThreadHook aUnregister) {
    mRegisterThread = aRegister;
    mUnregisterThread = aUnregister;
  }
  RegisterThreadHook registerThreadHook() const { return mRegisterThread; }
  UnregisterThreadHook unregisterThreadHook() const { return mUnregisterThread; }

  halvane::detail::ConditionVariableImpl& wakeup() { return mWakeup; }
  // Worklists of the compilations (OffThreadCompile.cpp works on them under the lock).
  EngineVector<HelperTask*, 1>& worklist(HelperTaskKind aKind) { return listFor(aKind); }
  EngineVector<HelperTask*, 1>& finishedList(HelperTaskKind aKind) {
    return aKind == HelperTaskKind::Zod ? mZodFinished : mBaselineFinished;
  }
  const EngineVector<HelperTask*>& runningList() const { return mRunningList; }

 private:
  friend class BuiltinHelperPool;
  friend class AutoLockHelperThreadState;
  using TaskVector = EngineVector<HelperTask*, 1>;
  // First in, first out: taking pops the front's last element; an emptied front takes the
  // rear, reversed.
  struct TaskQueue {
    TaskVector front;
    TaskVector rear;
    bool Empty() const { return front.Empty(); }
    size_t Length() const { return front.Length() + rear.Length(); }
    [[nodiscard]] bool Push(HelperTask* aTask);
    HelperTask* Pop();
    HelperTask* Peek() { return front.Back(); }
  };

  HelperTask* pickNextTask(bool aRemove);
  bool canStart(HelperTaskKind aKind, size_t aLimit) const;
  HelperTask* takeLast(TaskVector& aList, bool aRemove);
  HelperTask* takeFirst(TaskVector& aList, bool aRemove);
  HelperTask* pickZodTask(bool aMarkedOnly, bool aRemove);
  HelperTask* pickWasmTask(bool aTier2, bool aRemove);
  TaskVector& listFor(HelperTaskKind aKind) { return mLists[size_t(aKind)]; }
  size_t freeThreads() const { return mThreadCount - mTotalRunning; }

  size_t mCpuCount;
  size_t mThreadCount;
  size_t mStackQuota = 0;
  bool mTerminating = false;
  size_t mRunning[kHelperTaskKindCount] = {};
  size_t mTotalRunning = 0;
  RegisterThreadHook mRegisterThread = nullptr;
  UnregisterThreadHook mUnregisterThread = nullptr;
  TaskVector mLists[kHelperTaskKindCount];
  TaskVector mZodFinished;
  TaskVector mBaselineFinished;
  TaskQueue mWasmTier1;
  TaskQueue mWasmTier2;
  EngineVector<HelperTask*> mRunningList;
  DispatchHook mDispatchHook = nullptr;
  halvane::detail::ConditionVariableImpl mWakeup;
  bool mReady = false;
  bool mUseBuiltinPool = true;
  BuiltinHelperPool* mPool = nullptr;
};

// The one helper-thread lock, for condition-variable waits of code that holds it through
// AutoLockHelperThreadState.
halvane::detail::MutexImpl& HelperThreadLock();

// The process's state, or null.
HelperThreadState* HelperThreadStateOrNull();
bool CreateHelperThreadsState();
// The same for a machine of aProcessors processors (tests).
bool CreateHelperThreadsStateFor(uint32_t aProcessors);
bool EnsureHelperThreadsReady();
void DiscardHelperThreadsState();
void WaitForAllHelperTasks();
size_t HelperThreadCount();
size_t HelperCpuCount();
size_t MaxWasmCompileThreads();

}  // namespace js

namespace JS {
void UseEmbedderThreadPool(js::DispatchHook aHook, size_t aThreadCount, size_t aStackSize);
void SetHelperThreadProfilerHooks(js::RegisterThreadHook aRegister,
                                  js::UnregisterThreadHook aUnregister);
void RunQueuedHelperTask(js::HelperTask* aTask);
}  // namespace JS

#endif  // JS_SRC_VM_HELPERTHREADS_H_
