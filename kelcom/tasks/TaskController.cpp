/*
 * Queues tasks and runs the best one that is ready, on the main thread one at a time or on workers
 * started by the first pool task. AddTask files a task in one of two queues, then PreemptForLocked
 * wakes the main thread, hands work to idle workers or asks a running task to yield. Both sides
 * pick by priority and then age, and follow a waiting task to the dependency that blocks it.
 * Queues, counts and the managers' cached answers are shared under mLock, which is dropped around
 * each Run and retaken to record the result. A completed task may release work on the other side,
 * so each side nudges the other.
 */
#include "kelcom/tasks/TaskController.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/IdleTaskRunner.h"
#include "kelcom/threads/LongTaskState.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadManager.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {

namespace {

LazyLogModuleHandle sEventsLog("events");
// Source of Task::mSequence, the tie-breaker between tasks of equal priority.
std::atomic<uint64_t> gTaskSequence{0};
std::atomic<TaskController*> gController{nullptr};

}  // namespace

// One worker's record. HandOutOneTaskLocked fills mCurrentTask under mLock and the worker empties
// it, so a null mCurrentTask is what marks a worker as idle.
struct TaskController::PoolThread {
  uint32_t mIndex = 0;
  KTThread* mThread = nullptr;
  TaskController* mController = nullptr;
  detail::ConditionVariableImpl mWake;
  RefPtr<Task> mCurrentTask;
  // The priority of the queued task that led to the pick, which may be higher than that of
  // mCurrentTask itself when it runs as a dependency.
  uint32_t mEffectiveCurrentPriority = 0;
};

// The sequence is drawn at construction, not in AddTask, so tasks of equal priority run in the
// order they were made.
Task::Task(Kind aKind, uint32_t aPriority)
    : mMainThreadOnly(aKind == Kind::MainThreadOnly),
      mSequence(gTaskSequence.fetch_add(1)),
      mPriority(aPriority) {}

RunnableTask::RunnableTask(RefPtr<bqIRunnable>&& aRunnable, uint32_t aPriority,
                           TaskManager* aManager)
    : Task(Kind::MainThreadOnly, aPriority), mRunnable(std::move(aRunnable)) {
  SetManager(aManager);
}

void RunnableTask::GiveIdleDeadline(TimeStamp aDeadline) {
  RefPtr<IdleDeadlineHook> hook;
  if (mRunnable && BQ_SUCCEEDED(mRunnable->QueryInterface(
                       IdleDeadlineHook::kIID, reinterpret_cast<void**>(getter_AddRefs(hook))))) {
    // A runnable that ignores its deadline runs to its end.
    (void)hook->SetDeadline(aDeadline);
  }
}

Task::TaskResult RunnableTask::Run() {
  // Moving the runnable out releases it when this call ends rather than when the task dies, and
  // makes a second Run do nothing.
  RefPtr<bqIRunnable> runnable = std::move(mRunnable);
  if (runnable) {
    // An event's failure is its own; the caller goes on with the next.
    (void)runnable->Run();
  }
  return TaskResult::Complete;
}

// ---- TaskController -----------------------------------------------------------------------------

// The main thread's turn as an event: one turn, or (blocking) turns until a task ran.
class TaskController::TurnRunnable final : public RunnableBase {
 public:
  TurnRunnable(TaskController* aController, bool aBlocking)
      : mController(aController), mBlocking(aBlocking) {}
  bqresult Run() override {
    mController->ProcessPendingMTTask(mBlocking);
    return BQ_OK;
  }

 private:
  // Not an owning pointer: the controller holds both turn runnables, so one kept elsewhere must
  // not run after Stop.
  TaskController* const mController;
  const bool mBlocking;
};

// No threads start here; a process that adds only main-thread tasks never gets workers.
TaskController::TaskController()
    : mIdleManager(new IdleTaskManager()),
      mIdleTracker(new IdleTracker()),
      mRunOneRunnable(new TurnRunnable(this, false)),
      mRunOneBlockingRunnable(new TurnRunnable(this, true)) {}

// Stop must have joined the workers first, because each one uses its PoolThread record until its
// thread function returns.
TaskController::~TaskController() {
  for (PoolThread* worker : mWorkers) {
    delete worker;
  }
  delete mIdleTracker;
}

// An earlier controller is stopped before the new one exists, so two never share the forwarder
// role. Tasks still queued in the old one are dropped, not carried over.
void TaskController::Create() {
  if (gController.load()) {
    Stop();
  }
  TaskController* controller = new TaskController();
  controller->mLazyPurgeEnabled = GetLazyPurgePrefs().mEnable;
  gController.store(controller, std::memory_order_release);
  SetEventQueueTaskForwarder(controller);
  if (bqThread* mainThread = bqThreadManager::get().MainThread()) {
    // A main thread made before the controller accounts its tasks here too.
    controller->SetPerfCounter(mainThread->LongTasks());
  }
}

// The acquire load pairs with the release store in Create: a thread that sees the pointer also
// sees the constructed controller. Null before Create and after Stop.
TaskController* TaskController::Get() { return gController.load(std::memory_order_acquire); }

void TaskController::Stop() {
  detail::StopLazyPurge();
  // The exchange lets only one caller get the pointer, so a repeated Stop returns early instead of
  // deleting twice.
  TaskController* controller = gController.exchange(nullptr);
  if (!controller) {
    return;
  }
  if (GetEventQueueTaskForwarder() == controller) {
    SetEventQueueTaskForwarder(nullptr);
  }
  {
    halvane::detail::MutexAutoLock lock(controller->mLock);
    // Set under mLock so that a worker cannot test the flag, miss the notification and then sleep
    // for good. A task already in Run finishes first; one handed out but not yet begun is released
    // without running.
    controller->mStopping = true;
    for (PoolThread* worker : controller->mWorkers) {
      worker->mWake.notify_all();
    }
  }
  // Joined without mLock, since a worker needs that lock to leave its wait or to come back from
  // Run.
  for (PoolThread* worker : controller->mWorkers) {
    KT_JoinThread(worker->mThread);
  }
  delete controller;
}

uint32_t TaskController::WorkerCount() {
  const char* value = KT_GetEnv("HLV_TASKCONTROLLER_THREADCOUNT");
  if (value) {
    // Base 0 accepts prefixes: "0x4" gives 4 and "010" gives 8. Text without a number gives 0,
    // hence no workers, and pool tasks then stay queued.
    const long count = strtol(value, nullptr, 0);
    return count < 1 ? 0 : uint32_t(count);
  }
  const int32_t processors = KT_GetNumberOfProcessors();
  // For example, 1 processor gives 2 workers, 6 give 6 and 32 give 8.
  return uint32_t(std::clamp<int32_t>(processors, 2, 8));
}

uint32_t TaskController::WorkerStackSize() {
  // With 4096-byte pages this is 2097152 - 8192 = 2088960 bytes.
  return uint32_t(2 * 1024 * 1024 - 2 * sysconf(_SC_PAGESIZE));
}

// A strict ordering, as std::sort needs. Priorities 5, 7, 5 with sequences 1, 2, 3 sort as
// sequences 2, 1, 3.
bool TaskController::Before(const Task* aA, const Task* aB) {
  const uint32_t a = aA->GetPriority();
  const uint32_t b = aB->GetPriority();
  if (a != b) {
    return a > b;
  }
  return aA->mSequence < aB->mSequence;
}

// The lock in the name is mPoolInitLock; mLock is taken here, so the caller must not hold it.
void TaskController::StartWorkersLocked() {
  // Set even when the count is 0, so the worker count is settled once per controller.
  mWorkersStarted = true;
  const uint32_t count = WorkerCount();
  // Held over the whole loop: new threads block on mLock at their start and cannot see a
  // half-filled mWorkers or an unset mIdleWorkers.
  detail::MutexAutoLock lock(mLock);
  for (uint32_t i = 0; i < count; ++i) {
    PoolThread* worker = new PoolThread();
    worker->mIndex = i;
    worker->mController = this;
    worker->mThread =
        KT_CreateThread(KT_USER_THREAD, &TaskController::RunPoolThread, worker, KT_PRIORITY_NORMAL,
                        KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, WorkerStackSize());
    PoolThread* thread = worker;
    HLV_RELEASE_ASSERT(thread->mThread, "Failed to create TaskController pool thread");
    mWorkers.push_back(worker);
  }
  mIdleWorkers = mWorkers.size();
}

void TaskController::AddTask(RefPtr<Task>&& aTask) {
  RefPtr<Task> task = std::move(aTask);
  if (!task->mMainThreadOnly) {
    // Released again before mLock is taken below. Two threads adding the first pool tasks together
    // therefore start the workers only once.
    detail::MutexAutoLock lock(mPoolInitLock);
    if (!mWorkersStarted) {
      StartWorkersLocked();
    }
  }
  detail::MutexAutoLock lock(mLock);
  if (TaskManager* manager = task->mManager.get()) {
    CountTaskLocked(manager);
    // The manager's modifier is copied in now because RefreshManagersLocked rewrites queued tasks
    // only when the modifier changes.
    task->mModifier = manager->mModifierNow;
  }
  HLV_LOG(sEventsLog, LogLevel::Error, "DISP %p", task.get());
  task->mQueued = true;
  if (task->mMainThreadOnly && detail::ProfilerIsActive()) {
    // The running-event delay of the main thread is measured only while the profiler looks.
    task->mQueuedAt = TimeStamp::Now();
  }
  // The queue takes over the reference in the next statement; the raw pointer stays valid because
  // mLock is held until the end.
  Task* raw = task.get();
  (task->mMainThreadOnly ? mMainQueue : mPoolQueue).push_back(std::move(task));
  PreemptForLocked(raw);
}

void TaskController::AddTask(RefPtr<bqIRunnable>&& aRunnable, EventQueuePriority aPriority,
                             ForwardedTaskManager aManager) {
  // Input and vsync work have no manager of their own yet: they run with their priority.
  TaskManager* manager = aManager == ForwardedTaskManager::Idle ? mIdleManager.get() : nullptr;
  // The enum's numeric value becomes the task priority, which is why RunNextMainThreadTaskLocked
  // can compare a priority with InputHigh.
  AddTask(RefPtr<Task>(new RunnableTask(std::move(aRunnable), uint32_t(aPriority), manager)));
}

// Called each time a task enters a queue, a requeued Incomplete task included; OnTaskStarting
// takes the count back. A manager is listed once only, as a duplicate would have its tasks counted
// twice in the paused totals.
void TaskController::CountTaskLocked(TaskManager* aManager) {
  if (std::find(mActiveManagers.begin(), mActiveManagers.end(), aManager) ==
      mActiveManagers.end()) {
    mActiveManagers.push_back(RefPtr<TaskManager>(aManager));
  }
  ++aManager->mTaskCount;
}

// Finds the task that must run before aTask can. If A waits for B and B for C, the result is C;
// once C is done, B is returned, then A. Only the first pending dependency is followed, so others
// get their turn after it completes. Dependencies must not form a cycle, or the loop would not
// end.
Task* TaskController::FinalTaskLocked(Task* aTask) {
  Task* current = aTask;
  for (;;) {
    // Prune completed dependencies, then follow the first pending one.
    auto& deps = current->mDependsOn;
    deps.erase(std::remove_if(deps.begin(), deps.end(),
                              [](const RefPtr<Task>& aDep) { return aDep->mDone; }),
               deps.end());
    if (deps.empty()) {
      return current;
    }
    current = deps.front().get();
  }
}

// The result carries a reference that the caller must adopt. A priority 5 task waiting for a
// queued priority 1 task yields the latter, with *aPriority set to 5, so the dependency is treated
// as being as urgent as what it holds up.
Task* TaskController::TakeNextPoolTaskLocked(uint32_t* aPriority) {
  std::sort(mPoolQueue.begin(), mPoolQueue.end(),
            [](const RefPtr<Task>& aA, const RefPtr<Task>& aB) { return Before(aA, aB); });
  for (const RefPtr<Task>& queued : mPoolQueue) {
    Task* final = FinalTaskLocked(queued);
    // A blocking task that belongs to the main thread, is already running or was not added yet
    // cannot be taken here; the next queued task is tried.
    if (final->mMainThreadOnly || final->mRunning || !final->mQueued) {
      continue;
    }
    *aPriority = queued->GetPriority();
    // The checks above ensure the task is in this queue. Erasing invalidates the loop's iterators,
    // so the function returns straight after.
    auto it = std::find(mPoolQueue.begin(), mPoolQueue.end(), final);
    final->mQueued = false;
    final->mRunning = true;
    RefPtr<Task> taken = std::move(*it);
    mPoolQueue.erase(it);
    return taken.forget();
  }
  return nullptr;
}

// Gives one ready pool task to one idle worker. Callers loop until it returns false, since one
// completion can free several tasks.
bool TaskController::HandOutOneTaskLocked() {
  if (mPoolQueue.empty() || mIdleWorkers == 0) {
    return false;
  }
  uint32_t priority = 0;
  RefPtr<Task> task = RefPtr<Task>::dont_AddRef(TakeNextPoolTaskLocked(&priority));
  if (!task) {
    return false;
  }
  for (PoolThread* worker : mWorkers) {
    if (!worker->mCurrentTask) {
      if (task->mManager) {
        task->mManager->OnTaskStarting();
      }
      worker->mCurrentTask = std::move(task);
      worker->mEffectiveCurrentPriority = priority;
      worker->mWake.notify_one();
      --mIdleWorkers;
      return true;
    }
  }
  // Reached only if mIdleWorkers is above 0 while every worker has a task, that is, when the count
  // and the records disagree.
  HLV_CRASH("Couldn't find idle thread");
}

void TaskController::WakeMainThreadLocked() {
  // The flag outlives the notification, so work announced while the main thread is not waiting is
  // still noticed before its next wait.
  mMainWorkMaybe = true;
  mMainThreadWake.notify_all();
}

void TaskController::PreemptForLocked(Task* aTask) {
  if (!aTask) {
    return;
  }
  if (!aTask->mDependsOn.empty()) {
    Task* first = aTask->mDependsOn.front().get();
    // A pending dependency of the same kind and at least equal priority gains no urgency from
    // aTask, so there is nothing to wake or preempt. With a dependency at 2 and aTask at 5, the
    // code goes on.
    if (first->GetPriority() >= aTask->GetPriority() && !first->mDone &&
        first->mMainThreadOnly == aTask->mMainThreadOnly) {
      return;
    }
  }
  Task* final = FinalTaskLocked(aTask);
  if (final->mRunning) {
    return;
  }
  if (final->mMainThreadOnly) {
    WakeMainThreadLocked();
    // Run may take nested turns, so this is a stack; the innermost task is the one to ask.
    if (!mRunningStackMT.empty()) {
      Task* current = mRunningStackMT.back().get();
      if (current->GetPriority() < aTask->GetPriority()) {
        current->AskToYield(aTask->GetPriority());
      }
    }
    return;
  }
  if (mIdleWorkers) {
    while (HandOutOneTaskLocked()) {
    }
    return;
  }
  // With all workers busy, the one doing the least urgent work is asked. With workers at 5, 2 and
  // 3 and a new task at 4, the second is asked; a new task at 2 disturbs none. AskToYield is
  // called with mLock held.
  Task* lowest = nullptr;
  uint32_t lowestPriority = 0;
  for (PoolThread* worker : mWorkers) {
    if (worker->mCurrentTask && (!lowest || worker->mEffectiveCurrentPriority < lowestPriority)) {
      lowest = worker->mCurrentTask.get();
      lowestPriority = worker->mEffectiveCurrentPriority;
    }
  }
  if (lowest && lowestPriority < aTask->GetPriority()) {
    lowest->AskToYield(aTask->GetPriority());
  }
}

// mDone is what lets FinalTaskLocked drop this task from the lists of those waiting for it.
// Clearing its own list releases references it no longer needs.
void TaskController::CompleteTaskLocked(Task* aTask, bool aTellManager) {
  aTask->mDone = true;
  aTask->mDependsOn.clear();
  if (aTellManager && aTask->mManager) {
    aTask->mManager->OnTaskFinished();
  }
}

void TaskController::RunPoolThread(void* aRecord) {
  PoolThread* worker = static_cast<PoolThread*>(aRecord);
  TaskController* self = worker->mController;
  char name[32];
  snprintf(name, sizeof(name), "TaskController #%u", worker->mIndex);
  KT_SetCurrentThreadName(name);

  halvane::detail::MutexAutoLock lock(self->mLock);
  while (!self->mStopping) {
    // Tested in a loop because a wait may end without a task, and because one may have been handed
    // over while the lock was dropped.
    if (!worker->mCurrentTask) {
      worker->mWake.wait(self->mLock);
      continue;
    }
    // The raw pointer is enough: mCurrentTask keeps the task alive until it is moved out below.
    Task* task = worker->mCurrentTask.get();
    Task::TaskResult result;
    {
      halvane::detail::MutexAutoUnlock unlock(lock);
      result = task->Run();
    }
    task->mRunning = false;
    if (result == Task::TaskResult::Incomplete) {
      // An unfinished task goes back with its old sequence, so it stays ahead of later-made tasks
      // of the same priority.
      task->mQueued = true;
      if (task->mManager) {
        self->CountTaskLocked(task->mManager);
      }
      self->mPoolQueue.push_back(RefPtr<Task>(task));
    } else {
      self->CompleteTaskLocked(task);
      // A main-thread task may have been waiting for this one.
      self->WakeMainThreadLocked();
      if (!self->mMainQueue.empty()) {
        self->PreemptForLocked(self->mMainQueue.front().get());
      }
    }
    // The record must be empty before the idle count rises, so that the hand-out below can pick
    // this very worker.
    RefPtr<Task> finished = std::move(worker->mCurrentTask);
    ++self->mIdleWorkers;
    while (self->HandOutOneTaskLocked()) {
    }
    {
      // The finished task is released without the lock.
      halvane::detail::MutexAutoUnlock unlock(lock);
      finished = nullptr;
    }
  }
}

// Asks each manager for its state and keeps the answers, so one pick works from one consistent
// view. Managers without queued tasks drop out; CountTaskLocked lists them again when needed. Pool
// tasks are re-prioritised here as well, hence at the pace of main-thread turns.
void TaskController::RefreshManagersLocked() {
  mActiveManagers.erase(std::remove_if(mActiveManagers.begin(), mActiveManagers.end(),
                                       [](const RefPtr<TaskManager>& aManager) {
                                         return aManager->mTaskCount.load() == 0;
                                       }),
                        mActiveManagers.end());
  for (RefPtr<TaskManager>& manager : mActiveManagers) {
    manager->mPausedNow = manager->IsPaused();
    const int32_t modifier = manager->ModifierForThisTurn();
    if (modifier != manager->mModifierNow) {
      manager->mModifierNow = modifier;
      for (auto* queue : {&mMainQueue, &mPoolQueue}) {
        for (RefPtr<Task>& task : *queue) {
          if (task->mManager == manager) {
            task->mModifier = modifier;
          }
        }
      }
    }
  }
}

bool TaskController::ExecuteNextTaskOnlyMainThread(TimeStamp aIdleDeadline) {
  detail::MutexAutoLock lock(mLock);
  // A non-null deadline is what unpauses the idle manager. The call below clears it again whether
  // or not a task runs.
  mIdleManager->mCachedDeadline = aIdleDeadline;
  return RunNextMainThreadTaskLocked(lock);
}

bool TaskController::RunNextMainThreadTaskLocked(const detail::MutexAutoLock& aLock) {
  // The main thread object lives as long as the thread manager knows it, which outlasts every
  // turn of the main thread.
  bqThread* mainThread = bqThreadManager::get().MainThread();
  if (mainThread) {
    (void)mainThread->SetCurrentEventDelay(0, TimeStamp());  // always succeeds
  }
  RefreshManagersLocked();
  size_t paused = 0;
  for (const RefPtr<TaskManager>& manager : mActiveManagers) {
    if (manager->mPausedNow) {
      paused += manager->mTaskCount.load();
    }
  }
  Task* picked = nullptr;
  // If paused managers account for the whole queue, as with 3 tasks queued and 3 held back,
  // sorting and searching are skipped.
  if (mMainQueue.size() > paused) {
    std::sort(mMainQueue.begin(), mMainQueue.end(),
              [](const RefPtr<Task>& aA, const RefPtr<Task>& aB) { return Before(aA, aB); });
    for (const RefPtr<Task>& queued : mMainQueue) {
      if (queued->mManager && queued->mManager->mPausedNow) {
        continue;
      }
      Task* final = FinalTaskLocked(queued);
      if (final->mRunning || !final->mMainThreadOnly || !final->mQueued) {
        continue;
      }
      // The blocking task may belong to another manager than the waiting one, so its own pause
      // counts too.
      if (final->mManager && final->mManager->mPausedNow) {
        continue;
      }
      picked = final;
      break;
    }
  }
  if (!picked) {
    // Nothing can run, so the main thread may wait until WakeMainThreadLocked sets the flag again.
    mMainWorkMaybe = false;
    mIdleManager->mCachedDeadline = TimeStamp();
    return false;
  }

  auto it = std::find(mMainQueue.begin(), mMainQueue.end(), picked);
  RefPtr<Task> task = std::move(*it);
  mMainQueue.erase(it);
  task->mQueued = false;
  task->mRunning = true;
  // Lets PreemptForLocked find the running task and ask it to yield.
  mRunningStackMT.push_back(task);
  TaskManager* const manager = task->mManager.get();
  const bool isIdle = manager && manager == mIdleManager.get();
  Task::TaskResult result;
  {
    // Manager hooks, the tracker and Run all happen unlocked, so a task can call AddTask, which
    // takes mLock.
    detail::MutexAutoUnlock unlock(aLock);
    if (manager) {
      manager->OnTaskStarting();
      if (isIdle) {
        // Read without the lock: only the main thread writes the cached deadline.
        task->GiveIdleDeadline(mIdleManager->mCachedDeadline);
      } else {
        mIdleTracker->NoteWorkStarted();
      }
    } else {
      mIdleTracker->NoteWorkStarted();
    }
    {
      detail::MutexAutoLock relock(mLock);
      // The task already has its deadline. Clearing it before Run keeps a nested turn from
      // starting idle tasks on the same allowance.
      mIdleManager->mCachedDeadline = TimeStamp();
    }
    const TimeStamp now = TimeStamp::Now();
    if (mainThread) {
      int64_t delay = 0;
      if (task->GetPriority() >= uint32_t(EventQueuePriority::InputHigh) && !task->mQueuedAt.IsNull()) {
        // The min keeps the unsigned difference from wrapping: queued at 1000 and now 1500 gives
        // 500, while now 900 gives 0.
        const uint64_t elapsed = now.RawTicks() - std::min(now.RawTicks(), task->mQueuedAt.RawTicks());
        delay = elapsed > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(elapsed);
      }
      (void)mainThread->SetCurrentEventDelay(delay, now);  // always succeeds
    }
    // Read once so that BeginRunnable and EndRunnable reach the same state even if the task
    // changes mPerfCounter.
    LongTaskState* const perf = mPerfCounter;
    LongTaskState::Snapshot slice{};
    if (perf) {
      slice = perf->BeginRunnable(now, isIdle);
    }
    result = task->Run();
    if (manager) {
      manager->OnTaskFinished();
    }
    if (perf) {
      perf->EndRunnable(slice);
    }
  }
  task->mRunning = false;
  if (result == Task::TaskResult::Incomplete) {
    task->mQueued = true;
    if (manager) {
      CountTaskLocked(manager);
    }
    mMainQueue.push_back(task);
  } else {
    // The manager was already told after Run, without the lock, so it is not told again.
    CompleteTaskLocked(task, /* aTellManager */ false);
    // Finishing it may have released pool tasks that waited for it.
    while (HandOutOneTaskLocked()) {
    }
  }
  mRunningStackMT.pop_back();
  {
    // The last reference may run arbitrary code.
    detail::MutexAutoUnlock unlock(aLock);
    task = nullptr;
  }
  return true;
}

bool TaskController::RunMainThreadTurnLocked(const detail::MutexAutoLock& aLock) {
  // Between turns the cached deadline is null, so this first attempt passes over idle tasks and
  // gives other work precedence.
  bool ran = RunNextMainThreadTaskLocked(aLock);
  if (ran) {
    if (mIdleManager->PendingTaskCount() > 0 && mIdleManager->IsPaused()) {
      // Count the tasks that are not held back, managers in order while they are paused.
      size_t runnable = mMainQueue.size();
      for (const RefPtr<TaskManager>& manager : mActiveManagers) {
        if (!manager->mPausedNow) {
          break;
        }
        // With 4 tasks queued and a paused idle manager holding 4, this reaches 0; with 5 queued,
        // 1 remains and the tracker is not asked. The min stops the unsigned value from going
        // below 0.
        runnable -= std::min<size_t>(runnable, manager->mTaskCount.load());
      }
      if (runnable == 0) {
        // Only held-back work is left: the tracker hears that idle time is wanted.
        detail::MutexAutoUnlock unlock(aLock);
        (void)mIdleTracker->GetIdleDeadline();
      }
    }
  } else {
    if (mIdleManager->PendingTaskCount() > 0) {
      TimeStamp deadline;
      {
        detail::MutexAutoUnlock unlock(aLock);
        deadline = mIdleTracker->GetIdleDeadline();
      }
      // A null deadline leaves the idle manager paused, so the second attempt can then run only
      // other work.
      mIdleManager->mCachedDeadline = deadline;
    } else {
      detail::MutexAutoUnlock unlock(aLock);
      mIdleTracker->NoteOutOfWork();
    }
    // Tried again in either case, as tasks may have arrived while the lock was dropped.
    ran = RunNextMainThreadTaskLocked(aLock);
  }
  // A promise made by PendingWorkLocked holds for one turn only.
  mIdleTracker->mIdleEventPromised = false;
  if (mMainQueue.empty()) {
    mEmptyTurns.fetch_add(1);
    detail::MutexAutoUnlock unlock(aLock);
    mIdleTracker->NoteOutOfWork();
  }
  return ran;
}

void TaskController::ProcessPendingMTTask(bool aMayWait) {
  detail::MutexAutoLock lock(mLock);
  mLastTurnRan = RunMainThreadTurnLocked(lock);
  while (!mLastTurnRan && aMayWait) {
    // Work added while the turn was unlocked set mMainWorkMaybe; waiting then would miss it.
    if (!mMainWorkMaybe) {
      mMainThreadWake.wait(mLock);
    }
    mLastTurnRan = RunMainThreadTurnLocked(lock);
  }
  if (mMainWorkMaybe) {
    // More may have arrived during the turn: the event loop takes another.
    mMainThreadWake.notify_all();
  }
}

bqIRunnable* TaskController::GetRunnableForMTTask(bool aReallyWait) {
  detail::MutexAutoLock lock(mLock);
  // A queued task need not be runnable: it may be paused or waiting for a dependency. The turn
  // finds that out, and the blocking one then waits until something ran.
  while (mMainQueue.empty()) {
    if (!aReallyWait) {
      return nullptr;
    }
    mMainThreadWake.wait(mLock);
  }
  return aReallyWait ? mRunOneBlockingRunnable.get() : mRunOneRunnable.get();
}

// Leaves modifiers and the manager list alone, unlike RefreshManagersLocked, so merely asking
// about pending work does not reorder tasks.
size_t TaskController::RefreshPausedLocked() {
  size_t paused = 0;
  for (RefPtr<TaskManager>& manager : mActiveManagers) {
    manager->mPausedNow = manager->IsPaused();
    if (manager->mPausedNow) {
      paused += manager->mTaskCount.load();
    }
  }
  return paused;
}

bool TaskController::PendingWorkLocked() {
  const size_t paused = RefreshPausedLocked();
  if (mMainQueue.size() <= paused) {
    return false;
  }
  const uint32_t idle = mIdleManager->PendingTaskCount();
  // With 3 tasks queued, all idle, and none paused, 3 - 3 = 0 and idle time is promised. With 5
  // queued, 2 others could run and nothing is promised. Dependencies are not looked at.
  if (idle > 0 && !mIdleManager->mPausedNow && mMainQueue.size() - idle <= paused) {
    // Only idle tasks could run: the loop is promised idle time for this turn.
    mIdleTracker->mIdleEventPromised = true;
  }
  return true;
}

bool TaskController::HasPendingMainThreadWork() {
  detail::MutexAutoLock lock(mLock);
  bool pending = false;
  if (!mMainQueue.empty()) {
    pending = PendingWorkLocked();
    if (!pending && mIdleManager->PendingTaskCount() > 0) {
      // Everything queued is held back; idle time may lift the idle manager's pause.
      mIdleTracker->mIdleEventPromised = false;
      TimeStamp deadline;
      {
        detail::MutexAutoUnlock unlock(lock);
        // Asked without mLock, so the queue may change meanwhile and is checked again below.
        deadline = mIdleTracker->GetIdleDeadline(/* aPeek */ true);
      }
      mIdleManager->mCachedDeadline = deadline;
      pending = !mMainQueue.empty() && PendingWorkLocked();
    }
  }
  // The deadline served only this question; left in place, it would let the next turn start idle
  // tasks without asking the tracker.
  mIdleManager->mCachedDeadline = TimeStamp();
  return pending;
}

uint32_t TaskController::PendingMainThreadTaskCount() {
  detail::MutexAutoLock lock(mLock);
  return uint32_t(mMainQueue.size());
}

void TaskController::WaitForMainThreadWork(int64_t aMaxTicks) {
  detail::MutexAutoLock lock(mLock);
  // Skips the wait if work was announced since the last fruitless pick. The wait can also end
  // early, so the caller has to check for work itself.
  if (!mMainWorkMaybe) {
    mMainThreadWake.wait_for(mLock, aMaxTicks);
  }
}

// Counts paused tasks and those waiting for dependencies too, so true does not mean a turn would
// run something; HasPendingMainThreadWork takes pauses into account.
bool TaskController::HasMainThreadPendingTasks() {
  detail::MutexAutoLock lock(mLock);
  const bool pending = !mMainQueue.empty();
  return pending;
}

}  // namespace halvane
