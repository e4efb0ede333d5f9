#include "kelcom/companion/TaskRunnable.h"

#include "kelcom/companion/SpawnedTask.h"

#include "kelcom/containers/ResultCodes.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::companion {

namespace {

LazyLogModuleHandle sTaskLog("companion::tasks");

void DispatchTo(const char* aLabel, RefPtr<Task> aTask, bqIEventTarget* aTarget,
                uint32_t aFlags) {
  RefPtr<bqIEventTarget> origin = BQ_GetCurrentThread();
  if (!origin) HLV_CRASH("cannot get current thread");
  RefPtr<bqIRunnable> run = NewRunnableFunction(aLabel, [aLabel, task = aTask, origin]() mutable {
    task->Run();
    // The done step holds the task from here on, so its last reference goes on the origin.
    RefPtr<bqIRunnable> done = NewRunnableFunction(aLabel, [task = std::move(task)]() mutable {
      (void)task->Done();  // the dispatcher has no use for the done step's result
      task = nullptr;
    });
    if (BQ_FAILED(origin->Dispatch(std::move(done), bqIEventTarget::DISPATCH_NORMAL))) {
      // The origin is gone, and with it the only thread allowed to drop what the task holds
      // for it: nothing sound is left to do.
      HLV_CRASH("cannot get current thread");
    }
  });
  if (BQ_FAILED(aTarget ? aTarget->Dispatch(std::move(run), aFlags)
                        : BQ_DispatchBackgroundTask(std::move(run), aFlags))) {
    // The runnable and its reference are gone; run the done step here, which finds no result
    // and answers the caller.
    HLV_LOG(sTaskLog, LogLevel::Warning, "dispatch for task '%s' failed", aLabel);
    (void)aTask->Done();  // the caller is answered through the task; nothing to return to
  }
}

}  // namespace

namespace detail {

RefPtr<bqIEventTarget> CurrentThreadTarget() {
  RefPtr<bqIEventTarget> target = BQ_GetCurrentThread();
  if (!target) HLV_CRASH("cannot get current thread");
  return target;
}

}  // namespace detail

void TaskRunnable::Dispatch(const char* aLabel, Task* aTask, bqIEventTarget* aTarget) {
  DispatchTo(aLabel, RefPtr<Task>(aTask), aTarget, bqIEventTarget::DISPATCH_NORMAL);
}

void TaskRunnable::DispatchBackground(const char* aLabel, Task* aTask) {
  DispatchTo(aLabel, RefPtr<Task>(aTask), nullptr, bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK);
}

void ScheduleAsyncTask(const AsyncTaskDescription& aDescription, RefPtr<bqIRunnable> aRunnable) {
  const bqresult rv =
      aDescription.mTarget ? aDescription.mTarget->Dispatch(std::move(aRunnable), aDescription.mFlags)
                           : BQ_DispatchBackgroundTask(std::move(aRunnable), aDescription.mFlags);
  if (BQ_FAILED(rv)) {
    const char* name = ResultCodeNameTable(rv);
    HLV_LOG(sTaskLog, LogLevel::Warning, "dispatch for spawned task '%s' failed: %s",
            aDescription.mName, name ? name : "unknown");
  }
}

}  // namespace halvane::companion
