// The process-wide scheduler of tasks: main-thread tasks, picked one per turn by the main thread,
// and pool tasks, run by a small pool of "TaskController #" threads. A task carries a priority,
// optionally a task manager that can pause or re-prioritise its whole class of tasks, and
// optionally tasks it depends on; a task runs only once everything it depends on has completed,
// and a dependency reached through a waiting task runs with that task's priority.
//
//   TaskController::Create();
//   RefPtr<Task> load = MakeRefPtr<MyPoolTask>();
//   RefPtr<Task> show = MakeRefPtr<MyMainThreadTask>();
//   show->AddDependency(load);
//   TaskController::Get()->AddTask(std::move(load));
//   TaskController::Get()->AddTask(std::move(show));
#ifndef KELCOM_TASKS_TASKCONTROLLER_H_
#define KELCOM_TASKS_TASKCONTROLLER_H_

#include <stdint.h>

#include <atomic>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/EventQueue.h"
#include "kelcom/threads/bqIRunnable.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane {

class IdleTracker;
class TaskController;

// A class of tasks that can be paused or re-prioritised as a whole. The controller asks once
// per main-thread turn.
class TaskManager {
 public:
  uint32_t AddRef() { return uint32_t(mRefCnt.fetch_add(1) + 1); }
  uint32_t Release() {
    const uint64_t count = mRefCnt.fetch_sub(1) - 1;
    if (count == 0) {
      delete this;
    }
    return uint32_t(count);
  }

  virtual bool IsPaused() { return false; }
  virtual int32_t ModifierForThisTurn() { return 0; }
  virtual void OnTaskStarting() { --mTaskCount; }
  virtual void OnTaskFinished() {}

  uint32_t PendingTaskCount() const { return mTaskCount.load(); }

 protected:
  virtual ~TaskManager() = default;

 private:
  friend class TaskController;
  std::atomic<uint64_t> mRefCnt{0};
  bool mPausedNow = false;
  int32_t mModifierNow = 0;
  std::atomic<uint32_t> mTaskCount{0};
};

// The manager of idle tasks: paused unless the current main-thread turn has an idle deadline.
class IdleTaskManager final : public TaskManager {
 public:
  bool IsPaused() override { return mCachedDeadline.IsNull(); }
  void OnTaskFinished() override { ++mFinishedIdleTasks; }
  uint64_t FinishedIdleTasks() const { return mFinishedIdleTasks.load(); }

 private:
  friend class TaskController;
  ~IdleTaskManager() override = default;
  TimeStamp mCachedDeadline;  // guarded by the controller's lock
  std::atomic<uint64_t> mFinishedIdleTasks{0};
};

class Task {
 public:
  enum class Kind { MainThreadOnly, OffMainThreadOnly };
  enum class TaskResult { Complete, Incomplete };

  uint32_t AddRef() { return uint32_t(mRefCnt.fetch_add(1) + 1); }
  uint32_t Release() {
    const uint64_t count = mRefCnt.fetch_sub(1) - 1;
    if (count == 0) {
      delete this;
    }
    return uint32_t(count);
  }

  // Before AddTask only.
  void AddDependency(Task* aTask) { mDependsOn.push_back(RefPtr<Task>(aTask)); }
  void SetManager(TaskManager* aManager) { mManager = aManager; }
  void SetPriority(uint32_t aPriority) { mPriority = aPriority; }

  uint32_t GetPriority() const { return mPriority + uint32_t(mModifier); }
  bool IsMainThreadOnly() const { return mMainThreadOnly; }
  uint64_t Sequence() const { return mSequence; }

  // A higher-priority task is waiting; a long task may return Incomplete early.
  virtual void AskToYield(uint32_t aPriority) { (void)aPriority; }
  // The idle deadline, given before the task runs as an idle task.
  virtual void GiveIdleDeadline(TimeStamp aDeadline) { (void)aDeadline; }
  virtual TaskResult Run() = 0;

 protected:
  Task(Kind aKind, uint32_t aPriority);
  virtual ~Task() = default;

 private:
  friend class TaskController;
  std::atomic<uint64_t> mRefCnt{0};
  std::vector<RefPtr<Task>> mDependsOn;
  RefPtr<TaskManager> mManager;
  const bool mMainThreadOnly;
  bool mDone = false;
  bool mRunning = false;
  bool mQueued = false;
  const uint64_t mSequence;
  uint32_t mPriority;
  int32_t mModifier = 0;
  // When it was added, while the profiler was active; else null.
  TimeStamp mQueuedAt;
};

// A main-thread task that runs one runnable; idle runnables get their deadline through
// IdleDeadlineHook.
class RunnableTask final : public Task {
 public:
  RunnableTask(RefPtr<bqIRunnable>&& aRunnable, uint32_t aPriority, TaskManager* aManager);
  void GiveIdleDeadline(TimeStamp aDeadline) override;
  TaskResult Run() override;

 private:
  RefPtr<bqIRunnable> mRunnable;
};

// Mirrors of the "memory.lazypurge." preferences.
struct LazyPurgePrefs {
  bool mEnable = true;                 // "memory.lazypurge.enable"
  uint32_t mMaximumDelayMs = 5000;     // "memory.lazypurge.maximum_delay"
  uint32_t mMinimumIdleBudgetMs = 10;  // "memory.lazypurge.minimum_idle_budget"
  uint32_t mReuseGracePeriodMs = 500;  // "memory.lazypurge.reuse_grace_period"
};
LazyPurgePrefs& GetLazyPurgePrefs();
// Called when a "memory.lazypurge." preference changes.
void LazyPurgePrefChanged();

namespace detail {
// The allocator's purge calls; tests replace them.
struct PurgeFunctions {
  uint32_t (*mayPurgeNow)(bool aPeekOnly, uint32_t aReuseGraceMs, bool (*aKeepGoing)(void*),
                          void* aClosure);
  void (*freeDirtyPages)();
};
void SetPurgeFunctionsForTesting(const PurgeFunctions* aFunctions);
// For tests: whether the purge runner exists and the later-check timer is armed.
bool PurgeRunnerActiveForTesting();
bool PurgeTimerArmedForTesting();
// Cancels the purge runner and timer; TaskController::Stop calls it.
void StopLazyPurge();
}  // namespace detail

// Implemented by idle runnables that want to know how long they may run.
class IdleDeadlineHook : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x688be92e, 0x7ade, 0x4fdc, {0x9d, 0x83, 0x74, 0xcb, 0xef, 0xf4, 0xa5, 0x2c}})
  virtual bqresult SetDeadline(TimeStamp aDeadline) = 0;
};

// Every event posted to the main thread becomes one of its main-thread tasks: the controller is
// the main queue's forwarder, and the main thread's event loop takes its turns from it.
class TaskController final : public EventQueueTaskForwarder {
 public:
  // Installs the process's controller, destroying an earlier one, and makes it the main queue's
  // forwarder (a main thread created afterwards sends its events here).
  static void Create();
  static TaskController* Get();
  // Stops the pool threads and destroys the controller.
  static void Stop();

  // Any thread.
  void AddTask(RefPtr<Task>&& aTask);
  // Any thread: an event of the main thread's queue, as a runnable task of its priority.
  void AddTask(RefPtr<bqIRunnable>&& aRunnable, EventQueuePriority aPriority,
               ForwardedTaskManager aManager) override;

  // Main thread: one turn (the best runnable task; failing that, an idle task with the idle
  // tracker's deadline). With aMayWait and nothing run, waits until a task ran.
  void ProcessPendingMTTask(bool aMayWait = false);
  // Main thread: the turn runnable (blocking with aReallyWait), without a reference. With an
  // empty queue: null unless aReallyWait, which first waits for a task.
  bqIRunnable* GetRunnableForMTTask(bool aReallyWait) override;
  // Main thread: whether a task may run now, idle time included.
  bool HasPendingMainThreadWork() override;
  bool LastTurnRan() override { return mLastTurnRan; }
  void AfterMainThreadEvent() override { MayScheduleIdleMemoryCleanup(); }
  // Main thread: where each task's long-task accounting goes.
  void SetPerfCounter(LongTaskState* aState) override { mPerfCounter = aState; }
  void ClearPerfCounter(LongTaskState* aState) override {
    if (mPerfCounter == aState) {
      mPerfCounter = nullptr;
    }
  }
  IdleTracker* GetIdleTrackerForTesting() const { return mIdleTracker; }
  // Queued main-thread tasks, those of paused managers included.
  uint32_t PendingMainThreadTaskCount();
  // Turns that found the main queue empty.
  uint64_t EmptyTurns() const { return mEmptyTurns.load(); }

  // Main thread: runs the best runnable main-thread task, if any. Idle tasks run only when
  // aIdleDeadline is not null, and get it through GiveIdleDeadline. False when nothing ran.
  bool ExecuteNextTaskOnlyMainThread(TimeStamp aIdleDeadline = TimeStamp());
  // Main thread: waits until a main-thread task may be runnable or aMaxTicks have passed.
  void WaitForMainThreadWork(int64_t aMaxTicks);
  bool HasMainThreadPendingTasks();

  IdleTaskManager* GetIdleTaskManager() const { return mIdleManager.get(); }

  // Idle memory purge, main thread only. SetupLazyPurge at start-up applies
  // "memory.lazypurge.enable"; the event loop calls MayScheduleIdleMemoryCleanup after each event
  // and the collectors call RequestLazyPurge when they complete.
  static void SetupLazyPurge();
  void MayScheduleIdleMemoryCleanup();
  void RequestLazyPurge(const char* aReason);

  // "HLV_TASKCONTROLLER_THREADCOUNT" when set (C integer syntax, below 1: none), else the
  // processor count within 2 to 8.
  static uint32_t WorkerCount();
  static uint32_t WorkerStackSize();

 private:
  friend void LazyPurgePrefChanged();
  struct PoolThread;
  class TurnRunnable;

  bool RunMainThreadTurnLocked(const detail::MutexAutoLock& aLock);
  // Runs the best runnable main-thread task, unlocking around it; false when nothing ran.
  bool RunNextMainThreadTaskLocked(const detail::MutexAutoLock& aLock);
  // Whether a queued task may run now; promises idle time when only idle tasks could.
  bool PendingWorkLocked();
  // Sets mPausedNow of every active manager; the tasks of paused ones.
  size_t RefreshPausedLocked();

  TaskController();
  ~TaskController();
  void StartWorkersLocked();
  static void RunPoolThread(void* aRecord);
  Task* FinalTaskLocked(Task* aTask);
  Task* TakeNextPoolTaskLocked(uint32_t* aPriority);
  bool HandOutOneTaskLocked();
  void PreemptForLocked(Task* aTask);
  void WakeMainThreadLocked();
  void CompleteTaskLocked(Task* aTask, bool aTellManager = true);
  void RefreshManagersLocked();
  void CountTaskLocked(TaskManager* aManager);
  // Best first: higher effective priority, then lower sequence.
  static bool Before(const Task* aA, const Task* aB);

  // Guards the queues, the managers, the counts and the flags below.
  detail::MutexImpl mLock;
  // Taken, before mLock, to start the pool workers once (mWorkers, mWorkersStarted).
  detail::MutexImpl mPoolInitLock;
  std::vector<PoolThread*> mWorkers;
  detail::ConditionVariableImpl mMainThreadWake;
  std::vector<RefPtr<Task>> mRunningStackMT;
  std::vector<RefPtr<Task>> mPoolQueue;
  std::vector<RefPtr<Task>> mMainQueue;
  std::vector<RefPtr<TaskManager>> mActiveManagers;
  uint64_t mIdleWorkers = 0;
  bool mMainWorkMaybe = true;
  bool mStopping = false;
  bool mWorkersStarted = false;
  bool mLazyPurgeEnabled = true;
  RefPtr<IdleTaskManager> mIdleManager;
  IdleTracker* mIdleTracker;  // owned; main thread only
  LongTaskState* mPerfCounter = nullptr;  // main thread only
  bool mLastTurnRan = false;  // main thread only
  std::atomic<uint64_t> mEmptyTurns{0};
  RefPtr<bqIRunnable> mRunOneRunnable;
  RefPtr<bqIRunnable> mRunOneBlockingRunnable;
};

}  // namespace halvane

#endif  // KELCOM_TASKS_TASKCONTROLLER_H_
