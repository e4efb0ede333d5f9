// The companion library's task executor for two-step requests: a task's run step goes to a
// background target and, once it has returned, its done step runs on the thread that dispatched
// it. Both steps see the same task object, whose last reference is dropped on the dispatching
// thread, so what the task holds for that thread (a ThreadBoundCallback) never leaves it.
//
//   TaskRunnable::DispatchBackground("KVService::GetOrCreate", task);
//
// ScheduleAsyncTask is the plain form: one run of a runnable on a target, or on the shared
// background pool when there is none.
#ifndef KELCOM_COMPANION_TASKRUNNABLE_H_
#define KELCOM_COMPANION_TASKRUNNABLE_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "kelcom/threads/bqIRunnable.h"

namespace halvane::companion {

// One request: Run on the background target, Done on the dispatching thread. Reference-counted
// atomically, since both threads hold it.
class Task {
 public:
  uint32_t AddRef() { return ++mRefCnt; }
  uint32_t Release() {
    const uint32_t count = --mRefCnt;
    if (count == 0) delete this;
    return count;
  }
  virtual void Run() = 0;
  // The result goes nowhere: the dispatcher ignores it.
  virtual bqresult Done() = 0;

 protected:
  virtual ~Task() = default;

 private:
  std::atomic<uint32_t> mRefCnt{0};
};

class TaskRunnable {
 public:
  // Stops the process with "cannot get current thread" when the calling thread has no event
  // queue to come back to.
  static void Dispatch(const char* aLabel, Task* aTask, bqIEventTarget* aTarget);
  // The same on the shared background pool; the run step may block.
  static void DispatchBackground(const char* aLabel, Task* aTask);
};

struct AsyncTaskDescription {
  const char* mName = "";
  RefPtr<bqIEventTarget> mTarget;  // null: the shared background pool
  uint32_t mPriority = 0;
  uint32_t mFlags = 0;
};

// Dispatches aRunnable as described. When the dispatch fails it logs "dispatch for spawned task
// '<name>' failed: <result name>" as a warning and drops the runnable.
void ScheduleAsyncTask(const AsyncTaskDescription& aDescription, RefPtr<bqIRunnable> aRunnable);

}  // namespace halvane::companion

#endif  // KELCOM_COMPANION_TASKRUNNABLE_H_
